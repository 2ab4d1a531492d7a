// The control plane's entry over its operation table (operations.cpp): the
// two HTTP steps and the in-process doorway, over the state (state.h).
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk::apigatewayv2 {

struct State;

// Reads what a request asks: its body (which must be a JSON object), its
// path with empty segments dropped and segments decoded, the route it takes
// and its body reduced to the members the control plane reads (by wire
// name, else PascalCase; a member of the wrong type counts as absent). A
// path of no route's shape is left without a row, for `answer`.
kit::Call resolve(const core::Request& request);

// Answers a resolved request; every error is the {"message"} document.
core::Response answer(State& state, const core::RequestContext& ctx, const core::Request& request,
                      const kit::Call& call);

// The in-process doorway: `operation` on its input record as JSON.
core::Result<boost::json::value> call_operation(State& state, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input);

// The operation the trace names a request by (the raw path, empty segments
// dropped); none for the shapes that name none (one deployment, one route
// response, and anything outside the table).
std::optional<std::string> operation_name(const core::Request& request);

}  // namespace velk::apigatewayv2
