#include "server/frontends.h"

#include "protocol/errors.h"
#include "server/app_state.h"
#include "server/apigateway_v2/state.h"
#include "server/dispatcher.h"
#include "server/gateway/function_call.h"
#include "server/gateway/proxy.h"
#include "server/websocket/api_handler.h"
#include "server/websocket/topics.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

namespace velk::server::apigateway_v2 {

std::shared_ptr<ApiGatewayState> make_state() { return std::make_shared<ApiGatewayState>(); }

void reset_state(const std::shared_ptr<ApiGatewayState>& state) {
    if (state) reset_state(*state);
}

}  // namespace velk::server::apigateway_v2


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
        auto functions = gateway::function_service(state.registry);
        if (!functions) throw std::runtime_error("no service runs functions");
        return gateway::invoke_http_route(state.routes, *functions, request, context,
                                          peer.address.value_or("127.0.0.1"), peer.protocol);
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
core::Response answer_apis(const main::AppState& state, const core::RequestContext&, const core::Request& request,
                           const main::Peer&) {
    return apigateway_v2::handle_request(*state.api_gateway, request);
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
