// SQS storage: the schema of the "sqs" database (two migrations) and every
// statement the SQS operations run, in one place.
//
// Each function runs on the connection of the caller's open transaction (the
// service's locks are held by the caller) and maps SQLite failures to the
// shared storage error. Finding no row is a normal result.
#pragma once

#include "core/error.h"
#include "services/sqs/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core::store {
struct Migration;
}
namespace velk::core::sqlite {
class Connection;
}

namespace velk::sqs::storage {

using Db = core::sqlite::Connection;

// Version 1 (queues, messages and their indexes), version 2
// (messages.trace_header and the receipts table), version 3 (the marks of
// deletions and purges done in pieces), version 4 (the deduplication ids),
// version 5 (the rows of large bodies), version 6 (the console's views).
std::span<const core::store::Migration> migrations();

// Creates the two lookup indexes receiving relies on when they are missing
// (storage.cpp says why they stand outside the versions).
core::Result<void> ensure_lookup_indexes(Db& db);

// ---- queues ----

core::Result<std::optional<QueueRow>> find_queue(Db& db, const std::string& account_id, const std::string& region,
                                                 const std::string& name);
// Names after `token` that begin with `prefix`, in byte order, at most `limit`.
core::Result<std::vector<std::string>> list_queue_names(Db& db, const std::string& account_id, const std::string& region,
                                                        const std::string& token, const std::string& prefix,
                                                        std::int64_t limit);
core::Result<void> insert_queue(Db& db, const std::string& account_id, const std::string& region,
                                const std::string& name, const std::string& attributes_json,
                                const std::string& tags_json, std::int64_t now_s);
core::Result<void> delete_queue(Db& db, std::int64_t queue_id);
// Marks the queue as being deleted: it leaves its name, and no lookup or
// listing finds it.
core::Result<void> mark_queue_deleted(Db& db, std::int64_t queue_id);
// Deletes at most `limit` rows of a queue marked deleted: its receipts and
// messages (their bodies with them), then its deduplication ids, then, once
// none is left, the queue itself; how many rows, 0 once the queue is gone.
core::Result<std::int64_t> delete_queue_some(Db& db, std::int64_t queue_id, std::int64_t limit);
// Records that the queue's messages up to its newest are being purged; that
// newest message's seq, nothing for an empty queue.
core::Result<std::optional<std::int64_t>> mark_queue_purged(Db& db, std::int64_t queue_id);
// The purge through `through` is done (a later one may still run).
core::Result<void> purge_done(Db& db, std::int64_t queue_id, std::int64_t through);
// The deletions and purges a stop or a kill cut.
struct CutEmptying {
    std::int64_t queue_id = 0;
    bool deleted = false;
    std::optional<std::int64_t> purged_through;
};
core::Result<std::vector<CutEmptying>> cut_emptyings(Db& db);
core::Result<void> delete_all_queues(Db& db);
core::Result<void> write_attributes(Db& db, std::int64_t queue_id, const std::string& attributes_json);
core::Result<void> write_attributes_and_time(Db& db, std::int64_t queue_id, const std::string& attributes_json,
                                             std::int64_t now_s);
core::Result<void> write_tags(Db& db, std::int64_t queue_id, const std::string& tags_json);

// ---- messages ----

struct MessageInsert {
    std::int64_t queue_id = 0;
    std::string message_id;
    std::string body;
    std::string md5;
    std::string attrs;
    std::optional<std::string> md5_attrs;
    std::int64_t sent_at = 0;
    std::int64_t visible_at = 0;
    std::optional<std::string> group_id;
    std::optional<std::string> dedup_id;
    std::string sender_id;
    std::optional<std::string> trace_header;
};
// The new row's seq. A large body and its attributes go to a row of their
// own (storage.cpp says why).
core::Result<std::int64_t> insert_message(Db& db, const MessageInsert& m);
// Moves the message `from` to a dead-letter queue as `copy` (the same columns
// without dedup_id): the copy takes over its body, which is not written again.
core::Result<void> redrive(Db& db, const MessageInsert& copy, const MessageRow& from);

// Visible messages whose group is not held by an in-flight message, oldest
// first, at most 200. The unary + keeps SQLite from choosing the visibility
// index, which would make it sort the whole queue.
std::string_view receive_candidates_sql();
core::Result<std::vector<MessageRow>> receive_candidates(Db& db, std::int64_t queue_id, std::int64_t now_ms);
// The same list cut short: rows are read, in the same order, only until
// `needed` of them satisfy `counts`. A caller that takes candidates in order
// and stops once it holds `needed` of those gets exactly what the whole list
// would have given it, without reading the rest.
core::Result<std::vector<MessageRow>> receive_candidates(Db& db, std::int64_t queue_id, std::int64_t now_ms,
                                                         std::size_t needed,
                                                         const std::function<bool(const MessageRow&)>& counts);

// ---- deduplication ids (FIFO queues) ----

struct Duplicate {
    std::string message_id;
    std::int64_t seq;
};
// The send that an id recorded after `sent_after_ms` names: in the message
// group `group_id` when given (the queue deduplicates per group), else in
// any group of the queue.
core::Result<std::optional<Duplicate>> find_dedup_id(Db& db, std::int64_t queue_id, const std::string& dedup_id,
                                                     const std::optional<std::string>& group_id,
                                                     std::int64_t sent_after_ms);
struct DedupRecord {
    std::int64_t queue_id = 0;
    std::string dedup_id;
    std::string group_id;
    std::string message_id;
    std::int64_t seq = 0;
    std::int64_t sent_at = 0;
};
core::Result<void> record_dedup_id(Db& db, const DedupRecord& r);
// Whether any queue keeps an id recorded at or before `sent_until_ms`.
core::Result<bool> has_old_dedup_ids(Db& db, std::int64_t sent_until_ms);
// Deletes at most `limit` ids of any queue recorded at or before
// `sent_until_ms`; how many.
core::Result<std::int64_t> delete_old_dedup_ids(Db& db, std::int64_t sent_until_ms, std::int64_t limit);
// Deletes at most `limit` of the queue's ids, whatever their age; how many.
core::Result<std::int64_t> delete_some_dedup_ids(Db& db, std::int64_t queue_id, std::int64_t limit);

core::Result<std::optional<std::int64_t>> sent_at(Db& db, std::int64_t seq);

struct MessageCounts {
    std::int64_t visible = 0;
    std::int64_t in_flight = 0;
    std::int64_t delayed = 0;
    // Past their retention, not yet deleted, and so counted in none of the
    // above.
    std::int64_t expired = 0;
};
// The queue's messages by state at `now_ms`, leaving out those sent before
// `sent_from_ms` (past their retention, not yet deleted).
core::Result<MessageCounts> count_messages(Db& db, std::int64_t queue_id, std::int64_t now_ms,
                                           std::int64_t sent_from_ms);

core::Result<void> delete_expired(Db& db, std::int64_t queue_id, std::int64_t sent_before_ms);
// Deletes at most `limit` of the queue's messages sent before
// `sent_before_ms`; how many it deleted.
core::Result<std::int64_t> delete_some_expired(Db& db, std::int64_t queue_id, std::int64_t sent_before_ms,
                                               std::int64_t limit);
// Whether the queue holds a message sent before `sent_before_ms`.
core::Result<bool> has_expired(Db& db, std::int64_t queue_id, std::int64_t sent_before_ms);
// Every queue's id and stored attributes (JSON), of every account and
// region, but those being deleted.
core::Result<std::vector<std::pair<std::int64_t, std::string>>> all_queue_attributes(Db& db);
core::Result<void> purge(Db& db, std::int64_t queue_id);
core::Result<void> delete_message(Db& db, std::int64_t seq);
// Deletes the message whose latest receipt handle is `handle`, on the index
// of received messages; the number of rows deleted.
core::Result<std::int64_t> delete_by_current_handle(Db& db, std::int64_t queue_id, const std::string& handle);
// Its statement (tests read its query plan).
std::string_view delete_by_current_handle_sql();
core::Result<void> set_visible_at(Db& db, std::int64_t seq, std::int64_t visible_at_ms);
core::Result<void> record_receive(Db& db, std::int64_t seq, const std::string& handle, std::int64_t visible_at_ms,
                                  std::int64_t receive_count, std::int64_t first_received_at_ms);

// ---- receipts ----

core::Result<void> insert_receipt(Db& db, const std::string& handle, std::int64_t queue_id, std::int64_t seq);
// Drops the receipt rows of the message `seq`: its current handle, which the
// message row holds, is then the only one it answers to.
core::Result<void> drop_receipts(Db& db, std::int64_t seq);
// Deletes at most `limit` receipt rows of the queue's messages up to seq
// `through`, then, once none is left, at most `limit` of those messages; how
// many rows it deleted.
core::Result<std::int64_t> purge_some(Db& db, std::int64_t queue_id, std::int64_t through, std::int64_t limit);

// What a receipt handle names in a queue: a row of the receipts table, or
// the current handle of a message received while the disk was short.
struct Receipt {
    bool issued = false;             // false: never issued for this queue
    std::optional<std::int64_t> seq; // none: its message is gone
};
core::Result<Receipt> find_receipt(Db& db, std::int64_t queue_id, const std::string& handle);

}  // namespace velk::sqs::storage
