// The SNS action table: every action the API has is recognised; the
// implemented ones read their input, run and answer the awsQuery success
// document, the others read their input (so malformed input gets its 400)
// and answer 501. Any other name is InvalidAction.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/query.h"
#include "services/sns/service.h"

#include <string_view>

namespace velk::sns::service {

core::Result<core::Response> dispatch_operation(ServiceState& state, const core::RequestContext& ctx,
                                                std::string_view action, const protocol::Pairs& params);

}  // namespace velk::sns::service
