// Lambda's catalogue row (kit/row.h): what the server knows of the service,
// its console endpoint, and the name its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::lambda {

// Opens the "lambda" database through the store (LambdaService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "lambda" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

// Unsigned requests on Lambda's API paths and its console paths
// (claims.cpp).
bool claims(const core::Request& request);

// The newest invocations of the caller's account and region, answered by
// Lambda's own entry.
inline constexpr std::string_view kInvocationsPath = "/velk-api/lambda/invocations";

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_claimed(kInvocationsPath),
};

// The tables of the "lambda" database the inspection console pages through.
inline constexpr std::string_view kFunctionsJson[] = {"config", "code", "tags", "policy"};
inline constexpr std::string_view kEventSourceMappingsJson[] = {"config"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "functions", .json_columns = kFunctionsJson},
    {.table = "event_source_mappings", .json_columns = kEventSourceMappingsJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "lambda",
    .rank = 50,
    .protocol = kit::WireProtocol::rest_json,
    .api_version = "2015-03-31",
    // A function's code may come inline: a 50 MB archive, base64 in JSON.
    .max_body_bytes = 80 * kit::MiB,
    .storage_error_code = "ServiceException",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .claims = &claims,
    .console = kConsoleRoutes,
    .collections = kCollections,
    .console_position = 6,
};

}  // namespace velk::lambda
