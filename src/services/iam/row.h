// IAM's catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in awsQuery.
#pragma once

#include "kit/row.h"

namespace velk::iam {

inline constexpr kit::ServiceRow kRow{
    .name = "iam",
    .rank = 20,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "https://iam.amazonaws.com/doc/2010-05-08/",
    .api_version = "2010-05-08",
};

}  // namespace velk::iam
