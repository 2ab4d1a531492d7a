// Changing an existing resource in place.
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/cloudformation/provision.h"
#include "services/cloudformation/resource_kinds.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <set>

namespace velk::cloudformation::resources {

namespace {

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

}  // namespace

// ---- The frame -----------------------------------------------------------

bool Update::changed(std::string_view name) const {
    const auto* a = old_member(name);
    const auto* b = new_member(name);
    if (!a || !b) return (a == nullptr) != (b == nullptr);
    return !json_equal(*a, *b);
}

void Update::reach(std::string_view name) {
    if (const auto* v = new_member(name)) reached[name] = *v;
    else reached.erase(name);
}

void Update::reach_value(std::string_view name, bj::value value) { reached[name] = std::move(value); }

core::Result<bj::value> Update::call(std::string_view service, std::string_view operation, bj::object input,
                                     std::initializer_list<std::string_view> covers) {
    auto r = caller.call(ctx, service, operation, bj::value(std::move(input)));
    if (r)
        for (auto name : covers) reach(name);
    return r;
}

core::Result<void> Update::send(std::string_view service, std::string_view operation, bj::object input,
                                std::initializer_list<std::string_view> covers) {
    VELK_TRY(call(service, operation, std::move(input), covers));
    return {};
}

core::Result<void> Update::send_tags() {
    if (!kind.tags) return {};
    const TagCalls& t = *kind.tags;
    if (!is_update && !t.after_creation) return {};
    auto old_tags = VELK_TRY(is_update ? read_tags(before) : core::Result<TextMap>(TextMap{}));
    auto new_tags = VELK_TRY(read_tags(now));
    bj::value id;
    switch (t.target) {
        case TagTarget::name: id = bj::value(record.name); break;
        case TagTarget::physical_id: id = bj::value(record.physical_id); break;
        case TagTarget::arn_attribute: id = arn_attribute(record); break;
    }
    if (t.whole_set) {
        if (!new_tags.empty())
            return send(t.service, t.tag,
                        {{t.id_member, id}, {"Tagging", bj::object{{"TagSet", tags_to_list(new_tags)}}}}, {"Tags"});
        if (!old_tags.empty()) return send(t.service, t.untag, {{t.id_member, id}}, {"Tags"});
        return {};
    }
    auto removed = removed_keys(old_tags, new_tags);
    if (!removed.empty()) {
        if (auto r = send(t.service, t.untag, {{t.id_member, id}, {"TagKeys", text_list(removed)}}); !r) return r;
        TextMap kept = old_tags;
        for (const auto& k : removed) kept.erase(k);
        reach_value("Tags", tags_to_list(std::move(kept)));
    }
    TextMap sent;
    for (const auto& [k, v] : new_tags)
        if (!t.changed_only || !old_tags.contains(k) || old_tags.at(k) != v) sent.emplace(k, v);
    if (!sent.empty()) {
        bj::value tags = t.form == TagForm::map ? text_object(sent) : tags_to_list(std::move(sent));
        if (auto r = send(t.service, t.tag, {{t.id_member, id}, {"Tags", std::move(tags)}}); !r) return r;
    }
    reach("Tags");
    return {};
}

namespace kinds_steps {

// ---- IAM ---------------------------------------------------------------

core::Result<void> update_role(Update& u) {
    const auto& name = u.record.name;
    auto old_arns = string_items(u.old_member("ManagedPolicyArns"));
    auto new_arns = string_items(u.new_member("ManagedPolicyArns"));
    // The list the role has, as far as the calls got.
    std::vector<std::string> has = old_arns;
    auto reached_arns = [&] { u.reach_value("ManagedPolicyArns", text_list(has)); };
    for (const auto& arn : old_arns)
        if (!contains(new_arns, arn)) {
            if (auto r = u.send("iam", "DetachRolePolicy", {{"RoleName", name}, {"PolicyArn", arn}}); !r) return r;
            std::erase(has, arn);
            reached_arns();
        }
    for (const auto& arn : new_arns)
        if (!contains(old_arns, arn)) {
            if (auto r = u.send("iam", "AttachRolePolicy", {{"RoleName", name}, {"PolicyArn", arn}}); !r) return r;
            has.push_back(arn);
            reached_arns();
        }
    u.reach("ManagedPolicyArns");
    if (!u.is_update) return {};
    if (u.changed("AssumeRolePolicyDocument")) {
        static const bj::value kNull;
        const auto* doc = u.new_member("AssumeRolePolicyDocument");
        if (auto r = u.send("iam", "UpdateAssumeRolePolicy",
                            {{"RoleName", name}, {"PolicyDocument", protocol::json::write(doc ? *doc : kNull)}},
                            {"AssumeRolePolicyDocument"});
            !r)
            return r;
    }
    if (u.changed("Description")) {
        const auto* d = u.new_member("Description");
        if (auto r = u.send("iam", "UpdateRoleDescription", {{"RoleName", name}, {"Description", d ? *d : bj::value("")}},
                            {"Description"});
            !r)
            return r;
    }
    return u.send_tags();
}

core::Result<std::vector<std::string>> role_names(const bj::value* roles) {
    std::vector<std::string> out;
    for (const auto& item : roles->get_array()) {
        auto text = VELK_TRY(templates::scalar_to_string(item));
        out.push_back(std::move(text));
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
    auto new_roles = VELK_TRY(role_names(roles));
    if (new_roles.empty()) return core::fail(validation_error("AWS::IAM::Policy requires at least one role"));
    std::vector<std::string> old_roles;
    if (u.is_update) {
        if (const auto* old = u.old_member("Roles"); old && old->is_array()) {
            old_roles = VELK_TRY(role_names(old));
        }
    }
    // The roles that hold the policy, as far as the calls got.
    std::vector<std::string> holding = old_roles;
    auto reached_roles = [&] { u.reach_value("Roles", text_list(holding)); };
    for (const auto& role : old_roles)
        if (!contains(new_roles, role)) {
            if (auto r = u.send("iam", "DeleteRolePolicy", {{"RoleName", role}, {"PolicyName", name}}); !r) return r;
            std::erase(holding, role);
            reached_roles();
        }
    for (const auto& role : new_roles) {
        if (auto r = u.send("iam", "PutRolePolicy", {{"RoleName", role}, {"PolicyName", name}, {"PolicyDocument", document}},
                            {"PolicyDocument"});
            !r)
            return r;
        if (!contains(holding, role)) holding.push_back(role);
        reached_roles();
    }
    u.reach("Roles");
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
                            {{"Bucket", bucket}, {"ServerSideEncryptionConfiguration", bj::object{{"Rules", std::move(api_rules)}}}},
                            {"BucketEncryption"});
            !r)
            return r;
    } else if (u.old_member("BucketEncryption")) {
        if (auto r = u.send("s3", "DeleteBucketEncryption", {{"Bucket", bucket}}, {"BucketEncryption"}); !r) return r;
    }
    if (const auto* versioning = u.new_member("VersioningConfiguration")) {
        if (auto r = u.send("s3", "PutBucketVersioning", {{"Bucket", bucket}, {"VersioningConfiguration", *versioning}},
                            {"VersioningConfiguration"});
            !r)
            return r;
    } else if (u.old_member("VersioningConfiguration")) {
        if (auto r = u.send("s3", "PutBucketVersioning",
                            {{"Bucket", bucket}, {"VersioningConfiguration", bj::object{{"Status", "Suspended"}}}},
                            {"VersioningConfiguration"});
            !r)
            return r;
    }
    if (const auto* block = u.new_member("PublicAccessBlockConfiguration")) {
        auto typed = typed_booleans(*block, {"BlockPublicAcls", "BlockPublicPolicy", "IgnorePublicAcls", "RestrictPublicBuckets"});
        if (auto r = u.send("s3", "PutPublicAccessBlock", {{"Bucket", bucket}, {"PublicAccessBlockConfiguration", typed}},
                            {"PublicAccessBlockConfiguration"});
            !r)
            return r;
    } else if (u.old_member("PublicAccessBlockConfiguration")) {
        if (auto r = u.send("s3", "DeletePublicAccessBlock", {{"Bucket", bucket}}, {"PublicAccessBlockConfiguration"}); !r)
            return r;
    }
    return u.send_tags();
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
    auto attributes = VELK_TRY(queue_attributes(object_or_empty(u.now)));
    if (u.is_update) {
        auto old = VELK_TRY(queue_attributes(object_or_empty(u.before)));
        for (const auto& [name, value] : old) {
            if (attributes.contains(name)) continue;
            auto reset = queue_reset_values().find(name);
            if (reset == queue_reset_values().end())
                return core::fail(validation_error(fmt::format("Removing queue property {} is not supported", name)));
            attributes.emplace(name, reset->second);
        }
        if (u.undo) std::erase_if(attributes, [&](const auto& kv) { return !u.changed(kv.first); });
        if (!attributes.empty()) {
            if (auto r =
                    u.send("sqs", "SetQueueAttributes", {{"QueueUrl", url}, {"Attributes", text_object(attributes)}});
                !r)
                return r;
            for (const auto& [name, value] : attributes) u.reach(name);
        }
    }
    return u.send_tags();
}

// ---- SNS ---------------------------------------------------------------

core::Result<void> update_topic(Update& u) {
    const auto& arn = u.record.physical_id;
    auto attributes = VELK_TRY(topic_attributes(object_or_empty(u.now)));
    if (u.is_update) {
        auto old = VELK_TRY(topic_attributes(object_or_empty(u.before)));
        static const TextMap kReset = {{"ContentBasedDeduplication", "false"}, {"DisplayName", ""}, {"KmsMasterKeyId", ""}};
        for (const auto& [name, value] : old) {
            if (attributes.contains(name)) continue;
            auto reset = kReset.find(name);
            if (reset == kReset.end())
                return core::fail(validation_error(fmt::format("Removing topic property {} is not supported", name)));
            attributes.emplace(name, reset->second);
        }
    }
    for (const auto& [name, value] : attributes) {
        // SetTopicAttributes refuses FifoTopic: it is fixed by CreateTopic
        // (and a change of it replaces the topic).
        if (name == "FifoTopic") continue;
        if (u.undo && !u.changed(name)) continue;
        if (auto r = u.send("sns", "SetTopicAttributes", {{"TopicArn", arn}, {"AttributeName", name}, {"AttributeValue", value}},
                            {name});
            !r)
            return r;
    }
    if (auto r = u.send_tags(); !r) return r;

    if (u.is_update && !u.changed("Subscription")) return {};
    auto& subscriptions = u.record.subscriptions;
    // The subscriptions the topic has once the first old one is gone: those
    // made again so far.
    bj::array made;
    while (!subscriptions.empty()) {
        if (auto r = u.send("sns", "Unsubscribe", {{"SubscriptionArn", subscriptions.back()}}); !r) return r;
        subscriptions.pop_back();
        u.reach_value("Subscription", made);
    }
    const auto* wanted = u.new_member("Subscription");
    if (!wanted) {
        u.reach("Subscription");
        return {};
    }
    if (!wanted->is_array()) return core::fail(validation_error("Subscription must be a list"));
    for (const auto& item : wanted->get_array()) {
        static const bj::value kNull;
        const auto* protocol_value = member(item, "Protocol");
        const auto* endpoint_value = member(item, "Endpoint");
        auto protocol = VELK_TRY(templates::scalar_to_string(protocol_value ? *protocol_value : kNull));
        auto endpoint = VELK_TRY(templates::scalar_to_string(endpoint_value ? *endpoint_value : kNull));
        auto answer = VELK_TRY(u.call(
            "sns", "Subscribe",
            {{"TopicArn", arn}, {"Protocol", protocol}, {"Endpoint", endpoint}, {"ReturnSubscriptionArn", true}}));
        const auto* sub = member(answer, "SubscriptionArn");
        if (!sub || !sub->is_string() || sub->get_string().empty())
            return core::fail(internal_failure("Missing SubscriptionArn in resource response"));
        subscriptions.emplace_back(sub->get_string());
        made.push_back(item);
        u.reach_value("Subscription", made);
    }
    u.reach("Subscription");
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
            // Copied out first: adding "Enabled" may rehash the object and
            // move the member `enabled` points at.
            bj::value value = *enabled;
            spec.erase("SSEEnabled");
            if (!spec.contains("Enabled")) spec["Enabled"] = std::move(value);
        }
        return typed_booleans(std::move(v), {"Enabled"});
    }
    if (name == "DeletionProtectionEnabled") return typed_booleans(bj::object{{"v", v}}, {"v"}).at("v");
    if (name == "TimeToLiveSpecification") return typed_booleans(std::move(v), {"Enabled"});
    if (name == "PointInTimeRecoverySpecification") return typed_booleans(std::move(v), {"PointInTimeRecoveryEnabled"});
    return v;
}

// The global secondary indexes of a table's properties by IndexName, in
// the order written.
std::vector<std::pair<std::string, const bj::value*>> indexes_of(const bj::value* list) {
    std::vector<std::pair<std::string, const bj::value*>> out;
    if (const auto* arr = list ? list->if_array() : nullptr)
        for (const auto& item : *arr)
            if (const auto* name = member(item, "IndexName"); name && name->is_string())
                out.emplace_back(std::string(name->get_string()), &item);
    return out;
}

const bj::value* index_named(const std::vector<std::pair<std::string, const bj::value*>>& list, std::string_view name) {
    for (const auto& [n, v] : list)
        if (n == name) return v;
    return nullptr;
}

bool same_member(const bj::value& a, const bj::value& b, std::string_view name) {
    const auto* x = member(a, name);
    const auto* y = member(b, name);
    if (!x || !y) return x == y;
    return json_equal(*x, *y);
}

// An index whose keys or projection change is made anew; only its
// throughput can change in place.
bool same_index_shape(const bj::value& a, const bj::value& b) {
    return same_member(a, b, "KeySchema") && same_member(a, b, "Projection");
}

bj::object index_for_api(const bj::value& index) {
    bj::object out;
    for (auto m : {"IndexName", "KeySchema", "Projection", "OnDemandThroughput"})
        if (const auto* v = member(index, m)) out[m] = *v;
    if (const auto* t = member(index, "ProvisionedThroughput"))
        out["ProvisionedThroughput"] = typed_numbers(*t, {"ReadCapacityUnits", "WriteCapacityUnits"});
    return out;
}

// Global secondary indexes are added and removed in place, one index per
// UpdateTable as DynamoDB takes them: the items stay. Removals go first, so
// that an index made anew under its old name can be created again.
core::Result<void> update_indexes(Update& u) {
    if (!u.is_update || !u.changed("GlobalSecondaryIndexes")) {
        u.reach("AttributeDefinitions");
        return {};
    }
    const auto& table = u.record.name;
    auto old_list = indexes_of(u.old_member("GlobalSecondaryIndexes"));
    auto new_list = indexes_of(u.new_member("GlobalSecondaryIndexes"));
    // The indexes the table has, as far as the calls got.
    bj::array has;
    for (const auto& [name, index] : old_list) has.push_back(*index);
    auto drop = [&](std::string_view name) {
        for (auto it = has.begin(); it != has.end(); ++it)
            if (const auto* n = member(*it, "IndexName"); n && n->is_string() && n->get_string() == name) {
                has.erase(it);
                return;
            }
    };
    for (const auto& [name, index] : old_list) {
        const auto* wanted = index_named(new_list, name);
        if (wanted && same_index_shape(*index, *wanted)) continue;
        bj::array updates{bj::object{{"Delete", bj::object{{"IndexName", name}}}}};
        if (auto r = u.send("dynamodb", "UpdateTable", {{"TableName", table}, {"GlobalSecondaryIndexUpdates", std::move(updates)}});
            !r)
            return r;
        drop(name);
        u.reach_value("GlobalSecondaryIndexes", has);
    }
    static const bj::value kNoDefinitions = bj::array();
    const auto* definitions = u.new_member("AttributeDefinitions");
    for (const auto& [name, index] : new_list) {
        const auto* current = index_named(old_list, name);
        if (current && same_index_shape(*current, *index)) {
            const auto* throughput = member(*index, "ProvisionedThroughput");
            if (!throughput || same_member(*current, *index, "ProvisionedThroughput")) continue;
            bj::array updates{bj::object{
                {"Update", bj::object{{"IndexName", name},
                                      {"ProvisionedThroughput",
                                       typed_numbers(*throughput, {"ReadCapacityUnits", "WriteCapacityUnits"})}}}}};
            if (auto r = u.send("dynamodb", "UpdateTable",
                                {{"TableName", table}, {"GlobalSecondaryIndexUpdates", std::move(updates)}});
                !r)
                return r;
            drop(name);
            has.push_back(*index);
            u.reach_value("GlobalSecondaryIndexes", has);
            continue;
        }
        bj::array updates{bj::object{{"Create", index_for_api(*index)}}};
        if (auto r = u.send("dynamodb", "UpdateTable",
                            {{"TableName", table},
                             {"AttributeDefinitions", definitions ? *definitions : kNoDefinitions},
                             {"GlobalSecondaryIndexUpdates", std::move(updates)}},
                            {"AttributeDefinitions"});
            !r)
            return r;
        has.push_back(*index);
        u.reach_value("GlobalSecondaryIndexes", has);
    }
    u.reach("GlobalSecondaryIndexes");
    u.reach("AttributeDefinitions");
    return {};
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
        // Copies: the names are counted as reached after `params` has gone
        // with the call.
        std::vector<std::string> sent;
        for (const auto& kv : params)
            if (kv.key() != "TableName") sent.emplace_back(kv.key());
        if (!sent.empty()) {
            if (auto r = u.send("dynamodb", "UpdateTable", std::move(params)); !r) return r;
            for (auto name : sent) u.reach(name);
        }
    }
    if (auto r = update_indexes(u); !r) return r;
    if (auto r = u.send_tags(); !r) return r;
    constexpr std::pair<std::string_view, std::string_view> kOwn[] = {
        {"TimeToLiveSpecification", "UpdateTimeToLive"}, {"PointInTimeRecoverySpecification", "UpdateContinuousBackups"}};
    for (const auto& [name, operation] : kOwn) {
        // Sent only when it changes: DynamoDB refuses to enable a time to
        // live that is already enabled.
        if (u.is_update && !u.changed(name)) continue;
        if (const auto* v = u.new_member(name)) {
            if (auto r = u.send("dynamodb", operation, {{"TableName", table}, {name, table_member_for_api(name, *v)}}, {name});
                !r)
                return r;
        } else if (u.old_member(name)) {
            return core::fail(validation_error(fmt::format("Removing DynamoDB property {} is not supported", name)));
        }
    }
    return {};
}

// ---- Kinesis -----------------------------------------------------------

// Equal numbers whatever their representation; anything else by JSON equality.
bool same_number(const bj::value& a, const bj::value& b) {
    auto x = integer_value(a);
    auto y = integer_value(b);
    if (x && y) return *x == *y;
    return json_equal(a, b);
}

core::Result<void> update_stream(Update& u) {
    const auto& stream = u.record.name;
    auto described = VELK_TRY(u.call("kinesis", "DescribeStreamSummary", {{"StreamName", stream}}));
    static const bj::value kNull;
    const auto* summary_value = member(described, "StreamDescriptionSummary");
    const bj::value& summary = summary_value ? *summary_value : kNull;
    auto summary_member = [&](std::string_view name) -> const bj::value& {
        const auto* v = member(summary, name);
        return v ? *v : kNull;
    };
    if (const auto* mode = u.new_member("StreamModeDetails"); mode && !json_equal(*mode, summary_member("StreamModeDetails"))) {
        if (auto r = u.send("kinesis", "UpdateStreamMode", {{"StreamARN", arn_attribute(u.record)}, {"StreamModeDetails", *mode}},
                            {"StreamModeDetails"});
            !r)
            return r;
    }
    if (u.is_update) {
        if (const auto* shards = u.new_member("ShardCount")) {
            bj::value target = typed_number(*shards);
            if (!same_number(target, summary_member("OpenShardCount")))
                if (auto r = u.send("kinesis", "UpdateShardCount",
                                    {{"StreamName", stream}, {"TargetShardCount", target}, {"ScalingType", "UNIFORM_SCALING"}},
                                    {"ShardCount"});
                    !r)
                    return r;
        }
    }
    const auto* hours_value = u.new_member("RetentionPeriodHours");
    bj::value desired = hours_value ? typed_number(*hours_value) : bj::value(std::uint64_t{24});
    const auto& reported = summary_member("RetentionPeriodHours");
    if (!same_number(desired, reported)) {
        // Compared as the numbers they are: the summary's hours need not be
        // held in the representation the template's are.
        auto have = integer_value(reported);
        std::int64_t current = have && *have >= 0 ? *have : 24;
        auto want = integer_value(desired);
        bool increase = want && *want >= 0 && *want > current;
        if (auto r = u.send("kinesis", increase ? "IncreaseStreamRetentionPeriod" : "DecreaseStreamRetentionPeriod",
                            {{"StreamName", stream}, {"RetentionPeriodHours", desired}}, {"RetentionPeriodHours"});
            !r)
            return r;
    }
    if (auto r = u.send_tags(); !r) return r;
    if (const auto* encryption = u.new_member("StreamEncryption")) {
        const auto* type = member(*encryption, "EncryptionType");
        const auto* key = member(*encryption, "KeyId");
        return u.send("kinesis", "StartStreamEncryption",
                      {{"StreamName", stream}, {"EncryptionType", type ? *type : kNull}, {"KeyId", key ? *key : kNull}},
                      {"StreamEncryption"});
    }
    if (const auto* old = u.old_member("StreamEncryption")) {
        const auto* key = member(*old, "KeyId");
        return u.send("kinesis", "StopStreamEncryption",
                      {{"StreamName", stream}, {"EncryptionType", "KMS"}, {"KeyId", key ? *key : kNull}},
                      {"StreamEncryption"});
    }
    return {};
}

// ---- Lambda ------------------------------------------------------------

core::Result<void> update_function(Update& u) {
    // Creation sent the whole function. Its configuration is not changed in
    // place; its tags are (a stack's tags reach every function of it).
    if (!u.is_update) return {};
    auto without_tags = [](const bj::value& v) {
        bj::object o = v.is_object() ? v.get_object() : bj::object();
        o.erase("Tags");
        return bj::value(std::move(o));
    };
    if (!json_equal(without_tags(u.now), without_tags(u.before)))
        return core::fail(validation_error("Updating AWS::Lambda::Function configuration is not supported"));
    return u.send_tags();
}

// ---- Reading what a resource is, before an undo ---------------------------
//
// Each step starts from the guess and, for each property it can read, takes
// the target's value when the service reports what the target says, so that
// the undo finds nothing to send for it; a property the service reports
// otherwise keeps (or, where the guess cannot be right, takes) what the
// service reports, and is sent.

namespace {

bj::object object_copy(const bj::value& v) { return v.is_object() ? v.get_object() : bj::object(); }

// `name` of `out` as `target` has it (absent when it lacks it).
void take_target(bj::object& out, const bj::value& target, std::string_view name) {
    if (const auto* v = member(target, name)) out[name] = *v;
    else out.erase(name);
}

bool differs(const bj::value& a, const bj::value& b, std::string_view name) { return !same_member(a, b, name); }

std::string text_of(const bj::value* v, std::string_view otherwise = "") {
    if (!v) return std::string(otherwise);
    if (v->is_string()) return std::string(v->get_string());
    auto text = templates::scalar_to_string(*v);
    return text ? *text : std::string(otherwise);
}

std::optional<bool> bool_of(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->get_bool();
    if (v->is_string() && v->get_string() == "true") return true;
    if (v->is_string() && v->get_string() == "false") return false;
    return std::nullopt;
}

bool same_count(const bj::value* a, const bj::value* b) {
    if (!a || !b) return false;
    auto x = integer_value(typed_number(*a));
    auto y = integer_value(typed_number(*b));
    return x && y && *x == *y;
}

bool same_throughput(const bj::value* wanted, const bj::value* live) {
    if (!wanted || !live) return false;
    return same_count(member(*wanted, "ReadCapacityUnits"), member(*live, "ReadCapacityUnits")) &&
           same_count(member(*wanted, "WriteCapacityUnits"), member(*live, "WriteCapacityUnits"));
}

// The attributes of a queue or topic as a template states them, read from
// the service's map of attribute texts. `reset` gives the value an absent
// property stands for.
core::Result<bj::value> settle_attributes(const bj::value& guess, const bj::value& target, const bj::value* live,
                                          TextMap (*reset)(), core::Result<TextMap> (*as_attributes)(const bj::object&)) {
    bj::object out = object_copy(guess);
    auto tried = VELK_TRY(as_attributes(object_copy(guess)));
    auto wanted = VELK_TRY(as_attributes(object_copy(target)));
    const TextMap defaults = reset();
    std::set<std::string> names;
    for (const auto& [k, v] : tried) names.insert(k);
    for (const auto& [k, v] : wanted) names.insert(k);
    for (const auto& name : names) {
        const auto* has = live ? member(*live, name) : nullptr;
        if (!has || !has->is_string()) continue;  // the service cannot tell
        std::string want;
        if (auto it = wanted.find(name); it != wanted.end())
            want = it->second;
        else if (auto d = defaults.find(name); d != defaults.end())
            want = d->second;
        else
            continue;
        if (has->get_string() == want) take_target(out, target, name);
    }
    return bj::value(std::move(out));
}

TextMap queue_defaults() { return queue_reset_values(); }
TextMap topic_defaults() { return {{"ContentBasedDeduplication", "false"}, {"DisplayName", ""}, {"KmsMasterKeyId", ""}}; }

// Whether the index DynamoDB describes has the keys and projection of the
// template's `index`.
bool same_live_shape(const bj::value& live, const bj::value& index) {
    auto keys = [](const bj::value& v) {
        std::vector<std::pair<std::string, std::string>> out;
        if (const auto* arr = member(v, "KeySchema") ? member(v, "KeySchema")->if_array() : nullptr)
            for (const auto& k : *arr) out.emplace_back(text_of(member(k, "AttributeName")), text_of(member(k, "KeyType")));
        return out;
    };
    auto projection = [](const bj::value& v) {
        static const bj::value kNone;
        const auto* p = member(v, "Projection");
        std::set<std::string> extra;
        if (const auto* arr = p && member(*p, "NonKeyAttributes") ? member(*p, "NonKeyAttributes")->if_array() : nullptr)
            for (const auto& a : *arr) extra.insert(text_of(&a));
        return std::pair{text_of(p ? member(*p, "ProjectionType") : nullptr, "ALL"), extra};
    };
    return keys(live) == keys(index) && projection(live) == projection(index);
}

// A template's form of an index only DynamoDB knows of.
bj::value index_from_live(const bj::value& live) {
    bj::object out;
    for (auto m : {"IndexName", "KeySchema", "Projection"})
        if (const auto* v = member(live, m)) out[m] = *v;
    if (const auto* t = member(live, "ProvisionedThroughput"))
        out["ProvisionedThroughput"] = bj::object{{"ReadCapacityUnits", member(*t, "ReadCapacityUnits") ? *member(*t, "ReadCapacityUnits") : bj::value()},
                                                  {"WriteCapacityUnits", member(*t, "WriteCapacityUnits") ? *member(*t, "WriteCapacityUnits") : bj::value()}};
    return out;
}

// The global secondary indexes the table has: exactly those DynamoDB
// describes, each in the template's form where it has the target's (or
// else the guess's) keys and projection.
bj::value settle_indexes(const bj::value& guess, const bj::value& target, const bj::value& table) {
    auto tried = indexes_of(member(guess, "GlobalSecondaryIndexes"));
    auto wanted = indexes_of(member(target, "GlobalSecondaryIndexes"));
    auto live = indexes_of(member(table, "GlobalSecondaryIndexes"));
    std::vector<std::string> names;
    for (const auto* list : {&wanted, &tried, &live})
        for (const auto& [name, index] : *list)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    bj::array has;
    for (const auto& name : names) {
        const auto* is = index_named(live, name);
        if (!is) continue;
        const auto* want = index_named(wanted, name);
        const auto* tried_index = index_named(tried, name);
        if (want && same_live_shape(*is, *want)) {
            bj::value entry = *want;
            // A throughput change that did not happen (or did) shows in
            // what DynamoDB reports.
            const auto* t = member(*want, "ProvisionedThroughput");
            if (t && !same_throughput(t, member(*is, "ProvisionedThroughput")))
                entry.get_object()["ProvisionedThroughput"] = index_from_live(*is).get_object()["ProvisionedThroughput"];
            has.push_back(std::move(entry));
        } else if (tried_index && same_live_shape(*is, *tried_index)) {
            has.push_back(*tried_index);
        } else {
            has.push_back(index_from_live(*is));
        }
    }
    if (has.empty() && !member(target, "GlobalSecondaryIndexes")) return bj::value();
    return has;
}

}  // namespace

core::Result<bj::value> read_queue(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record,
                                   const bj::value& guess, const bj::value& target) {
    auto answer = VELK_TRY(
        caller.call(ctx, "sqs", "GetQueueAttributes",
                    bj::value(bj::object{{"QueueUrl", record.physical_id}, {"AttributeNames", bj::array{"All"}}})));
    return settle_attributes(guess, target, member(answer, "Attributes"), &queue_defaults, &queue_attributes);
}

core::Result<bj::value> read_topic(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record,
                                   const bj::value& guess, const bj::value& target) {
    auto answer = VELK_TRY(
        caller.call(ctx, "sns", "GetTopicAttributes", bj::value(bj::object{{"TopicArn", record.physical_id}})));
    return settle_attributes(guess, target, member(answer, "Attributes"), &topic_defaults, &topic_attributes);
}

core::Result<bj::value> read_table(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record,
                                   const bj::value& guess, const bj::value& target) {
    bj::object out = object_copy(guess);
    constexpr std::string_view kDescribed[] = {"BillingMode", "ProvisionedThroughput", "StreamSpecification", "TableClass",
                                               "DeletionProtectionEnabled", "GlobalSecondaryIndexes"};
    const bool settings = std::any_of(std::begin(kDescribed), std::end(kDescribed),
                                      [&](std::string_view n) { return differs(guess, target, n); });
    if (settings) {
        auto answer =
            VELK_TRY(caller.call(ctx, "dynamodb", "DescribeTable", bj::value(bj::object{{"TableName", record.name}})));
        static const bj::value kNull;
        const auto* table_value = member(answer, "Table");
        const bj::value& table = table_value ? *table_value : kNull;
        auto described = [&](std::string_view outer, std::string_view inner) -> const bj::value* {
            const auto* o = member(table, outer);
            return o ? member(*o, inner) : nullptr;
        };
        if (text_of(member(target, "BillingMode"), "PROVISIONED") ==
            text_of(described("BillingModeSummary", "BillingMode"), "PROVISIONED"))
            take_target(out, target, "BillingMode");
        if (same_throughput(member(target, "ProvisionedThroughput"), member(table, "ProvisionedThroughput")))
            take_target(out, target, "ProvisionedThroughput");
        {
            const auto* want = member(target, "StreamSpecification");
            bool want_on = want && bool_of(member(*want, "StreamEnabled")).value_or(true);
            bool is_on = bool_of(described("StreamSpecification", "StreamEnabled")).value_or(false);
            if (want_on == is_on &&
                (!want_on || text_of(member(*want, "StreamViewType")) == text_of(described("StreamSpecification", "StreamViewType"))))
                take_target(out, target, "StreamSpecification");
        }
        if (text_of(member(target, "TableClass"), "STANDARD") == text_of(described("TableClassSummary", "TableClass"), "STANDARD"))
            take_target(out, target, "TableClass");
        if (bool_of(member(target, "DeletionProtectionEnabled")).value_or(false) ==
            bool_of(member(table, "DeletionProtectionEnabled")).value_or(false))
            take_target(out, target, "DeletionProtectionEnabled");
        if (differs(guess, target, "GlobalSecondaryIndexes")) {
            auto indexes = settle_indexes(guess, target, table);
            if (indexes.is_null()) out.erase("GlobalSecondaryIndexes");
            else out["GlobalSecondaryIndexes"] = std::move(indexes);
        }
    }
    // DynamoDB refuses to set a time to live as it already is.
    if (differs(guess, target, "TimeToLiveSpecification")) {
        auto answer = VELK_TRY(
            caller.call(ctx, "dynamodb", "DescribeTimeToLive", bj::value(bj::object{{"TableName", record.name}})));
        const auto* d = member(answer, "TimeToLiveDescription");
        if (const auto* status = d ? member(*d, "TimeToLiveStatus") : nullptr; status && status->is_string()) {
            const auto* want = member(target, "TimeToLiveSpecification");
            bool want_on = want && bool_of(member(*want, "Enabled")).value_or(false);
            bool is_on = status->get_string() == "ENABLED" || status->get_string() == "ENABLING";
            if (want_on == is_on && (!want_on || text_of(member(*want, "AttributeName")) == text_of(member(*d, "AttributeName"))))
                take_target(out, target, "TimeToLiveSpecification");
        }
    }
    return bj::value(std::move(out));
}

core::Result<bj::value> read_role(ServiceCaller& caller, const core::RequestContext& ctx, const Resource& record,
                                  const bj::value& guess, const bj::value& target) {
    bj::object out = object_copy(guess);
    if (!differs(guess, target, "ManagedPolicyArns")) return bj::value(std::move(out));
    std::set<std::string> attached;
    bj::object input{{"RoleName", record.name}, {"MaxItems", 1000}};
    for (;;) {
        auto answer = VELK_TRY(caller.call(ctx, "iam", "ListAttachedRolePolicies", bj::value(input)));
        if (const auto* list = member(answer, "AttachedPolicies"); list && list->is_array())
            for (const auto& p : list->get_array()) attached.insert(text_of(member(p, "PolicyArn")));
        const auto* marker = member(answer, "Marker");
        if (!bool_of(member(answer, "IsTruncated")).value_or(false) || !marker || !marker->is_string()) break;
        input["Marker"] = *marker;
    }
    // The policies the stack may have attached that are: the target's, then
    // the guess's. One attached by hand is none of the stack's business.
    bj::array has;
    std::set<std::string> taken;
    for (const auto* from : {member(target, "ManagedPolicyArns"), member(guess, "ManagedPolicyArns")})
        for (const auto& arn : string_items(from))
            if (attached.contains(arn) && taken.insert(arn).second) has.emplace_back(arn);
    out["ManagedPolicyArns"] = std::move(has);
    return bj::value(std::move(out));
}

}  // namespace kinds_steps

core::Result<void> update_resource(ServiceCaller& caller, const core::RequestContext& ctx, Resource& record,
                                   const bj::value& new_properties, UpdateMode mode, const bj::value* baseline,
                                   bj::value* reached) {
    const Kind* kind = find_kind(record.resource_type);
    if (!kind || !kind->update) return core::fail(validation_error("Unsupported resource type"));
    // `before` may be the record's own properties: keep them until the end.
    bj::value stored = record.properties;
    // A baseline is what an undone update may have reached: the resource is
    // read first, so that a change that never happened is not undone.
    const bool undo = baseline && mode == UpdateMode::update;
    if (undo && kind->read) {
        // A service that cannot say leaves the guess as it is: the undo then
        // sends what it would have without the read.
        if (auto read = kind->read(caller, ctx, record, *baseline, new_properties)) {
            stored = std::move(*read);
            baseline = nullptr;
        } else {
            spdlog::debug("cloudformation: the resource could not be read before its update was undone; the undo "
                          "sends what it would without the read logical_id={} type={} physical_id={} error={}: {}",
                          record.logical_id, record.resource_type, record.physical_id, read.error().code,
                          read.error().message);
        }
    }
    const bj::value& before = baseline ? *baseline : stored;
    Update frame{caller, ctx, record, *kind, new_properties, before, mode == UpdateMode::update, {}};
    frame.undo = undo;
    if (const auto* obj = before.if_object()) frame.reached = *obj;
    if (auto r = kind->update(frame); !r) {
        if (reached) *reached = bj::value(std::move(frame.reached));
        return r;
    }
    record.properties = new_properties;
    return {};
}

}  // namespace velk::cloudformation::resources
