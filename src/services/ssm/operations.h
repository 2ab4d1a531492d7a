// The SSM operation table and the awsJson 1.1 entry made over it: every
// operation name of the service, each with the function that carries it out
// or a generated row answering "not implemented" once its request has been
// read.
#pragma once

#include "core/request.h"
#include "kit/service_base.h"

namespace velk::kit {
template <class State>
struct Table;
}

namespace velk::ssm {
class SsmService;
}

namespace velk::ssm::model {

const velk::kit::Entry<SsmService>& entry();

// Every operation, in ascending order of name.
const velk::kit::Table<SsmService>& operation_table();

}  // namespace velk::ssm::model
