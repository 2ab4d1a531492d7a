// The Kinesis operation table and the awsJson 1.1 entry that runs it.
// operations.cpp lists every operation name the service recognises, each with
// the function that carries it out or a row answering "not implemented". The
// rows read and write the records generated from the service model
// (generated_shapes.h).
#pragma once

#include "core/request.h"
#include "kit/service_base.h"

namespace velk::kit {
template <class State>
struct Table;
}

namespace velk::kinesis {
class KinesisService;
}

namespace velk::kinesis::model {

// The awsJson 1.1 entry over the table (kit/service_base.h).
const velk::kit::Entry<KinesisService>& entry();

// Every operation with a JSON request, in ascending order of name.
const velk::kit::Table<KinesisService>& operation_table();

}  // namespace velk::kinesis::model
