#include "server/frontends.h"

#include "protocol/errors.h"
#include "server/app_state.h"
#include "server/dispatcher.h"
#include "server/websocket/topics.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace velk::server::gateway {

core::Response invoke_http_route(const std::vector<HttpRoute>& routes, const kit::ServiceRegistry&,
                                 const core::RequestContext& context, const core::Request&, std::string_view,
                                 std::string_view) {
    // No routes can be loaded yet, so no request matches one.
    (void)routes;
    core::Response r;
    r.status = 404;
    r.headers = {{"content-type", "application/json"}, {"x-amzn-requestid", context.request_id}};
    r.body = R"({"message":"Not Found"})";
    return r;
}

}  // namespace velk::server::gateway

namespace velk::server::apigateway_v2 {

std::optional<std::string> operation_name(const core::Request& request) {
    return request.method + " " + request.path;
}

core::Response handle_request(const std::shared_ptr<ApiGatewayState>&, const core::RequestContext& context,
                              const core::Request& request) {
    return protocol::json_error(core::error::not_implemented("apigatewayv2", *operation_name(request)),
                                context.request_id);
}

void reset_state(const std::shared_ptr<ApiGatewayState>&) {}

}  // namespace velk::server::apigateway_v2

namespace velk::server::websocket {

std::optional<core::AwsError> post_to_connection(ConnectionRegistry&, const core::Request&) {
    return core::error::not_implemented("execute-api", "PostToConnection");
}

}  // namespace velk::server::websocket

namespace velk::server {

bool path_has_connections_segment(std::string_view path) {
    return path.find("/@connections/") != std::string_view::npos;
}

}  // namespace velk::server

namespace velk::server {

namespace {

core::Response empty_ok() {
    core::Response r;
    r.status = 200;
    return r;
}

core::Response answered(const std::optional<core::AwsError>& error, const core::RequestContext& context) {
    return error ? protocol::json_error(*error, context.request_id) : empty_ok();
}

bool named(const std::optional<std::string>& name, std::string_view service) { return name && *name == service; }

// The HTTP-routes gateway: "/velk-http" and below, whatever the request names.
bool takes_http_route(const std::optional<std::string>&, const core::Request& request) {
    return request.path == "/velk-http" || request.path.starts_with("/velk-http/");
}
core::Response answer_http_route(const main::AppState& state, const core::RequestContext& context,
                                 const core::Request& request, const main::Peer& peer) {
    try {
        return gateway::invoke_http_route(state.routes, state.registry, context, request, peer.protocol,
                                          peer.address.value_or("127.0.0.1"));
    } catch (const std::exception& e) {
        spdlog::error("HTTP route job failed error=\"{}\"", e.what());
        return core::Response{{{"content-type", "text/plain; charset=utf-8"}}, "Internal Server Error", 502};
    }
}

// IoT publishing: a POST under "/topics/" signed for "iotdata".
bool takes_iot_publish(const std::optional<std::string>& name, const core::Request& request) {
    return named(name, "iotdata") && request.method == "POST" && request.path.starts_with("/topics/");
}
std::optional<std::string> iot_publish_operation(const core::Request&) { return "Publish"; }
core::Response answer_iot_publish(const main::AppState& state, const core::RequestContext& context,
                                  const core::Request& request, const main::Peer&) {
    return answered(websocket::iot_publish(*state.connections, request), context);
}

// The API Gateway v2 control plane: "/v2/apis" and below, whatever the
// method, host or credential scope.
bool takes_apis(const std::optional<std::string>&, const core::Request& request) {
    return request.path == "/v2/apis" || request.path.starts_with("/v2/apis/");
}
core::Response answer_apis(const main::AppState& state, const core::RequestContext& context,
                           const core::Request& request, const main::Peer&) {
    return apigateway_v2::handle_request(state.api_gateway, context, request);
}

// The WebSocket `@connections` API: a POST signed for "execute-api".
bool takes_post_to_connection(const std::optional<std::string>& name, const core::Request& request) {
    return named(name, "execute-api") && request.method == "POST" && path_has_connections_segment(request.path);
}
std::optional<std::string> post_to_connection_operation(const core::Request&) { return "PostToConnection"; }
core::Response answer_post_to_connection(const main::AppState& state, const core::RequestContext& context,
                                         const core::Request& request, const main::Peer&) {
    return answered(websocket::post_to_connection(*state.connections, request), context);
}

constexpr FrontEnd kFrontEnds[] = {
    {.takes = &takes_http_route, .answer = &answer_http_route},
    {.takes = &takes_iot_publish,
     .trace_service = "iotdata",
     .operation = &iot_publish_operation,
     .names_request = true,
     .answer = &answer_iot_publish},
    {.takes = &takes_apis,
     .trace_service = "apigatewayv2",
     .operation = &apigateway_v2::operation_name,
     .answer = &answer_apis},
    {.takes = &takes_post_to_connection,
     .trace_service = "execute-api",
     .operation = &post_to_connection_operation,
     .answer = &answer_post_to_connection},
};

}  // namespace

const FrontEnd* find_front_end(const std::optional<std::string>& named, const core::Request& request) {
    for (const auto& f : kFrontEnds)
        if (f.takes(named, request)) return &f;
    return nullptr;
}

}  // namespace velk::server
