// The SNS entry over the kit's awsQuery codec and the action table
// (operations.cpp): every
// action of the API is recognised; any other name is InvalidAction.
#pragma once

#include "core/request.h"
#include "kit/call.h"
#include "services/sns/service.h"

namespace velk::sns::service {

// Parameters from the query string, then the form body; "Action" picks the
// row.
kit::Call resolve_query(const core::Request& request);
// Runs a resolved call. Every error becomes the awsQuery ErrorResponse
// document.
core::Response answer_query(ServiceState& state, const core::RequestContext& ctx, const kit::Call& call);

}  // namespace velk::sns::service
