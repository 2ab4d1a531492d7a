// Naming the operation of a request the way the dispatcher, the stand-ins
// and the unsupported-call log do: from `x-amz-target`, or from the awsQuery
// "Action" of the query string and, for a form body
// ("application/x-www-form-urlencoded", case-sensitive prefix), the body.
// Services' request claims read the same parameters.
#pragma once

#include "core/request.h"
#include "protocol/query.h"

#include <optional>
#include <string>

namespace velk::kit {

// The query's pairs followed by the form body's (read as lossy UTF-8).
protocol::Pairs request_params(const core::Request& request);

// The first "Action" of `request_params`; none when absent or empty.
std::optional<std::string> action_parameter(const core::Request& request);

// The access key of a request signed in one of S3's older forms
// (`Authorization: AWS key:signature`, a presigned `AWSAccessKeyId` with its
// `Signature`), which carry no credential scope; none: not so signed, or
// with no key.
std::optional<std::string> legacy_access_key(const core::Request& request);

// Whether the request carries an AWS signature (SigV4 in its header or its
// presigned query, or an older S3 form with a key): a call of the service it
// is signed for, never a page of the console, whatever its path.
bool is_signed(const core::Request& request);

// The text after the last "." of `x-amz-target` (the whole value without a
// "."), none when that is empty; `found` tells whether the header was there.
struct TargetOperation {
    bool found = false;
    std::optional<std::string> operation;
};
TargetOperation target_operation(const core::Request& request);

}  // namespace velk::kit
