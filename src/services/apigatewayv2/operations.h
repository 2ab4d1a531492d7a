// The control plane's entry over its operation table (operations.cpp): the
// two HTTP steps and the in-process doorway, over the state (state.h).
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velk::apigatewayv2 {

struct State;

// The route of the model the request takes, its path with empty segments
// dropped and segments decoded; its body is read by the kit when the row
// runs. Without a route: a body that is not a JSON object (400) or a path
// outside "/v2/apis" (404) is the record's error; any other path of no
// route is left without a row, for `answer` to answer by its shape.
kit::Call resolve(const core::Request& request);

// Answers a resolved request; every error is the {"message"} document.
core::Response answer(State& state, const core::RequestContext& ctx, const core::Request& request,
                      const kit::Call& call);

// The in-process doorway: `operation` on its input record as JSON.
core::Result<boost::json::value> call_operation(State& state, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input);

}  // namespace velk::apigatewayv2
