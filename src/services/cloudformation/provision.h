// Creating and deleting the resources of a stack in the other services.
//
// Every call goes out by service and operation name with the operation's
// input as JSON, members named as the service's API names them ({"QueueName":
// "q", "Attributes": {...}}), and comes back as the operation's output as
// JSON or the service's own error, code, message and status unchanged. The
// kit's in-process doorway answers such calls; tests answer them with a fake.
//
//   auto record = resources::create_resource(caller, ctx, "s", "Q", "AWS::SQS::Queue", props);
//   ...
//   auto gone = resources::delete_resource(caller, ctx, *record);
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/records.h"

#include <string_view>

namespace velk::cloudformation {

// How provisioning reaches another service.
class ServiceCaller {
public:
    virtual ~ServiceCaller() = default;
    // `service` is the catalogue name ("sqs", "iam", ...). A service that is
    // not there answers 400 "ValidationError" "Service unavailable: {}".
    virtual core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view service,
                                         std::string_view operation, bj::value input) = 0;
    // The bytes of an S3 object (a nested stack's template). By default S3's
    // GetObject through `call`, its Body being base64 text as in every JSON
    // form of a blob.
    virtual core::Result<std::string> read_object(const core::RequestContext& ctx, std::string_view bucket,
                                                  std::string_view key);
};

namespace resources {

// The domain suffix written into queue URLs and bucket domain names.
inline constexpr std::string_view kServiceDomain = "amazonaws.com";

// Checks the properties, chooses the name and makes the creating call(s);
// gives the record (status CREATE_IN_PROGRESS, policies "Delete").
// `uuid` is the new UUID text the generated name takes its 12 characters from.
core::Result<Resource> create_resource(ServiceCaller& caller, const core::RequestContext& ctx,
                                       std::string_view stack_name, std::string_view logical_id,
                                       std::string_view type, bj::value properties, std::string_view uuid);

// Whether a resource of `type` the properties name explicitly (not one a
// stack names itself) is already there: a record saved for it before its
// creating call would let a restart's recovery delete a resource the stack
// never made. False when the name is the stack's own, the kind cannot tell,
// or the probe could not answer.
bool explicit_name_taken(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view type,
                         const bj::value& properties, const std::string& name);

// The physical id of the resource of `type` named `name` when its service
// has it (a call that makes one may or may not have made it); none when it
// does not. A kind that takes the name as its physical id has no need to
// ask.
core::Result<std::optional<std::string>> physical_id_by_name(ServiceCaller& caller, const core::RequestContext& ctx,
                                                             std::string_view type, const std::string& name);

// Whether `type` is a stack nested in its parent's: the engine creates,
// updates and deletes it as a stack rather than through a service.
bool is_nested_stack(std::string_view type);

// The requirements of `type` on its properties beyond the names it accepts
// (checked with the template; checked again on the resolved properties).
core::Result<void> check_requirements(std::string_view type, const bj::value& properties);

// Deletes what `record` stands for; a resource its service no longer has
// counts as deleted.
core::Result<void> delete_resource(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record);

// How an update runs: right after creation (configure: what creation does not
// send), or over an existing resource (update: compared with what it had).
enum class UpdateMode { configure, update };

// Brings the resource in line with `new_properties`. In update mode the
// comparison is with `baseline` when given, else with the record's stored
// properties. The record's properties become `new_properties` only when
// every call succeeded; a topic's subscriptions follow each call as it
// happens. On failure `reached` (when given) receives the properties the
// resource has as far as the calls got: the compared ones when the first
// call failed, so that a rollback compared with it sends nothing, and
// otherwise what it must undo. A rollback after an update that failed
// part-way passes that as its `baseline`, and a recovery what the call cut
// short was sending: a baseline marks an undo, which first reads the
// resource from its service (the kind's read step) and sends only what
// differs from `new_properties`.
core::Result<void> update_resource(ServiceCaller& caller, const core::RequestContext& ctx, Resource& record,
                                   const bj::value& new_properties, UpdateMode mode,
                                   const bj::value* baseline = nullptr, bj::value* reached = nullptr);

// The text of the template a nested stack's TemplateURL names, read from
// the local S3 service.
core::Result<std::string> fetch_template_url(ServiceCaller& caller, const core::RequestContext& ctx,
                                             std::string_view url);

}  // namespace resources

}  // namespace velk::cloudformation
