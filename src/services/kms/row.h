// KMS's catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in awsJson 1.1.
#pragma once

#include "kit/row.h"

namespace velk::kms {

inline constexpr kit::ServiceRow kRow{
    .name = "kms",
    .rank = 130,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2014-11-01",
};

}  // namespace velk::kms
