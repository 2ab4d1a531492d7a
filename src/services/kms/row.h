// KMS's catalogue row (kit/row.h): what the server knows of the service, and
// the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::kms {

// Opens the "kms" database through the store (KmsService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "kms" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

inline constexpr kit::ServiceRow kRow{
    .name = "kms",
    .rank = 130,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2014-11-01",
    .storage_error_code = "KMSInternalException",
    .factory = &make_service,
    .migrations = &storage::migrations,
};

}  // namespace velk::kms
