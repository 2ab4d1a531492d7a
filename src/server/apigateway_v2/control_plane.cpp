// The request entry, the API operations and the sub-resource operations of
// the control plane.
//
// Request members are read by their REST-JSON wire names, the lowerCamel
// ones every SDK and the CLI send ("name", "routeKey", ...); a body that
// lacks a wire name is read by its PascalCase spelling ("Name", "RouteKey",
// ...), which earlier clients of this server sent.
#include "server/apigateway_v2/state.h"

#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <vector>

namespace velk::server::apigateway_v2 {

namespace bj = boost::json;

namespace {

std::atomic<std::uint64_t> g_next_id{1};

core::Response json_response(std::uint16_t status, const bj::value& value) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = protocol::json::write(value);
    return r;
}

// The error type SDKs read from `x-amzn-ErrorType` to raise the model's
// exception class (the body names none); statuses the model gives no
// error shape carry no header.
std::string_view error_type(std::uint16_t status) {
    switch (status) {
        case 400: return "BadRequestException";
        case 404: return "NotFoundException";
        case 409: return "ConflictException";
        default: return {};
    }
}

core::Response error_json(std::uint16_t status, std::string_view message) {
    bj::object obj;
    obj["message"] = message;
    core::Response r = json_response(status, obj);
    if (auto type = error_type(status); !type.empty()) r.headers.emplace_back("x-amzn-ErrorType", std::string(type));
    return r;
}

core::Response no_content() {
    core::Response r;
    r.status = 204;
    return r;
}

core::Response not_found() { return error_json(404, "Not found"); }
core::Response not_allowed() { return error_json(405, "Method not allowed"); }

// The member's text when it is a string of at least one character.
std::optional<std::string> string_member(const bj::object& body, std::string_view key) {
    const auto* v = body.if_contains(key);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

// The member under its wire name, else under its PascalCase key.
const bj::value* member(const bj::object& body, std::string_view wire, std::string_view pascal) {
    if (const auto* v = body.if_contains(wire)) return v;
    return body.if_contains(pascal);
}

std::optional<std::string> text_member(const bj::object& body, std::string_view wire, std::string_view pascal) {
    return string_member(body, body.contains(wire) ? wire : pascal);
}

bj::value items(bj::array array) {
    bj::object obj;
    obj["items"] = std::move(array);
    return obj;
}

std::vector<std::string> path_segments(std::string_view path, bool decode) {
    std::vector<std::string> out;
    for (auto piece : protocol::split(path, '/')) {
        if (piece.empty()) continue;
        out.push_back(decode ? protocol::url::percent_decode(piece) : std::string(piece));
    }
    return out;
}

// CreateApi: checks and builds before the lock is taken.
core::Response create_api(ApiGatewayState& state, const core::Request& request, const bj::object& body) {
    auto name = text_member(body, "name", "Name");
    if (!name) return error_json(400, "Name is required");
    const auto* protocol_type = member(body, "protocolType", "ProtocolType");
    if (!protocol_type || !protocol_type->is_string() || protocol_type->get_string() != "WEBSOCKET")
        return error_json(400, "Only ProtocolType WEBSOCKET is supported");
    auto expression = text_member(body, "routeSelectionExpression", "RouteSelectionExpression");
    if (!expression) return error_json(400, "RouteSelectionExpression is required for WebSocket APIs");
    Api api;
    api.api_id = next_id();
    api.api_endpoint = "http://" + std::string(request.header("host").value_or("localhost"));
    api.name = std::move(*name);
    api.route_selection_expression = std::move(*expression);
    bj::value json = api_to_json(api);
    std::lock_guard lock(state.mu);
    std::string id = api.api_id;
    state.apis.emplace(std::move(id), std::move(api));
    return json_response(201, json);
}

core::Response get_apis(ApiGatewayState& state) {
    std::lock_guard lock(state.mu);
    bj::array out;
    for (const auto& [id, api] : state.apis) out.push_back(api_to_json(api));
    return json_response(200, items(std::move(out)));
}

core::Response handle_single_api(ApiGatewayState& state, const std::string& api_id, std::string_view method) {
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(api_id);
    if (it == state.apis.end()) return not_found();
    if (method == "GET") return json_response(200, api_to_json(it->second));
    if (method == "DELETE") {
        state.apis.erase(it);
        return no_content();
    }
    return not_allowed();
}

core::Response create_route(Api& api, const bj::object& body) {
    auto key = text_member(body, "routeKey", "RouteKey");
    if (!key) return error_json(400, "RouteKey is required");
    if (api.routes.contains(*key)) return error_json(409, "A route with this RouteKey already exists");
    auto target = text_member(body, "target", "Target");
    if (!target) return error_json(400, "Target is required");
    constexpr std::string_view prefix = "integrations/";
    if (target->size() <= prefix.size() || !target->starts_with(prefix) ||
        !api.integrations.contains(target->substr(prefix.size())))
        return error_json(400, "Target references an unknown integration");
    Route route{next_id(), *key, std::move(*target)};
    auto json = route_to_json(route);
    api.routes.emplace(std::move(*key), std::move(route));
    return json_response(201, json);
}

core::Response create_integration(Api& api, const bj::object& body) {
    auto type = text_member(body, "integrationType", "IntegrationType");
    if (type && *type != "AWS_PROXY") return error_json(400, "Only AWS_PROXY integrations are supported");
    auto uri = text_member(body, "integrationUri", "IntegrationUri");
    if (!uri) return error_json(400, "IntegrationUri is required");
    Integration integration;
    integration.integration_id = next_id();
    integration.integration_uri = std::move(*uri);
    if (auto m = text_member(body, "integrationMethod", "IntegrationMethod")) integration.integration_method = *m;
    integration.payload_format_version = text_member(body, "payloadFormatVersion", "PayloadFormatVersion");
    // Only a non-negative integer is kept; any other value stands for the
    // default.
    if (const auto* t = member(body, "timeoutInMillis", "TimeoutInMillis")) {
        if (t->is_uint64()) integration.timeout_in_millis = t->get_uint64();
        if (t->is_int64() && t->get_int64() >= 0) integration.timeout_in_millis = t->get_int64();
    }
    auto json = integration_to_json(integration);
    std::string id = integration.integration_id;
    api.integrations.emplace(std::move(id), std::move(integration));
    return json_response(201, json);
}

core::Response create_stage(Api& api, const bj::object& body) {
    auto name = text_member(body, "stageName", "StageName");
    if (!name) return error_json(400, "StageName is required");
    if (api.stages.contains(*name)) return error_json(409, "Stage already exists");
    const auto* auto_deploy = member(body, "autoDeploy", "AutoDeploy");
    Stage stage;
    stage.stage_name = *name;
    stage.auto_deploy = auto_deploy && auto_deploy->is_bool() && auto_deploy->get_bool();
    stage.deployment_id = text_member(body, "deploymentId", "DeploymentId");
    if (stage.deployment_id && !api.deployments.contains(*stage.deployment_id))
        return error_json(400, "DeploymentId references an unknown deployment");
    auto json = stage_to_json(stage);
    api.stages.emplace(std::move(*name), std::move(stage));
    return json_response(201, json);
}

core::Response create_deployment(Api& api, const bj::object& body) {
    std::string id = next_id();
    bj::value answer = deployment_to_json(id);
    // SDKs read the description back from the answer, as the cloud echoes
    // it; it is not stored.
    if (auto description = text_member(body, "description", "Description"))
        answer.as_object()["description"] = *description;
    api.deployments[id] = Deployment{id, deployment_routes(api)};
    if (auto stage_name = text_member(body, "stageName", "StageName")) {
        auto [it, inserted] = api.stages.try_emplace(*stage_name, Stage{*stage_name, std::nullopt, false});
        it->second.deployment_id = id;
    }
    return json_response(201, answer);
}

core::Response handle_api_subresource(ApiGatewayState& state, const std::string& api_id,
                                      std::string_view collection, std::string_view method, const bj::object& body) {
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(api_id);
    if (it == state.apis.end()) return not_found();
    Api& api = it->second;
    bool get = method == "GET";
    bool post = method == "POST";
    if (collection == "routes") {
        if (get) {
            bj::array out;
            for (const auto& [k, r] : api.routes) out.push_back(route_to_json(r));
            return json_response(200, items(std::move(out)));
        }
        if (post) return create_route(api, body);
    } else if (collection == "integrations") {
        if (get) {
            bj::array out;
            for (const auto& [k, i] : api.integrations) out.push_back(integration_to_json(i));
            return json_response(200, items(std::move(out)));
        }
        if (post) return create_integration(api, body);
    } else if (collection == "stages") {
        if (get) {
            bj::array out;
            for (const auto& [k, s] : api.stages) out.push_back(stage_to_json(s));
            return json_response(200, items(std::move(out)));
        }
        if (post) return create_stage(api, body);
    } else if (collection == "deployments") {
        if (post) return create_deployment(api, body);
    }
    return not_allowed();
}

core::Response handle_single_subresource(ApiGatewayState& state, const std::string& api_id,
                                         std::string_view collection, const std::string& item,
                                         std::string_view method) {
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(api_id);
    if (it == state.apis.end()) return not_found();
    Api& api = it->second;
    bool get = method == "GET";
    if (!get && method != "DELETE") return not_allowed();
    if (collection == "routes") {
        const Route* route = find_route_by_id(api, item);
        if (!route) return not_found();
        if (get) return json_response(200, route_to_json(*route));
        api.routes.erase(route->route_key);
        return no_content();
    }
    auto one = [&](auto& map, auto to_json) -> core::Response {
        auto found = map.find(item);
        if (found == map.end()) return not_found();
        if (get) return json_response(200, to_json(found->second));
        map.erase(found);
        return no_content();
    };
    if (collection == "integrations") return one(api.integrations, [](const Integration& i) { return integration_to_json(i); });
    if (collection == "stages") return one(api.stages, [](const Stage& s) { return stage_to_json(s); });
    if (collection == "deployments")
        return one(api.deployments, [](const Deployment& d) { return deployment_to_json(d.deployment_id); });
    return not_allowed();
}

bool route_responses_path(std::string_view seg4, std::string_view seg6) {
    return seg4 == "routes" && seg6 == "routeresponses";
}

core::Response handle_route_responses(ApiGatewayState& state, const std::string& api_id, std::string_view seg4,
                                      const std::string& route_id, std::string_view seg6, std::string_view method,
                                      const bj::object& body) {
    if (!route_responses_path(seg4, seg6)) return not_found();
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(api_id);
    if (it == state.apis.end()) return not_found();
    Api& api = it->second;
    if (!find_route_by_id(api, route_id)) return not_found();
    if (method == "GET") {
        bj::array out;
        for (const auto& [k, rr] : api.route_responses)
            if (rr.route_id == route_id) out.push_back(route_response_to_json(rr));
        return json_response(200, items(std::move(out)));
    }
    if (method != "POST") return not_allowed();
    auto key = text_member(body, "routeResponseKey", "RouteResponseKey");
    if (!key) return error_json(400, "RouteResponseKey is required");
    if (*key != "$default") return error_json(400, "Only the $default route response is supported");
    std::string map_key = route_id + ":$default";
    if (api.route_responses.contains(map_key)) return error_json(409, "Route response already exists");
    RouteResponse rr{next_id(), "$default", route_id};
    auto json = route_response_to_json(rr);
    api.route_responses.emplace(std::move(map_key), std::move(rr));
    return json_response(201, json);
}

core::Response handle_single_route_response(ApiGatewayState& state, const std::string& api_id,
                                            std::string_view seg4, const std::string& route_id,
                                            std::string_view seg6, const std::string& response_id,
                                            std::string_view method) {
    if (!route_responses_path(seg4, seg6)) return not_found();
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(api_id);
    if (it == state.apis.end()) return not_found();
    Api& api = it->second;
    auto found = api.route_responses.end();
    for (auto rr = api.route_responses.begin(); rr != api.route_responses.end(); ++rr)
        if (rr->second.route_id == route_id && rr->second.route_response_id == response_id) found = rr;
    if (method == "GET") {
        if (found == api.route_responses.end()) return not_found();
        return json_response(200, route_response_to_json(found->second));
    }
    if (method == "DELETE") {
        if (found == api.route_responses.end()) return not_found();
        api.route_responses.erase(found);
        return no_content();
    }
    return not_allowed();
}

core::Response dispatch(ApiGatewayState& state, const core::Request& request) {
    bj::object body;
    if (!request.body.empty()) {
        auto parsed = protocol::json::parse(request.body);
        if (!parsed || !parsed->is_object()) return error_json(400, "Request body must be a JSON object");
        body = std::move(parsed->as_object());
    }
    auto segs = path_segments(request.path, true);
    if (segs.size() < 2 || segs.size() > 7 || segs[0] != "v2" || segs[1] != "apis") return not_found();
    const std::string& method = request.method;
    switch (segs.size()) {
        case 2:
            if (method == "GET") return get_apis(state);
            if (method == "POST") return create_api(state, request, body);
            return not_allowed();
        case 3:
            return handle_single_api(state, segs[2], method);
        case 4:
            return handle_api_subresource(state, segs[2], segs[3], method, body);
        case 5:
            return handle_single_subresource(state, segs[2], segs[3], segs[4], method);
        case 6:
            return handle_route_responses(state, segs[2], segs[3], segs[4], segs[5], method, body);
        default:
            return handle_single_route_response(state, segs[2], segs[3], segs[4], segs[5], segs[6], method);
    }
}

}  // namespace

std::string next_id() {
    std::uint64_t n = g_next_id.fetch_add(1);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010llx", static_cast<unsigned long long>(n));
    return buf;
}

core::Response handle_request(ApiGatewayState& state, const core::Request& request) {
    // A fault inside an operation fails that request alone; the lock is
    // released on the way out, so the state stays usable.
    try {
        return dispatch(state, request);
    } catch (const std::exception&) {
        return error_json(500, "Internal server error");
    }
}

std::optional<std::string> operation_name(const core::Request& request) {
    auto segs = path_segments(request.path, false);
    if (segs.size() < 2 || segs[0] != "v2" || segs[1] != "apis") return std::nullopt;
    const auto n = segs.size();
    const std::string& m = request.method;
    auto by_collection = [&](std::string_view integrations, std::string_view routes,
                             std::string_view stages) -> std::optional<std::string> {
        if (segs[3] == "integrations") return std::string(integrations);
        if (segs[3] == "routes") return std::string(routes);
        if (segs[3] == "stages") return std::string(stages);
        return std::nullopt;
    };
    bool route_responses = n >= 6 && route_responses_path(segs[3], segs[5]);
    if (m == "POST") {
        if (n == 2) return "CreateApi";
        if (n == 4) {
            if (segs[3] == "deployments") return "CreateDeployment";
            return by_collection("CreateIntegration", "CreateRoute", "CreateStage");
        }
        if (n == 6 && route_responses) return "CreateRouteResponse";
    } else if (m == "GET") {
        if (n == 2) return "GetApis";
        if (n == 3) return "GetApi";
        if (n == 4) return by_collection("GetIntegrations", "GetRoutes", "GetStages");
        if (n == 5) return by_collection("GetIntegration", "GetRoute", "GetStage");
        if (n == 6 && route_responses) return "GetRouteResponses";
    } else if (m == "DELETE") {
        if (n == 3) return "DeleteApi";
        if (n == 5) return by_collection("DeleteIntegration", "DeleteRoute", "DeleteStage");
    }
    return std::nullopt;
}

void reset_state(ApiGatewayState& state) {
    std::lock_guard lock(state.mu);
    state.apis.clear();
}

std::optional<StageSnapshot> find_websocket_api(ApiGatewayState& state, std::string_view api_id,
                                                std::string_view stage_name) {
    std::lock_guard lock(state.mu);
    auto it = state.apis.find(std::string(api_id));
    if (it == state.apis.end() || it->second.protocol_type != "WEBSOCKET") return std::nullopt;
    const Api& api = it->second;
    auto stage = api.stages.find(std::string(stage_name));
    if (stage == api.stages.end()) return std::nullopt;
    StageSnapshot snap;
    if (stage->second.auto_deploy) {
        for (auto& [k, v] : deployment_routes(api)) snap.routes.emplace(k, v);
    } else {
        if (!stage->second.deployment_id) return std::nullopt;
        auto dep = api.deployments.find(*stage->second.deployment_id);
        if (dep == api.deployments.end()) return std::nullopt;
        for (const auto& [k, v] : dep->second.routes) snap.routes.emplace(k, v);
    }
    for (const auto& [id, integration] : api.integrations) snap.integrations.emplace(id, integration.integration_uri);
    snap.response_routes = response_route_keys(api);
    snap.api_id = api.api_id;
    snap.stage_name = stage->second.stage_name;
    snap.route_selection_expression = api.route_selection_expression;
    return snap;
}

bj::value api_to_json(const Api& api) {
    bj::object o;
    o["apiEndpoint"] = api.api_endpoint;
    o["apiId"] = api.api_id;
    o["name"] = api.name;
    o["protocolType"] = api.protocol_type;
    o["routeSelectionExpression"] = api.route_selection_expression;
    return o;
}

bj::value route_to_json(const Route& route) {
    bj::object o;
    o["routeId"] = route.route_id;
    o["routeKey"] = route.route_key;
    o["target"] = route.target;
    return o;
}

bj::value integration_to_json(const Integration& integration) {
    bj::object o;
    o["integrationId"] = integration.integration_id;
    o["integrationMethod"] = integration.integration_method;
    o["integrationType"] = integration.integration_type;
    o["integrationUri"] = integration.integration_uri;
    if (integration.payload_format_version) o["payloadFormatVersion"] = *integration.payload_format_version;
    o["timeoutInMillis"] = integration.timeout_in_millis;
    return o;
}

bj::value stage_to_json(const Stage& stage) {
    bj::object o;
    o["autoDeploy"] = stage.auto_deploy;
    if (stage.deployment_id) o["deploymentId"] = *stage.deployment_id;
    o["stageName"] = stage.stage_name;
    return o;
}

bj::value route_response_to_json(const RouteResponse& response) {
    bj::object o;
    o["routeResponseId"] = response.route_response_id;
    o["routeResponseKey"] = response.route_response_key;
    return o;
}

// The wire name SDKs read ("deploymentId"), like the stage's member.
bj::value deployment_to_json(std::string_view deployment_id) {
    bj::object o;
    o["deploymentId"] = deployment_id;
    return o;
}

std::map<std::string, std::string> deployment_routes(const Api& api) {
    constexpr std::string_view prefix = "integrations/";
    std::map<std::string, std::string> out;
    for (const auto& [key, route] : api.routes)
        if (route.target.size() > prefix.size() && route.target.starts_with(prefix))
            out.emplace(key, route.target.substr(prefix.size()));
    return out;
}

std::set<std::string> response_route_keys(const Api& api) {
    std::set<std::string> out;
    for (const auto& [k, rr] : api.route_responses)
        if (const Route* route = find_route_by_id(api, rr.route_id)) out.insert(route->route_key);
    return out;
}

const Route* find_route_by_id(const Api& api, std::string_view route_id) {
    for (const auto& [k, route] : api.routes)
        if (route.route_id == route_id) return &route;
    return nullptr;
}

}  // namespace velk::server::apigateway_v2
