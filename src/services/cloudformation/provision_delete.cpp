// Deleting one resource from its service.
#include "services/cloudformation/provision.h"
#include "services/cloudformation/resource_kinds.h"

#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>

namespace velk::cloudformation::resources {

namespace {

// The answers of a service that no longer has the resource. IAM's
// NoSuchEntity and SNS's NotFound count too: a role whose managed-policy
// ARN was mistyped never got it attached, and its rollback must still end.
bool means_gone(const core::AwsError& e) {
    constexpr std::array<std::string_view, 6> kGone = {"NoSuchBucket",
                                                       "QueueDoesNotExist",
                                                       "AWS.SimpleQueueService.NonExistentQueue",
                                                       "ResourceNotFoundException",
                                                       "NoSuchEntity",
                                                       "NotFound"};
    for (auto code : kGone)
        if (e.code == code) return true;
    return false;
}

core::Result<void> final_call(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view service,
                              std::string_view operation, bj::object input) {
    auto r = caller.call(ctx, service, operation, bj::value(std::move(input)));
    if (!r && !means_gone(r.error())) return core::fail(std::move(r.error()));
    return {};
}

// A call before the final one: a missing target is passed over, any other
// error ends the deletion.
core::Result<void> step_call(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view service,
                             std::string_view operation, bj::object input) {
    return final_call(caller, ctx, service, operation, std::move(input));
}

}  // namespace

namespace kinds_steps {

core::Result<void> delete_role(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    if (const auto* arns = member(record.properties, "ManagedPolicyArns"); arns && arns->is_array()) {
        for (const auto& arn : arns->get_array()) {
            if (!arn.is_string()) continue;
            auto r = step_call(caller, ctx, "iam", "DetachRolePolicy",
                               bj::object{{"RoleName", record.name}, {"PolicyArn", arn}});
            if (!r) return r;
        }
    }
    return final_call(caller, ctx, "iam", "DeleteRole", bj::object{{"RoleName", record.name}});
}

core::Result<void> delete_policy(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    if (const auto* roles = member(record.properties, "Roles"); roles && roles->is_array()) {
        for (const auto& role : roles->get_array()) {
            if (!role.is_string()) continue;
            auto r = step_call(caller, ctx, "iam", "DeleteRolePolicy",
                               bj::object{{"RoleName", role}, {"PolicyName", record.name}});
            if (!r) return r;
        }
    }
    return {};
}

core::Result<void> delete_bucket(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    return final_call(caller, ctx, "s3", "DeleteBucket", bj::object{{"Bucket", record.name}});
}

core::Result<void> delete_queue(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    return final_call(caller, ctx, "sqs", "DeleteQueue", bj::object{{"QueueUrl", record.physical_id}});
}

core::Result<void> delete_topic(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    return final_call(caller, ctx, "sns", "DeleteTopic", bj::object{{"TopicArn", record.physical_id}});
}

core::Result<void> delete_table(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    return final_call(caller, ctx, "dynamodb", "DeleteTable", bj::object{{"TableName", record.name}});
}

core::Result<void> delete_stream(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    return final_call(caller, ctx, "kinesis", "DeleteStream", bj::object{{"StreamName", record.name}});
}

core::Result<void> delete_function(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    return final_call(caller, ctx, "lambda", "DeleteFunction", bj::object{{"FunctionName", record.name}});
}

}  // namespace kinds_steps

core::Result<void> delete_resource(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record) {
    const Kind* kind = find_kind(record.resource_type);
    if (!kind || !kind->remove) return core::fail(validation_error("Unsupported resource type"));
    return kind->remove(caller, ctx, record);
}

}  // namespace velk::cloudformation::resources

#include "protocol/scalars.h"
#include "services/cloudformation/resources.h"

namespace velk::cloudformation {

core::Result<std::string> ServiceCaller::read_object(const core::RequestContext& ctx, std::string_view bucket,
                                                     std::string_view key) {
    auto answer = VELK_TRY(call(ctx, "s3", "GetObject", bj::value(bj::object{{"Bucket", bucket}, {"Key", key}})));
    const auto* body = member(answer, "Body");
    if (!body || !body->is_string()) return std::string();
    auto bytes = protocol::base64::decode(std::string_view(body->get_string()));
    if (!bytes) return core::fail(internal_failure("GetObject answered a Body that is not base64"));
    return std::move(*bytes);
}

namespace resources {

core::Result<std::string> fetch_template_url(ServiceCaller& caller, const core::RequestContext& ctx,
                                             std::string_view url) {
    auto object = VELK_TRY(parse_template_url(url));
    // The size first: an object over the template limit is never read (S3
    // would not hand one that large over in process anyway). A failing look
    // leaves the answer to the read, which reports S3's own error.
    auto head =
        caller.call(ctx, "s3", "HeadObject", bj::value(bj::object{{"Bucket", object.bucket}, {"Key", object.key}}));
    if (head)
        if (const auto* length = member(*head, "ContentLength");
            length && length->is_number() && length->to_number<double>() > double(templates::kMaxTemplateBytes))
            return core::fail(templates::template_too_large());
    auto bytes = VELK_TRY(caller.read_object(ctx, object.bucket, object.key));
    return template_text(std::move(bytes));
}

}  // namespace resources

}  // namespace velk::cloudformation
