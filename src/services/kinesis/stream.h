// What the Kinesis operations share: the stream metadata document and the
// frame every stream-bound operation runs in (find the stream, drop its
// expired records, save the changed document), shard records, paging and
// iterator tokens, and the service's error and integer rules.
//
// The document is the stream's `streams`.`metadata`: a JSON object whose
// members (Consumers, EncryptionType, EnhancedMonitoring, KeyId,
// RetentionPeriodHours, Shards, StreamARN, StreamCreationTimestamp,
// StreamModeDetails, StreamName, StreamStatus, Tags) use the API's own
// member names, so describing a stream is mostly a copy.
//
// Everything here runs inside the calling operation's transaction. Reads
// run on a read connection, beside the writers: they find their stream with
// `find_stream`, which leaves expired records for the next write to delete
// (every read of records skips them), and the tokens their answers carry are
// written after the read (`read_with_token`).
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/bind.h"
#include "services/kinesis/hash_key.h"
#include "services/kinesis/service.h"
#include "services/kinesis/storage.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace velk::kinesis::service {

using storage::Db;

// Unix seconds with the fraction, from the process clock (core/clock.h).
double now_seconds();

core::AwsError invalid_argument(std::string message);
core::AwsError not_found(std::string message);
core::AwsError validation(std::string message);
core::AwsError stored_fault(std::string message);

// An integer member with a default: absent gives `fallback`; present, it
// must be at least 1 ("{name} must be positive").
core::Result<std::int32_t> positive(const std::optional<std::int32_t>& value, std::string_view name,
                                    std::int32_t fallback);

std::string stream_arn(const core::RequestContext& ctx, std::string_view name);

// Non-empty and only ASCII letters, digits, "_", "." and "-": the alphabet
// of stream names and shard ids.
bool plain_name(std::string_view text);

// Runs `body(Db&)` as the operation's one transaction. What puts kept of
// their streams is dropped first, under the database lock, as the body may
// change a stream.
template <class F>
auto in_transaction(KinesisService& s, F&& body) {
    return s.db().with_transaction([&](Db& db) {
        s.put_targets.changed();
        return body(db);
    });
}

// Runs `body(Db&) -> Result<T>` in its own savepoint of a transaction it
// may share with other puts (KinesisService::puts).
template <class T, class F>
core::Result<T> in_put_group(KinesisService& s, F&& body) {
    return s.puts.run<T>(s.db(), std::forward<F>(body));
}

// Runs `body(Db&)`, which only reads, as one read transaction on a read
// connection.
template <class F>
auto in_read(KinesisService& s, F&& body) {
    return s.db().with_read(std::forward<F>(body));
}

// ---- the frame ----

// How a request names its stream.
struct StreamRef {
    std::optional<std::string> name;
    std::optional<std::string> arn;
    // A consumer's ARN names its stream too: the text before "/consumer/".
    std::optional<std::string> consumer_arn;
};

struct Stream {
    boost::json::object doc;
    std::string arn;
    std::string name;
};

// Finds the stream of the caller's account and region and deletes its
// records older than its retention period.
core::Result<Stream> open_stream(Db& db, const core::RequestContext& ctx, StreamRef ref);
// Finds the stream only, for a read. A stream being deleted is found only
// `deleting_too` (by its deletion, to finish it).
core::Result<Stream> find_stream(Db& db, const core::RequestContext& ctx, StreamRef ref, bool deleting_too = false);

// Deletes the stream `arn` marked as being deleted: its records in pieces
// that each fit in the space reserve, then the stream with its tokens.
core::Result<void> finish_deleting(core::store::ServiceDb& db, const std::string& arn);
// Finishes every deletion a stop or a kill cut; run as the database opens.
core::Result<void> finish_cut_deletions(core::store::ServiceDb& db);
core::Result<void> save_stream(Db& db, const Stream& stream);

// The retention window's start for the document: now minus its period.
double retention_cutoff(const boost::json::object& doc, double now);
// Deletes the records of every shard of the stream that arrived before
// `cutoff`.
core::Result<void> trim_stream(Db& db, const Stream& stream, double cutoff);

// ---- what a put needs of its stream ----

struct OpenShard {
    std::string id;
    hash_key::Key start;
    hash_key::Key end;
};

struct PutTarget {
    std::string arn;
    std::optional<std::string> encryption_type;
    // The open shards whose hash ranges could be read, in document order.
    std::vector<OpenShard> open;
    // Every shard's id, for the retention trim.
    std::vector<std::string> shards;
    // The retention window's start relative to now (retention_cutoff).
    double cutoff_offset = 0;
    // When the stream's expired records were last deleted. A put deletes
    // them at most once a second: every read skips them anyway.
    mutable std::atomic<double> trimmed_at{-1.0};
};

// The stream of a put, as open_stream finds it and with its errors, from
// what earlier puts kept (KinesisService::put_targets) or else read and
// kept; deletes the stream's expired records unless that was done within
// the last second. Runs inside a put's transaction, under the database lock.
core::Result<std::shared_ptr<const PutTarget>> open_put_target(KinesisService& s, Db& db,
                                                               const core::RequestContext& ctx, StreamRef ref);

// ---- shard records ----

boost::json::array& shards_of(Stream& stream);
const boost::json::array& shards_of(const Stream& stream);
// "shardId-" and the number, zero-padded to 12 digits.
std::string shard_id_of(std::size_t number);
boost::json::object new_shard(std::size_t number, const hash_key::Key& start, const hash_key::Key& end);
boost::json::array initial_shards(std::uint32_t count);
// A shard is open until it is split, merged or halved.
bool is_open(const boost::json::value& shard);
std::string_view shard_id(const boost::json::value& shard);
// A bound of the shard's HashKeyRange ("StartingHashKey" or
// "EndingHashKey"); an unreadable stored key is a server fault.
core::Result<hash_key::Key> shard_hash_range(const boost::json::value& shard, std::string_view bound);
// Both bounds: (StartingHashKey, EndingHashKey).
core::Result<std::pair<hash_key::Key, hash_key::Key>> shard_range(const boost::json::value& shard);
// Records the shard's last sequence as its end, closing it.
core::Result<void> close_shard(Db& db, std::string_view arn, boost::json::object& shard);
// The shard of that id, or null.
boost::json::object* find_shard(Stream& stream, std::string_view id);

// ---- tokens ----

// Kinds: "iterator", "shards", "consumers", "streams". A token lives 300 s
// and may be used any number of times within its life. `issue_token` stores
// it as a row.
core::Result<std::string> issue_token(Db& db, const core::RequestContext& ctx, std::string_view kind,
                                      const boost::json::object& payload);
// A row's token, or one that carries its state (issue_stream_token);
// "Invalid token" for any text this caller was not given for `kind`, or
// whose stream has been deleted since.
core::Result<boost::json::object> check_token(Db& db, const core::RequestContext& ctx, std::string_view kind,
                                              std::string_view token);
// Issues a token of the stream `stream_arn` read earlier (empty: a token of
// no one stream), in a transaction of its own. When the stream has been
// deleted since, the token is made but not kept, as the deletion would have
// dropped it had it come after. While the disk is under its margin no row
// is added: the token carries its state, stays valid for its whole life
// whatever other readers do, and is checked against its stream when used.
core::Result<std::string> issue_stream_token(KinesisService& s, const core::RequestContext& ctx, std::string_view kind,
                                             std::string_view stream_arn, const boost::json::object& payload);

// A read whose answer may carry a token: `body(Db&, Pending&)`
// runs on a read connection and leaves there the token to issue, if any,
// which is then issued (`issue_stream_token`) into the answer's `member`.
struct PendingToken {
    std::string stream_arn;
    boost::json::object payload;
};
using Pending = std::optional<PendingToken>;
template <class Out, class F>
core::Result<Out> read_with_token(KinesisService& s, const core::RequestContext& ctx, std::string_view kind,
                                  std::optional<std::string> Out::*member, F&& body) {
    Pending pending;
    core::Result<Out> out = in_read(s, [&](Db& db) -> core::Result<Out> { return body(db, pending); });
    if (!out || !pending) return out;
    auto token = VELK_TRY(issue_stream_token(s, ctx, kind, pending->stream_arn, pending->payload));
    (*out).*member = std::move(token);
    return out;
}

// The text of a JSON string member, or empty.
std::string_view text_member(const boost::json::object& o, std::string_view name);

}  // namespace velk::kinesis::service
