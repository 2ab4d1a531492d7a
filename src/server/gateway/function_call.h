// One synchronous run of a Lambda function from the server's own front ends
// (HTTP routes, WebSocket API integrations), through the interface the
// function service publishes (kit/function_invocations.h): the server knows
// neither its operations nor its members.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/function_invocations.h"

#include <memory>
#include <string_view>

namespace velk::kit {
class Service;
class ServiceRegistry;
}  // namespace velk::kit

namespace velk::server::gateway {

// The registered service that runs functions; none when the build has none.
std::shared_ptr<kit::Service> function_service(const kit::ServiceRegistry& registry);

using FunctionAnswer = kit::FunctionAnswer;

// Runs `function` (a name or an ARN) with `event` (JSON text) synchronously in
// `context`'s account and region on `functions` (one `function_service`
// gave); blocks for the whole run. `log_tail` asks for the tail of the run's
// log.
core::Result<FunctionAnswer> invoke_function(kit::Service& functions, const core::RequestContext& context,
                                             std::string_view function, std::string_view event,
                                             bool log_tail = false);

}  // namespace velk::server::gateway
