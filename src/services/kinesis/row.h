// Kinesis's catalogue row (kit/row.h): what the server knows of the service,
// and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::kinesis {

// Opens the "kinesis" database through the store (KinesisService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "kinesis" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

// The tables of the "kinesis" database the inspection console pages through.
inline constexpr std::string_view kStreamsJson[] = {"metadata"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "streams", .json_columns = kStreamsJson},
    {.table = "records"},
};

inline constexpr kit::ServiceRow kRow{
    .name = "kinesis",
    .rank = 120,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2013-12-02",
    .storage_error_code = "InternalFailureException",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .collections = kCollections,
    .console_position = 5,
};

}  // namespace velk::kinesis
