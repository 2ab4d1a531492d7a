// Publish and PublishBatch: the message checks, the record of a publish to a
// phone number, and the fan-out of a topic message to its confirmed SQS
// subscriptions through SQS's queue delivery in process (services/sqs/delivery.h).
//
// Delivery is as SNS's own: a subscription that cannot take a message (its
// queue deleted, a FIFO queue on a standard topic, a body over the queue's
// size limit, a value the queue refuses) is logged and passed over; the
// publish still succeeds and the other subscriptions still get the message.
// A message SQS cannot store at all (a full disk) fails the publish instead,
// with nothing delivered to any subscription, so that the caller retries
// rather than losing a message that was answered as published.
#include "services/sns/filter_policy.h"
#include "services/sns/message.h"
#include "services/sns/operations.h"

#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/sqs/delivery.h"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <set>

namespace velk::sns::service {

namespace {

constexpr std::size_t kMaxMessageBytes = 262144;
constexpr std::size_t kMaxSubjectBytes = 99;
constexpr std::size_t kMaxBatchEntries = 10;

// One message as both actions hand it to the fan-out.
struct OutgoingMessage {
    const std::string& message;
    const std::optional<std::string>& subject;
    const MessageAttributeMap& attributes;
    const std::optional<std::string>& structure;
    const std::optional<std::string>& group_id;
    const std::optional<std::string>& dedup_id;
};

AttributeView attribute_view(const MessageAttributeMap& attributes) {
    AttributeView view;
    for (const auto& [name, value] : attributes) view[name] = AttributeViewValue{value.data_type, attribute_value_text(value)};
    return view;
}

sqs::DeliveryAttributes raw_attributes(const MessageAttributeMap& attributes) {
    sqs::DeliveryAttributes out;
    for (const auto& [name, value] : attributes) {
        sqs::DeliveryAttribute v;
        v.data_type = value.data_type;
        v.string_value = value.string_value;
        v.binary_value = value.binary_value;
        out.emplace(name, std::move(v));
    }
    return out;
}

const std::string* attribute(const SubscriptionRecord& sub, std::string_view name) {
    auto it = sub.attributes.find(std::string(name));
    return it == sub.attributes.end() ? nullptr : &it->second;
}

bool passes_filter(const SubscriptionRecord& sub, const OutgoingMessage& m, const AttributeView& view) {
    const std::string* policy_text = attribute(sub, "FilterPolicy");
    if (!policy_text) return true;
    auto parsed = protocol::json::parse(*policy_text);
    boost::json::value policy = parsed ? std::move(*parsed) : boost::json::value(nullptr);
    const std::string* scope = attribute(sub, "FilterPolicyScope");
    if (scope && *scope == "MessageBody") {
        boost::json::value body(nullptr);
        if (auto selected = parse_message_structure(m.message, m.structure.has_value(), sub.protocol)) {
            if (auto b = protocol::json::parse(*selected)) body = std::move(*b);
        }
        return filter_policy_matches_body(policy, body);
    }
    return filter_policy_matches_attributes(policy, view);
}

core::Result<void> check_message(const TopicRecord& topic, const OutgoingMessage& m) {
    if (m.message.empty()) return core::fail(invalid_parameter("Invalid parameter: Empty message"));
    if (m.message.size() > kMaxMessageBytes) return core::fail(invalid_parameter("Invalid parameter: Message too long"));
    if (m.subject && m.subject->size() > kMaxSubjectBytes)
        return core::fail(invalid_parameter("Subject must be less than 100 characters"));
    if (m.structure && *m.structure != "json")
        return core::fail(invalid_parameter_owned(
            "Invalid parameter: MessageStructure - No default entry in JSON message body: " + *m.structure));
    if (topic.is_fifo() && !m.group_id)
        return core::fail(invalid_parameter("Invalid parameter: The MessageGroupId parameter is required for FIFO topics"));
    return {};
}

// Validates one message and hands it to every confirmed SQS subscription
// whose filter lets it through, in the order they subscribed.
core::Result<model::PublishResponse> publish_to_topic(sqs::QueueDelivery& sqs, storage::Db& db, const TopicRecord& topic,
                                                      const OutgoingMessage& m) {
    VELK_TRY(check_message(topic, m));
    std::optional<std::string> group_id;
    std::optional<std::string> dedup_id;
    if (topic.is_fifo()) {
        group_id = m.group_id;
        dedup_id = m.dedup_id;
        if (!dedup_id) {
            auto cbd = topic.attributes.find("ContentBasedDeduplication");
            if (cbd == topic.attributes.end() || cbd->second != "true")
                return core::fail(invalid_parameter(
                    "Invalid parameter: The topic should either have ContentBasedDeduplication enabled or "
                    "MessageDeduplicationId provided explicitly"));
            dedup_id = protocol::base64::encode(m.message);
        }
    }

    std::string message_id = core::new_uuid_string();
    auto subs = VELK_TRY(storage::load_topic_subscriptions(db, topic.arn));
    AttributeView view = attribute_view(m.attributes);
    std::vector<sqs::QueueMessage> deliveries;
    std::vector<const SubscriptionRecord*> delivered_to;
    for (const auto& sub : subs) {
        if (!sub.confirmed) continue;
        if (!passes_filter(sub, m, view)) continue;
        if (sub.protocol != "sqs") continue;
        auto selected = VELK_TRY(parse_message_structure(m.message, m.structure.has_value(), "sqs"));
        const std::string* raw = attribute(sub, "RawMessageDelivery");
        std::string body;
        sqs::DeliveryAttributes attributes;
        if (raw && *raw == "true") {
            body = std::move(selected);
            attributes = raw_attributes(m.attributes);
        } else {
            EnvelopeFields f;
            f.message = selected;
            f.attributes = &m.attributes;
            f.message_id = message_id;
            f.subject = &m.subject;
            f.timestamp = now_seconds();
            f.topic_arn = topic.arn;
            f.topic_region = topic.region;
            f.subscription_arn = sub.arn;
            body = notification_envelope(f);
        }
        deliveries.push_back(sqs::QueueMessage{sub.endpoint, std::move(body), std::move(attributes), group_id, dedup_id});
        delivered_to.push_back(&sub);
    }
    if (!deliveries.empty()) {
        auto outcomes = VELK_TRY(sqs.deliver_all(std::move(deliveries)));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const auto& delivered = outcomes[i];
            if (!delivered)
                spdlog::warn("SNS delivery to SQS failed subscription={} code={} status={}", delivered_to[i]->arn,
                             delivered.error().code, delivered.error().status);
        }
    }
    model::PublishResponse out;
    out.message_id = std::move(message_id);
    if (topic.is_fifo()) out.sequence_number = fifo_sequence_number();
    return out;
}

core::Result<model::PublishResponse> publish_sms(ServiceState& s, const core::RequestContext& ctx,
                                                 const model::PublishInput& req) {
    std::string message_id = core::new_uuid_string();
    SmsFields f;
    f.message = req.message;
    f.attributes = &req.message_attributes;
    f.message_id = message_id;
    f.message_structure = &req.message_structure;
    f.phone_number = *req.phone_number;
    f.subject = &req.subject;
    std::string record = sms_record(f);
    auto r = transact(s, [&](storage::Db& db) {
        return storage::insert_sms(db, ctx.account_id, ctx.region, *req.phone_number, record);
    });
    if (!r) return core::fail(std::move(r.error()));
    return model::PublishResponse{std::move(message_id), std::nullopt};
}

}  // namespace

core::Result<model::PublishResponse> publish(ServiceState& s, const core::RequestContext& ctx, model::PublishInput req) {
    if (!req.topic_arn && !req.target_arn && !req.phone_number)
        return core::fail(
            invalid_parameter("Invalid parameter: TopicArn or TargetArn Reason: no value for required parameter"));
    if (!req.topic_arn && !req.target_arn) return publish_sms(s, ctx, req);
    const std::string& arn = req.topic_arn ? *req.topic_arn : *req.target_arn;
    return s.publishes.run<model::PublishResponse>(*s.db, [&](storage::Db& db) -> core::Result<model::PublishResponse> {
        auto topic = VELK_TRY(require_topic(db, arn));
        OutgoingMessage m{req.message,           req.subject,           req.message_attributes,
                          req.message_structure, req.message_group_id, req.message_deduplication_id};
        return publish_to_topic(*s.sqs, db, topic, m);
    });
}

core::Result<model::PublishBatchResponse> publish_batch(ServiceState& s, const core::RequestContext&,
                                                        model::PublishBatchInput req) {
    const auto& entries = req.publish_batch_request_entries;
    if (entries.size() > kMaxBatchEntries)
        return core::fail(core::AwsError::sender_error(400, "TooManyEntriesInBatchRequest",
                                                       "The batch request contains more entries than permissible."));
    std::set<std::string_view> ids;
    for (const auto& e : entries)
        if (!ids.insert(e.id).second)
            return core::fail(core::AwsError::sender_error(400, "BatchEntryIdsNotDistinct",
                                                           "Two or more batch entries in the request have the same Id."));
    return s.publishes.run<
        model::PublishBatchResponse>(*s.db, [&](storage::Db& db) -> core::Result<model::PublishBatchResponse> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        model::PublishBatchResponse out;
        for (const auto& e : entries) {
            OutgoingMessage m{e.message,           e.subject,          e.message_attributes,
                              e.message_structure, e.message_group_id, e.message_deduplication_id};
            auto r = publish_to_topic(*s.sqs, db, topic, m);
            if (r)
                out.successful.push_back(model::PublishBatchResultEntry{e.id, std::move(r->message_id),
                                                                        std::move(r->sequence_number)});
            else
                out.failed.push_back(
                    model::BatchResultErrorEntry{r.error().code, e.id, r.error().message, r.error().sender});
        }
        return out;
    });
}

}  // namespace velk::sns::service
