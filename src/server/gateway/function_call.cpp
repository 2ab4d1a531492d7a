#include "server/gateway/function_call.h"

#include "kit/service.h"

namespace velk::server::gateway {

std::shared_ptr<kit::Service> function_service(const kit::ServiceRegistry& registry) {
    return std::dynamic_pointer_cast<kit::Service>(kit::find_implementation<kit::FunctionInvocations>(registry));
}

core::Result<FunctionAnswer> invoke_function(kit::Service& functions, const core::RequestContext& context,
                                             std::string_view function, std::string_view event, bool log_tail) {
    auto* runs = dynamic_cast<kit::FunctionInvocations*>(&functions);
    if (!runs) return core::fail(core::AwsError::receiver(500, "InternalFailure", "the service runs no functions"));
    return runs->invoke_now(context, function, event, log_tail);
}

}  // namespace velk::server::gateway
