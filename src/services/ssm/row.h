// Systems Manager (SSM)'s catalogue row (kit/row.h). Not built yet: without a factory, a
// stand-in answers every call 501 "NotImplemented" in awsJson 1.1.
#pragma once

#include "kit/row.h"

namespace velk::ssm {

// The tables of the "ssm" database the inspection console pages through.
inline constexpr std::string_view kParametersJson[] = {"policies", "labels"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "parameters", .json_columns = kParametersJson},
    {.table = "resource_tags"},
};

inline constexpr kit::ServiceRow kRow{
    .name = "ssm",
    .rank = 90,
    .protocol = kit::WireProtocol::aws_json_1_1,
    .api_version = "2014-11-06",
    .collections = kCollections,
};

}  // namespace velk::ssm
