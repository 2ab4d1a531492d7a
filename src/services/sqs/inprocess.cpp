// The calls other services make into SQS without HTTP: SNS fan-out and
// EventBridge targets deliver by queue ARN; the Lambda event-source poller
// checks a queue, receives batches as the Lambda SQS event and deletes what
// a function processed. Each is one transaction under the SQS locks.
#include "core/space_reserve.h"
#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "services/sqs/operations.h"
#include "services/sqs/rules.h"

#include <boost/json.hpp>

namespace velk::sqs::service {

namespace {

constexpr std::size_t kMaxEventBytes = 6291456;

core::Result<QueueRow> event_source_queue(storage::Db& db, const core::RequestContext& ctx, const std::string& name) {
    auto q = VELK_TRY(storage::find_queue(db, ctx.account_id, ctx.region, name));
    if (!q) return core::fail(non_existent_queue());
    if (q->is_fifo()) return core::fail(core::error::not_implemented("lambda", "FIFO event sources"));
    return std::move(*q);
}

boost::json::object event_record(model::Message& m, std::string_view arn, std::string_view region) {
    boost::json::object attributes;
    for (auto& [k, v] : m.attributes) attributes[k] = v;
    boost::json::object message_attributes;
    for (auto& [name, value] : m.message_attributes) {
        boost::json::object a;
        a["dataType"] = value.data_type;
        boost::json::array strings;
        for (auto& s : value.string_list_values) strings.emplace_back(s);
        a["stringListValues"] = std::move(strings);
        boost::json::array blobs;
        for (auto& b : value.binary_list_values) blobs.push_back(protocol::json::blob_value(b));
        a["binaryListValues"] = std::move(blobs);
        if (value.string_value) a["stringValue"] = *value.string_value;
        if (value.binary_value) a["binaryValue"] = protocol::json::blob_value(*value.binary_value);
        message_attributes[name] = std::move(a);
    }
    boost::json::object r;
    // A receive sets every one of these.
    r["messageId"] = m.message_id.value_or("");
    r["receiptHandle"] = m.receipt_handle.value_or("");
    r["body"] = m.body.value_or("");
    r["attributes"] = std::move(attributes);
    r["messageAttributes"] = std::move(message_attributes);
    r["md5OfBody"] = m.md5_of_body.value_or("");
    r["eventSource"] = "aws:sqs";
    r["eventSourceARN"] = arn;
    r["awsRegion"] = region;
    return r;
}

}  // namespace

namespace {

// Stores `message` in the queue its ARN names; the id of that queue goes to
// `queue_id`. Runs inside the caller's transaction.
core::Result<bool> deliver_one(storage::Db& db, QueueMessage& message, std::int64_t& queue_id) {
    auto parts = parse_queue_arn(message.queue_arn);
    if (!parts) return false;
    auto q = VELK_TRY(storage::find_queue(db, parts->account_id, parts->region, parts->name));
    if (!q) return false;
    queue_id = q->id;
    NewMessage m;
    m.body = std::move(message.body);
    for (auto& [name, value] : message.attributes) {
        MessageAttributeValue stored;
        stored.data_type = std::move(value.data_type);
        stored.string_value = std::move(value.string_value);
        stored.binary_value = std::move(value.binary_value);
        m.attributes.emplace(name, std::move(stored));
    }
    m.dedup_id = std::move(message.dedup_id);
    if (q->is_fifo())
        m.group_id = message.group_id ? std::move(message.group_id) : std::optional<std::string>("default");
    VELK_TRY(prepare_message(db, parts->account_id, *q, std::move(m)));
    return true;
}

// A queue's refusal of one message is the sender's fault; anything else
// (a failure of the store) ends the whole delivery.
bool refused_by_queue(const core::AwsError& error) { return error.sender; }

}  // namespace

core::Result<bool> deliver_to_queue_arn(SqsService& sqs, std::string_view queue_arn, std::string body,
                                        DeliveryAttributes attributes, std::optional<std::string> group_id,
                                        std::optional<std::string> dedup_id) {
    std::vector<QueueMessage> one;
    one.push_back(QueueMessage{std::string(queue_arn), std::move(body), std::move(attributes), std::move(group_id),
                               std::move(dedup_id)});
    auto r = VELK_TRY(deliver_all(sqs, std::move(one)));
    return std::move(r.front());
}

core::Result<std::vector<core::Result<bool>>> deliver_all(SqsService& sqs, std::vector<QueueMessage> messages) {
    auto& s = sqs.state();
    std::vector<std::int64_t> stored_in;
    auto outcomes = transact(s, [&](storage::Db& db) -> core::Result<std::vector<core::Result<bool>>> {
        stored_in.clear();
        std::vector<core::Result<bool>> out;
        out.reserve(messages.size());
        for (auto& message : messages) {
            std::int64_t queue_id = 0;
            // A savepoint each: a refused message leaves nothing behind.
            auto one = db.transaction([&](storage::Db& c) { return deliver_one(c, message, queue_id); });
            if (!one && !refused_by_queue(one.error())) return core::fail(std::move(one.error()));
            if (one && *one) stored_in.push_back(queue_id);
            out.push_back(std::move(one));
        }
        return out;
    });
    if (outcomes)
        for (auto id : stored_in) s.wakeup.notify(id);
    return outcomes;
}

core::Result<std::int64_t> check_event_source_queue(SqsService& sqs, const core::RequestContext& ctx,
                                                    std::string_view queue_arn) {
    auto name = VELK_TRY(event_source_queue_name(ctx, queue_arn));
    return transact(sqs.state(), [&](storage::Db& db) -> core::Result<std::int64_t> {
        auto q = VELK_TRY(event_source_queue(db, ctx, name));
        return queue_attribute_int(q, "VisibilityTimeout");
    });
}

core::Result<boost::json::value> receive_event_source_batch(SqsService& sqs, const core::RequestContext& ctx,
                                                            std::string_view queue_arn, std::int64_t batch_size) {
    if (batch_size < 1 || batch_size > 10)
        return core::fail(invalid_parameter_value("Event batch size must be between 1 and 10"));
    auto name = VELK_TRY(event_source_queue_name(ctx, queue_arn));
    // A receive, as ReceiveMessage: it runs on a full disk too.
    core::store::FreeingScope frees;
    auto& s = sqs.state();
    const NameSet all_system{"All"};
    const std::vector<std::string> all_attributes{"All"};
    for (std::int64_t size = batch_size;; --size) {
        std::optional<std::int64_t> moved_to;
        const bool room_for_receipts = s.db->room_for_data();
        auto event = transact(s, [&](storage::Db& db) -> core::Result<boost::json::value> {
            auto q = VELK_TRY(event_source_queue(db, ctx, name));
            auto got = VELK_TRY(
                receive_messages(db, q, size, queue_attribute_int(q, "VisibilityTimeout"), all_system, all_attributes,
                                 room_for_receipts));
            moved_to = got.moved_to;
            boost::json::array records;
            for (auto& m : got.messages) records.push_back(event_record(m, queue_arn, ctx.region));
            boost::json::value out = boost::json::object{{"Records", std::move(records)}};
            // Rolled back when too large, so the messages keep their state.
            if (protocol::json::write(out).size() > kMaxEventBytes)
                return core::fail(invalid_parameter_value("EventBatchTooLarge"));
            return out;
        });
        if (event) {
            if (moved_to) s.wakeup.notify(*moved_to);
            return event;
        }
        // Refused for room, fewer messages are tried too, as ReceiveMessage
        // does: the first receive of a message stored whole in its row by
        // an earlier build writes it whole.
        const bool fewer = event.error().message == "EventBatchTooLarge" || core::store::is_disk_full(event.error());
        if (!fewer || size < 2) return event;
    }
}

core::Result<void> delete_event_source_message(SqsService& sqs, const core::RequestContext& ctx,
                                               std::string_view queue_arn, const std::string& receipt_handle) {
    auto name = VELK_TRY(event_source_queue_name(ctx, queue_arn));
    core::store::FreeingScope frees;
    return transact(sqs.state(), [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(storage::find_queue(db, ctx.account_id, ctx.region, name));
        if (!q) return core::fail(non_existent_queue());
        VELK_TRY(storage::delete_by_current_handle(db, q->id, receipt_handle));
        return {};
    });
}

}  // namespace velk::sqs::service
