// Topics: create, delete, list, and their attributes; the helpers every other
// operation uses to find a topic and to page a listing.
#include "services/sns/message.h"
#include "services/sns/operations.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>

namespace velk::sns::service {

namespace {

constexpr std::array<std::string_view, 23> kTopicAttributeNames = {
    "Policy",
    "DisplayName",
    "TracingConfig",
    "DeliveryPolicy",
    "KmsMasterKeyId",
    "SignatureVersion",
    "FifoThroughputScope",
    "ContentBasedDeduplication",
    "HTTPSuccessFeedbackRoleArn",
    "HTTPFailureFeedbackRoleArn",
    "HTTPSuccessFeedbackSampleRate",
    "SQSSuccessFeedbackRoleArn",
    "SQSFailureFeedbackRoleArn",
    "SQSSuccessFeedbackSampleRate",
    "LambdaSuccessFeedbackRoleArn",
    "LambdaFailureFeedbackRoleArn",
    "LambdaSuccessFeedbackSampleRate",
    "FirehoseSuccessFeedbackRoleArn",
    "FirehoseFailureFeedbackRoleArn",
    "FirehoseSuccessFeedbackSampleRate",
    "ApplicationSuccessFeedbackRoleArn",
    "ApplicationFailureFeedbackRoleArn",
    "ApplicationSuccessFeedbackSampleRate",
};

std::string effective_delivery_policy() {
    boost::json::object retry{{"backoffFunction", "linear"}, {"maxDelayTarget", 20},    {"minDelayTarget", 20},
                              {"numMaxDelayRetries", 0},     {"numMinDelayRetries", 0}, {"numNoDelayRetries", 0},
                              {"numRetries", 3}};
    boost::json::object http{{"defaultHealthyRetryPolicy", std::move(retry)}, {"disableSubscriptionOverrides", false}};
    return protocol::json::write(boost::json::object{{"http", std::move(http)}});
}

bool valid_topic_name(std::string_view name) {
    std::string_view base = name;
    if (name.size() >= 5 && name.ends_with(".fifo")) base.remove_suffix(5);
    if (name.size() > 256 || base.empty()) return false;
    for (char c : base) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

core::AwsError invalid_parameter(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidParameter", message);
}

core::AwsError invalid_parameter_owned(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidParameter", std::move(message));
}

core::AwsError not_found(std::string_view what) {
    return core::AwsError::sender_owned(404, "NotFound", fmt::format("{} does not exist", what));
}

std::string_view partition_of(std::string_view region) {
    if (region.starts_with("cn-")) return "aws-cn";
    if (region.starts_with("us-gov-")) return "aws-us-gov";
    return "aws";
}

std::string topic_arn(std::string_view region, std::string_view account_id, std::string_view name) {
    return fmt::format("arn:{}:sns:{}:{}:{}", partition_of(region), region, account_id, name);
}

core::Result<TopicRecord> require_topic(storage::Db& db, const std::string& arn) {
    auto t = VELK_TRY(storage::load_topic(db, arn));
    if (!t) return core::fail(not_found("Topic"));
    return std::move(*t);
}

std::string default_topic_policy(const TopicRecord& topic) {
    boost::json::array actions{"SNS:GetTopicAttributes", "SNS:SetTopicAttributes",     "SNS:AddPermission",
                               "SNS:RemovePermission",   "SNS:DeleteTopic",            "SNS:Subscribe",
                               "SNS:ListSubscriptionsByTopic", "SNS:Publish"};
    boost::json::object statement{
        {"Action", std::move(actions)},
        {"Condition", boost::json::object{{"StringEquals", boost::json::object{{"AWS:SourceOwner", topic.account_id}}}}},
        {"Effect", "Allow"},
        {"Principal", boost::json::object{{"AWS", "*"}}},
        {"Resource", topic.arn},
        {"Sid", "__default_statement_ID"},
    };
    boost::json::object policy{
        {"Id", "__default_policy_ID"},
        {"Statement", boost::json::array{std::move(statement)}},
        {"Version", "2008-10-17"},
    };
    return protocol::json::write(policy);
}

core::Result<StringMap> topic_attributes_view(storage::Db& db, const TopicRecord& topic) {
    StringMap view;
    view["TopicArn"] = topic.arn;
    view["Owner"] = topic.account_id;
    view["DisplayName"] = "";
    view["Policy"] = default_topic_policy(topic);
    auto subs = VELK_TRY(storage::load_topic_subscriptions(db, topic.arn));
    std::size_t confirmed = 0;
    for (const auto& s : subs) confirmed += s.confirmed ? 1 : 0;
    view["SubscriptionsConfirmed"] = std::to_string(confirmed);
    view["SubscriptionsPending"] = std::to_string(subs.size() - confirmed);
    view["SubscriptionsDeleted"] = "0";
    view["EffectiveDeliveryPolicy"] = effective_delivery_policy();
    if (topic.is_fifo()) {
        view["FifoTopic"] = "true";
        view["ContentBasedDeduplication"] = "false";
    }
    for (const auto& [k, v] : topic.attributes) view[k] = v;
    return view;
}

core::Result<std::uint64_t> page_start(const std::optional<std::string>& next_token) {
    if (!next_token || next_token->empty()) return 0;
    std::string_view t = *next_token;
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return core::fail(invalid_parameter("Invalid parameter: NextToken"));
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return core::fail(invalid_parameter("Invalid parameter: NextToken"));
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return core::fail(invalid_parameter("Invalid parameter: NextToken"));
        v = v * 10 + d;
    }
    return v;
}

core::Result<model::CreateTopicResponse> create_topic(ServiceState& s, const core::RequestContext& ctx,
                                                      model::CreateTopicInput req) {
    if (!valid_topic_name(req.name)) return core::fail(invalid_parameter("Invalid parameter: Topic Name"));
    auto fifo_attr = req.attributes.find("FifoTopic");
    bool fifo_flag = fifo_attr != req.attributes.end() && fifo_attr->second == "true";
    if (fifo_flag != req.name.ends_with(".fifo")) return core::fail(invalid_parameter("Invalid parameter: Topic Name"));
    std::string arn = topic_arn(ctx.region, ctx.account_id, req.name);
    return transact(s, [&](storage::Db& db) -> core::Result<model::CreateTopicResponse> {
        auto existing = VELK_TRY(storage::load_topic(db, arn));
        if (existing) {
            for (const auto& [name, value] : req.attributes) {
                auto stored = existing->attributes.find(name);
                if (stored != existing->attributes.end() && stored->second != value)
                    return core::fail(invalid_parameter(
                        "Invalid parameter: Attributes Reason: Topic already exists with different attributes"));
            }
            return model::CreateTopicResponse{arn};
        }
        auto top = VELK_TRY(storage::highest_topic_seq(db));
        TopicRecord t{arn, ctx.account_id, ctx.region, req.name, std::move(req.attributes), std::move(req.tags)};
        VELK_TRY(storage::insert_topic(db, t, now_seconds(), top.value_or(0) + 1));
        return model::CreateTopicResponse{arn};
    });
}

core::Result<void> delete_topic(ServiceState& s, const core::RequestContext&, model::DeleteTopicInput req) {
    return transact(s, [&](storage::Db& db) { return storage::delete_topic(db, req.topic_arn); });
}

core::Result<model::ListTopicsResponse> list_topics(ServiceState& s, const core::RequestContext& ctx,
                                                    model::ListTopicsInput req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::ListTopicsResponse> {
        auto arns = VELK_TRY(storage::list_topic_arns(db, ctx.account_id, ctx.region));
        auto page = VELK_TRY(paginate(std::move(arns), req.next_token, kPageSize));
        model::ListTopicsResponse out;
        out.next_token = std::move(page.second);
        for (auto& arn : page.first) out.topics.push_back(model::Topic{std::move(arn)});
        return out;
    });
}

core::Result<model::GetTopicAttributesResponse> get_topic_attributes(ServiceState& s, const core::RequestContext&,
                                                                     model::GetTopicAttributesInput req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::GetTopicAttributesResponse> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        auto view = VELK_TRY(topic_attributes_view(db, topic));
        return model::GetTopicAttributesResponse{std::move(view)};
    });
}

core::Result<void> set_topic_attributes(ServiceState& s, const core::RequestContext&,
                                        model::SetTopicAttributesInput req) {
    if (std::find(kTopicAttributeNames.begin(), kTopicAttributeNames.end(), req.attribute_name) ==
        kTopicAttributeNames.end())
        return core::fail(invalid_parameter("Invalid parameter: AttributeName"));
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        topic.attributes[req.attribute_name] = req.attribute_value.value_or("");
        return storage::write_topic_attributes(db, topic.arn, storage::attributes_json(topic.attributes));
    });
}

}  // namespace velk::sns::service
