// CloudFormation's awsQuery entry over the stack actions (handlers.h).
// Every action of the model without a handler here reads its input, then
// answers 501.
#pragma once

#include "core/request.h"
#include "services/cloudformation/handlers.h"

namespace velk::cloudformation {

// Reads the parameters of the URL query and the form body, runs the action
// and answers the awsQuery document (or its ErrorResponse).
core::Response handle_query(Backend& backend, const core::RequestContext& ctx, const core::Request& request);

}  // namespace velk::cloudformation
