// The STS action table and the awsQuery entry that runs it: exactly the
// eight actions, each with the function that carries it out. Any other
// Action, the model's newer ones included (the generator's config omits
// them), is 400 InvalidAction.
#pragma once

#include "kit/service_base.h"

#include <string_view>

namespace velk::sts {
class StsService;
}

namespace velk::sts::model {

// The awsQuery entry over the action table (kit/service_base.h): Action
// (400 MissingParameter "Action" without one) and the parameters of the
// query string, then of the form body; answers and errors in the STS
// namespace.
const velk::kit::Entry<StsService>& entry();

// Whether `action` names a row of the table: exactly one of the eight.
bool is_action(std::string_view action);

}  // namespace velk::sts::model
