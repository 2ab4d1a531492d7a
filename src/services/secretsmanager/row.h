// Secrets Manager's catalogue row (kit/row.h): what the server knows of the
// service, and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::secretsmanager {

// Opens the "secretsmanager" database through the store (service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "secretsmanager" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

// The tables of the "secretsmanager" database the inspection console pages through.
inline constexpr std::string_view kSecretsJson[] = {"tags", "policy", "rotation_rules"};
inline constexpr std::string_view kSecretVersionsJson[] = {"stages"};
inline constexpr std::string_view kSecretVersionsMasked[] = {"secret_string", "secret_binary"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "secrets", .json_columns = kSecretsJson},
    {.table = "secret_versions", .json_columns = kSecretVersionsJson, .masked_columns = kSecretVersionsMasked},
};

inline constexpr kit::ServiceRow kRow{
    .name = "secretsmanager",
    .rank = 100,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2017-10-17",
    .storage_error_code = "InternalServiceError",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .collections = kCollections,
    .console_position = 10,
};

}  // namespace velk::secretsmanager
