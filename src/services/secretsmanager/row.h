// Secrets Manager's catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in awsJson 1.1.
#pragma once

#include "kit/row.h"

namespace velk::secretsmanager {

inline constexpr kit::ServiceRow kRow{
    .name = "secretsmanager",
    .rank = 100,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2017-10-17",
};

}  // namespace velk::secretsmanager
