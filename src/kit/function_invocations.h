// What the function service publishes for the server's own front ends (HTTP
// routes, WebSocket API integrations): one synchronous run of a function, as
// an SDK's Invoke makes it (the same checks and records), without the
// callers knowing the service's operations or members. Found with
// `find_implementation<kit::FunctionInvocations>`.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::kit {

struct FunctionAnswer {
    std::uint16_t status = 200;
    bool function_error = false;  // the run failed ("X-Amz-Function-Error")
    std::string payload;          // the function's result, as JSON text
};

class FunctionInvocations {
public:
    virtual ~FunctionInvocations() = default;
    // Runs `function` (a name or an ARN) with `event` (JSON text) in the
    // context's account and region; blocks for the whole run. `log_tail`
    // asks for the tail of the run's log, as `LogType=Tail` does. The
    // function is named by a member of the input, never by a path the name
    // could change.
    virtual core::Result<FunctionAnswer> invoke_now(const core::RequestContext& context, std::string_view function,
                                                    std::string_view event, bool log_tail) = 0;
};

}  // namespace velk::kit
