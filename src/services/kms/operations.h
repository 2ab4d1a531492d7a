// The KMS operation table and the awsJson 1.1 entry that runs it.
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

namespace velk::kms {
class KmsService;
}

namespace velk::kms::model {

// The resolve step: the operation from x-amz-target (the text after its last
// '.') and the parsed body. A request without the header, or whose body is
// empty or not one JSON document, keeps its error for the answer step.
velk::kit::Call resolve(const core::Request& request);
// The answer step: reads the operation's request, runs it and answers in
// awsJson 1.1; every error is rendered as an awsJson 1.1 error. Names outside
// the table are InvalidAction; recognised operations velk does not carry out
// answer 501 NotImplemented once their request has been read.
core::Response answer(KmsService& s, const core::RequestContext& ctx, const velk::kit::Call& call);

// Every operation, in ascending order of name.
const protocol::kit::Table<KmsService>& operation_table();

}  // namespace velk::kms::model
