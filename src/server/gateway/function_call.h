// One synchronous run of a Lambda function from the server's own front ends
// (HTTP routes, WebSocket API integrations), through the function service's
// in-process doorway: the same checks and records as an SDK's Invoke, with
// no HTTP made or parsed, and the function named by a member of the input,
// never by a path the name could change.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velk::kit {
class Service;
class ServiceRegistry;
}  // namespace velk::kit

namespace velk::server::gateway {

// The registered service that runs functions (the one that publishes the
// executors); none when the build has none.
std::shared_ptr<kit::Service> function_service(const kit::ServiceRegistry& registry);

struct FunctionAnswer {
    std::uint16_t status = 200;
    bool function_error = false;  // the run failed ("X-Amz-Function-Error")
    std::string payload;          // the function's result, as JSON text
};

// Runs `function` (a name or an ARN) with `event` (JSON text) synchronously in
// `context`'s account and region; blocks for the whole run. `log_tail` asks
// for the tail of the run's log, as `LogType=Tail` does.
core::Result<FunctionAnswer> invoke_function(kit::Service& functions, const core::RequestContext& context,
                                             std::string_view function, std::string_view event,
                                             bool log_tail = false);

}  // namespace velk::server::gateway
