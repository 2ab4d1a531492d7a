// CloudWatch Logs' catalogue row (kit/row.h): what the server knows of the
// service, and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::logs {

// Opens the "logs" database through the store (LogsService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "logs" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

inline constexpr kit::ServiceRow kRow{
    .name = "logs",
    .rank = 40,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2014-03-28",
    .storage_error_code = "ServiceUnavailableException",
    .factory = &make_service,
    .migrations = &storage::migrations,
};

}  // namespace velk::logs
