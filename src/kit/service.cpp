#include "kit/service.h"

#include "kit/call.h"
#include "core/pending.h"

#include <boost/json/value.hpp>

namespace velk::kit {

Call Service::resolve(const core::Request&) const { return {}; }

core::Result<core::Response> Service::handle(const core::RequestContext& ctx, const core::Request& req) {
    return handle(ctx, req, resolve(req));
}

core::Result<core::Response> call_request(Service& service, const core::RequestContext& ctx, const core::Request& req) {
    return core::wait_out(service.handle(ctx, req));
}

core::Result<boost::json::value> Service::call(const core::RequestContext&, std::string_view operation,
                                               const boost::json::value&) {
    return core::fail(core::error::not_implemented(name(), operation));
}

void ServiceRegistry::add(std::shared_ptr<Service> service) {
    std::string key(service->name());
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second] = std::move(service);
        return;
    }
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back(std::move(service));
}

std::shared_ptr<Service> ServiceRegistry::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : entries_[it->second];
}

void start_background_work(const ServiceRegistry& registry) {
    for (const auto& s : registry.entries()) s->start_background();
}

void stop_background_work(const ServiceRegistry& registry) {
    const auto& entries = registry.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) (*it)->stop_background();
}

std::shared_ptr<Service> find_service(const ServiceRegistry& registry, std::optional<std::string_view> name) {
    if (!name) return nullptr;
    return registry.find(*name);
}

std::shared_ptr<Service> find_claiming_service(std::shared_ptr<Service> found,
                                               const std::optional<std::string>& access_key_id,
                                               const ServiceRegistry& registry, const core::Request& req,
                                               const std::shared_ptr<Service>& claimed_head) {
    if (found) return found;
    if (access_key_id) return nullptr;
    for (const auto& s : registry.entries()) {
        if (s == claimed_head) return s;
        if (s->claims_request(req)) return s;
    }
    return nullptr;
}

}  // namespace velk::kit
