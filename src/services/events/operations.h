// The EventBridge operation table and the awsJson 1.1 entry that runs it.
// operations.cpp lists all 57 operation names of the model, each with the
// function that carries it out (buses.cpp, rules.cpp, publish.cpp) or a row
// that reads the request and answers 501.
#pragma once

#include "core/request.h"
#include "kit/service_base.h"

namespace velk::kit {
template <class State>
struct Table;
}

namespace velk::events {
class EventBridgeService;
}

namespace velk::events::model {

// The resolve step: the body must be one JSON value (an empty body is
// refused), then the x-amz-target must be present; the operation is the text
// after its last '.'. The inspection GET carries no operation.
velk::kit::Call resolve(const core::Request& request);
// The answer step: every error rendered as an awsJson 1.1 error.
core::Response answer(EventBridgeService& s, const core::RequestContext& ctx, const core::Request& request,
                      const velk::kit::Call& call);
// The entry over both steps and the table (kit/service_base.h).
const velk::kit::Entry<EventBridgeService>& entry();

// Every operation, in ascending order of name.
const velk::kit::Table<EventBridgeService>& operation_table();

}  // namespace velk::events::model
