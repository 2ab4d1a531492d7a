// DynamoDB's catalogue row (kit/row.h): what the server knows of DynamoDB,
// and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::dynamodb {

// Opens the "dynamodb" database through the store (DynamoDbService,
// service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace db {
// The "dynamodb" database's migrations (db.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace db

namespace console {
// POST "/velk-api/dynamodb/query" (console.h).
core::Response query(const kit::ConsoleCall& call);
}  // namespace console

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_handler("/velk-api/dynamodb/query", kit::ConsoleMethod::post, &console::query,
                         "DynamoDB query failed"),
};

// The tables of the "dynamodb" database the inspection console pages through.
inline constexpr std::string_view kTablesJson[] = {"key_schema", "attr_defs", "gsis", "lsis", "throughput", "stream_spec", "tags", "sse"};
inline constexpr std::string_view kItemsJson[] = {"item"};
inline constexpr std::string_view kBackupsJson[] = {"meta"};
inline constexpr std::string_view kBackupItemsJson[] = {"item"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "tables", .json_columns = kTablesJson},
    {.table = "items", .json_columns = kItemsJson},
    {.table = "backups", .json_columns = kBackupsJson},
    {.table = "backup_items", .json_columns = kBackupItemsJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "dynamodb",
    .rank = 80,
    .protocol = kit::WireProtocol::aws_json_1_0,
    .api_version = "2012-08-10",
    .max_body_bytes = 32 * kit::MiB,
    .storage_error_code = "InternalServerError",
    .factory = &make_service,
    .migrations = &db::migrations,
    .console = kConsoleRoutes,
    .collections = kCollections,
    .console_position = 3,
};

}  // namespace velk::dynamodb
