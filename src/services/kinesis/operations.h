// The Kinesis operation table and the awsJson 1.1 entry that runs it.
// operations.cpp lists every operation name the service recognises, each with
// the function that carries it out or a row answering "not implemented". The
// rows read and write the records generated from the service model
// (generated_shapes.h).
#pragma once

#include "core/request.h"
#include "kit/call.h"

namespace velk::protocol::kit {
template <class State>
struct Table;
}

namespace velk::kinesis {
class KinesisService;
}

namespace velk::kinesis::model {

// The resolve step: the operation from x-amz-target (the text after its last
// '.') and the parsed body (empty: {}).
velk::kit::Call resolve(const core::Request& request);
// The answer step: reads the operation's request, runs it and answers in
// awsJson 1.1; every error is rendered as an awsJson 1.1 error.
core::Response answer(KinesisService& s, const core::RequestContext& ctx, const velk::kit::Call& call);

// Every operation with a JSON request, in ascending order of name.
const protocol::kit::Table<KinesisService>& operation_table();

}  // namespace velk::kinesis::model
