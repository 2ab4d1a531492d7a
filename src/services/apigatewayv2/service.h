// The API Gateway v2 control plane as a service: its state in memory
// (state.h), its operations over the generated records (operations.cpp),
// and the stages it publishes for the WebSocket front
// (kit/websocket_apis.h). Every method may be called from any thread.
#pragma once

#include "kit/service.h"
#include "kit/websocket_apis.h"
#include "services/apigatewayv2/state.h"

namespace velk::apigatewayv2 {

class ApiGatewayService final : public kit::Service, public kit::WebSocketApis {
public:
    std::string_view name() const override;
    kit::Call resolve(const core::Request& request) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& request,
                                        const kit::Call& call) override;
    core::Result<boost::json::value> call(const core::RequestContext& ctx, std::string_view operation,
                                          const boost::json::value& input) override;
    bool claims_request(const core::Request& request) const override;
    // Removes every API; the id counter goes on.
    core::Result<void> reset() override;

    std::optional<kit::StageSnapshot> find_websocket_api(std::string_view api_id,
                                                         std::string_view stage_name) const override;

private:
    mutable State state_;
};

}  // namespace velk::apigatewayv2
