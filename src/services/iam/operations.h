// IAM's awsQuery entry: the two HTTP steps and the in-process call over its
// operation table.
#pragma once

#include "kit/service_base.h"

namespace velk::iam {
class IamService;
}

namespace velk::iam::model {

// The awsQuery entry over the action table (kit/service_base.h).
const velk::kit::Entry<IamService>& entry();

}  // namespace velk::iam::model
