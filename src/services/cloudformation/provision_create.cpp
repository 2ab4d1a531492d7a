// Creating one resource in its service.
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

namespace velk::cloudformation::resources {

namespace {

core::AwsError missing_in_answer(std::string_view name) {
    return internal_failure(fmt::format("Missing {} in resource response", name));
}

// The text at `path` of a JSON answer ("Role.Arn"), or none when absent or
// empty.
std::optional<std::string> text_at(const bj::value& answer, std::initializer_list<std::string_view> path) {
    const bj::value* v = &answer;
    for (auto step : path) {
        v = member(*v, step);
        if (!v) return std::nullopt;
    }
    if (!v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

bj::object copy_object(const bj::value& v) {
    if (const auto* obj = v.if_object()) return *obj;
    return {};
}

void copy_if_present(bj::object& to, const bj::value& from, std::string_view name) {
    if (const auto* v = member(from, name)) to[name] = *v;
}

// Decimal or true/false text where the called operation takes a number or a
// boolean (a String parameter's value, say) is sent as one.
void as_number(bj::value* v) {
    if (!v || !v->is_string()) return;
    std::string_view s = v->get_string();
    if (auto i = protocol::parse_i64_exact(s)) {
        if (*i >= 0) *v = static_cast<std::uint64_t>(*i);
        else *v = *i;
    }
}
void as_boolean(bj::value* v) {
    if (!v || !v->is_string()) return;
    if (v->get_string() == "true") *v = true;
    else if (v->get_string() == "false") *v = false;
}
bj::value* member_of(bj::value& v, std::string_view name) {
    auto* obj = v.if_object();
    return obj ? obj->if_contains(name) : nullptr;
}
bj::value* member_of(bj::object& obj, std::string_view name) { return obj.if_contains(name); }

void throughput_as_numbers(bj::value* throughput) {
    if (!throughput) return;
    as_number(member_of(*throughput, "ReadCapacityUnits"));
    as_number(member_of(*throughput, "WriteCapacityUnits"));
}

}  // namespace

namespace kinds_steps {

core::Result<Resource> create_role(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                   std::string name, bj::value properties) {
    VELK_TRY(check_requirements("AWS::IAM::Role", properties));
    const auto* document = member(properties, "AssumeRolePolicyDocument");
    bj::object input;
    input["RoleName"] = name;
    input["AssumeRolePolicyDocument"] = protocol::json::write(*document);
    for (auto m : {"Path", "Description", "MaxSessionDuration", "Tags"}) copy_if_present(input, properties, m);
    as_number(member_of(input, "MaxSessionDuration"));
    auto answer = VELK_TRY(caller.call(ctx, "iam", "CreateRole", bj::value(std::move(input))));
    auto arn = text_at(answer, {"Role", "Arn"});
    if (!arn) return core::fail(missing_in_answer("Arn"));
    auto role_id = text_at(answer, {"Role", "RoleId"});
    if (!role_id) return core::fail(missing_in_answer("RoleId"));
    std::string physical = name;
    return created_record(id, "AWS::IAM::Role", std::move(name), std::move(physical), std::move(properties),
                  {{"Arn", bj::value(*arn)}, {"RoleId", bj::value(*role_id)}});
}

core::Result<std::optional<std::string>> queue_by_name(ServiceCaller& caller, const core::RequestContext& ctx,
                                                       const std::string& name) {
    auto found = caller.call(ctx, "sqs", "GetQueueUrl", bj::value(bj::object{{"QueueName", name}}));
    if (found) {
        const auto* url = member(*found, "QueueUrl");
        return std::optional<std::string>(
            url && url->is_string()
                ? std::string(url->get_string())
                : fmt::format("https://sqs.{}.{}/{}/{}", ctx.region, kServiceDomain, ctx.account_id, name));
    }
    if (found.error().code == "AWS.SimpleQueueService.NonExistentQueue" || found.error().code == "QueueDoesNotExist")
        return std::optional<std::string>();
    return core::fail(std::move(found.error()));
}

// A topic is deleted by its ARN, which its name gives: one its service
// lacks counts as deleted.
core::Result<std::optional<std::string>> topic_by_name(ServiceCaller&, const core::RequestContext& ctx,
                                                       const std::string& name) {
    return std::optional<std::string>(fmt::format("arn:{}:sns:{}:{}:{}", templates::partition_for_region(ctx.region),
                                                  ctx.region, ctx.account_id, name));
}

core::Result<Resource> create_bucket(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                     std::string name, bj::value properties) {
    bj::object head;
    head["Bucket"] = name;
    if (caller.call(ctx, "s3", "HeadBucket", bj::value(std::move(head))))
        return core::fail(validation_error(fmt::format("Bucket {} already exists", name)));
    bj::object input;
    input["Bucket"] = name;
    if (ctx.region != "us-east-1") {
        bj::object configuration;
        configuration["LocationConstraint"] = ctx.region;
        input["CreateBucketConfiguration"] = std::move(configuration);
    }
    VELK_TRY(caller.call(ctx, "s3", "CreateBucket", bj::value(std::move(input))));
    const std::string partition = templates::partition_for_region(ctx.region);
    std::map<std::string, bj::value, std::less<>> attributes = {
        {"Arn", bj::value(fmt::format("arn:{}:s3:::{}", partition, name))},
        {"DomainName", bj::value(fmt::format("{}.s3.{}", name, kServiceDomain))},
        {"DualStackDomainName", bj::value(fmt::format("{}.s3.dualstack.{}.{}", name, ctx.region, kServiceDomain))},
        {"RegionalDomainName", bj::value(fmt::format("{}.s3.{}.{}", name, ctx.region, kServiceDomain))},
        {"WebsiteURL", bj::value(fmt::format("http://{}.s3-website.{}.{}", name, ctx.region, kServiceDomain))},
    };
    std::string physical = name;
    return created_record(id, "AWS::S3::Bucket", std::move(name), std::move(physical), std::move(properties),
                  std::move(attributes));
}

core::Result<Resource> create_queue(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                    std::string name, bj::value properties) {
    bj::object lookup;
    lookup["QueueName"] = name;
    if (caller.call(ctx, "sqs", "GetQueueUrl", bj::value(std::move(lookup))))
        return core::fail(validation_error(fmt::format("Queue {} already exists", name)));
    auto attributes = VELK_TRY(queue_attributes(copy_object(properties)));
    bj::object attribute_object;
    for (auto& [k, v] : attributes) attribute_object[k] = v;
    bj::object input;
    input["QueueName"] = name;
    input["Attributes"] = std::move(attribute_object);
    auto answer = VELK_TRY(caller.call(ctx, "sqs", "CreateQueue", bj::value(std::move(input))));
    const std::string partition = templates::partition_for_region(ctx.region);
    // Ref gives the URL this server's SQS answered, the one a client can
    // call; the public form only when the answer carries none.
    std::string url =
        text_at(answer, {"QueueUrl"})
            .value_or(fmt::format("https://sqs.{}.{}/{}/{}", ctx.region, kServiceDomain, ctx.account_id, name));
    std::map<std::string, bj::value, std::less<>> attrs = {
        {"Arn", bj::value(fmt::format("arn:{}:sqs:{}:{}:{}", partition, ctx.region, ctx.account_id, name))},
        {"QueueName", bj::value(name)},
    };
    return created_record(id, "AWS::SQS::Queue", std::move(name), std::move(url), std::move(properties), std::move(attrs));
}

core::Result<Resource> create_topic(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                    std::string name, bj::value properties) {
    const std::string partition = templates::partition_for_region(ctx.region);
    bj::object lookup;
    lookup["TopicArn"] = fmt::format("arn:{}:sns:{}:{}:{}", partition, ctx.region, ctx.account_id, name);
    auto existing = caller.call(ctx, "sns", "GetTopicAttributes", bj::value(std::move(lookup)));
    if (existing) return core::fail(validation_error(fmt::format("Topic {} already exists", name)));
    if (existing.error().code != "NotFound") return core::fail(std::move(existing.error()));
    auto attributes = VELK_TRY(topic_attributes(copy_object(properties)));
    bj::object attribute_object;
    for (auto& [k, v] : attributes) attribute_object[k] = v;
    bj::object input;
    input["Name"] = name;
    input["Attributes"] = std::move(attribute_object);
    auto answer = VELK_TRY(caller.call(ctx, "sns", "CreateTopic", bj::value(std::move(input))));
    auto arn = text_at(answer, {"TopicArn"});
    if (!arn) return core::fail(missing_in_answer("TopicArn"));
    std::map<std::string, bj::value, std::less<>> attrs = {{"Arn", bj::value(*arn)}, {"TopicName", bj::value(name)}};
    return created_record(id, "AWS::SNS::Topic", std::move(name), *arn, std::move(properties), std::move(attrs));
}

core::Result<Resource> create_table(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                    std::string name, bj::value properties) {
    bj::object input = copy_object(properties);
    input.erase("TimeToLiveSpecification");
    input.erase("PointInTimeRecoverySpecification");
    input["TableName"] = name;
    // The template's StreamSpecification names only the view type; the
    // table's API turns a stream on with StreamEnabled.
    if (auto* stream = member_of(input, "StreamSpecification"); stream && stream->is_object()) {
        auto& spec = stream->get_object();
        if (!spec.contains("StreamEnabled")) spec["StreamEnabled"] = true;
        as_boolean(member_of(spec, "StreamEnabled"));
    }
    // Likewise the template's SSEEnabled is the API's Enabled.
    if (auto* sse = member_of(input, "SSESpecification"); sse && sse->is_object()) {
        auto& spec = sse->get_object();
        if (auto* enabled = spec.if_contains("SSEEnabled")) {
            // Copied out first: adding "Enabled" may rehash the object and
            // move the member `enabled` points at.
            bj::value value = *enabled;
            spec.erase("SSEEnabled");
            if (!spec.contains("Enabled")) spec["Enabled"] = std::move(value);
        }
        as_boolean(member_of(spec, "Enabled"));
    }
    throughput_as_numbers(member_of(input, "ProvisionedThroughput"));
    as_boolean(member_of(input, "DeletionProtectionEnabled"));
    if (auto* gsis = member_of(input, "GlobalSecondaryIndexes"); gsis && gsis->is_array())
        for (auto& gsi : gsis->get_array()) throughput_as_numbers(member_of(gsi, "ProvisionedThroughput"));
    auto answer = VELK_TRY(caller.call(ctx, "dynamodb", "CreateTable", bj::value(std::move(input))));
    std::map<std::string, bj::value, std::less<>> attrs;
    const auto* description = member(answer, "TableDescription");
    const auto* arn = description ? member(*description, "TableArn") : nullptr;
    attrs["Arn"] = arn ? *arn : bj::value();
    if (const auto* stream = description ? member(*description, "LatestStreamArn") : nullptr) attrs["StreamArn"] = *stream;
    std::string physical = name;
    return created_record(id, "AWS::DynamoDB::Table", std::move(name), std::move(physical), std::move(properties),
                  std::move(attrs));
}

core::Result<Resource> create_stream(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                     std::string name, bj::value properties) {
    bj::object input;
    input["StreamName"] = name;
    const auto* mode = member(properties, "StreamModeDetails");
    input["StreamModeDetails"] = mode ? *mode : bj::value(bj::object{{"StreamMode", "PROVISIONED"}});
    const auto* stream_mode = member(input["StreamModeDetails"], "StreamMode");
    bool on_demand = stream_mode && stream_mode->is_string() && stream_mode->get_string() == "ON_DEMAND";
    if (!on_demand) {
        const auto* shards = member(properties, "ShardCount");
        input["ShardCount"] = shards ? *shards : bj::value(std::uint64_t{1});
        as_number(member_of(input, "ShardCount"));
    }
    VELK_TRY(caller.call(ctx, "kinesis", "CreateStream", bj::value(std::move(input))));
    const std::string partition = templates::partition_for_region(ctx.region);
    std::map<std::string, bj::value, std::less<>> attrs = {
        {"Arn", bj::value(fmt::format("arn:{}:kinesis:{}:{}:stream/{}", partition, ctx.region, ctx.account_id, name))}};
    std::string physical = name;
    return created_record(id, "AWS::Kinesis::Stream", std::move(name), std::move(physical), std::move(properties),
                  std::move(attrs));
}

core::Result<Resource> create_function(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view id,
                                       std::string name, bj::value properties) {
    bj::object input = copy_object(properties);
    input["FunctionName"] = name;
    auto* code = member_of(input, "Code");
    if (!code || !code->is_object()) return core::fail(validation_error("AWS::Lambda::Function requires Code"));
    if (auto* zip = member_of(*code, "ZipFile"); zip && zip->is_string())
        *zip = protocol::base64::encode(std::string_view(zip->get_string()));
    // The template writes tags as a Key/Value list; the function's API takes
    // them as a map.
    if (auto* tags_value = member_of(input, "Tags")) {
        auto tags = VELK_TRY(read_tags(properties));
        bj::object map;
        for (auto& [k, v] : tags) map[k] = v;
        *tags_value = std::move(map);
    }
    as_number(member_of(input, "Timeout"));
    as_number(member_of(input, "MemorySize"));
    if (auto* storage = member_of(input, "EphemeralStorage")) as_number(member_of(*storage, "Size"));
    auto answer = VELK_TRY(caller.call(ctx, "lambda", "CreateFunction", bj::value(std::move(input))));
    const auto* arn = member(answer, "FunctionArn");
    if (!arn || !arn->is_string()) return core::fail(internal_failure("CreateFunction omitted FunctionArn"));
    std::map<std::string, bj::value, std::less<>> attrs = {
        {"Arn", *arn}, {"Name", bj::value(name)}, {"Version", bj::value("$LATEST")}};
    // Ref of a function gives its name, as in AWS; the ARN is Fn::GetAtt's.
    std::string physical = name;
    return created_record(id, "AWS::Lambda::Function", std::move(name), std::move(physical), std::move(properties),
                  std::move(attrs));
}

// ---- Lookups by name, before a creating call --------------------------------

namespace {

// What a lookup's error says: absent (false), or the service could not tell.
core::Result<bool> absent_or_error(core::AwsError error, std::initializer_list<std::string_view> missing) {
    for (auto code : missing)
        if (error.code == code) return false;
    return core::fail(std::move(error));
}

core::Result<bool> looked_up(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view service,
                             std::string_view operation, bj::object input,
                             std::initializer_list<std::string_view> missing) {
    auto answer = caller.call(ctx, service, operation, bj::value(std::move(input)));
    if (answer) return true;
    return absent_or_error(std::move(answer.error()), missing);
}

}  // namespace

core::Result<bool> role_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    return looked_up(caller, ctx, "iam", "GetRole", bj::object{{"RoleName", name}}, {"NoSuchEntity"});
}
core::Result<bool> bucket_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    return looked_up(caller, ctx, "s3", "HeadBucket", bj::object{{"Bucket", name}}, {"NotFound", "NoSuchBucket"});
}
core::Result<bool> queue_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    return looked_up(caller, ctx, "sqs", "GetQueueUrl", bj::object{{"QueueName", name}},
                     {"AWS.SimpleQueueService.NonExistentQueue", "QueueDoesNotExist"});
}
core::Result<bool> topic_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    const std::string arn = fmt::format("arn:{}:sns:{}:{}:{}", templates::partition_for_region(ctx.region), ctx.region,
                                        ctx.account_id, name);
    return looked_up(caller, ctx, "sns", "GetTopicAttributes", bj::object{{"TopicArn", arn}}, {"NotFound"});
}
core::Result<bool> table_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    return looked_up(caller, ctx, "dynamodb", "DescribeTable", bj::object{{"TableName", name}},
                     {"ResourceNotFoundException"});
}
core::Result<bool> stream_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    return looked_up(caller, ctx, "kinesis", "DescribeStreamSummary", bj::object{{"StreamName", name}},
                     {"ResourceNotFoundException"});
}
core::Result<bool> function_exists(ServiceCaller& caller, const core::RequestContext& ctx, const std::string& name) {
    return looked_up(caller, ctx, "lambda", "GetFunctionConfiguration", bj::object{{"FunctionName", name}},
                     {"ResourceNotFoundException"});
}

}  // namespace kinds_steps

bool explicit_name_taken(ServiceCaller& caller, const core::RequestContext& ctx, std::string_view type,
                         const bj::value& properties, const std::string& name) {
    const Kind* kind = find_kind(type);
    if (!kind || !kind->exists || kind->name_property.empty() || !member(properties, kind->name_property)) return false;
    auto found = kind->exists(caller, ctx, name);
    return found && *found;
}

core::Result<Resource> create_resource(ServiceCaller& caller, const core::RequestContext& ctx,
                                       std::string_view stack_name, std::string_view logical_id,
                                       std::string_view type, bj::value properties, std::string_view uuid) {
    VELK_TRY(check_resource_properties(type, properties));
    const Kind* kind = find_kind(type);
    if (!kind) return core::fail(validation_error(fmt::format("Unsupported resource type: {}", type)));
    auto name = VELK_TRY(resource_name(stack_name, logical_id, type, properties, uuid));
    if (!kind->create) {
        std::string physical = name;
        return created_record(logical_id, type, std::move(name), std::move(physical), std::move(properties), {});
    }
    return kind->create(caller, ctx, logical_id, std::move(name), std::move(properties));
}

}  // namespace velk::cloudformation::resources
