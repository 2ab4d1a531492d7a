// The control plane's operations over the generated records, its table, and
// the entry's steps around the kit's REST-JSON runner.
//
// Request members are read by their REST-JSON wire names, the lowerCamel
// ones every SDK and the CLI send ("name", "routeKey", ...); a body that
// lacks a wire name is read by its PascalCase spelling ("Name", "RouteKey",
// ...), which earlier clients of this server sent, and a member of the wrong
// kind, or empty text, counts as absent (the kit's JsonBodyRules).
#include "services/apigatewayv2/operations.h"

#include "kit/runner.h"
#include "protocol/bind.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/apigatewayv2/generated_operations.h"
#include "services/apigatewayv2/generated_routes.h"
#include "services/apigatewayv2/generated_shapes.h"
#include "services/apigatewayv2/row.h"
#include "services/apigatewayv2/state.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velk::apigatewayv2 {

namespace {

// The error types SDKs read from `x-amzn-ErrorType` to raise the model's
// exception class; statuses the model gives no error shape name none.
core::AwsError error(std::uint16_t status, std::string_view message) {
    std::string_view code;
    switch (status) {
        case 400: code = "BadRequestException"; break;
        case 404: code = "NotFoundException"; break;
        case 409: code = "ConflictException"; break;
        default: break;
    }
    return core::AwsError::sender_error(status, code, message);
}

core::AwsError not_found() { return error(404, "Not found"); }
core::AwsError not_allowed() { return error(405, "Method not allowed"); }

// ---- records ------------------------------------------------------------------------------

// A kept record as the operation's own record of the same members: the
// model gives each answer a shape of its own (CreateApiResponse,
// GetApiResponse and the listed Api alike).
template <class To, class From>
To as(const From& kept) {
    auto r = protocol::bind::bind<To>(protocol::bind::unbind(kept));
    if (!r) throw std::logic_error("apigatewayv2: a kept record does not read as its answer: " + r.error().display());
    return std::move(*r);
}

// Runs `f` on the request's API under the state's lock, which it holds
// until its answer is built; 404 "Not found" without the API, before any
// member of the request is looked at.
template <class F>
auto on_api(State& s, const std::string& api_id, F f) -> decltype(f(std::declval<Api&>())) {
    std::lock_guard lock(s.mu);
    auto it = s.apis.find(api_id);
    if (it == s.apis.end()) return core::fail(not_found());
    return f(it->second);
}

// One item of a map of the API by its key: its record, or its removal.
template <class R, class Map, class Write>
core::Result<R> get_item(const Map& map, const std::string& key, Write write) {
    auto it = map.find(key);
    if (it == map.end()) return core::fail(not_found());
    return write(it->second);
}
template <class Map>
core::Result<void> delete_item(Map& map, const std::string& key) {
    if (map.erase(key) == 0) return core::fail(not_found());
    return {};
}

// ---- APIs ---------------------------------------------------------------------------------

// Checks and builds before the lock is taken.
core::Result<model::CreateApiResponse> create_api(State& s, const core::RequestContext& ctx,
                                                  model::CreateApiRequest req) {
    if (!req.name) return core::fail(error(400, "Name is required"));
    if (req.protocol_type != "WEBSOCKET") return core::fail(error(400, "Only ProtocolType WEBSOCKET is supported"));
    if (!req.route_selection_expression)
        return core::fail(error(400, "RouteSelectionExpression is required for WebSocket APIs"));
    Api api;
    std::string id = s.next_id();
    api.record.api_id = id;
    api.record.api_endpoint = ctx.endpoint;
    api.record.name = std::move(*req.name);
    api.record.protocol_type = "WEBSOCKET";
    api.record.route_selection_expression = std::move(*req.route_selection_expression);
    auto out = as<model::CreateApiResponse>(api.record);
    std::lock_guard lock(s.mu);
    s.apis.emplace(std::move(id), std::move(api));
    return out;
}

core::Result<model::GetApisResponse> get_apis(State& s, const core::RequestContext&, model::GetApisRequest) {
    std::lock_guard lock(s.mu);
    model::GetApisResponse out;
    for (const auto& [id, api] : s.apis) out.items.push_back(api.record);
    return out;
}

core::Result<model::GetApiResponse> get_api(State& s, const core::RequestContext&, model::GetApiRequest req) {
    return on_api(s, req.api_id, [](Api& api) -> core::Result<model::GetApiResponse> {
        return as<model::GetApiResponse>(api.record);
    });
}

core::Result<void> delete_api(State& s, const core::RequestContext&, model::DeleteApiRequest req) {
    std::lock_guard lock(s.mu);
    return delete_item(s.apis, req.api_id);
}

// ---- routes -------------------------------------------------------------------------------

core::Result<model::CreateRouteResult> create_route(State& s, const core::RequestContext&,
                                                    model::CreateRouteRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::CreateRouteResult> {
        if (!req.route_key) return core::fail(error(400, "RouteKey is required"));
        if (api.routes.contains(*req.route_key))
            return core::fail(error(409, "A route with this RouteKey already exists"));
        if (!req.target) return core::fail(error(400, "Target is required"));
        constexpr std::string_view prefix = "integrations/";
        const std::string& target = *req.target;
        if (target.size() <= prefix.size() || !target.starts_with(prefix) ||
            !api.integrations.contains(target.substr(prefix.size())))
            return core::fail(error(400, "Target references an unknown integration"));
        model::Route route;
        route.route_id = s.next_id();
        route.route_key = *req.route_key;
        route.target = target;
        auto out = as<model::CreateRouteResult>(route);
        api.routes.emplace(std::move(*req.route_key), std::move(route));
        return out;
    });
}

core::Result<model::GetRoutesResponse> get_routes(State& s, const core::RequestContext&, model::GetRoutesRequest req) {
    return on_api(s, req.api_id, [](Api& api) -> core::Result<model::GetRoutesResponse> {
        model::GetRoutesResponse out;
        for (const auto& [key, route] : api.routes) out.items.push_back(route);
        return out;
    });
}

// Routes are found by their id, not by the key they are kept under.
core::Result<model::GetRouteResult> get_route(State& s, const core::RequestContext&, model::GetRouteRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::GetRouteResult> {
        const model::Route* route = find_route_by_id(api, req.route_id);
        if (!route) return core::fail(not_found());
        return as<model::GetRouteResult>(*route);
    });
}

// The route's responses stay: a route response is found by its route id.
core::Result<void> delete_route(State& s, const core::RequestContext&, model::DeleteRouteRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<void> {
        const model::Route* route = find_route_by_id(api, req.route_id);
        if (!route) return core::fail(not_found());
        api.routes.erase(route->route_key);
        return {};
    });
}

// ---- integrations -------------------------------------------------------------------------

core::Result<model::CreateIntegrationResult> create_integration(State& s, const core::RequestContext&,
                                                                model::CreateIntegrationRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::CreateIntegrationResult> {
        if (req.integration_type && *req.integration_type != "AWS_PROXY")
            return core::fail(error(400, "Only AWS_PROXY integrations are supported"));
        if (!req.integration_uri) return core::fail(error(400, "IntegrationUri is required"));
        model::Integration integration;
        std::string id = s.next_id();
        integration.integration_id = id;
        integration.integration_type = "AWS_PROXY";
        integration.integration_uri = std::move(*req.integration_uri);
        integration.integration_method = req.integration_method.value_or("POST");
        integration.payload_format_version = std::move(req.payload_format_version);
        integration.timeout_in_millis = req.timeout_in_millis.value_or(29000);
        auto out = as<model::CreateIntegrationResult>(integration);
        api.integrations.emplace(std::move(id), std::move(integration));
        return out;
    });
}

core::Result<model::GetIntegrationsResponse> get_integrations(State& s, const core::RequestContext&,
                                                              model::GetIntegrationsRequest req) {
    return on_api(s, req.api_id, [](Api& api) -> core::Result<model::GetIntegrationsResponse> {
        model::GetIntegrationsResponse out;
        for (const auto& [id, i] : api.integrations) out.items.push_back(i);
        return out;
    });
}

core::Result<model::GetIntegrationResult> get_integration(State& s, const core::RequestContext&,
                                                          model::GetIntegrationRequest req) {
    return on_api(s, req.api_id, [&](Api& api) {
        return get_item<model::GetIntegrationResult>(api.integrations, req.integration_id,
                                                     as<model::GetIntegrationResult, model::Integration>);
    });
}

// Routes and deployments naming the integration keep naming it.
core::Result<void> delete_integration(State& s, const core::RequestContext&, model::DeleteIntegrationRequest req) {
    return on_api(s, req.api_id, [&](Api& api) { return delete_item(api.integrations, req.integration_id); });
}

// ---- stages -------------------------------------------------------------------------------

core::Result<model::CreateStageResponse> create_stage(State& s, const core::RequestContext&,
                                                      model::CreateStageRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::CreateStageResponse> {
        if (!req.stage_name) return core::fail(error(400, "StageName is required"));
        if (api.stages.contains(*req.stage_name)) return core::fail(error(409, "Stage already exists"));
        model::Stage stage;
        stage.stage_name = *req.stage_name;
        stage.deployment_id = std::move(req.deployment_id);
        stage.auto_deploy = req.auto_deploy.value_or(false);
        if (stage.deployment_id && !api.deployments.contains(*stage.deployment_id))
            return core::fail(error(400, "DeploymentId references an unknown deployment"));
        auto out = as<model::CreateStageResponse>(stage);
        api.stages.emplace(std::move(*req.stage_name), std::move(stage));
        return out;
    });
}

core::Result<model::GetStagesResponse> get_stages(State& s, const core::RequestContext&, model::GetStagesRequest req) {
    return on_api(s, req.api_id, [](Api& api) -> core::Result<model::GetStagesResponse> {
        model::GetStagesResponse out;
        for (const auto& [name, stage] : api.stages) out.items.push_back(stage);
        return out;
    });
}

core::Result<model::GetStageResponse> get_stage(State& s, const core::RequestContext&, model::GetStageRequest req) {
    return on_api(s, req.api_id, [&](Api& api) {
        return get_item<model::GetStageResponse>(api.stages, req.stage_name, as<model::GetStageResponse, model::Stage>);
    });
}

core::Result<void> delete_stage(State& s, const core::RequestContext&, model::DeleteStageRequest req) {
    return on_api(s, req.api_id, [&](Api& api) { return delete_item(api.stages, req.stage_name); });
}

// ---- deployments --------------------------------------------------------------------------

// No check fails: a deployment of an API without routes serves nothing.
core::Result<model::CreateDeploymentResponse> create_deployment(State& s, const core::RequestContext&,
                                                                model::CreateDeploymentRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::CreateDeploymentResponse> {
        std::string id = s.next_id();
        model::CreateDeploymentResponse out;
        out.deployment_id = id;
        // SDKs read the description back from the answer, as the cloud echoes
        // it; it is not stored.
        out.description = std::move(req.description);
        api.deployments[id] = Deployment{id, deployment_routes(api)};
        if (req.stage_name) {
            auto [it, inserted] = api.stages.try_emplace(*req.stage_name);
            if (inserted) {
                it->second.stage_name = *req.stage_name;
                it->second.auto_deploy = false;
            }
            it->second.deployment_id = id;
        }
        return out;
    });
}

core::Result<model::GetDeploymentResponse> get_deployment(State& s, const core::RequestContext&,
                                                          model::GetDeploymentRequest req) {
    return on_api(s, req.api_id, [&](Api& api) {
        return get_item<model::GetDeploymentResponse>(api.deployments, req.deployment_id, [](const Deployment& d) {
            model::GetDeploymentResponse out;
            out.deployment_id = d.deployment_id;
            return out;
        });
    });
}

// Stages naming the deployment keep its id (and then serve nothing).
core::Result<void> delete_deployment(State& s, const core::RequestContext&, model::DeleteDeploymentRequest req) {
    return on_api(s, req.api_id, [&](Api& api) { return delete_item(api.deployments, req.deployment_id); });
}

// ---- route responses ----------------------------------------------------------------------

core::Result<model::CreateRouteResponseResponse> create_route_response(State& s, const core::RequestContext&,
                                                                       model::CreateRouteResponseRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::CreateRouteResponseResponse> {
        if (!find_route_by_id(api, req.route_id)) return core::fail(not_found());
        if (!req.route_response_key) return core::fail(error(400, "RouteResponseKey is required"));
        if (*req.route_response_key != "$default")
            return core::fail(error(400, "Only the $default route response is supported"));
        std::string key = req.route_id + ":$default";
        if (api.route_responses.contains(key)) return core::fail(error(409, "Route response already exists"));
        RouteResponse response;
        response.route_id = req.route_id;
        response.record.route_response_id = s.next_id();
        response.record.route_response_key = "$default";
        auto out = as<model::CreateRouteResponseResponse>(response.record);
        api.route_responses.emplace(std::move(key), std::move(response));
        return out;
    });
}

core::Result<model::GetRouteResponsesResponse> get_route_responses(State& s, const core::RequestContext&,
                                                                   model::GetRouteResponsesRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::GetRouteResponsesResponse> {
        if (!find_route_by_id(api, req.route_id)) return core::fail(not_found());
        model::GetRouteResponsesResponse out;
        for (const auto& [key, response] : api.route_responses)
            if (response.route_id == req.route_id)
                out.items.push_back(response.record);
        return out;
    });
}

// A route response is found by its route id and its own, whether or not
// the route still exists.
std::map<std::string, RouteResponse>::iterator find_route_response(Api& api, std::string_view route_id,
                                                                   std::string_view response_id) {
    auto found = api.route_responses.end();
    for (auto it = api.route_responses.begin(); it != api.route_responses.end(); ++it)
        if (it->second.route_id == route_id && it->second.record.route_response_id == response_id) found = it;
    return found;
}

core::Result<model::GetRouteResponseResponse> get_route_response(State& s, const core::RequestContext&,
                                                                 model::GetRouteResponseRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<model::GetRouteResponseResponse> {
        auto it = find_route_response(api, req.route_id, req.route_response_id);
        if (it == api.route_responses.end()) return core::fail(not_found());
        return as<model::GetRouteResponseResponse>(it->second.record);
    });
}

core::Result<void> delete_route_response(State& s, const core::RequestContext&,
                                         model::DeleteRouteResponseRequest req) {
    return on_api(s, req.api_id, [&](Api& api) -> core::Result<void> {
        auto it = find_route_response(api, req.route_id, req.route_response_id);
        if (it == api.route_responses.end()) return core::fail(not_found());
        api.route_responses.erase(it);
        return {};
    });
}

// ---- the table ----------------------------------------------------------------------------

constexpr kit::Operation<State> kRows[] = {
    kit::op<create_api>("CreateApi"),
    kit::op<create_deployment>("CreateDeployment"),
    kit::op<create_integration>("CreateIntegration"),
    kit::op<create_route>("CreateRoute"),
    kit::op<create_route_response>("CreateRouteResponse"),
    kit::op<create_stage>("CreateStage"),
    kit::op<delete_api>("DeleteApi"),
    kit::op<delete_deployment>("DeleteDeployment"),
    kit::op<delete_integration>("DeleteIntegration"),
    kit::op<delete_route>("DeleteRoute"),
    kit::op<delete_route_response>("DeleteRouteResponse"),
    kit::op<delete_stage>("DeleteStage"),
    kit::op<get_api>("GetApi"),
    kit::op<get_apis>("GetApis"),
    kit::op<get_deployment>("GetDeployment"),
    kit::op<get_integration>("GetIntegration"),
    kit::op<get_integrations>("GetIntegrations"),
    kit::op<get_route>("GetRoute"),
    kit::op<get_route_response>("GetRouteResponse"),
    kit::op<get_route_responses>("GetRouteResponses"),
    kit::op<get_routes>("GetRoutes"),
    kit::op<get_stage>("GetStage"),
    kit::op<get_stages>("GetStages"),
};
constexpr auto kOperations = kit::with_rows(model::model_operations<State>, kRows);
constexpr kit::Table<State> kTable{kRow.name, kOperations, kRow.storage_error_code};
static_assert(std::size(kRows) == std::size(model::ROUTES), "a row for every route");

core::AwsError not_an_object() { return error(400, "Request body must be a JSON object"); }

// The answers carry no request id, as they always have. Bodies are read as
// the SDKs write them or as earlier clients of this server did.
constexpr kit::RestOptions kRest{
    .request_id_header = false,
    .json_body = {.member_names = true, .loose_values = true, .not_an_object = &not_an_object},
};

// ---- the entry ----------------------------------------------------------------------------

std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    for (auto piece : protocol::split(path, '/')) {
        if (piece.empty()) continue;
        out.push_back(protocol::url::percent_decode(piece));
    }
    return out;
}

bool of_the_control_plane(const std::vector<std::string>& segs) {
    return segs.size() >= 2 && segs.size() <= 7 && segs[0] == "v2" && segs[1] == "apis";
}

bool route_responses_path(std::string_view seg4, std::string_view seg6) {
    return seg4 == "routes" && seg6 == "routeresponses";
}

// Whether the body is one a request may carry: none, or a JSON object.
bool body_is_an_object(std::string_view body) {
    if (body.empty()) return true;
    auto parsed = protocol::json::parse(body);
    return parsed && parsed->is_object();
}

// A path of the control plane's shape that no route takes: 404 where the
// API (or, for a route's responses, the route) is missing, 405 otherwise.
core::AwsError shape_miss(State& s, const std::vector<std::string>& segs) {
    const auto n = segs.size();
    if (n == 2) return not_allowed();
    if (n >= 6 && !route_responses_path(segs[3], segs[5])) return not_found();
    std::lock_guard lock(s.mu);
    auto api = s.apis.find(segs[2]);
    if (api == s.apis.end()) return not_found();
    if (n == 6 && !find_route_by_id(api->second, segs[4])) return not_found();
    return not_allowed();
}

core::Response render(const core::AwsError& e, const core::RequestContext& ctx) {
    return protocol::rest_json_error(e, ctx.request_id, protocol::RestJsonErrorBody::message);
}

}  // namespace

kit::Call resolve(const core::Request& request) {
    kit::Call call;
    // Empty segments are dropped and each segment is taken decoded, so
    // "//v2/apis/" and "/v2/apis" take the same route.
    auto segs = path_segments(request.path);
    std::string path;
    for (const auto& seg : segs) path += "/" + protocol::url::percent_encode(seg);
    if (auto match = kit::match_route(model::ROUTES, request, path, kit::PathRules{})) {
        call.operation = std::string(match->route->operation);
        const auto* row = kTable.find(match->route->operation);
        call.row = row;
        call.quick = row && row->quick;
        call.input = std::move(*match);
        return call;
    }
    // No route: a body that is not an object, then a path outside the
    // control plane, are answered before the state is looked at.
    if (!body_is_an_object(request.body))
        call.error = not_an_object();
    else if (!of_the_control_plane(segs))
        call.error = not_found();
    return call;
}

core::Response answer(State& state, const core::RequestContext& ctx, const core::Request& request,
                      const kit::Call& call) {
    // A fault inside an operation fails that request alone; the lock is
    // released on the way out, so the state stays usable.
    try {
        if (call.error) return render(*call.error, ctx);
        if (!call.row) return render(shape_miss(state, path_segments(request.path)), ctx);
        // An API's endpoint is the host the client reached.
        core::RequestContext c = ctx.clone();
        c.endpoint = "http://" + std::string(request.header("host").value_or("localhost"));
        auto r = kit::run_rest(kTable, state, c, request, call, kit::RestBody::json, kRest);
        if (!r) return render(r.error(), ctx);
        return std::move(*r);
    } catch (const std::exception&) {
        return render(error(500, "Internal server error"), ctx);
    }
}

core::Result<boost::json::value> call_operation(State& state, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input) {
    return kit::run_json(kTable, state, ctx, operation, input);
}

}  // namespace velk::apigatewayv2
