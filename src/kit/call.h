// The call record: what the dispatcher works out of a request once, before
// anything runs, and what the service's `handle` consumes instead of reading
// the request again (`Service::resolve`, service.h). The record is the
// protocol entries' own (protocol/kit.h): the operation as the trace names
// it, the row of the service's operation table, and the input the protocol
// read (the parsed awsJson body, the awsQuery parameters, the REST route
// match), or the error the request is answered with.
#pragma once

#include "protocol/kit.h"

namespace velk::kit {

using Call = protocol::kit::CallRecord;

}  // namespace velk::kit
