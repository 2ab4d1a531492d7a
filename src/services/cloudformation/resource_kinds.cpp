// The table of resource kinds, and the pieces their steps share.
#include "services/cloudformation/resource_kinds.h"

#include "protocol/scalars.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velk::cloudformation::resources {

namespace {

using namespace kinds_steps;

// ---- Requirements ------------------------------------------------------

core::Result<void> check_role(const bj::object& p) {
    if (!p.if_contains("AssumeRolePolicyDocument"))
        return core::fail(validation_error("AWS::IAM::Role requires AssumeRolePolicyDocument"));
    return {};
}

core::Result<void> check_policy(const bj::object& p) {
    const auto* doc = p.if_contains("PolicyDocument");
    if (!doc || !p.if_contains("Roles"))
        return core::fail(validation_error("AWS::IAM::Policy requires PolicyDocument and Roles"));
    if (!doc->is_object()) return core::fail(validation_error("PolicyDocument must be an object"));
    return {};
}

core::Result<void> check_nested(const bj::object& p) {
    const auto* url = p.if_contains("TemplateURL");
    if (!url || !url->is_string() || url->get_string().empty())
        return core::fail(validation_error("AWS::CloudFormation::Stack requires a TemplateURL"));
    return {};
}

// ---- Replacement rules -------------------------------------------------

// A stream whose Name leaves the template keeps the name it has.
std::optional<bool> stream_replace_rule(const bj::value&, const bj::value& after, bool name_changed) {
    if (name_changed && !member(after, "Name")) return false;
    return std::nullopt;
}

// The type of each attribute a table or its local indexes key on: a
// change of one needs a new table, while definitions that only global
// indexes use change with them, in place.
std::optional<bool> table_replace_rule(const bj::value& before, const bj::value& after, bool) {
    auto types = [](const bj::value& properties) {
        std::map<std::string, bj::value, std::less<>> out;
        if (const auto* defs = member(properties, "AttributeDefinitions"); defs && defs->is_array())
            for (const auto& d : defs->get_array())
                if (const auto* n = member(d, "AttributeName"); n && n->is_string()) {
                    const auto* t = member(d, "AttributeType");
                    out.insert_or_assign(std::string(n->get_string()), t ? *t : bj::value());
                }
        return out;
    };
    std::vector<std::string> keys;
    auto collect = [&](const bj::value* schema) {
        if (const auto* arr = schema ? schema->if_array() : nullptr)
            for (const auto& k : *arr)
                if (const auto* n = member(k, "AttributeName"); n && n->is_string()) keys.emplace_back(n->get_string());
    };
    collect(member(after, "KeySchema"));
    if (const auto* lsis = member(after, "LocalSecondaryIndexes"); lsis && lsis->is_array())
        for (const auto& lsi : lsis->get_array()) collect(member(lsi, "KeySchema"));
    auto old_types = types(before);
    auto new_types = types(after);
    for (const auto& k : keys) {
        auto a = old_types.find(k);
        auto b = new_types.find(k);
        if ((a == old_types.end()) != (b == new_types.end())) return true;
        if (a != old_types.end() && !json_equal(a->second, b->second)) return true;
    }
    return std::nullopt;
}

// ---- Rows --------------------------------------------------------------

constexpr std::string_view kRoleProperties[] = {"RoleName", "Path", "AssumeRolePolicyDocument", "Description",
                                                "MaxSessionDuration", "Tags", "ManagedPolicyArns"};
constexpr std::string_view kPolicyProperties[] = {"PolicyName", "PolicyDocument", "Roles"};
constexpr std::string_view kNestedProperties[] = {"TemplateURL", "Parameters", "Tags"};
constexpr std::string_view kBucketProperties[] = {"BucketName", "Tags", "BucketEncryption", "VersioningConfiguration",
                                                  "PublicAccessBlockConfiguration"};
constexpr std::string_view kTableProperties[] = {
    "TableName", "Tags", "AttributeDefinitions", "KeySchema", "BillingMode", "ProvisionedThroughput",
    "GlobalSecondaryIndexes", "LocalSecondaryIndexes", "StreamSpecification", "SSESpecification", "TableClass",
    "DeletionProtectionEnabled", "TimeToLiveSpecification", "PointInTimeRecoverySpecification"};
constexpr std::string_view kQueueProperties[] = {
    "QueueName", "Tags", "VisibilityTimeout", "MessageRetentionPeriod", "DelaySeconds", "MaximumMessageSize",
    "ReceiveMessageWaitTimeSeconds", "RedrivePolicy", "RedriveAllowPolicy", "FifoQueue", "ContentBasedDeduplication",
    "DeduplicationScope", "FifoThroughputLimit", "KmsMasterKeyId", "KmsDataKeyReusePeriodSeconds",
    "SqsManagedSseEnabled"};
constexpr std::string_view kStreamProperties[] = {"Name", "ShardCount", "RetentionPeriodHours", "Tags",
                                                  "StreamModeDetails", "StreamEncryption"};
constexpr std::string_view kFunctionProperties[] = {
    "FunctionName", "Code", "Role", "Runtime", "Handler", "Description", "Timeout", "MemorySize", "Environment",
    "Architectures", "EphemeralStorage", "TracingConfig", "Tags"};
constexpr std::string_view kTopicProperties[] = {"TopicName", "Tags", "DisplayName", "FifoTopic",
                                                 "ContentBasedDeduplication", "KmsMasterKeyId", "Subscription"};

constexpr std::string_view kQueueReplacing[] = {"FifoQueue"};
constexpr std::string_view kTopicReplacing[] = {"FifoTopic"};
// Global secondary indexes and the attribute definitions they bring change
// in place (update_table); the keys of the table and of its local indexes
// are fixed at creation.
constexpr std::string_view kTableReplacing[] = {"KeySchema", "LocalSecondaryIndexes"};

const Kind kKinds[] = {
    {.type = "AWS::IAM::Role",
     .name_property = "RoleName",
     .name_limit = 64,
     .accepted = kRoleProperties,
     .check = &check_role,
     .create = &create_role,
     .update = &update_role,
     .remove = &delete_role,
     .exists = &role_exists,
     .tags = TagCalls{.service = "iam",
                      .id_member = "RoleName",
                      .target = TagTarget::name,
                      .untag = "UntagRole",
                      .tag = "TagRole",
                      .form = TagForm::list,
                      .changed_only = true,
                      .after_creation = false},
     .read = &read_role},
    {.type = "AWS::IAM::Policy",
     .name_property = "PolicyName",
     .name_limit = 128,
     .accepted = kPolicyProperties,
     .check = &check_policy,
     .update = &update_policy,
     .remove = &delete_policy},
    {.type = "AWS::CloudFormation::Stack",
     .name_limit = 128,
     .nested_stack = true,
     .accepted = kNestedProperties,
     .check = &check_nested},
    {.type = "AWS::S3::Bucket",
     .name_property = "BucketName",
     .name_limit = 63,
     .lower_case_name = true,
     .accepted = kBucketProperties,
     .create = &create_bucket,
     .update = &update_bucket,
     .remove = &delete_bucket,
     .exists = &bucket_exists,
     .tags = TagCalls{.service = "s3",
                      .id_member = "Bucket",
                      .target = TagTarget::name,
                      .untag = "DeleteBucketTagging",
                      .tag = "PutBucketTagging",
                      .whole_set = true}},
    {.type = "AWS::DynamoDB::Table",
     .name_property = "TableName",
     .name_limit = 255,
     .accepted = kTableProperties,
     .replacing = kTableReplacing,
     .replace_rule = &table_replace_rule,
     .create = &create_table,
     .update = &update_table,
     .remove = &delete_table,
     .exists = &table_exists,
     .tags = TagCalls{.service = "dynamodb",
                      .id_member = "ResourceArn",
                      .target = TagTarget::arn_attribute,
                      .untag = "UntagResource",
                      .tag = "TagResource",
                      .form = TagForm::list,
                      .after_creation = false},
     .read = &read_table},
    {.type = "AWS::SQS::Queue",
     .name_property = "QueueName",
     .name_limit = 80,
     .fifo_property = "FifoQueue",
     .accepted = kQueueProperties,
     .replacing = kQueueReplacing,
     .create = &create_queue,
     .update = &update_queue,
     .remove = &delete_queue,
     .exists = &queue_exists,
     .settle = &queue_by_name,
     .tags = TagCalls{.service = "sqs",
                      .id_member = "QueueUrl",
                      .target = TagTarget::physical_id,
                      .untag = "UntagQueue",
                      .tag = "TagQueue",
                      .form = TagForm::map},
     .read = &read_queue},
    {.type = "AWS::Kinesis::Stream",
     .name_property = "Name",
     .name_limit = 128,
     .accepted = kStreamProperties,
     .replace_rule = &stream_replace_rule,
     .create = &create_stream,
     .update = &update_stream,
     .remove = &delete_stream,
     .exists = &stream_exists,
     .tags = TagCalls{.service = "kinesis",
                      .id_member = "StreamName",
                      .target = TagTarget::name,
                      .untag = "RemoveTagsFromStream",
                      .tag = "AddTagsToStream",
                      .form = TagForm::map}},
    {.type = "AWS::Lambda::Function",
     .name_property = "FunctionName",
     .name_limit = 64,
     .accepted = kFunctionProperties,
     .create = &create_function,
     .update = &update_function,
     .remove = &delete_function,
     .exists = &function_exists,
     .tags = TagCalls{.service = "lambda",
                      .id_member = "Resource",
                      .target = TagTarget::arn_attribute,
                      .untag = "UntagResource",
                      .tag = "TagResource",
                      .form = TagForm::map,
                      .changed_only = true,
                      .after_creation = false}},
    {.type = "AWS::SNS::Topic",
     .name_property = "TopicName",
     .name_limit = 256,
     .fifo_property = "FifoTopic",
     .accepted = kTopicProperties,
     .replacing = kTopicReplacing,
     .create = &create_topic,
     .update = &update_topic,
     .remove = &delete_topic,
     .exists = &topic_exists,
     .settle = &topic_by_name,
     .tags = TagCalls{.service = "sns",
                      .id_member = "ResourceArn",
                      .target = TagTarget::physical_id,
                      .untag = "UntagResource",
                      .tag = "TagResource",
                      .form = TagForm::list},
     .read = &read_topic},
};

}  // namespace

std::span<const Kind> kinds() { return kKinds; }

const Kind* find_kind(std::string_view type) {
    for (const auto& k : kKinds)
        if (k.type == type) return &k;
    return nullptr;
}

core::Result<std::optional<std::string>> physical_id_by_name(ServiceCaller& caller, const core::RequestContext& ctx,
                                                             std::string_view type, const std::string& name) {
    const Kind* kind = find_kind(type);
    if (kind && kind->settle) return kind->settle(caller, ctx, name);
    // Every other kind is deleted by its name; one its service lacks
    // counts as deleted.
    return std::optional<std::string>(name);
}

bool is_nested_stack(std::string_view type) {
    const Kind* kind = find_kind(type);
    return kind && kind->nested_stack;
}

core::Result<void> check_requirements(std::string_view type, const bj::value& properties) {
    const Kind* kind = find_kind(type);
    if (!kind || !kind->check) return {};
    static const bj::object kNone;
    const auto* obj = properties.if_object();
    return kind->check(obj ? *obj : kNone);
}

// ---- Shared pieces -------------------------------------------------------

Resource created_record(std::string_view logical_id, std::string_view type, std::string name,
                        std::string physical_id, bj::value properties,
                        std::map<std::string, bj::value, std::less<>> attributes) {
    Resource r;
    r.logical_id = std::string(logical_id);
    r.resource_type = std::string(type);
    r.physical_id = std::move(physical_id);
    r.name = std::move(name);
    r.properties = std::move(properties);
    r.attributes = std::move(attributes);
    r.status = "CREATE_IN_PROGRESS";
    return r;
}

bj::value typed_number(bj::value v) {
    if (v.is_string())
        if (auto i = protocol::parse_i64_exact(v.get_string()))
            return *i >= 0 ? bj::value(static_cast<std::uint64_t>(*i)) : bj::value(*i);
    return v;
}

bj::value typed_booleans(bj::value v, std::initializer_list<std::string_view> members) {
    if (auto* obj = v.if_object())
        for (auto m : members)
            if (auto* b = obj->if_contains(m); b && b->is_string()) {
                if (b->get_string() == "true") *b = true;
                else if (b->get_string() == "false") *b = false;
            }
    return v;
}

bj::value typed_numbers(bj::value v, std::initializer_list<std::string_view> members) {
    if (auto* obj = v.if_object())
        for (auto m : members)
            if (auto* n = obj->if_contains(m)) *n = typed_number(*n);
    return v;
}

std::optional<std::int64_t> integer_value(const bj::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
        double d = v.get_double();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bj::value arn_attribute(const Resource& record) {
    auto it = record.attributes.find("Arn");
    return it != record.attributes.end() ? it->second : bj::value();
}

}  // namespace velk::cloudformation::resources
