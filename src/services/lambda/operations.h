// The Lambda operation table and the REST-JSON entry that runs it.
// operations.cpp lists all 85 operations of the service model, each with the
// function that carries it out (functions.cpp, permissions.cpp) or a row
// answering "not implemented". The rows read and write the records generated
// from the service model (model.h); the routes come from the same model
// (routes.h).
#pragma once

#include "core/request.h"
#include "kit/call.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace velk::kit {
template <class State>
struct Table;
}

namespace velk::lambda {
class LambdaService;
}

namespace velk::lambda::model {

// The resolve step: the request's route (method and path against the route
// table, a fixed query part preferred), its labels and its query. No route:
// 404 ResourceNotFoundException "Unknown operation" for the answer step.
velk::kit::Call resolve(const core::Request& request);
// The answer step: reads the operation's request from the labels, query,
// headers and body, runs it and answers it in REST-JSON at the route's
// success status (a status member of the answer replacing it), with
// x-amzn-requestid; errors are rendered as Lambda's REST-JSON errors
// ({"Type": "User"|"Service", "message": ...} and x-amzn-errortype).
// Recognised operations velk does not carry out answer 501 NotImplemented
// once their request has been read.
core::Response answer(LambdaService& s, const core::RequestContext& ctx, const core::Request& request,
                      const velk::kit::Call& call);

// One operation named by the caller, on a request object it built itself
// (in-process callers such as the setup script): blob members travel as
// base64 text both ways. The answer is the operation's response object (an
// empty object for operations without one). A name that is not exactly one
// of the table's is 400 InvalidAction; a malformed request is the reader's
// 400; operations velk does not carry out are 501 once the request is read.
core::Result<boost::json::value> call_operation(LambdaService& s, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input);

// Every operation, in ascending order of name.
const velk::kit::Table<LambdaService>& operation_table();

}  // namespace velk::lambda::model
