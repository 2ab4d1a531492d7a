// The call record in full: what the dispatcher works out of a request once,
// before anything runs, and what the service's `handle` consumes instead of
// reading the request again (`Service::resolve`, service.h, names it
// `kit::Call`). The record is the protocol entries' own (kit/runner.h): the
// operation as the trace names it, the row of the service's operation table,
// and the input the protocol read (the parsed awsJson body, the awsQuery
// parameters, the REST route match), or the error the request is answered
// with. Include this header where a record is made or read; service.h only
// names it, and kit/runner.h makes and answers it.
#pragma once

#include "kit/service.h"
#include "kit/call_record.h"
