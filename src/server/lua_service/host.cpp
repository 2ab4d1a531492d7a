#include "server/lua_service/host.h"

#include "kit/call.h"
#include "server/lua_service/wire.h"

namespace velk::server::lua_service {

LuaServiceHost::LuaServiceHost(ServiceSpec spec, std::shared_ptr<core::store::Store> store,
                               std::shared_ptr<Bundle> bundle)
    : spec_(std::move(spec)), store_(std::move(store)), bundle_(std::move(bundle)) {}

kit::Call LuaServiceHost::resolve(const core::Request& req) const { return lua_wire::resolve(*this, req); }

core::Result<core::Response> LuaServiceHost::handle(const core::RequestContext& ctx, const core::Request& req,
                                                    const kit::Call& call) {
    return lua_wire::answer(*this, ctx, req, call);
}

bool LuaServiceHost::claims_request(const core::Request& req) const { return lua_wire::claims_request(*this, req); }

core::Result<void> LuaServiceHost::reset() { return reset_documents(*this); }

core::Result<std::vector<std::shared_ptr<LuaServiceHost>>> load_bundle(
    const std::optional<std::filesystem::path>& path, std::shared_ptr<core::store::Store> store) {
    std::vector<std::shared_ptr<LuaServiceHost>> hosts;
    if (!path) return hosts;
    auto bundle = Bundle::open(*path);
    if (!bundle) return core::fail(std::move(bundle.error()));
    auto specs = read_manifest(**bundle);
    if (!specs) return core::fail(std::move(specs.error()));
    for (auto& spec : *specs) hosts.push_back(std::make_shared<LuaServiceHost>(std::move(spec), store, *bundle));
    return hosts;
}

}  // namespace velk::server::lua_service
