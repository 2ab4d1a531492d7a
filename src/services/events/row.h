// EventBridge's catalogue row (kit/row.h). Not built yet: without a factory,
// a stand-in answers every call 501 "NotImplemented" in awsJson 1.1.
#pragma once

#include "kit/row.h"

namespace velk::events {

// Unsigned requests with an EventBridge target, and its delivery log path
// (claims.cpp).
bool claims(const core::Request& request);

inline constexpr kit::ServiceRow kRow{
    .name = "events",
    .rank = 60,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2015-10-07",
    .claims = &claims,
};

}  // namespace velk::events
