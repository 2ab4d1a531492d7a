// DynamoDB's catalogue row (kit/row.h): what the server knows of DynamoDB,
// and the name and JSON version its own code reads.
#pragma once

#include "kit/row.h"

namespace velk::dynamodb {

// Opens the "dynamodb" database through the store (DynamoDbService,
// service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_not_built("/velk-api/dynamodb/query", kit::ConsoleMethod::post),
};

inline constexpr kit::ServiceRow kRow{
    .name = "dynamodb",
    .rank = 80,
    .protocol = kit::WireProtocol::aws_json_1_0,
    .api_version = "2012-08-10",
    .max_body_bytes = 32 * kit::MiB,
    .factory = &make_service,
    .console = kConsoleRoutes,
};

}  // namespace velk::dynamodb
