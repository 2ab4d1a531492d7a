// The API Gateway v2 control plane: "/v2/apis" and below, whatever the
// method, host or credential scope (apigateway_v2/).
#include "server/apigateway_v2/state.h"
#include "server/app_state.h"
#include "server/frontends.h"

namespace velk::server::apigateway_v2 {

std::shared_ptr<ApiGatewayState> make_state() { return std::make_shared<ApiGatewayState>(); }

void reset_state(const std::shared_ptr<ApiGatewayState>& state) {
    if (state) reset_state(*state);
}

}  // namespace velk::server::apigateway_v2

namespace velk::server {

namespace {

bool takes_apis(const std::optional<std::string>&, const core::Request& request) {
    return request.path == "/v2/apis" || request.path.starts_with("/v2/apis/");
}

core::Response answer_apis(const main::AppState& state, const core::RequestContext&, const core::Request& request,
                           const main::Peer&) {
    return apigateway_v2::handle_request(*state.api_gateway, request);
}

}  // namespace

const FrontEnd& apis_front_end() {
    static constexpr FrontEnd front_end{.takes = &takes_apis,
                                        .trace_service = "apigatewayv2",
                                        .operation = &apigateway_v2::operation_name,
                                        .answer = &answer_apis};
    return front_end;
}

}  // namespace velk::server
