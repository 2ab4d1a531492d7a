// Message operations: SendMessage, SendMessageBatch, ReceiveMessage (with its
// long poll), DeleteMessage, DeleteMessageBatch, ChangeMessageVisibility,
// ChangeMessageVisibilityBatch, and the sending and receiving cores that the
// in-process calls share.
#include "core/clock.h"
#include "core/freeing_scope.h"
#include "core/sha256.h"
#include "core/space_reserve.h"
#include "protocol/json.h"
#include "services/sqs/long_poll.h"
#include "services/sqs/model.h"
#include "services/sqs/operations.h"
#include "services/sqs/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace velk::sqs::service {

namespace {

constexpr std::int64_t kMaxBatchBytes = 262144;
constexpr std::int64_t kMaxVisibilityMs = 43200000;

core::AwsError receipt_handle_invalid() {
    return core::AwsError::sender_error(400, "ReceiptHandleIsInvalid", "The input receipt handle is invalid.");
}

NewMessage new_message(std::string body, std::optional<std::int32_t> delay, AttributeMap attributes,
                       std::optional<std::string> group_id, std::optional<std::string> dedup_id,
                       const std::map<std::string, model::MessageSystemAttributeValue>& system_attributes) {
    NewMessage m;
    m.body = std::move(body);
    m.delay_seconds = delay;
    m.attributes = std::move(attributes);
    m.group_id = std::move(group_id);
    m.dedup_id = std::move(dedup_id);
    if (auto it = system_attributes.find("AWSTraceHeader"); it != system_attributes.end())
        m.trace_header = it->second.string_value;
    return m;
}

}  // namespace

// ---- sending ----

namespace {

// What a send works out from the message alone, before it takes the
// database lock.
struct MessageDigests {
    std::string message_id;
    std::string md5_of_body;
    std::optional<std::string> md5_of_attributes;
    std::string attrs_json;
};

MessageDigests digest_message(const NewMessage& message) {
    MessageDigests d;
    d.message_id = core::new_uuid_string();
    d.md5_of_body = md5_hex(message.body);
    d.md5_of_attributes = message_attributes_md5(message.attributes);
    d.attrs_json = message.attributes.empty()
                       ? std::string("{}")
                       : protocol::json::write(model::write_attribute_value_map(message.attributes));
    return d;
}

// Checks and stores one message. Its one change, the insert (on a FIFO queue
// with the record of its deduplication id, in a savepoint of its own), is its
// last (see CommitGroup::run_single_write).
core::Result<SentMessage> store_message(storage::Db& db, const std::string& sender_id, const QueueRow& queue,
                                        NewMessage message, MessageDigests digests) {
    VELK_TRY(validate_message_attributes(queue, message));
    SentMessage sent;
    sent.md5_of_body = std::move(digests.md5_of_body);
    sent.md5_of_attributes = std::move(digests.md5_of_attributes);
    auto now = core::clock::now_ms();
    bool fifo = queue.is_fifo();
    std::optional<std::string> dedup_id = message.dedup_id;
    if (fifo) {
        // The record outlives the message: a retry is a duplicate for the
        // whole window, however fast its first send was handled.
        if (!dedup_id) dedup_id = core::sha256_hex(message.body);
        std::optional<std::string> scope;
        if (deduplicates_per_group(queue)) scope = message.group_id;
        auto dup = VELK_TRY(storage::find_dedup_id(db, queue.id, *dedup_id, scope, now - kDedupWindowMs));
        if (dup) {
            sent.message_id = dup->message_id;
            sent.sequence_number = sequence_number(dup->seq);
            return sent;
        }
    }
    std::int64_t delay = message.delay_seconds ? *message.delay_seconds : queue_attribute_int(queue, "DelaySeconds");
    if (delay < 0 || delay > 900)
        return core::fail(invalid_parameter_value(fmt::format(
            "Value {} for parameter DelaySeconds is invalid. Reason: DelaySeconds must be >= 0 and <= 900.", delay)));
    storage::MessageInsert row;
    row.queue_id = queue.id;
    row.message_id = std::move(digests.message_id);
    row.md5 = sent.md5_of_body;
    row.attrs = std::move(digests.attrs_json);
    row.md5_attrs = sent.md5_of_attributes;
    row.sent_at = now;
    row.visible_at = now + delay * 1000;
    row.group_id = fifo ? message.group_id : std::nullopt;
    row.dedup_id = std::move(dedup_id);
    row.sender_id = sender_id;
    row.trace_header = std::move(message.trace_header);
    row.body = std::move(message.body);
    std::int64_t seq = 0;
    if (fifo && row.group_id) {
        // Both rows or neither: a send refused (for room, say) leaves no id
        // that would swallow its retry.
        seq = VELK_TRY(db.transaction([&](storage::Db& c) -> core::Result<std::int64_t> {
            auto inserted = VELK_TRY(storage::insert_message(c, row));
            VELK_TRY(storage::record_dedup_id(c, {.queue_id = queue.id,
                                                  .dedup_id = *row.dedup_id,
                                                  .group_id = *row.group_id,
                                                  .message_id = row.message_id,
                                                  .seq = inserted,
                                                  .sent_at = now}));
            return inserted;
        }));
    } else {
        seq = VELK_TRY(storage::insert_message(db, row));
    }
    sent.message_id = std::move(row.message_id);
    if (fifo) sent.sequence_number = sequence_number(seq);
    return sent;
}

}  // namespace

core::Result<SentMessage> prepare_message(storage::Db& db, const std::string& sender_id, const QueueRow& queue,
                                          NewMessage message) {
    auto digests = digest_message(message);
    return store_message(db, sender_id, queue, std::move(message), std::move(digests));
}

core::Result<model::SendMessageResult> send_message(ServiceState& s, const core::RequestContext& ctx,
                                                    model::SendMessageRequest req) {
    std::int64_t queue_id = 0;
    NewMessage message =
        new_message(std::move(req.message_body), req.delay_seconds, std::move(req.message_attributes),
                    std::move(req.message_group_id), std::move(req.message_deduplication_id),
                    req.message_system_attributes);
    // The digests and the id are made before the database lock is taken;
    // under it a send only looks its queue up and inserts.
    auto digests = digest_message(message);
    auto sent = s.writes.run_single_write<SentMessage>(*s.db, [&](storage::Db& db) -> core::Result<SentMessage> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        queue_id = q.id;
        return store_message(db, ctx.account_id, q, std::move(message), std::move(digests));
    });
    if (!sent) return core::fail(std::move(sent.error()));
    s.wakeup.notify(queue_id);
    model::SendMessageResult out;
    out.md5_of_message_attributes = std::move(sent->md5_of_attributes);
    out.md5_of_message_body = std::move(sent->md5_of_body);
    out.message_id = std::move(sent->message_id);
    out.sequence_number = std::move(sent->sequence_number);
    return out;
}

core::Result<model::SendMessageBatchResult> send_message_batch(ServiceState& s, const core::RequestContext& ctx,
                                                               model::SendMessageBatchRequest req) {
    std::int64_t queue_id = 0;
    auto result = transact_grouped<
        model::SendMessageBatchResult>(s, [&](storage::Db& db) -> core::Result<model::SendMessageBatchResult> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        queue_id = q.id;
        std::vector<std::string> ids;
        for (const auto& e : req.entries) ids.push_back(e.id);
        VELK_TRY(check_batch_entries("SendMessageBatch", ids));
        std::int64_t total = 0;
        for (const auto& e : req.entries) total += static_cast<std::int64_t>(e.message_body.size());
        if (total > kMaxBatchBytes)
            return core::fail(core::AwsError::sender_owned(
                400, "BatchRequestTooLong",
                fmt::format("Batch requests cannot be longer than 262144 bytes. You have sent {} bytes.", total)));
        std::vector<NewMessage> messages;
        for (auto& e : req.entries) {
            messages.push_back(new_message(std::move(e.message_body), e.delay_seconds, std::move(e.message_attributes),
                                           std::move(e.message_group_id), std::move(e.message_deduplication_id),
                                           e.message_system_attributes));
            VELK_TRY(validate_message_attributes(q, messages.back()));
        }
        model::SendMessageBatchResult out;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto sent = prepare_message(db, ctx.account_id, q, std::move(messages[i]));
            if (sent) {
                out.successful.push_back({.id = req.entries[i].id,
                                          .md5_of_message_attributes = std::move(sent->md5_of_attributes),
                                          .md5_of_message_body = std::move(sent->md5_of_body),
                                          .md5_of_message_system_attributes = std::nullopt,
                                          .message_id = std::move(sent->message_id),
                                          .sequence_number = std::move(sent->sequence_number)});
            } else if (sent.error().message.find("DelaySeconds is invalid") != std::string::npos) {
                out.failed.push_back({.code = sent.error().code,
                                      .id = req.entries[i].id,
                                      .message = sent.error().message,
                                      .sender_fault = true});
            } else {
                return core::fail(std::move(sent.error()));
            }
        }
        return out;
    });
    if (result && !result->successful.empty()) s.wakeup.notify(queue_id);
    return result;
}

// ---- receiving ----

core::Result<ReceiveOutcome> receive_messages(storage::Db& db, const QueueRow& queue, std::int64_t max_count,
                                              std::int64_t visibility_timeout, const NameSet& system_names,
                                              const std::vector<std::string>& attribute_names,
                                              bool room_for_receipts) {
    ReceiveOutcome out;
    auto now = core::clock::now_ms();
    auto retention = queue_attribute_int(queue, "MessageRetentionPeriod");
    VELK_TRY(storage::delete_expired(db, queue.id, now - retention * 1000));
    auto policy = dead_letter_policy(queue);
    // Every candidate the policy does not move becomes a message, so the
    // first `max_count` of those end the loop below; later rows are never
    // looked at and need not be read.
    auto becomes_message = [&](const MessageRow& c) {
        return !(policy && c.receive_count >= policy->max_receive_count);
    };
    auto candidates = VELK_TRY(storage::receive_candidates(
        db, queue.id, now, static_cast<std::size_t>(std::max<std::int64_t>(max_count, 0)), becomes_message));

    // The dead-letter queue is the one the policy's ARN names (account, region
    // and name, as validation checked it); looked up once, on first need.
    std::optional<std::optional<QueueRow>> dlq;
    bool all = system_names.contains("All");
    bool fifo = queue.is_fifo();

    for (auto& c : candidates) {
        if (static_cast<std::int64_t>(out.messages.size()) >= max_count) break;
        if (policy && c.receive_count >= policy->max_receive_count) {
            if (!dlq) {
                dlq.emplace();
                if (auto arn = parse_queue_arn(policy->target_arn)) {
                    auto found = VELK_TRY(storage::find_queue(db, arn->account_id, arn->region, arn->name));
                    *dlq = std::move(found);
                }
            }
            // Without its dead-letter queue the message stays here and is
            // handed out as usual: moving it would lose it.
            if (*dlq) {
                storage::MessageInsert copy;
                copy.queue_id = (*dlq)->id;
                copy.message_id = c.message_id;
                copy.body = c.body;
                copy.md5 = c.md5;
                copy.attrs = c.attrs;
                copy.md5_attrs = c.md5_attrs;
                copy.sent_at = now;
                copy.visible_at = now;
                copy.group_id = c.group_id;
                copy.sender_id = c.sender_id;
                copy.trace_header = c.trace_header;
                VELK_TRY(storage::redrive(db, copy, c));
                out.moved_to = (*dlq)->id;
                continue;
            }
        }
        auto handle = new_receipt_handle(queue.id);
        std::int64_t first = c.first_received_at.value_or(now);
        std::int64_t count = c.receive_count + 1;
        VELK_TRY(storage::record_receive(db, c.seq, handle, now + visibility_timeout * 1000, count, first));
        if (room_for_receipts)
            VELK_TRY(storage::insert_receipt(db, handle, queue.id, c.seq));
        else
            VELK_TRY(storage::drop_receipts(db, c.seq));

        model::Message m;
        m.message_id = std::move(c.message_id);
        m.receipt_handle = std::move(handle);
        m.md5_of_body = std::move(c.md5);
        m.body = std::move(c.body);
        add_selected_attribute(all, system_names, m.attributes, "SenderId", c.sender_id);
        add_selected_attribute(all, system_names, m.attributes, "SentTimestamp", std::to_string(c.sent_at));
        add_selected_attribute(all, system_names, m.attributes, "ApproximateReceiveCount", std::to_string(count));
        add_selected_attribute(all, system_names, m.attributes, "ApproximateFirstReceiveTimestamp", std::to_string(first));
        if (c.group_id) add_selected_attribute(all, system_names, m.attributes, "MessageGroupId", *c.group_id);
        if (c.dedup_id) add_selected_attribute(all, system_names, m.attributes, "MessageDeduplicationId", *c.dedup_id);
        if (fifo) add_selected_attribute(all, system_names, m.attributes, "SequenceNumber", sequence_number(c.seq));
        if (c.trace_header) m.attributes["AWSTraceHeader"] = *c.trace_header;
        if (!attribute_names.empty() && c.attrs != "{}") {
            if (auto parsed = protocol::json::parse(c.attrs)) {
                if (auto stored = model::read_attribute_value_map(*parsed, "")) {
                    for (auto& [name, value] : *stored)
                        if (model::attribute_name_matches(attribute_names, name))
                            m.message_attributes.emplace(name, std::move(value));
                }
            }
        }
        // The digest of what is returned, so clients that verify it accept a
        // filtered receive; it equals the stored digest when all are returned.
        m.md5_of_message_attributes = message_attributes_md5(m.message_attributes);
        out.messages.push_back(std::move(m));
    }
    return out;
}

core::Result<model::ReceiveMessageResult> receive_message(ServiceState& s, const core::RequestContext& ctx,
                                                          model::ReceiveMessageRequest req) {
    std::int32_t max = req.max_number_of_messages.value_or(1);
    if (max < 1 || max > 10)
        return core::fail(invalid_parameter_value(fmt::format(
            "Value {} for parameter MaxNumberOfMessages is invalid. Reason: Must be between 1 and 10, if provided.", max)));
    if (req.visibility_timeout) VELK_TRY(check_visibility_timeout(*req.visibility_timeout));
    if (req.wait_time_seconds && static_cast<std::uint32_t>(*req.wait_time_seconds) > 20)
        return core::fail(invalid_parameter_value(
            fmt::format("Value {} for parameter WaitTimeSeconds is invalid. Reason: Must be >= 0 and <= 20, if provided.",
                        *req.wait_time_seconds)));
    NameSet system_names(req.attribute_names.begin(), req.attribute_names.end());
    system_names.insert(req.message_system_attribute_names.begin(), req.message_system_attribute_names.end());

    // Under the server each pass is a call of its own: the wait counts from
    // the request's arrival, and a pass that finds nothing parks the request
    // rather than this thread.
    long_poll::PollPass* poll = long_poll::current();
    const auto start = poll ? poll->started : std::chrono::steady_clock::now();
    std::int32_t take = max;
    for (;;) {
        const bool room_for_receipts = s.db->room_for_data();
        std::int64_t queue_id = 0;
        std::uint64_t seen = 0;
        std::optional<std::int64_t> moved_to;
        // How many messages the body's last run handed out, when it ran to
        // its end (the refusal then is of those writes).
        std::optional<std::size_t> handed_out;
        using Pass = std::pair<std::vector<model::Message>, std::int64_t>;
        auto pass = transact_grouped<Pass>(s, [&](storage::Db& db) -> core::Result<Pass> {
            handed_out.reset();
            auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
            // Read under the database lock: a send that commits after this
            // pass bumps it, so the wait below returns at once.
            queue_id = q.id;
            seen = s.wakeup.generation(queue_id);
            std::int64_t visibility =
                req.visibility_timeout ? *req.visibility_timeout : queue_attribute_int(q, "VisibilityTimeout");
            std::int64_t wait = req.wait_time_seconds ? *req.wait_time_seconds
                                                      : queue_attribute_int(q, "ReceiveMessageWaitTimeSeconds");
            auto got = VELK_TRY(receive_messages(db, q, take, visibility, system_names, req.message_attribute_names,
                                                       room_for_receipts));
            moved_to = got.moved_to;
            handed_out = got.messages.size();
            return std::pair{std::move(got.messages), wait};
        });
        if (!pass) {
            // The first write to a message an earlier build stored whole in
            // its row writes it whole again (SQLite rewrites a row that grows
            // with all its pages): on a tight disk the log may hold one such
            // receive where it cannot hold ten. Refused for room, the receive
            // is tried again for half as many, down to one, where that writes
            // less. The refusal is known to be of the pass's own messages
            // when its body ran to its end (refused at its commit) in a
            // freeing transaction, which runs alone (a shared commit is
            // refused for all who share it), and the next pass stores
            // receipts as it did.
            if (core::store::is_disk_full(pass.error())) {
                std::optional<std::size_t> refused_for;
                if (handed_out && core::store::FreeingScope::claims(*s.db) &&
                    s.db->room_for_data() == room_for_receipts)
                    refused_for = handed_out;
                if (auto fewer = fewer_to_take(take, refused_for)) {
                    take = *fewer;
                    continue;
                }
            }
            return core::fail(std::move(pass.error()));
        }
        if (moved_to) s.wakeup.notify(*moved_to);
        if (!pass->first.empty()) return model::ReceiveMessageResult{std::move(pass->first)};
        auto elapsed = std::chrono::steady_clock::now() - start;
        auto wait = std::chrono::seconds(pass->second);
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= wait) return model::ReceiveMessageResult{};
        // No lock is held here. Messages that become visible by the clock
        // (delays, expired visibility) are found by the next pass (s.repoll);
        // sends and visibility changes wake the wait early.
        auto remaining = wait - elapsed;
        if (poll) {
            if (!poll->last) {
                auto next = std::chrono::steady_clock::now() +
                            std::min<std::chrono::steady_clock::duration>(s.repoll, remaining);
                poll->park = long_poll::Park{queue_id, seen, next};
            }
            return model::ReceiveMessageResult{};
        }
        s.wakeup.wait(queue_id, seen, std::min<std::chrono::steady_clock::duration>(s.repoll, remaining));
    }
}

// ---- receipt handles ----

namespace {

// Adds the answer `r` of a batch entry acting on receipt handle `handle` to
// `out`: an invalid handle fails the entry; any other failure (of storage: a
// full disk) is the whole call's, as an entry answered as an invalid handle
// would be dropped by a consumer that still holds a valid one.
template <class BatchResult>
core::Result<void> answer_handle_entry(BatchResult& out, const std::string& id, const std::string& handle,
                                       core::Result<void> r) {
    if (r)
        out.successful.push_back({.id = id});
    else if (r.error().code == "ReceiptHandleIsInvalid")
        out.failed.push_back(invalid_receipt_handle_entry(id, handle));
    else
        return core::fail(std::move(r.error()));
    return {};
}

}  // namespace

core::Result<void> delete_by_handle(storage::Db& db, const QueueRow& queue, const std::string& handle) {
    auto receipt = VELK_TRY(storage::find_receipt(db, queue.id, handle));
    // A handle's row goes with its message; a handle this queue issued for a
    // message that is gone is still recognised by its form.
    if (!receipt.issued) {
        if (receipt_handle_of_queue(handle, queue.id)) return {};
        return core::fail(receipt_handle_invalid());
    }
    if (!receipt.seq) return {};
    return storage::delete_message(db, *receipt.seq);
}

core::Result<void> set_visibility_by_handle(storage::Db& db, const QueueRow& queue, const std::string& handle,
                                            std::int32_t timeout) {
    auto receipt = VELK_TRY(storage::find_receipt(db, queue.id, handle));
    if (!receipt.issued || !receipt.seq) return core::fail(receipt_handle_invalid());
    auto now = core::clock::now_ms();
    auto sent = VELK_TRY(storage::sent_at(db, *receipt.seq));
    if (!sent) return core::fail(receipt_handle_invalid());
    std::int64_t visible_at = now + static_cast<std::int64_t>(timeout) * 1000;
    if (visible_at - *sent > kMaxVisibilityMs)
        return core::fail(invalid_parameter_value(
            fmt::format("Value {} for parameter VisibilityTimeout is invalid. Reason: Total VisibilityTimeout for the "
                        "message is beyond the limit [43200 seconds]",
                        timeout)));
    return storage::set_visible_at(db, *receipt.seq, visible_at);
}

core::Result<void> delete_message(ServiceState& s, const core::RequestContext& ctx, model::DeleteMessageRequest req) {
    return transact_grouped<void>(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        return delete_by_handle(db, q, req.receipt_handle);
    });
}

core::Result<model::DeleteMessageBatchResult> delete_message_batch(ServiceState& s, const core::RequestContext& ctx,
                                                                   model::DeleteMessageBatchRequest req) {
    return transact_grouped<model::DeleteMessageBatchResult>(
        s, [&](storage::Db& db) -> core::Result<model::DeleteMessageBatchResult> {
            auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
            std::vector<std::string> ids;
            for (const auto& e : req.entries) ids.push_back(e.id);
            VELK_TRY(check_batch_entries("DeleteMessageBatch", ids));
            model::DeleteMessageBatchResult out;
            for (const auto& e : req.entries)
                VELK_TRY(answer_handle_entry(out, e.id, e.receipt_handle, delete_by_handle(db, q, e.receipt_handle)));
            return out;
        });
}

core::Result<void> change_message_visibility(ServiceState& s, const core::RequestContext& ctx,
                                             model::ChangeMessageVisibilityRequest req) {
    VELK_TRY(check_visibility_timeout(req.visibility_timeout));
    std::int64_t queue_id = 0;
    auto r = transact_grouped<void>(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        queue_id = q.id;
        return set_visibility_by_handle(db, q, req.receipt_handle, req.visibility_timeout);
    });
    if (r) s.wakeup.notify(queue_id);
    return r;
}

core::Result<model::ChangeMessageVisibilityBatchResult> change_message_visibility_batch(
    ServiceState& s, const core::RequestContext& ctx, model::ChangeMessageVisibilityBatchRequest req) {
    std::int64_t queue_id = 0;
    using Entries = std::vector<model::ChangeMessageVisibilityBatchRequestEntry>;
    auto change = [&](const Entries& entries) {
        return transact_grouped<model::ChangeMessageVisibilityBatchResult>(
            s, [&](storage::Db& db) -> core::Result<model::ChangeMessageVisibilityBatchResult> {
                auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
                queue_id = q.id;
                std::vector<std::string> ids;
                for (const auto& e : entries) ids.push_back(e.id);
                VELK_TRY(check_batch_entries("ChangeMessageVisibilityBatch", ids));
                model::ChangeMessageVisibilityBatchResult out;
                for (const auto& e : entries) {
                    std::int32_t timeout = e.visibility_timeout.value_or(0);
                    if (!check_visibility_timeout(timeout)) {
                        out.failed.push_back({.code = "InvalidParameterValue",
                                              .id = e.id,
                                              .message = "Visibility timeout invalid",
                                              .sender_fault = true});
                        continue;
                    }
                    VELK_TRY(answer_handle_entry(out, e.id, e.receipt_handle,
                                                 set_visibility_by_handle(db, q, e.receipt_handle, timeout)));
                }
                return out;
            });
    };
    auto result = change(req.entries);
    // The first write to a message an earlier build stored whole in its row
    // (one received before this build ran) writes it whole again: on a tight
    // disk the log may hold one of those where it cannot hold ten.
    if (!result && req.entries.size() > 1 && core::store::is_disk_full(result.error()))
        result = change_one_at_a_time(req.entries, [&](const VisibilityEntry& e) { return change(Entries{e}); });
    if (result) s.wakeup.notify(queue_id);
    return result;
}

}  // namespace velk::sqs::service
