// The rules of Lambda's functions that touch no storage: function names and
// ARNs, the qualifier check, the configuration check, the revision stamp, the
// code digest and the stored form of a function's layers. Pure functions,
// safe from any thread.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::lambda::rules {

// "arn:aws:lambda:{region}:{account}:function:"
std::string function_arn_prefix(const core::RequestContext& ctx);

// The full ARN a `FunctionName` (or a tag operation's `Resource`) names: a
// bare name, a name ending ":$LATEST", or the caller's own full ARN of
// either form. An ARN of another account, region, partition or service is
// 404 "Function not found: {text}"; any other text is 400
// InvalidParameterValueException. Touches no storage.
core::Result<std::string> resolve_function(const core::RequestContext& ctx, std::string_view name);

// 404 ResourceNotFoundException "Function not found: {what}".
core::AwsError function_not_found(std::string_view what);

// Versions and aliases do not exist: a qualifier other than "$LATEST" is 501.
core::Result<void> check_qualifier(const std::optional<std::string>& qualifier);

// The qualifier check, then `resolve_function`: what every operation that
// takes a `Qualifier` does first.
core::Result<std::string> resolve_latest(const core::RequestContext& ctx, std::string_view name,
                                         const std::optional<std::string>& qualifier);

// Timeout 1..900, MemorySize 128..10240 (JSON integers), environment
// variable names and values: 400 InvalidParameterValueException.
core::Result<void> validate_function_config(const boost::json::object& config);

// A new RevisionId and LastModified ("2024-05-01T12:34:56Z") on `config`.
void stamp_revision(boost::json::object& config);

// CodeSize and CodeSha256 (standard base64 of the SHA-256 digest) of a code
// package.
void set_code_digest(boost::json::object& config, std::string_view package);

// Requests name a function's layers as a list of ARNs; its configuration
// holds them as Layer objects. Replaces each string element of `Layers` by
// {"Arn": text}, so that the stored document reads as a configuration.
void layers_as_objects(boost::json::object& config);

// 400 InvalidParameterValueException with `message`.
core::AwsError invalid_parameter(std::string_view message);

// 412 PreconditionFailedException "RevisionId mismatch" unless `expected` is
// absent or equals the document's RevisionId byte for byte.
core::Result<void> check_revision(const boost::json::object& config, const std::optional<std::string>& expected);

}  // namespace velk::lambda::rules
