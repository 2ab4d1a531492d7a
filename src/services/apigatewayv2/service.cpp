#include "services/apigatewayv2/service.h"

#include "services/apigatewayv2/operations.h"
#include "services/apigatewayv2/row.h"

namespace velk::apigatewayv2 {

std::string_view ApiGatewayService::name() const { return kRow.name; }

kit::Call ApiGatewayService::resolve(const core::Request& request) const { return apigatewayv2::resolve(request); }

core::Result<core::Response> ApiGatewayService::handle(const core::RequestContext& ctx, const core::Request& request,
                                                       const kit::Call& call) {
    return answer(state_, ctx, request, call);
}

core::Result<boost::json::value> ApiGatewayService::call(const core::RequestContext& ctx, std::string_view operation,
                                                         const boost::json::value& input) {
    return call_operation(state_, ctx, operation, input);
}

bool ApiGatewayService::claims_request(const core::Request& request) const { return claims(request); }

core::Result<void> ApiGatewayService::reset() {
    std::lock_guard lock(state_.mu);
    state_.apis.clear();
    return {};
}

std::optional<kit::StageSnapshot> ApiGatewayService::find_websocket_api(std::string_view api_id,
                                                                        std::string_view stage_name) const {
    return apigatewayv2::find_websocket_api(state_, api_id, stage_name);
}

bool claims(const core::Request& request) {
    return request.path == "/v2/apis" || request.path.starts_with("/v2/apis/");
}

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps&) {
    return std::shared_ptr<kit::Service>(std::make_shared<ApiGatewayService>());
}

}  // namespace velk::apigatewayv2
