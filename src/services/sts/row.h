// STS's catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in awsQuery.
#pragma once

#include "kit/row.h"

namespace velk::sts {

// Unsigned requests whose Action is one of STS's (claims.cpp).
bool claims(const core::Request& request);

inline constexpr kit::ServiceRow kRow{
    .name = "sts",
    .rank = 30,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "https://sts.amazonaws.com/doc/2011-06-15/",
    .api_version = "2011-06-15",
    .claims = &claims,
};

}  // namespace velk::sts
