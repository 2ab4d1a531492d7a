#include "server/frontends.h"

#include "protocol/errors.h"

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

std::optional<core::AwsError> iot_publish(const std::shared_ptr<WebSocketHub>&, const core::Request&) {
    return core::error::not_implemented("iotdata", "Publish");
}

std::optional<core::AwsError> post_to_connection(const std::shared_ptr<WebSocketHub>&, const core::Request&) {
    return core::error::not_implemented("execute-api", "PostToConnection");
}

}  // namespace velk::server::websocket

namespace velk::server {

bool path_has_connections_segment(std::string_view path) {
    return path.find("/@connections/") != std::string_view::npos;
}

}  // namespace velk::server
