// Secrets Manager's catalogue row (kit/row.h): what the server knows of the
// service, and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::secretsmanager {

// Opens the "secretsmanager" database through the store (service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

inline constexpr kit::ServiceRow kRow{
    .name = "secretsmanager",
    .rank = 100,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2017-10-17",
    .factory = &make_service,
};

}  // namespace velk::secretsmanager
