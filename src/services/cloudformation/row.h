// CloudFormation's catalogue row (kit/row.h). Not built yet: without a
// factory, a stand-in answers every call 501 "NotImplemented" in awsQuery.
#pragma once

#include "kit/row.h"

namespace velk::cloudformation {

inline constexpr kit::ServiceRow kRow{
    .name = "cloudformation",
    // Last: its factory is given every other service (and, once they exist,
    // the Lua-defined ones).
    .rank = kit::kRankLast,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "http://cloudformation.amazonaws.com/doc/2010-05-15/",
    .api_version = "2010-05-15",
};

}  // namespace velk::cloudformation
