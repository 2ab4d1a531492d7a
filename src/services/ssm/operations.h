// The SSM operation table and the awsJson 1.1 entry that runs it: every
// operation name of the service, each with the function that carries it out
// or a row answering "not implemented" once its request has been read.
#pragma once

#include "core/request.h"
#include "kit/call.h"

namespace velk::protocol::kit {
template <class State>
struct Table;
}

namespace velk::ssm {
class SsmService;
}

namespace velk::ssm::model {

// The resolve step: the operation from x-amz-target (the text after its last
// '.') and the parsed body (empty: {}).
velk::kit::Call resolve(const core::Request& request);
// The answer step: reads the operation's request, runs it and answers in
// awsJson 1.1; every error is rendered as an awsJson 1.1 error.
core::Response answer(SsmService& s, const core::RequestContext& ctx, const velk::kit::Call& call);

// Every operation, in ascending order of name.
const protocol::kit::Table<SsmService>& operation_table();

}  // namespace velk::ssm::model
