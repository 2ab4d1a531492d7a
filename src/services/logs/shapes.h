// The shapes of the CloudWatch Logs API as data (protocol/shape.h): every
// structure an operation reads or writes, and the table of operations with
// their request and response shapes. The tables are generated from botocore's
// model by tools/gen_logs_shapes.py into shapes.cpp.
#pragma once

#include "protocol/shape.h"

#include <span>
#include <string_view>

namespace velk::logs::model {

namespace shape = protocol::shape;

struct OperationShapes {
    std::string_view name;
    const shape::Type* request;   // read from the body before anything else
    const shape::Type* response;  // null: the answer is the empty object
};

// Every operation with a JSON request, in ascending order of name. The two
// operations whose answers are event streams (GetLogObject, StartLiveTail)
// are not among them.
std::span<const OperationShapes> operation_shapes();

}  // namespace velk::logs::model
