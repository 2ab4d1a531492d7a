// Kinesis's catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in awsJson 1.1.
#pragma once

#include "kit/row.h"

namespace velk::kinesis {

inline constexpr kit::ServiceRow kRow{
    .name = "kinesis",
    .rank = 120,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2013-12-02",
};

}  // namespace velk::kinesis
