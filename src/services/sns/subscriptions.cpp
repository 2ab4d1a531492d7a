// Subscriptions: subscribe, confirm, list, their attributes, unsubscribe.
// Nothing is ever sent to an endpoint from here; a pending subscription's
// token stays in its row.
#include "services/sns/filter_policy.h"
#include "services/sns/operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velk::sns::service {

namespace {

struct ProtocolRule {
    std::string_view name;
    bool starts_pending;
};
constexpr std::array<ProtocolRule, 9> kProtocols = {{
    {"sqs", false},
    {"http", true},
    {"https", true},
    {"email", true},
    {"email-json", true},
    {"sms", false},
    {"lambda", false},
    {"firehose", false},
    {"application", false},
}};

constexpr std::array<std::string_view, 6> kSubscriptionAttributeNames = {
    "DeliveryPolicy", "FilterPolicy", "FilterPolicyScope", "RawMessageDelivery", "RedrivePolicy", "SubscriptionRoleArn",
};

const ProtocolRule* find_protocol(std::string_view name) {
    for (const auto& p : kProtocols)
        if (p.name == name) return &p;
    return nullptr;
}

std::string new_token() {
    std::string id = core::new_uuid_string();
    std::erase(id, '-');
    return id;
}

model::Subscription subscription_summary(const SubscriptionRecord& r) {
    return {.endpoint = r.endpoint, .owner = r.account_id, .protocol = r.protocol, .subscription_arn = r.arn,
            .topic_arn = r.topic_arn};
}

// ListSubscriptions and ListSubscriptionsByTopic answer the same page.
template <class Response>
core::Result<Response> summaries_page(std::vector<SubscriptionRecord> records,
                                      const std::optional<std::string>& next_token) {
    auto page = VELK_TRY(paginate(std::move(records), next_token, kPageSize));
    Response out;
    out.next_token = std::move(page.second);
    for (const auto& r : page.first) out.subscriptions.push_back(subscription_summary(r));
    return out;
}

core::Result<SubscriptionRecord> require_subscription(storage::Db& db, const std::string& arn) {
    auto sub = VELK_TRY(storage::load_subscription(db, arn));
    if (!sub) return core::fail(not_found("Subscription"));
    return std::move(*sub);
}

StringMap subscription_attributes_view(const SubscriptionRecord& r) {
    StringMap view;
    view["SubscriptionArn"] = r.arn;
    view["TopicArn"] = r.topic_arn;
    view["Owner"] = r.account_id;
    view["Protocol"] = r.protocol;
    view["Endpoint"] = r.endpoint;
    view["ConfirmationWasAuthenticated"] = "true";
    view["PendingConfirmation"] = r.confirmed ? "false" : "true";
    view["RawMessageDelivery"] = "false";
    for (const auto& [k, v] : r.attributes) view[k] = v;
    return view;
}

}  // namespace

core::Result<model::SubscribeResponse> subscribe(ServiceState& s, const core::RequestContext& ctx,
                                                 model::SubscribeInput req) {
    const ProtocolRule* protocol = find_protocol(req.protocol);
    if (!protocol)
        return core::fail(invalid_parameter_owned(
            fmt::format("Invalid parameter: Amazon SNS does not support this protocol string: {}", req.protocol)));
    std::string endpoint = req.endpoint.value_or("");
    if (endpoint.empty() && req.protocol != "application")
        return core::fail(invalid_parameter("Invalid parameter: Endpoint"));
    if (req.protocol == "sqs" && !endpoint.empty() && !endpoint.starts_with("arn:"))
        return core::fail(invalid_parameter("Invalid parameter: SQS endpoint ARN"));
    if ((req.protocol == "http" || req.protocol == "https") && !endpoint.empty() &&
        !endpoint.starts_with(req.protocol + "://"))
        return core::fail(invalid_parameter("Invalid parameter: Endpoint must match the specified protocol"));
    if (auto fp = req.attributes.find("FilterPolicy"); fp != req.attributes.end())
        VELK_TRY(parse_filter_policy(fp->second));

    return transact(s, [&](storage::Db& db) -> core::Result<model::SubscribeResponse> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        auto subs = VELK_TRY(storage::load_topic_subscriptions(db, topic.arn));
        for (const auto& existing : subs)
            if (existing.protocol == req.protocol && existing.endpoint == endpoint)
                return model::SubscribeResponse{existing.arn};
        SubscriptionRecord sub;
        sub.arn = topic.arn + ":" + core::new_uuid_string();
        sub.topic_arn = topic.arn;
        sub.account_id = ctx.account_id;
        sub.protocol = req.protocol;
        sub.endpoint = endpoint;
        sub.attributes = std::move(req.attributes);
        sub.confirmed = !protocol->starts_pending;
        if (protocol->starts_pending) sub.token = new_token();
        VELK_TRY(storage::insert_subscription(db, sub, ctx.region));
        if (sub.confirmed || req.return_subscription_arn.value_or(false))
            return model::SubscribeResponse{sub.arn};
        return model::SubscribeResponse{std::string("pending confirmation")};
    });
}

core::Result<void> unsubscribe(ServiceState& s, const core::RequestContext&, model::UnsubscribeInput req) {
    return transact(s, [&](storage::Db& db) { return storage::delete_subscription(db, req.subscription_arn); });
}

core::Result<model::ConfirmSubscriptionResponse> confirm_subscription(ServiceState& s, const core::RequestContext&,
                                                                      model::ConfirmSubscriptionInput req) {
    return transact(s, [&](storage::Db& db) -> core::Result<model::ConfirmSubscriptionResponse> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        auto subs = VELK_TRY(storage::load_topic_subscriptions(db, topic.arn));
        auto match = std::find_if(subs.begin(), subs.end(),
                                  [&](const SubscriptionRecord& r) { return r.token && *r.token == req.token; });
        if (match == subs.end()) return core::fail(invalid_parameter("Invalid parameter: Token"));
        VELK_TRY(storage::confirm_subscription(db, match->arn));
        return model::ConfirmSubscriptionResponse{match->arn};
    });
}

core::Result<model::ListSubscriptionsResponse> list_subscriptions(ServiceState& s, const core::RequestContext& ctx,
                                                                  model::ListSubscriptionsInput req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::ListSubscriptionsResponse> {
        auto subs = VELK_TRY(storage::load_topic_subscriptions(db, std::nullopt));
        std::erase_if(subs, [&](const SubscriptionRecord& r) { return r.account_id != ctx.account_id; });
        return summaries_page<model::ListSubscriptionsResponse>(std::move(subs), req.next_token);
    });
}

core::Result<model::ListSubscriptionsByTopicResponse> list_subscriptions_by_topic(
    ServiceState& s, const core::RequestContext&, model::ListSubscriptionsByTopicInput req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::ListSubscriptionsByTopicResponse> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        auto subs = VELK_TRY(storage::load_topic_subscriptions(db, topic.arn));
        return summaries_page<model::ListSubscriptionsByTopicResponse>(std::move(subs), req.next_token);
    });
}

core::Result<model::GetSubscriptionAttributesResponse> get_subscription_attributes(
    ServiceState& s, const core::RequestContext&, model::GetSubscriptionAttributesInput req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::GetSubscriptionAttributesResponse> {
        auto sub = VELK_TRY(require_subscription(db, req.subscription_arn));
        return model::GetSubscriptionAttributesResponse{subscription_attributes_view(sub)};
    });
}

core::Result<void> set_subscription_attributes(ServiceState& s, const core::RequestContext&,
                                               model::SetSubscriptionAttributesInput req) {
    const auto& name = req.attribute_name;
    if (std::find(kSubscriptionAttributeNames.begin(), kSubscriptionAttributeNames.end(), name) ==
        kSubscriptionAttributeNames.end())
        return core::fail(invalid_parameter("Invalid parameter: AttributeName"));
    std::string value = req.attribute_value.value_or("");
    if (name == "RawMessageDelivery" && value != "true" && value != "false")
        return core::fail(invalid_parameter("Invalid parameter: RawMessageDelivery: Invalid value"));
    if (name == "FilterPolicyScope" && value != "MessageBody" && value != "MessageAttributes")
        return core::fail(invalid_parameter(
            "Invalid parameter: FilterPolicyScope: Invalid value [x]. Please use either MessageBody or MessageAttributes"));
    if (name == "FilterPolicy" && !value.empty()) VELK_TRY(parse_filter_policy(value));
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto sub = VELK_TRY(require_subscription(db, req.subscription_arn));
        sub.attributes[name] = value;
        return storage::write_subscription_attributes(db, sub.arn, storage::attributes_json(sub.attributes));
    });
}

}  // namespace velk::sns::service
