// Records: PutRecord and PutRecords place records in the open shard whose
// range holds their hash key and number them per shard (1, 2, 3, ...);
// GetShardIterator and GetRecords read them back through iterator tokens.
#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/generated_tables.h"
#include "services/kinesis/stream.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace velk::kinesis::service {

namespace json = boost::json;
using hash_key::Key;

namespace {

constexpr std::size_t kMaxRecordBytes = 1048576;
constexpr std::size_t kMaxBatchEntries = 500;
constexpr std::size_t kMaxBatchBytes = 5242880;
constexpr std::int32_t kMaxGetRecords = 10000;
constexpr std::size_t kMaxGetBytes = 10485760;

std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// One entry's checks; `position` is its place in a PutRecords list from 1,
// or 0 for PutRecord.
core::Result<std::optional<Key>> validate_record(const std::string& data, const std::string& partition_key,
                                                 const std::optional<std::string>& explicit_hash_key,
                                                 std::size_t position) {
    std::size_t chars = code_points(partition_key);
    if (chars < 1 || chars > 256) return core::fail(validation("PartitionKey must contain 1 to 256 characters"));
    if (data.size() + partition_key.size() > kMaxRecordBytes) {
        std::string where = position == 0 ? std::string("data") : fmt::format("records.{}.member.data", position);
        return core::fail(validation(fmt::format(
            "1 validation error detected: Value at '{}' failed to satisfy constraint: Member must have length less "
            "than or equal to 1048576",
            where)));
    }
    if (!explicit_hash_key) return std::optional<Key>();
    auto key = hash_key::parse(*explicit_hash_key);
    if (!key) return core::fail(invalid_argument("ExplicitHashKey must be a decimal integer between 0 and 2^128 - 1"));
    return std::optional<Key>(*key);
}

struct Placed {
    std::string shard_id;
    std::string sequence;
};

// Places the records of one request in the open shards of its stream (read
// once, open_put_target); each touched shard's counter is read once and
// written back once.
class Placer {
public:
    Placer(Db& db, const PutTarget& target) : db_(db), target_(target) {}

    core::Result<Placed> place(const std::string& data, const std::string& partition_key, const std::optional<Key>& key,
                               double now) {
        Key k = key ? *key : hash_key::of_partition_key(partition_key);
        const OpenShard* shard = nullptr;
        for (const OpenShard& r : target_.open)
            if (r.start <= k && k <= r.end) {
                shard = &r;
                break;
            }
        if (!shard) return core::fail(stored_fault("no open shard for hash key"));
        auto counter = next_.find(shard->id);
        if (counter == next_.end()) {
            auto n = VELK_TRY(storage::next_sequence(db_, target_.arn, shard->id));
            counter = next_.emplace(shard->id, n).first;
        }
        std::int64_t n = counter->second++;
        VELK_TRY(storage::insert_record(db_, target_.arn, shard->id, n, data, partition_key, now));
        return Placed{shard->id, std::to_string(n)};
    }

    core::Result<void> finish() {
        for (const auto& [id, next] : next_)
            if (auto r = storage::set_last_sequence(db_, target_.arn, id, next - 1); !r) return r;
        return {};
    }

private:
    Db& db_;
    const PutTarget& target_;
    std::map<std::string, std::int64_t, std::less<>> next_;
};

std::optional<std::string> encryption_type(const Stream& stream) {
    if (const json::value* e = stream.doc.if_contains("EncryptionType"); e && e->is_string())
        return std::string(e->get_string());
    return std::nullopt;
}

// A signed 64-bit decimal with an optional sign.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

core::Result<model::PutRecordOutput> put_record(S& s, const Ctx& ctx, model::PutRecordInput req) {
    return in_put_group<model::PutRecordOutput>(s, [&](Db& db) -> core::Result<model::PutRecordOutput> {
        auto stream = VELK_TRY(open_put_target(s, db, ctx, {req.stream_name, req.stream_arn, {}}));
        auto key = VELK_TRY(validate_record(req.data, req.partition_key, req.explicit_hash_key, 0));
        Placer placer(db, *stream);
        auto placed = VELK_TRY(placer.place(req.data, req.partition_key, key, now_seconds()));
        VELK_TRY(placer.finish());
        model::PutRecordOutput out;
        out.encryption_type = stream->encryption_type;
        out.sequence_number = std::move(placed.sequence);
        out.shard_id = std::move(placed.shard_id);
        return out;
    });
}

core::Result<model::PutRecordsOutput> put_records(S& s, const Ctx& ctx, model::PutRecordsInput req) {
    return in_put_group<model::PutRecordsOutput>(s, [&](Db& db) -> core::Result<model::PutRecordsOutput> {
        auto stream = VELK_TRY(open_put_target(s, db, ctx, {req.stream_name, req.stream_arn, {}}));
        // An empty list is the same as none.
        if (req.records.empty()) return core::fail(invalid_argument("Records required"));
        if (req.records.size() > kMaxBatchEntries)
            return core::fail(validation(
                "1 validation error detected: Value at 'records' failed to satisfy constraint: Member must have length "
                "less than or equal to 500"));
        std::size_t total = 0;
        for (const auto& r : req.records) total += r.data.size() + r.partition_key.size();
        if (total > kMaxBatchBytes) return core::fail(invalid_argument("Records size exceeds 5 MB limit"));
        std::vector<std::optional<Key>> keys;
        keys.reserve(req.records.size());
        for (std::size_t i = 0; i < req.records.size(); ++i) {
            const auto& r = req.records[i];
            auto key = VELK_TRY(validate_record(r.data, r.partition_key, r.explicit_hash_key, i + 1));
            keys.push_back(key);
        }
        Placer placer(db, *stream);
        model::PutRecordsOutput out;
        out.records.reserve(req.records.size());
        for (std::size_t i = 0; i < req.records.size(); ++i) {
            auto placed =
                VELK_TRY(placer.place(req.records[i].data, req.records[i].partition_key, keys[i], now_seconds()));
            model::PutRecordsResultEntry entry;
            entry.sequence_number = std::move(placed.sequence);
            entry.shard_id = std::move(placed.shard_id);
            out.records.push_back(std::move(entry));
        }
        VELK_TRY(placer.finish());
        out.encryption_type = stream->encryption_type;
        out.failed_record_count = 0;
        return out;
    });
}

core::Result<model::GetShardIteratorOutput> get_shard_iterator(S& s, const Ctx& ctx, model::GetShardIteratorInput req) {
    return read_with_token(
        s, ctx, "iterator", &model::GetShardIteratorOutput::shard_iterator,
        [&](Db& db, Pending& pending) -> core::Result<model::GetShardIteratorOutput> {
            auto stream = VELK_TRY(find_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
            if (!find_shard(stream, req.shard_id))
                return core::fail(not_found(fmt::format("Shard {} in stream {} under account {} does not exist",
                                                        req.shard_id, stream.name, ctx.account_id)));
            const std::string& type = req.shard_iterator_type;
            std::int64_t sequence = 1;
            double timestamp = 0;
            auto starting = [&]() -> core::Result<std::int64_t> {
                auto n = parse_i64(req.starting_sequence_number.value_or(""));
                if (!n) return core::fail(invalid_argument("StartingSequenceNumber must be an integer"));
                if (*n < 0 || *n > std::numeric_limits<std::int64_t>::max() - 1)
                    return core::fail(invalid_argument("Invalid StartingSequenceNumber"));
                return *n;
            };
            if (type == "TRIM_HORIZON") {
                sequence = 1;
            } else if (type == "LATEST") {
                auto next = VELK_TRY(storage::next_sequence(db, stream.arn, req.shard_id));
                sequence = next;
            } else if (type == "AT_TIMESTAMP") {
                if (!req.timestamp) return core::fail(invalid_argument("Timestamp required"));
                timestamp = *req.timestamp;
            } else if (type == "AT_SEQUENCE_NUMBER" || type == "AFTER_SEQUENCE_NUMBER") {
                auto n = VELK_TRY(starting());
                sequence = type == "AT_SEQUENCE_NUMBER" ? n : n + 1;
            } else {
                return core::fail(invalid_argument(fmt::format("Invalid ShardIteratorType: {}", type)));
            }
            pending = PendingToken{
                stream.arn,
                {{"sequence", sequence}, {"shard", req.shard_id}, {"stream", stream.arn}, {"timestamp", timestamp}}};
            return model::GetShardIteratorOutput{};
        });
}

core::Result<model::GetRecordsOutput> get_records(S& s, const Ctx& ctx, model::GetRecordsInput req) {
    return read_with_token(
        s, ctx, "iterator", &model::GetRecordsOutput::next_shard_iterator,
        [&](Db& db, Pending& pending) -> core::Result<model::GetRecordsOutput> {
            auto payload = VELK_TRY(check_token(db, ctx, "iterator", req.shard_iterator));
            std::string arn(text_member(payload, "stream"));
            auto stream = VELK_TRY(find_stream(db, ctx, {std::nullopt, arn, {}}));
            if (req.stream_arn && *req.stream_arn != arn)
                return core::fail(invalid_argument("Iterator does not belong to StreamARN"));
            auto limit = VELK_TRY(positive(req.limit, "Limit", kMaxGetRecords));
            if (limit > kMaxGetRecords) return core::fail(invalid_argument("Limit must not exceed 10000"));

            std::string shard(text_member(payload, "shard"));
            std::int64_t from = 1;
            if (const json::value* v = payload.if_contains("sequence")) {
                if (v->is_int64()) from = v->get_int64();
                if (v->is_uint64() &&
                    v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    from = static_cast<std::int64_t>(v->get_uint64());
            }
            const json::value* timestamp_value = payload.if_contains("timestamp");
            double not_before =
                timestamp_value && timestamp_value->is_number() ? timestamp_value->to_number<double>() : 0;
            const double cutoff = retention_cutoff(stream.doc, now_seconds());

            auto rows = VELK_TRY(storage::read_records(db, arn, shard, from, cutoff, not_before, limit, kMaxGetBytes));
            model::GetRecordsOutput out;
            std::optional<std::string> encryption = encryption_type(stream);
            std::int64_t next = from;
            double last = 0;
            std::size_t bytes = 0;
            out.records.reserve(rows.size());
            for (storage::RecordRow& row : rows) {
                if (bytes + row.data.size() > kMaxGetBytes) break;
                bytes += row.data.size();
                next = row.sequence + 1;
                last = row.arrived;
                model::Record record;
                if (std::isfinite(row.arrived)) record.approximate_arrival_timestamp = row.arrived;
                record.data = std::move(row.data);
                record.encryption_type = encryption;
                record.partition_key = std::move(row.partition_key);
                record.sequence_number = std::to_string(row.sequence);
                out.records.push_back(std::move(record));
            }
            auto latest = VELK_TRY(storage::latest_arrival(db, arn, shard, cutoff));
            std::int64_t behind = 0;
            if (!out.records.empty() && latest)
                behind = static_cast<std::int64_t>(std::max(0.0, (*latest - last) * 1000.0));
            out.millis_behind_latest = behind;

            json::object* record = find_shard(stream, shard);
            if (!record) return core::fail(invalid_argument("Invalid iterator shard"));
            if (!is_open(*record)) {
                // A closed shard ends once nothing at or after the position is
                // left to read, whether the reader reached its last record or the
                // rest lies before the iterator's time bound or the retention
                // window; the consumer then moves on to the children.
                auto left = VELK_TRY(storage::any_record_from(db, arn, shard, next, cutoff, not_before));
                if (!left) return out;
            }
            json::value timestamp = timestamp_value ? *timestamp_value : json::value(0.0);
            pending =
                PendingToken{arn, {{"sequence", next}, {"shard", shard}, {"stream", arn}, {"timestamp", timestamp}}};
            return out;
        });
}

}  // namespace velk::kinesis::service
