// What Lambda offers other services in process for running a function
// asynchronously (EventBridge targets, S3 notifications): one call that
// queues an "Event" invocation for Lambda's own worker. A caller finds the
// implementation among the services built before it
// (`kit::find_implementation<lambda::AsyncInvoker>`), so it depends on this
// header only, not on Lambda's service class or storage. While no registered
// service implements it, no function can be invoked: callers answer as
// Lambda would for a function that does not exist.
//
// Implementations may be called from any thread.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velk::lambda {

class AsyncInvoker {
public:
    virtual ~AsyncInvoker() = default;

    // Stores an invocation of the function (a name or an ARN of the context's
    // account and region) with `event` as its payload, queued for the
    // Lambda worker; the invocation's request id. Errors: 404
    // "ResourceNotFoundException" "Function not found: {}" for a function
    // that does not exist, 400 "InvalidParameterValueException" when no
    // local executor is bound to it, storage errors.
    virtual core::Result<std::string> enqueue_async_invocation(const core::RequestContext& ctx,
                                                               std::string_view function,
                                                               const boost::json::value& event) = 0;
};

// The answer for a function no registered service can invoke.
inline core::AwsError function_not_found(std::string_view function) {
    std::string message = "Function not found: ";
    message += function;
    return core::AwsError::sender_owned(404, "ResourceNotFoundException", std::move(message));
}

}  // namespace velk::lambda
