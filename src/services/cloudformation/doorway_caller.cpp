// Provisioning calls through the kit's in-process doorway.
#include "services/cloudformation/doorway_caller.h"

#include "kit/service.h"

#include <boost/json/value.hpp>

#include <string>

namespace velk::cloudformation {

DoorwayCaller::DoorwayCaller(const kit::ServiceRegistry& built) {
    for (const auto& service : built.entries()) services_.emplace(std::string(service->name()), service);
}

core::Result<bj::value> DoorwayCaller::call(const core::RequestContext& ctx, std::string_view service,
                                            std::string_view operation, bj::value input) {
    auto found = services_.find(std::string(service));
    if (found == services_.end())
        return core::fail(core::AwsError::sender_owned(400, "ValidationError", "Service unavailable: " + std::string(service)));
    auto answer = found->second->call(ctx, operation, input);
    if (answer) return std::move(*answer);
    auto error = std::move(answer.error());
    error.sender = true;
    error.extra.clear();
    error.headers.clear();
    return core::fail(std::move(error));
}

}  // namespace velk::cloudformation
