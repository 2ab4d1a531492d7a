// EventBridge's catalogue row (kit/row.h): what the server knows of the
// service, and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::events {

// Opens the "events" database through the store and takes SQS's queue
// delivery and Lambda's asynchronous invocation from the services built
// before it (EventBridgeService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

// Unsigned requests with an EventBridge target, and its delivery log path
// (claims.cpp).
bool claims(const core::Request& request);

// The delivery log, answered by the service's own entry.
inline constexpr std::string_view kDeliveriesPath = "/velk-api/events/deliveries";

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_claimed(kDeliveriesPath),
};

inline constexpr kit::ServiceRow kRow{
    .name = "events",
    .rank = 60,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2015-10-07",
    .factory = &make_service,
    .claims = &claims,
    .console = kConsoleRoutes,
};

}  // namespace velk::events
