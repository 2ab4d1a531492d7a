// CloudFormation's catalogue row (kit/row.h). Not built yet: without a
// factory, a stand-in answers every call 501 "NotImplemented" in awsQuery.
#pragma once

#include "kit/row.h"

namespace velk::cloudformation {

// The tables of the "cloudformation" database the inspection console pages through.
inline constexpr std::string_view kStacksJson[] = {"body"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "stacks", .json_columns = kStacksJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "cloudformation",
    // Last: its factory is given every other service (and, once they exist,
    // the Lua-defined ones).
    .rank = kit::kRankLast,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "http://cloudformation.amazonaws.com/doc/2010-05-15/",
    .api_version = "2010-05-15",
    .collections = kCollections,
};

}  // namespace velk::cloudformation
