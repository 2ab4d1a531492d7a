// Kinesis storage: the schema of the "kinesis" database (one migration) and
// every statement the service runs, in one place.
//
// Each function runs on the connection of the caller's transaction (the
// caller holds the database's locks) and maps SQLite failures to the shared
// storage error. Finding no row is a normal result. Every value is bound.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}
namespace velk::core::store {
struct Migration;
}

namespace velk::kinesis::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// ---- streams (the metadata document is JSON text) ----

core::Result<bool> stream_exists(Db& db, std::string_view arn);
core::Result<void> insert_stream(Db& db, std::string_view arn, std::string_view account_id, std::string_view region,
                                 std::string_view name, std::string_view metadata);
// A stream being deleted is found only `deleting_too`.
core::Result<std::optional<std::string>> select_stream(Db& db, std::string_view arn, std::string_view account_id,
                                                       std::string_view region, bool deleting_too = false);
// Marks the stream as being deleted: no read, listing or token finds it.
core::Result<void> mark_stream_deleting(Db& db, std::string_view arn);
// The ARNs of the streams marked, whose deletion a stop or a kill cut.
core::Result<std::vector<std::string>> deleting_streams(Db& db);
// The documents of an account and region whose names sort after `after`,
// in byte order of name; streams being deleted are left out.
core::Result<std::vector<std::string>> list_streams(Db& db, std::string_view account_id, std::string_view region,
                                                    std::string_view after);
// The StreamCreationTimestamp of the stream's document; nothing when the
// caller has no such stream.
core::Result<std::optional<double>> stream_created(Db& db, std::string_view arn, std::string_view account_id,
                                                   std::string_view region);
core::Result<void> update_stream(Db& db, std::string_view arn, std::string_view metadata);
// Deletes at most `limit` of the stream's records; how many it deleted.
core::Result<std::int64_t> delete_some_records(Db& db, std::string_view arn, std::int64_t limit);
// The stream's records and counters go with it.
core::Result<void> delete_stream(Db& db, std::string_view arn);

// ---- records ----

struct RecordRow {
    std::int64_t sequence = 0;
    std::string data;
    std::string partition_key;
    double arrived = 0;
};

core::Result<void> insert_record(Db& db, std::string_view stream_arn, std::string_view shard_id, std::int64_t sequence,
                                 std::string_view data, std::string_view partition_key, double arrived);
// Records of one shard from `sequence` on that arrived at or after both
// bounds, in sequence order, at most `limit` and, together, at most
// `max_bytes` of data (the first record that would pass it ends the page).
core::Result<std::vector<RecordRow>> read_records(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                                  std::int64_t sequence, double cutoff, double not_before,
                                                  std::int64_t limit, std::size_t max_bytes);
// Whether a record of the shard at or after `sequence` arrived at or after
// both bounds: whether a reader at that position has anything left to read.
core::Result<bool> any_record_from(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                   std::int64_t sequence, double cutoff, double not_before);
// The arrival of the shard's newest record, when it arrived at or after
// `cutoff`. Records are numbered in arrival order, so the newest is the
// highest sequence, found without a scan.
core::Result<std::optional<double>> latest_arrival(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                                   double cutoff);
// Deletes the shard's records that arrived before `cutoff`. A shard whose
// oldest record is within the window is left untouched without a scan.
core::Result<void> trim_shard(Db& db, std::string_view stream_arn, std::string_view shard_id, double cutoff);

// ---- sequence counters ----

// One past the last sequence given in the shard; 1 for a shard that has
// taken no record.
core::Result<std::int64_t> next_sequence(Db& db, std::string_view stream_arn, std::string_view shard_id);
core::Result<void> set_last_sequence(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                     std::int64_t sequence);

// ---- tokens ----

struct TokenRow {
    std::string payload;
    double expires = 0;
};

// Also deletes every token, of any account and region, expired before `now`.
core::Result<void> insert_token(Db& db, std::string_view token, std::string_view account_id, std::string_view region,
                                std::string_view kind, std::string_view payload, double now, double expires);
core::Result<std::optional<TokenRow>> select_token(Db& db, std::string_view token, std::string_view account_id,
                                                   std::string_view region, std::string_view kind);
// The tokens whose payload names the stream (iterators, shard and consumer
// pages); stream listing tokens stay.
core::Result<void> delete_stream_tokens(Db& db, std::string_view stream_arn);

// ---- whole database ----

core::Result<void> delete_all(Db& db);

}  // namespace velk::kinesis::storage
