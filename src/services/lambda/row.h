// Lambda's catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in REST-JSON.
#pragma once

#include "kit/row.h"

namespace velk::lambda {

// Unsigned requests on Lambda's API paths and its console paths
// (claims.cpp).
bool claims(const core::Request& request);

inline constexpr kit::ServiceRow kRow{
    .name = "lambda",
    .rank = 50,
    .protocol = kit::WireProtocol::rest_json,
    .api_version = "2015-03-31",
    // A function's code may come inline: a 50 MB archive, base64 in JSON.
    .max_body_bytes = 80 * kit::MiB,
    .claims = &claims,
};

}  // namespace velk::lambda
