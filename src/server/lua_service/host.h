// A service written in Lua, as the registry sees it, and the runtime it
// prepares on its first request.
//
//   auto hosts = lua_service::load_bundle(args.lua_services, store);  // Result<vector<...>>
//   for (auto& h : *hosts) registry.add(h);
//
// A host answers like a built-in service: `claims_request` takes unsigned
// requests of its protocol, `resolve` reads the request once (the operation,
// named by the query Action or the REST route, and its input decoded and
// checked against the host's model, or the error), and `handle` runs the
// script's handler for that record inside one transaction of the service's
// own document database ("{name}.db") under a 5 s deadline and writes the
// reply in the service's protocol.
//
// One handler of a service runs at a time (the runtime mutex); different
// services run in parallel. Lock order: runtime mutex, then the ZIP bundle's
// mutex (reading scripts or modules), then the database's connection lock.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"
#include "server/lua/state.h"
#include "server/lua_service/bundle.h"
#include "server/lua_service/manifest.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::core::store {
class Store;
class RawConnection;
}  // namespace velk::core::store

namespace velk::server::lua_service {

// A prepared service: its Lua state (the common and service scripts ran in
// it, their globals kept), the handler table (a registry reference) and the
// open document database.
struct LuaRuntime {
    lua::StatePtr lua;
    int handlers = 0;
    std::shared_ptr<core::store::RawConnection> database;
};

class LuaServiceHost final : public kit::Service {
public:
    LuaServiceHost(ServiceSpec spec, std::shared_ptr<core::store::Store> store, std::shared_ptr<Bundle> bundle);

    std::string_view name() const override { return spec_.name; }
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    bool claims_request(const core::Request& req) const override;
    bool speaks_query_protocol() const override { return protocol() == "query"; }
    core::Result<void> reset() override;

    const ServiceSpec& spec() const { return spec_; }
    // "json", "query" or "rest-json".
    std::string_view protocol() const { return spec_.model ? std::string_view(spec_.model->protocol) : "json"; }
    const boost::json::value* model() const { return spec_.model ? &spec_.model->document : nullptr; }
    core::store::Store& store() const { return *store_; }
    const Bundle& bundle() const { return *bundle_; }

    // The runtime slot: empty until the first successful preparation.
    std::mutex& runtime_mutex() { return runtime_mu_; }
    std::optional<LuaRuntime>& runtime_slot() { return runtime_; }

private:
    ServiceSpec spec_;
    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<Bundle> bundle_;
    std::mutex runtime_mu_;
    std::optional<LuaRuntime> runtime_;  // guarded by runtime_mu_
};

// The services of the bundle at `path`, in manifest order; none without a
// path. Any defect refuses the whole bundle.
core::Result<std::vector<std::shared_ptr<LuaServiceHost>>> load_bundle(
    const std::optional<std::filesystem::path>& path, std::shared_ptr<core::store::Store> store);

// Runs the handler of `operation` with `input`: its result, or the error it
// raised (an AWS error from `velk.error` unchanged, any other Lua failure
// InternalFailure "Lua service: {text}"). Prepares the runtime first when
// the slot is empty.
core::Result<boost::json::value> run_lua_service(LuaServiceHost& service, const core::RequestContext& ctx,
                                                 std::string_view operation, const boost::json::value& input);

// Deletes every document of the service (waits for a running handler).
core::Result<void> reset_documents(LuaServiceHost& service);

}  // namespace velk::server::lua_service
