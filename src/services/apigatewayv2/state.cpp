#include "services/apigatewayv2/state.h"

#include <cstdio>

namespace velk::apigatewayv2 {

std::string State::next_id() {
    std::uint64_t n = next.fetch_add(1);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010llx", static_cast<unsigned long long>(n));
    return buf;
}

std::map<std::string, std::string> deployment_routes(const Api& api) {
    constexpr std::string_view prefix = "integrations/";
    std::map<std::string, std::string> out;
    for (const auto& [key, route] : api.routes) {
        const std::string& target = route.target ? *route.target : std::string();
        if (target.size() > prefix.size() && target.starts_with(prefix)) out.emplace(key, target.substr(prefix.size()));
    }
    return out;
}

std::set<std::string> response_route_keys(const Api& api) {
    std::set<std::string> out;
    for (const auto& [k, rr] : api.route_responses)
        if (const model::Route* route = find_route_by_id(api, rr.route_id)) out.insert(route->route_key);
    return out;
}

const model::Route* find_route_by_id(const Api& api, std::string_view route_id) {
    for (const auto& [k, route] : api.routes)
        if (route.route_id == route_id) return &route;
    return nullptr;
}

std::optional<kit::StageSnapshot> find_websocket_api(State& state, std::string_view api_id,
                                                     std::string_view stage_name) {
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(std::string(api_id));
    if (it == state.apis.end() || it->second.record.protocol_type != "WEBSOCKET") return std::nullopt;
    const Api& api = it->second;
    auto stage = api.stages.find(std::string(stage_name));
    if (stage == api.stages.end()) return std::nullopt;
    kit::StageSnapshot snap;
    if (stage->second.auto_deploy.value_or(false)) {
        for (auto& [k, v] : deployment_routes(api)) snap.routes.emplace(k, v);
    } else {
        if (!stage->second.deployment_id) return std::nullopt;
        auto dep = api.deployments.find(*stage->second.deployment_id);
        if (dep == api.deployments.end()) return std::nullopt;
        for (const auto& [k, v] : dep->second.routes) snap.routes.emplace(k, v);
    }
    for (const auto& [id, integration] : api.integrations)
        snap.integrations.emplace(id, integration.integration_uri.value_or(""));
    snap.response_routes = response_route_keys(api);
    snap.api_id = api.record.api_id.value_or("");
    snap.stage_name = stage->second.stage_name;
    snap.route_selection_expression = api.record.route_selection_expression;
    return snap;
}

}  // namespace velk::apigatewayv2
