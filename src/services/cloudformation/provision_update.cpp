// Changing an existing resource in place.
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/cloudformation/provision.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velk::cloudformation::resources {

namespace {

struct Update {
    ServiceCaller& caller;
    const core::RequestContext& ctx;
    Resource& record;
    const bj::value& now;     // the new properties
    const bj::value& before;  // what they are compared with
    bool is_update;

    const bj::value* old_member(std::string_view name) const { return is_update ? member(before, name) : nullptr; }
    const bj::value* new_member(std::string_view name) const { return member(now, name); }
    bool changed(std::string_view name) const {
        const auto* a = old_member(name);
        const auto* b = new_member(name);
        if (!a || !b) return (a == nullptr) != (b == nullptr);
        return !json_equal(*a, *b);
    }
    core::Result<bj::value> call(std::string_view service, std::string_view operation, bj::object input) {
        return caller.call(ctx, service, operation, bj::value(std::move(input)));
    }
    core::Result<void> send(std::string_view service, std::string_view operation, bj::object input) {
        auto r = call(service, operation, std::move(input));
        if (!r) return core::fail(std::move(r.error()));
        return {};
    }
    core::Result<TextMap> old_tags() const {
        return is_update ? read_tags(before) : TextMap{};
    }
};

bj::value text_list(const std::vector<std::string>& items) {
    bj::array out;
    for (const auto& i : items) out.emplace_back(i);
    return out;
}

bj::value text_object(const TextMap& m) {
    bj::object out;
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

std::vector<std::string> removed_keys(const TextMap& before, const TextMap& after) {
    std::vector<std::string> out;
    for (const auto& [k, v] : before)
        if (!after.contains(k)) out.push_back(k);
    return out;
}

// Decimal or true/false text where the called operation takes a number or a
// boolean is sent, and compared, as one.
bj::value typed_number(bj::value v) {
    if (v.is_string())
        if (auto i = protocol::parse_i64_exact(v.get_string())) return *i >= 0 ? bj::value(static_cast<std::uint64_t>(*i)) : bj::value(*i);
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

std::vector<std::string> string_items(const bj::value* list) {
    std::vector<std::string> out;
    if (const auto* arr = list ? list->if_array() : nullptr)
        for (const auto& item : *arr)
            if (item.is_string()) out.emplace_back(item.get_string());
    return out;
}

bool contains(const std::vector<std::string>& items, const std::string& x) {
    return std::find(items.begin(), items.end(), x) != items.end();
}

// ---- IAM ---------------------------------------------------------------

core::Result<void> update_role(Update& u) {
    const auto& name = u.record.name;
    auto old_arns = string_items(u.old_member("ManagedPolicyArns"));
    auto new_arns = string_items(u.new_member("ManagedPolicyArns"));
    for (const auto& arn : old_arns)
        if (!contains(new_arns, arn))
            if (auto r = u.send("iam", "DetachRolePolicy", {{"RoleName", name}, {"PolicyArn", arn}}); !r) return r;
    for (const auto& arn : new_arns)
        if (!contains(old_arns, arn))
            if (auto r = u.send("iam", "AttachRolePolicy", {{"RoleName", name}, {"PolicyArn", arn}}); !r) return r;
    if (!u.is_update) return {};
    if (u.changed("AssumeRolePolicyDocument")) {
        static const bj::value kNull;
        const auto* doc = u.new_member("AssumeRolePolicyDocument");
        if (auto r = u.send("iam", "UpdateAssumeRolePolicy",
                            {{"RoleName", name}, {"PolicyDocument", protocol::json::write(doc ? *doc : kNull)}});
            !r)
            return r;
    }
    if (u.changed("Description")) {
        const auto* d = u.new_member("Description");
        if (auto r = u.send("iam", "UpdateRoleDescription", {{"RoleName", name}, {"Description", d ? *d : bj::value("")}});
            !r)
            return r;
    }
    auto before = u.old_tags();
    if (!before) return core::fail(std::move(before.error()));
    auto after = read_tags(u.now);
    if (!after) return core::fail(std::move(after.error()));
    auto removed = removed_keys(*before, *after);
    if (!removed.empty())
        if (auto r = u.send("iam", "UntagRole", {{"RoleName", name}, {"TagKeys", text_list(removed)}}); !r) return r;
    TextMap changed_tags;
    for (const auto& [k, v] : *after)
        if (auto it = before->find(k); it == before->end() || it->second != v) changed_tags.emplace(k, v);
    if (!changed_tags.empty())
        if (auto r = u.send("iam", "TagRole", {{"RoleName", name}, {"Tags", tags_to_list(changed_tags)}}); !r) return r;
    return {};
}

core::Result<std::vector<std::string>> role_names(const bj::value* roles) {
    std::vector<std::string> out;
    for (const auto& item : roles->get_array()) {
        auto text = templates::scalar_to_string(item);
        if (!text) return core::fail(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

core::Result<void> update_policy(Update& u) {
    const auto& name = u.record.name;
    static const bj::value kNull;
    const auto* doc = u.new_member("PolicyDocument");
    std::string document = protocol::json::write(doc ? *doc : kNull);
    const auto* roles = u.new_member("Roles");
    if (!roles || !roles->is_array()) return core::fail(validation_error("AWS::IAM::Policy requires Roles"));
    auto new_roles = role_names(roles);
    if (!new_roles) return core::fail(std::move(new_roles.error()));
    if (new_roles->empty()) return core::fail(validation_error("AWS::IAM::Policy requires at least one role"));
    if (u.is_update) {
        std::vector<std::string> old_roles;
        if (const auto* old = u.old_member("Roles"); old && old->is_array()) {
            auto names = role_names(old);
            if (!names) return core::fail(std::move(names.error()));
            old_roles = std::move(*names);
        }
        for (const auto& role : old_roles)
            if (!contains(*new_roles, role))
                if (auto r = u.send("iam", "DeleteRolePolicy", {{"RoleName", role}, {"PolicyName", name}}); !r) return r;
    }
    for (const auto& role : *new_roles)
        if (auto r = u.send("iam", "PutRolePolicy", {{"RoleName", role}, {"PolicyName", name}, {"PolicyDocument", document}});
            !r)
            return r;
    return {};
}

// ---- S3 ----------------------------------------------------------------

core::Result<void> update_bucket(Update& u) {
    const auto& bucket = u.record.name;
    if (const auto* encryption = u.new_member("BucketEncryption")) {
        const auto* rules = member(*encryption, "ServerSideEncryptionConfiguration");
        if (!rules || !rules->is_array())
            return core::fail(validation_error("BucketEncryption requires ServerSideEncryptionConfiguration"));
        bj::array api_rules;
        for (const auto& item : rules->get_array()) {
            bj::object rule;
            if (const auto* d = member(item, "ServerSideEncryptionByDefault")) rule["ApplyServerSideEncryptionByDefault"] = *d;
            if (const auto* k = member(item, "BucketKeyEnabled"))
                rule["BucketKeyEnabled"] = typed_booleans(bj::object{{"v", *k}}, {"v"}).at("v");
            api_rules.emplace_back(std::move(rule));
        }
        if (auto r = u.send("s3", "PutBucketEncryption",
                            {{"Bucket", bucket}, {"ServerSideEncryptionConfiguration", bj::object{{"Rules", std::move(api_rules)}}}});
            !r)
            return r;
    } else if (u.old_member("BucketEncryption")) {
        if (auto r = u.send("s3", "DeleteBucketEncryption", {{"Bucket", bucket}}); !r) return r;
    }
    if (const auto* versioning = u.new_member("VersioningConfiguration")) {
        if (auto r = u.send("s3", "PutBucketVersioning", {{"Bucket", bucket}, {"VersioningConfiguration", *versioning}}); !r)
            return r;
    } else if (u.old_member("VersioningConfiguration")) {
        if (auto r = u.send("s3", "PutBucketVersioning",
                            {{"Bucket", bucket}, {"VersioningConfiguration", bj::object{{"Status", "Suspended"}}}});
            !r)
            return r;
    }
    if (const auto* block = u.new_member("PublicAccessBlockConfiguration")) {
        auto typed = typed_booleans(*block, {"BlockPublicAcls", "BlockPublicPolicy", "IgnorePublicAcls", "RestrictPublicBuckets"});
        if (auto r = u.send("s3", "PutPublicAccessBlock", {{"Bucket", bucket}, {"PublicAccessBlockConfiguration", typed}}); !r)
            return r;
    } else if (u.old_member("PublicAccessBlockConfiguration")) {
        if (auto r = u.send("s3", "DeletePublicAccessBlock", {{"Bucket", bucket}}); !r) return r;
    }
    auto tags = read_tags(u.now);
    if (!tags) return core::fail(std::move(tags.error()));
    if (!tags->empty()) {
        auto list = tags_to_list(*tags);
        return u.send("s3", "PutBucketTagging", {{"Bucket", bucket}, {"Tagging", bj::object{{"TagSet", std::move(list)}}}});
    }
    if (u.is_update) {
        auto before = read_tags(u.before);
        if (!before) return core::fail(std::move(before.error()));
        if (!before->empty()) return u.send("s3", "DeleteBucketTagging", {{"Bucket", bucket}});
    }
    return {};
}

// ---- SQS ---------------------------------------------------------------

const TextMap& queue_reset_values() {
    static const TextMap values = {
        {"ContentBasedDeduplication", "false"}, {"DeduplicationScope", "queue"},
        {"DelaySeconds", "0"},                  {"FifoThroughputLimit", "perQueue"},
        {"KmsDataKeyReusePeriodSeconds", "300"}, {"KmsMasterKeyId", ""},
        {"MaximumMessageSize", "262144"},       {"MessageRetentionPeriod", "345600"},
        {"ReceiveMessageWaitTimeSeconds", "0"}, {"RedriveAllowPolicy", ""},
        {"RedrivePolicy", ""},                  {"SqsManagedSseEnabled", "true"},
        {"VisibilityTimeout", "30"}};
    return values;
}

bj::object object_or_empty(const bj::value& v) {
    if (const auto* o = v.if_object()) return *o;
    return {};
}

core::Result<void> update_queue(Update& u) {
    const auto& url = u.record.physical_id;
    auto attributes = queue_attributes(object_or_empty(u.now));
    if (!attributes) return core::fail(std::move(attributes.error()));
    if (u.is_update) {
        auto old = queue_attributes(object_or_empty(u.before));
        if (!old) return core::fail(std::move(old.error()));
        for (const auto& [name, value] : *old) {
            if (attributes->contains(name)) continue;
            auto reset = queue_reset_values().find(name);
            if (reset == queue_reset_values().end())
                return core::fail(validation_error(fmt::format("Removing queue property {} is not supported", name)));
            attributes->emplace(name, reset->second);
        }
        if (!attributes->empty())
            if (auto r = u.send("sqs", "SetQueueAttributes", {{"QueueUrl", url}, {"Attributes", text_object(*attributes)}}); !r)
                return r;
    }
    auto before = u.old_tags();
    if (!before) return core::fail(std::move(before.error()));
    auto after = read_tags(u.now);
    if (!after) return core::fail(std::move(after.error()));
    auto removed = removed_keys(*before, *after);
    if (!removed.empty())
        if (auto r = u.send("sqs", "UntagQueue", {{"QueueUrl", url}, {"TagKeys", text_list(removed)}}); !r) return r;
    if (!after->empty()) return u.send("sqs", "TagQueue", {{"QueueUrl", url}, {"Tags", text_object(*after)}});
    return {};
}

// ---- SNS ---------------------------------------------------------------

core::Result<void> update_topic(Update& u) {
    const auto& arn = u.record.physical_id;
    auto attributes = topic_attributes(object_or_empty(u.now));
    if (!attributes) return core::fail(std::move(attributes.error()));
    if (u.is_update) {
        auto old = topic_attributes(object_or_empty(u.before));
        if (!old) return core::fail(std::move(old.error()));
        static const TextMap kReset = {{"ContentBasedDeduplication", "false"}, {"DisplayName", ""}, {"KmsMasterKeyId", ""}};
        for (const auto& [name, value] : *old) {
            if (attributes->contains(name)) continue;
            auto reset = kReset.find(name);
            if (reset == kReset.end())
                return core::fail(validation_error(fmt::format("Removing topic property {} is not supported", name)));
            attributes->emplace(name, reset->second);
        }
    }
    for (const auto& [name, value] : *attributes) {
        // SetTopicAttributes refuses FifoTopic: it is fixed by CreateTopic
        // (and a change of it replaces the topic).
        if (name == "FifoTopic") continue;
        if (auto r = u.send("sns", "SetTopicAttributes", {{"TopicArn", arn}, {"AttributeName", name}, {"AttributeValue", value}});
            !r)
            return r;
    }
    auto before = u.old_tags();
    if (!before) return core::fail(std::move(before.error()));
    auto after = read_tags(u.now);
    if (!after) return core::fail(std::move(after.error()));
    auto removed = removed_keys(*before, *after);
    if (!removed.empty())
        if (auto r = u.send("sns", "UntagResource", {{"ResourceArn", arn}, {"TagKeys", text_list(removed)}}); !r) return r;
    if (!after->empty())
        if (auto r = u.send("sns", "TagResource", {{"ResourceArn", arn}, {"Tags", tags_to_list(*after)}}); !r) return r;

    if (u.is_update && !u.changed("Subscription")) return {};
    auto& subscriptions = u.record.subscriptions;
    while (!subscriptions.empty()) {
        if (auto r = u.send("sns", "Unsubscribe", {{"SubscriptionArn", subscriptions.back()}}); !r) return r;
        subscriptions.pop_back();
    }
    const auto* wanted = u.new_member("Subscription");
    if (!wanted) return {};
    if (!wanted->is_array()) return core::fail(validation_error("Subscription must be a list"));
    for (const auto& item : wanted->get_array()) {
        static const bj::value kNull;
        const auto* protocol_value = member(item, "Protocol");
        const auto* endpoint_value = member(item, "Endpoint");
        auto protocol = templates::scalar_to_string(protocol_value ? *protocol_value : kNull);
        if (!protocol) return core::fail(std::move(protocol.error()));
        auto endpoint = templates::scalar_to_string(endpoint_value ? *endpoint_value : kNull);
        if (!endpoint) return core::fail(std::move(endpoint.error()));
        auto answer = u.call("sns", "Subscribe",
                             {{"TopicArn", arn}, {"Protocol", *protocol}, {"Endpoint", *endpoint}, {"ReturnSubscriptionArn", true}});
        if (!answer) return core::fail(std::move(answer.error()));
        const auto* sub = member(*answer, "SubscriptionArn");
        if (!sub || !sub->is_string() || sub->get_string().empty())
            return core::fail(internal_failure("Missing SubscriptionArn in resource response"));
        subscriptions.emplace_back(sub->get_string());
    }
    return {};
}

// ---- DynamoDB ----------------------------------------------------------

bj::value table_member_for_api(std::string_view name, bj::value v) {
    if (name == "ProvisionedThroughput") return typed_numbers(std::move(v), {"ReadCapacityUnits", "WriteCapacityUnits"});
    if (name == "StreamSpecification" && v.is_object()) {
        if (!v.get_object().contains("StreamEnabled")) v.get_object()["StreamEnabled"] = true;
        return typed_booleans(std::move(v), {"StreamEnabled"});
    }
    if (name == "SSESpecification" && v.is_object()) {
        auto& spec = v.get_object();
        if (auto* enabled = spec.if_contains("SSEEnabled")) {
            if (!spec.contains("Enabled")) spec["Enabled"] = *enabled;
            spec.erase("SSEEnabled");
        }
        return typed_booleans(std::move(v), {"Enabled"});
    }
    if (name == "DeletionProtectionEnabled") return typed_booleans(bj::object{{"v", v}}, {"v"}).at("v");
    if (name == "TimeToLiveSpecification") return typed_booleans(std::move(v), {"Enabled"});
    if (name == "PointInTimeRecoverySpecification") return typed_booleans(std::move(v), {"PointInTimeRecoveryEnabled"});
    return v;
}

core::Result<void> update_table(Update& u) {
    const auto& table = u.record.name;
    if (u.is_update) {
        constexpr std::array<std::string_view, 6> kSettings = {"BillingMode",    "ProvisionedThroughput",
                                                               "StreamSpecification", "SSESpecification",
                                                               "TableClass",     "DeletionProtectionEnabled"};
        bj::object params{{"TableName", table}};
        for (auto name : kSettings) {
            if (!u.changed(name)) continue;
            const auto* v = u.new_member(name);
            if (!v) return core::fail(validation_error(fmt::format("Removing DynamoDB property {} is not supported", name)));
            params[name] = table_member_for_api(name, *v);
        }
        if (params.size() > 1)
            if (auto r = u.send("dynamodb", "UpdateTable", std::move(params)); !r) return r;
        auto before = read_tags(u.before);
        if (!before) return core::fail(std::move(before.error()));
        auto after = read_tags(u.now);
        if (!after) return core::fail(std::move(after.error()));
        bj::value arn = u.record.attributes.contains("Arn") ? u.record.attributes.at("Arn") : bj::value();
        auto removed = removed_keys(*before, *after);
        if (!removed.empty())
            if (auto r = u.send("dynamodb", "UntagResource", {{"ResourceArn", arn}, {"TagKeys", text_list(removed)}}); !r)
                return r;
        if (!after->empty())
            if (auto r = u.send("dynamodb", "TagResource", {{"ResourceArn", arn}, {"Tags", tags_to_list(*after)}}); !r) return r;
    }
    constexpr std::pair<std::string_view, std::string_view> kOwn[] = {
        {"TimeToLiveSpecification", "UpdateTimeToLive"}, {"PointInTimeRecoverySpecification", "UpdateContinuousBackups"}};
    for (const auto& [name, operation] : kOwn) {
        if (const auto* v = u.new_member(name)) {
            if (auto r = u.send("dynamodb", operation, {{"TableName", table}, {name, table_member_for_api(name, *v)}}); !r)
                return r;
        } else if (u.old_member(name)) {
            return core::fail(validation_error(fmt::format("Removing DynamoDB property {} is not supported", name)));
        }
    }
    return {};
}

// ---- Kinesis -----------------------------------------------------------

core::Result<void> update_stream(Update& u) {
    const auto& stream = u.record.name;
    auto described = u.call("kinesis", "DescribeStreamSummary", {{"StreamName", stream}});
    if (!described) return core::fail(std::move(described.error()));
    static const bj::value kNull;
    const auto* summary_value = member(*described, "StreamDescriptionSummary");
    const bj::value& summary = summary_value ? *summary_value : kNull;
    auto summary_member = [&](std::string_view name) -> const bj::value& {
        const auto* v = member(summary, name);
        return v ? *v : kNull;
    };
    if (const auto* mode = u.new_member("StreamModeDetails"); mode && !json_equal(*mode, summary_member("StreamModeDetails"))) {
        bj::value arn = u.record.attributes.contains("Arn") ? u.record.attributes.at("Arn") : bj::value();
        if (auto r = u.send("kinesis", "UpdateStreamMode", {{"StreamARN", arn}, {"StreamModeDetails", *mode}}); !r) return r;
    }
    if (u.is_update) {
        if (const auto* shards = u.new_member("ShardCount")) {
            bj::value target = typed_number(*shards);
            if (!json_equal(target, summary_member("OpenShardCount")))
                if (auto r = u.send("kinesis", "UpdateShardCount",
                                    {{"StreamName", stream}, {"TargetShardCount", target}, {"ScalingType", "UNIFORM_SCALING"}});
                    !r)
                    return r;
        }
    }
    const auto* hours_value = u.new_member("RetentionPeriodHours");
    bj::value desired = hours_value ? typed_number(*hours_value) : bj::value(std::uint64_t{24});
    const auto& reported = summary_member("RetentionPeriodHours");
    if (!json_equal(desired, reported)) {
        std::uint64_t current = reported.is_uint64() ? reported.get_uint64() : 24;
        bool increase = desired.is_uint64() && desired.get_uint64() > current;
        if (auto r = u.send("kinesis", increase ? "IncreaseStreamRetentionPeriod" : "DecreaseStreamRetentionPeriod",
                            {{"StreamName", stream}, {"RetentionPeriodHours", desired}});
            !r)
            return r;
    }
    auto before = u.old_tags();
    if (!before) return core::fail(std::move(before.error()));
    auto after = read_tags(u.now);
    if (!after) return core::fail(std::move(after.error()));
    auto removed = removed_keys(*before, *after);
    if (!removed.empty())
        if (auto r = u.send("kinesis", "RemoveTagsFromStream", {{"StreamName", stream}, {"TagKeys", text_list(removed)}}); !r)
            return r;
    if (!after->empty())
        if (auto r = u.send("kinesis", "AddTagsToStream", {{"StreamName", stream}, {"Tags", text_object(*after)}}); !r) return r;
    if (const auto* encryption = u.new_member("StreamEncryption")) {
        const auto* type = member(*encryption, "EncryptionType");
        const auto* key = member(*encryption, "KeyId");
        return u.send("kinesis", "StartStreamEncryption",
                      {{"StreamName", stream}, {"EncryptionType", type ? *type : kNull}, {"KeyId", key ? *key : kNull}});
    }
    if (const auto* old = u.old_member("StreamEncryption")) {
        const auto* key = member(*old, "KeyId");
        return u.send("kinesis", "StopStreamEncryption",
                      {{"StreamName", stream}, {"EncryptionType", "KMS"}, {"KeyId", key ? *key : kNull}});
    }
    return {};
}

}  // namespace

core::Result<void> update_resource(ServiceCaller& caller, const core::RequestContext& ctx, Resource& record,
                                   const bj::value& new_properties, UpdateMode mode, const bj::value* baseline) {
    // `before` may be the record's own properties: keep them until the end.
    bj::value stored = record.properties;
    Update frame{caller, ctx, record, new_properties, baseline ? *baseline : stored, mode == UpdateMode::update};
    const auto& type = record.resource_type;
    core::Result<void> r;
    if (type == "AWS::IAM::Role") r = update_role(frame);
    else if (type == "AWS::IAM::Policy") r = update_policy(frame);
    else if (type == "AWS::Lambda::Function") {
        // A refused update changed nothing, so the rollback that brings back
        // the properties the function still has needs no call either.
        if (mode == UpdateMode::update && !json_equal(new_properties, stored))
            r = core::fail(validation_error("Updating AWS::Lambda::Function configuration is not supported"));
    } else if (type == "AWS::S3::Bucket") r = update_bucket(frame);
    else if (type == "AWS::SQS::Queue") r = update_queue(frame);
    else if (type == "AWS::SNS::Topic") r = update_topic(frame);
    else if (type == "AWS::DynamoDB::Table") r = update_table(frame);
    else if (type == "AWS::Kinesis::Stream") r = update_stream(frame);
    else r = core::fail(validation_error("Unsupported resource type"));
    if (!r) return r;
    record.properties = new_properties;
    return {};
}

}  // namespace velk::cloudformation::resources
