// SSM's catalogue row (kit/row.h): what the server knows of the service, and
// the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::ssm {

// Opens the "ssm" database through the store (SsmService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

inline constexpr kit::ServiceRow kRow{
    .name = "ssm",
    .rank = 90,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2014-11-06",
    .factory = &make_service,
};

}  // namespace velk::ssm
