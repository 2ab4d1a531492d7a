// The SQS operations, one function per AWS operation, grouped by resource:
// queues.cpp (queue life cycle and attributes), messages.cpp (sending,
// receiving, deleting, visibility), permissions.cpp (tags and the access
// policy). Each checks what it can without the store, then runs one
// transaction on the service's database; the long poll runs one per pass.
//
// The helpers below them are shared between the operations and the
// in-process calls; they run inside the caller's transaction.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/sqs/generated_shapes.h"
#include "services/sqs/records.h"
#include "services/sqs/service.h"
#include "services/sqs/storage.h"

#include <chrono>
#include <set>

namespace velk::kit {
template <class State>
struct Table;
}  // namespace velk::kit

namespace velk::sqs::service {

// Every operation of the API, a row each (operations.cpp); the ones velk does
// not implement read their input and answer 501.
extern const velk::kit::Table<ServiceState> kTable;

// ---- queues ----
core::Result<model::CreateQueueResult> create_queue(ServiceState& s, const core::RequestContext& ctx, model::CreateQueueRequest req);
core::Result<void> delete_queue(ServiceState& s, const core::RequestContext& ctx, model::DeleteQueueRequest req);
core::Result<model::GetQueueUrlResult> get_queue_url(ServiceState& s, const core::RequestContext& ctx, model::GetQueueUrlRequest req);
core::Result<model::ListQueuesResult> list_queues(ServiceState& s, const core::RequestContext& ctx, model::ListQueuesRequest req);
core::Result<void> purge_queue(ServiceState& s, const core::RequestContext& ctx, model::PurgeQueueRequest req);
core::Result<model::GetQueueAttributesResult> get_queue_attributes(ServiceState& s, const core::RequestContext& ctx, model::GetQueueAttributesRequest req);
core::Result<void> set_queue_attributes(ServiceState& s, const core::RequestContext& ctx, model::SetQueueAttributesRequest req);

// ---- messages ----
core::Result<model::SendMessageResult> send_message(ServiceState& s, const core::RequestContext& ctx, model::SendMessageRequest req);
core::Result<model::SendMessageBatchResult> send_message_batch(ServiceState& s, const core::RequestContext& ctx, model::SendMessageBatchRequest req);
core::Result<model::ReceiveMessageResult> receive_message(ServiceState& s, const core::RequestContext& ctx, model::ReceiveMessageRequest req);
core::Result<void> delete_message(ServiceState& s, const core::RequestContext& ctx, model::DeleteMessageRequest req);
core::Result<model::DeleteMessageBatchResult> delete_message_batch(ServiceState& s, const core::RequestContext& ctx, model::DeleteMessageBatchRequest req);
core::Result<void> change_message_visibility(ServiceState& s, const core::RequestContext& ctx, model::ChangeMessageVisibilityRequest req);
core::Result<model::ChangeMessageVisibilityBatchResult> change_message_visibility_batch(ServiceState& s, const core::RequestContext& ctx, model::ChangeMessageVisibilityBatchRequest req);

// ---- tags and permissions ----
core::Result<void> tag_queue(ServiceState& s, const core::RequestContext& ctx, model::TagQueueRequest req);
core::Result<void> untag_queue(ServiceState& s, const core::RequestContext& ctx, model::UntagQueueRequest req);
core::Result<model::ListQueueTagsResult> list_queue_tags(ServiceState& s, const core::RequestContext& ctx, model::ListQueueTagsRequest req);
core::Result<void> add_permission(ServiceState& s, const core::RequestContext& ctx, model::AddPermissionRequest req);
core::Result<void> remove_permission(ServiceState& s, const core::RequestContext& ctx, model::RemovePermissionRequest req);

// ---- shared helpers (inside the caller's transaction) ----

// The queue a URL or bare name names in the caller's region, or the
// missing-queue error.
core::Result<QueueRow> find_queue_by_url(storage::Db& db, const core::RequestContext& ctx, std::string_view url);
// The full attribute map of a queue with its computed attributes; messages
// past the retention period are not counted. Only reads: when it finds such
// messages it sets `expired_before` (if given) to the send time before which
// they lie, for the caller to delete them in a write of its own.
core::Result<StringMap> queue_attributes_view(storage::Db& db, const QueueRow& queue,
                                              std::optional<std::int64_t>* expired_before = nullptr);
// Deletes the messages of `queue_id` sent before `sent_before_ms`, a bounded
// number per transaction so that a long backlog does not hold the database
// for long; how many it deleted.
core::Result<std::int64_t> drop_expired(ServiceState& s, std::int64_t queue_id, std::int64_t sent_before_ms);
// Deletes every queue's messages past its retention period (what a queue
// nobody receives from or looks at would otherwise keep for ever); how many.
core::Result<std::int64_t> drop_all_expired(ServiceState& s);
// Deletes the deduplication ids of every queue whose window has passed, a
// bounded number per transaction; how many.
core::Result<std::int64_t> drop_old_dedup_ids(ServiceState& s);

// Checks and stores one message.
core::Result<SentMessage> prepare_message(storage::Db& db, const std::string& sender_id, const QueueRow& queue,
                                          NewMessage message);

// What one receive pass hands out, and whether it moved any message to a
// dead-letter queue.
struct ReceiveOutcome {
    std::vector<model::Message> messages;
    // The dead-letter queue that received moved messages, if any.
    std::optional<std::int64_t> moved_to;
};
using NameSet = std::set<std::string, std::less<>>;
// With `room_for_receipts` false (the disk is under its margin) a receive
// stores no row of its own: the handle it hands out takes the place of the
// message's earlier ones, so that a consumer that never deletes cannot fill
// the disk. The latest handle still deletes its message; an earlier one is
// then a handle of a message gone (its delete succeeds, changing nothing).
core::Result<ReceiveOutcome> receive_messages(storage::Db& db, const QueueRow& queue, std::int64_t max_count,
                                              std::int64_t visibility_timeout, const NameSet& system_names,
                                              const std::vector<std::string>& attribute_names,
                                              bool room_for_receipts);
// DeleteQueue and PurgeQueue mark the queue and then empty it in pieces
// (each fits in the space reserve, and other writers get the database
// between two), the first before they answer, the rest in the background.
// Finishes every marked emptying.
core::Result<void> finish_emptyings(core::store::ServiceDb& db);
// What a stop or a kill cut, as the database opens, while the disk is
// tight (with room the background pass finishes it: no call finds a deleted
// queue, nor sees the messages a purge took).
core::Result<void> finish_cut_emptyings(core::store::ServiceDb& db);
// The background pass: the marked emptyings, in pieces, until `until`;
// whether they are all done.
core::Result<bool> empty_marked_queues(core::store::ServiceDb& db, std::chrono::steady_clock::time_point until);

core::Result<void> delete_by_handle(storage::Db& db, const QueueRow& queue, const std::string& handle);
core::Result<void> set_visibility_by_handle(storage::Db& db, const QueueRow& queue, const std::string& handle,
                                            std::int32_t timeout);

// Runs `body(storage::Db&)` in one transaction on the service's database.
template <class F>
auto transact(ServiceState& s, F&& body);
template <class T, class F>
core::Result<T> transact_grouped(ServiceState& s, F&& body);
// Runs `body(storage::Db&)`, which only reads, in one read transaction on a
// read connection, beside the writers.
template <class F>
auto read_only(ServiceState& s, F&& body);

}  // namespace velk::sqs::service

#include "core/store.h"

namespace velk::sqs::service {
template <class F>
auto transact(ServiceState& s, F&& body) {
    return s.db->with_transaction(std::forward<F>(body));
}

// The same for the message operations, whose commits are shared with
// concurrent ones; the answer is the one a transaction of their own would
// give.
template <class T, class F>
core::Result<T> transact_grouped(ServiceState& s, F&& body) {
    return s.writes.run<T>(*s.db, std::forward<F>(body));
}

template <class F>
auto read_only(ServiceState& s, F&& body) {
    return s.db->with_read(std::forward<F>(body));
}
}  // namespace velk::sqs::service
