// Provisioning's way into the other services: the kit's in-process doorway
// (`kit::Service::call`) of the services built before CloudFormation, found
// by their catalogue name.
#pragma once

#include "services/cloudformation/provision.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace velk::kit {
class Service;
class ServiceRegistry;
}  // namespace velk::kit

namespace velk::cloudformation {

class DoorwayCaller final : public ServiceCaller {
public:
    // Keeps its own copy of the registry's handles: the registry the factory
    // is given holds only the services built so far and may change after.
    explicit DoorwayCaller(const kit::ServiceRegistry& built);

    // The called service's error comes back with its code, message and
    // status, as the client's fault whatever the status, without extra
    // members; a name not in the copy is 400 "ValidationError"
    // "Service unavailable: {}".
    core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view service, std::string_view operation,
                                 bj::value input) override;

private:
    std::unordered_map<std::string, std::shared_ptr<kit::Service>> services_;
};

}  // namespace velk::cloudformation
