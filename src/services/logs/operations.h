// The CloudWatch Logs operation table and the awsJson 1.1 entry that runs
// it. operations.cpp lists every operation name the service recognises, each
// with the function that carries it out (groups.cpp, tags.cpp, events.cpp) or
// a row answering "not implemented". The rows read and write the records
// generated from the service model (generated_shapes.h).
#pragma once

#include "core/request.h"
#include "kit/service_base.h"

namespace velk::kit {
template <class State>
struct Table;
}

namespace velk::logs {
class LogsService;
}

namespace velk::logs::model {

// The awsJson 1.1 entry over the table (kit/service_base.h).
const velk::kit::Entry<LogsService>& entry();

// Every operation with a JSON request, in ascending order of name.
const velk::kit::Table<LogsService>& operation_table();

}  // namespace velk::logs::model
