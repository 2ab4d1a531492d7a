// EventBridge's catalogue row (kit/row.h): what the server knows of the
// service, and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::events {

// Opens the "events" database through the store and takes SQS's queue
// delivery and Lambda's asynchronous invocation from the services built
// before it (EventBridgeService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "events" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

// Unsigned requests with an EventBridge target, and its delivery log path
// (claims.cpp).
bool claims(const core::Request& request);

// The delivery log, answered by the service's own entry.
inline constexpr std::string_view kDeliveriesPath = "/velk-api/events/deliveries";

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_claimed(kDeliveriesPath),
};

// The tables of the "events" database the inspection console pages through.
inline constexpr std::string_view kBusesJson[] = {"config"};
inline constexpr std::string_view kRulesJson[] = {"config"};
inline constexpr std::string_view kTargetsJson[] = {"config"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "buses", .json_columns = kBusesJson},
    {.table = "rules", .json_columns = kRulesJson},
    {.table = "targets", .json_columns = kTargetsJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "events",
    .rank = 60,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2015-10-07",
    .storage_error_code = "InternalException",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .claims = &claims,
    .console = kConsoleRoutes,
    .collections = kCollections,
    .console_position = 7,
    .script_name = "eventbridge",
};

}  // namespace velk::events
