// Stand-ins for the services that velk does not emulate yet.
//
// Each is registered under its AWS signing name and answers every call with
// 501 "NotImplemented" ("velk does not implement {service}:{operation} yet"),
// so that an SDK gets a clear answer and the call shows up in the
// unsupported-call log, rather than the 400 "cannot route" an unregistered
// name would get. Each keeps the request claims its real service will make,
// so unsigned calls reach the right stand-in. A stand-in has no state: reset
// succeeds and changes nothing.
//
// As each service lands, start-up constructs the real object in its place
// and the name leaves `not_yet_built` (SQS has).
#pragma once

#include "server/service.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::server {

// The services of the emulator that are not built yet, in no particular
// order. Start-up registers a stand-in for each name in its place of the
// registration order.
inline constexpr std::string_view not_yet_built[] = {
    "sts", "iam", "dynamodb", "ssm", "secretsmanager", "sns", "kinesis", "kms", "logs", "lambda", "events",
    "cloudformation",
};

bool is_not_yet_built(std::string_view name);

std::shared_ptr<Service> make_stub_service(std::string_view name);

// Operation naming that belongs to services not built yet: Lambda names an
// operation from its route table, S3 from its own routing. None until then.
std::optional<std::string> lambda_operation_name(const core::Request& request);
std::optional<std::string> s3_operation_name(const core::Request& request);

}  // namespace velk::server
