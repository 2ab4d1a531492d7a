// SSM's catalogue row (kit/row.h): what the server knows of the service, and
// the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::ssm {

// Opens the "ssm" database through the store (SsmService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "ssm" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage
// The tables of the "ssm" database the inspection console pages through.
inline constexpr std::string_view kParametersJson[] = {"policies", "labels"};
// A SecureString's value is kept in its stored form, which holds the value;
// other parameters' values are no secret.
inline constexpr std::string_view kParametersMasked[] = {"value"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "parameters",
     .json_columns = kParametersJson,
     .masked_columns = kParametersMasked,
     .masked_when = {"type", "SecureString"}},
    {.table = "resource_tags"},
};

inline constexpr kit::ServiceRow kRow{
    .name = "ssm",
    .rank = 90,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2014-11-06",
    .storage_error_code = "InternalServerError",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .collections = kCollections,
    .console_position = 9,
};

}  // namespace velk::ssm
