// The Secrets Manager operation table and the awsJson 1.1 entry that runs
// it: every operation name of the service, each with the function that
// carries it out or a row answering "not implemented" once its request has
// been read.
#pragma once

#include "core/request.h"
#include "kit/service_base.h"

namespace velk::kit {
template <class State>
struct Table;
}

namespace velk::secretsmanager {
class SecretsManagerService;
}

namespace velk::secretsmanager::model {

// The awsJson 1.1 entry over the table (kit/service_base.h).
const velk::kit::Entry<SecretsManagerService>& entry();

// Every operation, in ascending order of name.
const velk::kit::Table<SecretsManagerService>& operation_table();

}  // namespace velk::secretsmanager::model
