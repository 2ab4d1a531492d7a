#include "services/kinesis/stream.h"

#include "core/clock.h"
#include "core/freeing_scope.h"
#include "core/store.h"
#include "protocol/json.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

namespace velk::kinesis::service {

namespace json = boost::json;

namespace {
constexpr double kTokenLifeSeconds = 300.0;
constexpr double kDefaultRetentionSeconds = 86400.0;
}  // namespace

double now_seconds() { return static_cast<double>(core::clock::now_ms()) / 1000.0; }

core::AwsError invalid_argument(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidArgumentException", std::move(message));
}
core::AwsError not_found(std::string message) {
    return core::AwsError::sender_owned(400, "ResourceNotFoundException", std::move(message));
}
core::AwsError validation(std::string message) {
    return core::AwsError::sender_owned(400, "ValidationException", std::move(message));
}
core::AwsError stored_fault(std::string message) {
    return core::AwsError::receiver_owned(500, "InternalFailure", std::move(message));
}

core::Result<std::int32_t> positive(const std::optional<std::int32_t>& value, std::string_view name,
                                    std::int32_t fallback) {
    if (!value) return fallback;
    if (*value < 1) return core::fail(invalid_argument(fmt::format("{} must be positive", name)));
    return *value;
}

std::string stream_arn(const core::RequestContext& ctx, std::string_view name) {
    return fmt::format("arn:aws:kinesis:{}:{}:stream/{}", ctx.region, ctx.account_id, name);
}

bool plain_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view text_member(const json::object& o, std::string_view name) {
    if (const json::value* v = o.if_contains(name); v && v->is_string()) return v->get_string();
    return {};
}

// ---- the frame ----

double retention_cutoff(const json::object& doc, double now) {
    const json::value* hours = doc.if_contains("RetentionPeriodHours");
    if (!hours || !hours->is_number()) return now - kDefaultRetentionSeconds;
    return now - hours->to_number<double>() * 3600.0;
}

core::Result<void> trim_stream(Db& db, const Stream& stream, double cutoff) {
    for (const json::value& shard : shards_of(stream))
        if (auto r = storage::trim_shard(db, stream.arn, shard_id(shard), cutoff); !r) return r;
    return {};
}

core::Result<Stream> open_stream(Db& db, const core::RequestContext& ctx, StreamRef ref) {
    auto stream = find_stream(db, ctx, std::move(ref));
    if (!stream) return stream;
    if (auto r = trim_stream(db, *stream, retention_cutoff(stream->doc, now_seconds())); !r)
        return core::fail(r.error());
    return stream;
}

namespace {

// The ARN a reference looks its stream up by (from the name when it gives
// one) and the name its not-found message shows; a consumer's ARN is taken
// into `ref.arn`.
core::Result<std::pair<std::string, std::string>> lookup_arn(const core::RequestContext& ctx, StreamRef& ref) {
    if (ref.consumer_arn) {
        auto at = ref.consumer_arn->find("/consumer/");
        if (at != std::string::npos) ref.arn = ref.consumer_arn->substr(0, at);
    }
    if (ref.name && !ref.name->empty()) return std::make_pair(stream_arn(ctx, *ref.name), *ref.name);
    if (ref.arn && !ref.arn->empty()) {
        auto slash = ref.arn->rfind('/');
        return std::make_pair(*ref.arn, slash == std::string::npos ? *ref.arn : ref.arn->substr(slash + 1));
    }
    return core::fail(invalid_argument("StreamName or StreamARN is required"));
}

}  // namespace

core::Result<std::shared_ptr<const PutTarget>> open_put_target(KinesisService& s, Db& db,
                                                               const core::RequestContext& ctx, StreamRef ref) {
    auto lookup = VELK_TRY(lookup_arn(ctx, ref));
    std::string key = ctx.account_id + '\n' + ctx.region + '\n' + lookup.first;
    std::shared_ptr<const PutTarget> target = s.put_targets.find(key);
    if (!target) {
        auto stream = VELK_TRY(find_stream(db, ctx, ref));
        auto made = std::make_shared<PutTarget>();
        made->arn = stream.arn;
        if (const json::value* e = stream.doc.if_contains("EncryptionType"); e && e->is_string())
            made->encryption_type = std::string(e->get_string());
        for (const json::value& shard : shards_of(stream)) {
            made->shards.emplace_back(shard_id(shard));
            if (!is_open(shard)) continue;
            auto range = shard_range(shard);
            // A shard whose bounds cannot be read takes no record.
            if (!range) continue;
            made->open.push_back({std::string(shard_id(shard)), range->first, range->second});
        }
        made->cutoff_offset = retention_cutoff(stream.doc, 0.0);
        target = made;
        s.put_targets.keep(std::move(key), target);
    } else if (ref.arn && !ref.arn->empty() && *ref.arn != target->arn) {
        return core::fail(invalid_argument("StreamName and StreamARN must identify the same stream"));
    }
    const double now = now_seconds();
    if (now - target->trimmed_at.load() >= 1.0) {
        const double cutoff = now + target->cutoff_offset;
        for (const std::string& id : target->shards) VELK_TRY(storage::trim_shard(db, target->arn, id, cutoff));
        target->trimmed_at.store(now);
    }
    return target;
}

core::Result<Stream> find_stream(Db& db, const core::RequestContext& ctx, StreamRef ref) {
    auto lookup = VELK_TRY(lookup_arn(ctx, ref));
    const std::string& arn = lookup.first;
    const std::string& shown = lookup.second;
    auto text = VELK_TRY(storage::select_stream(db, arn, ctx.account_id, ctx.region));
    if (!text)
        return core::fail(not_found(fmt::format("Stream {} under account {} not found.", shown, ctx.account_id)));
    auto parsed = protocol::json::parse(*text);
    if (!parsed) return core::fail(stored_fault(parsed.error()));
    if (!parsed->is_object()) return core::fail(stored_fault("stored stream document is not an object"));
    Stream stream;
    stream.doc = std::move(parsed->get_object());
    stream.arn = std::string(text_member(stream.doc, "StreamARN"));
    stream.name = std::string(text_member(stream.doc, "StreamName"));
    if (ref.arn && !ref.arn->empty() && *ref.arn != stream.arn)
        return core::fail(invalid_argument("StreamName and StreamARN must identify the same stream"));
    if (!stream.doc.contains("Shards") || !stream.doc.at("Shards").is_array())
        return core::fail(stored_fault("stored stream document has no shard list"));
    return stream;
}

core::Result<void> save_stream(Db& db, const Stream& stream) {
    return storage::update_stream(db, stream.arn, protocol::json::write(stream.doc));
}

// ---- shard records ----

json::array& shards_of(Stream& stream) { return stream.doc["Shards"].as_array(); }
const json::array& shards_of(const Stream& stream) { return stream.doc.at("Shards").as_array(); }

std::string shard_id_of(std::size_t number) { return fmt::format("shardId-{:012}", number); }

json::object new_shard(std::size_t number, const hash_key::Key& start, const hash_key::Key& end) {
    json::object shard;
    shard["ShardId"] = shard_id_of(number);
    shard["HashKeyRange"] = json::object{{"StartingHashKey", hash_key::to_text(start)},
                                         {"EndingHashKey", hash_key::to_text(end)}};
    shard["SequenceNumberRange"] = json::object{{"StartingSequenceNumber", "0"}};
    return shard;
}

json::array initial_shards(std::uint32_t count) {
    json::array shards;
    shards.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto [start, end] = hash_key::initial_range(i, count);
        shards.emplace_back(new_shard(i, start, end));
    }
    return shards;
}

bool is_open(const json::value& shard) {
    const json::object* o = shard.if_object();
    if (!o) return false;
    const json::value* range = o->if_contains("SequenceNumberRange");
    return range && range->is_object() && !range->get_object().contains("EndingSequenceNumber");
}

std::string_view shard_id(const json::value& shard) {
    if (const json::object* o = shard.if_object()) return text_member(*o, "ShardId");
    return {};
}

core::Result<hash_key::Key> shard_hash_range(const json::value& shard, std::string_view bound) {
    std::optional<hash_key::Key> key;
    if (const json::object* o = shard.if_object())
        if (const json::value* range = o->if_contains("HashKeyRange"); range && range->is_object())
            key = hash_key::parse(text_member(range->get_object(), bound));
    if (!key) return core::fail(stored_fault("invalid stored shard hash range"));
    return *key;
}

core::Result<std::pair<hash_key::Key, hash_key::Key>> shard_range(const json::value& shard) {
    auto start = VELK_TRY(shard_hash_range(shard, "StartingHashKey"));
    auto end = VELK_TRY(shard_hash_range(shard, "EndingHashKey"));
    return std::make_pair(start, end);
}

core::Result<void> close_shard(Db& db, std::string_view arn, json::object& shard) {
    auto next = VELK_TRY(storage::next_sequence(db, arn, text_member(shard, "ShardId")));
    json::value& range = shard["SequenceNumberRange"];
    if (!range.is_object()) range = json::object{{"StartingSequenceNumber", "0"}};
    range.get_object()["EndingSequenceNumber"] = std::to_string(next - 1);
    return {};
}

json::object* find_shard(Stream& stream, std::string_view id) {
    for (json::value& shard : shards_of(stream))
        if (shard.is_object() && shard_id(shard) == id) return &shard.get_object();
    return nullptr;
}

// ---- tokens ----

core::Result<std::string> issue_token(Db& db, const core::RequestContext& ctx, std::string_view kind,
                                      const json::object& payload, bool room_for_tokens) {
    std::string token = core::new_uuid_string();
    double now = now_seconds();
    if (!room_for_tokens)
        return storage::reuse_token(db, token, ctx.account_id, ctx.region, kind, protocol::json::write(payload), now,
                                    now + kTokenLifeSeconds);
    VELK_TRY(storage::insert_token(db, token, ctx.account_id, ctx.region, kind, protocol::json::write(payload), now,
                                   now + kTokenLifeSeconds));
    return token;
}

core::Result<std::string> issue_stream_token(KinesisService& s, const core::RequestContext& ctx, std::string_view kind,
                                             std::string_view stream_arn, const json::object& payload) {
    // A read's token is a small row that expired ones make room for: it may
    // take the space reserve, so that reading a stream (and so draining it)
    // still works while the disk is full.
    // Under the margin no row is added for it (storage::reuse_token): a
    // reader in a loop cannot fill the disk.
    core::store::FreeingScope reads_on(true);
    const bool room = s.db().room_for_data();
    // A token changes no stream: what puts kept stays.
    return s.db().with_transaction([&](Db& db) -> core::Result<std::string> {
        if (stream_arn.empty()) return issue_token(db, ctx, kind, payload, room);
        auto exists = VELK_TRY(storage::stream_exists(db, stream_arn));
        if (!exists) return core::new_uuid_string();
        return issue_token(db, ctx, kind, payload, room);
    });
}

core::Result<json::object> check_token(Db& db, const core::RequestContext& ctx, std::string_view kind,
                                       std::string_view token) {
    auto row = VELK_TRY(storage::select_token(db, token, ctx.account_id, ctx.region, kind));
    if (!row) return core::fail(invalid_argument("Invalid token"));
    if (row->expires < now_seconds())
        return core::fail(core::AwsError::sender_error(
            400, kind == "iterator" ? "ExpiredIteratorException" : "ExpiredNextTokenException", "Token expired"));
    auto parsed = protocol::json::parse(row->payload);
    if (!parsed) return core::fail(stored_fault(parsed.error()));
    if (!parsed->is_object()) return core::fail(stored_fault("stored token payload is not an object"));
    return std::move(parsed->get_object());
}

}  // namespace velk::kinesis::service
