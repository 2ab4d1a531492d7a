// The STS action table and the awsQuery entry that runs it: exactly the
// eight actions, each with the function that carries it out. Any other
// Action, the model's newer ones included, is 400 InvalidAction.
#pragma once

#include "core/request.h"
#include "kit/call.h"

namespace velk::protocol::kit {
template <class State>
struct Table;
}

namespace velk::sts {
class StsService;
}

namespace velk::sts::model {

// The resolve step: Action (400 MissingParameter "Action" without one) and
// the parameters of the query string, then of the form body.
velk::kit::Call resolve(const core::Request& request);
// The answer step: reads the action's input, runs it and answers in the STS
// namespace; every error is rendered as an awsQuery error document.
core::Response answer(StsService& s, const core::RequestContext& ctx, const velk::kit::Call& call);

// Every action, in ascending order of name.
const protocol::kit::Table<StsService>& operation_table();

}  // namespace velk::sts::model
