// API Gateway v2's catalogue row (kit/row.h): the control plane of WebSocket
// APIs under "/v2/apis". It signs as "apigateway" but is known as
// "apigatewayv2"; it keeps its state in memory and opens no database.
#pragma once

#include "kit/row.h"

namespace velk::apigatewayv2 {

// The service (service.cpp); it calls no other service.
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

// Requests on "/v2/apis" and below, signed or not.
bool claims(const core::Request& request);

inline constexpr kit::ServiceRow kRow{
    .name = "apigatewayv2",
    .signing = "apigateway",
    .rank = 140,
    .protocol = kit::WireProtocol::rest_json,
    .rest_json_errors = protocol::RestJsonErrorBody::message,
    .api_version = "2018-11-29",
    .factory = &make_service,
    .claims = &claims,
};

}  // namespace velk::apigatewayv2
