#include "services/kinesis/stream.h"

#include "core/clock.h"
#include "core/freeing_scope.h"
#include "core/sha256.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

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

core::Result<Stream> find_stream(Db& db, const core::RequestContext& ctx, StreamRef ref, bool deleting_too) {
    auto lookup = VELK_TRY(lookup_arn(ctx, ref));
    const std::string& arn = lookup.first;
    const std::string& shown = lookup.second;
    auto text = VELK_TRY(storage::select_stream(db, arn, ctx.account_id, ctx.region, deleting_too));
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

core::Result<void> finish_deleting(core::store::ServiceDb& db, const std::string& arn) {
    VELK_TRY(core::store::ServiceDb::delete_in_pieces([&](std::int64_t rows) {
        return db.with_transaction([&](Db& c) { return storage::delete_some_records(c, arn, rows); });
    }));
    return db.with_transaction([&](Db& c) -> core::Result<void> {
        VELK_TRY(storage::delete_stream_tokens(c, arn));
        return storage::delete_stream(c, arn);
    });
}

core::Result<void> finish_cut_deletions(core::store::ServiceDb& db) {
    // At 0 bytes free too: it only deletes.
    core::store::FreeingScope frees;
    auto arns = VELK_TRY(db.with_read([](Db& c) { return storage::deleting_streams(c); }));
    for (const std::string& arn : arns) VELK_TRY(finish_deleting(db, arn));
    return {};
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

namespace {

// A token that carries its state, for a disk under its margin, where a read
// adds no row: the canonical JSON text of [kind, account, region, expires,
// payload] in base64, a ".", and the first 16 hex digits of the text's
// SHA-256, which tells a token this service made from a damaged or
// invented one. Never 36 characters long, so never taken for a row's UUID.
// An iterator of a 128-character stream name stays within the 512
// characters the API allows a shard iterator.
constexpr std::size_t kRowTokenSize = 36;
constexpr std::size_t kDigestDigits = 16;
constexpr double kIssueSlackSeconds = 0.001;

std::string carried_token(const core::RequestContext& ctx, std::string_view kind, const json::object& payload,
                          double expires) {
    std::string body = protocol::json::write(json::array{kind, ctx.account_id, ctx.region, expires, payload});
    std::string digest = core::sha256_hex(body).substr(0, kDigestDigits);
    return protocol::base64::encode(body) + "." + digest;
}

struct Carried {
    json::object payload;
    double expires = 0;
};

// The state of a carried token of this caller and kind; nothing for any
// other text.
std::optional<Carried> read_carried(const core::RequestContext& ctx, std::string_view kind, std::string_view token) {
    auto dot = token.rfind('.');
    if (dot == std::string_view::npos || token.size() - dot - 1 != kDigestDigits) return std::nullopt;
    auto body = protocol::base64::decode_canonical(token.substr(0, dot));
    if (!body || core::sha256_hex(*body).compare(0, kDigestDigits, token.substr(dot + 1)) != 0) return std::nullopt;
    auto parsed = protocol::json::parse(*body);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    const json::array& parts = parsed->get_array();
    if (parts.size() != 5 || !parts[3].is_number() || !parts[4].is_object()) return std::nullopt;
    auto text_is = [&](std::size_t i, std::string_view want) {
        return parts[i].is_string() && std::string_view(parts[i].get_string()) == want;
    };
    if (!text_is(0, kind) || !text_is(1, ctx.account_id) || !text_is(2, ctx.region)) return std::nullopt;
    return Carried{parts[4].get_object(), parts[3].to_number<double>()};
}

core::AwsError expired_token(std::string_view kind) {
    return core::AwsError::sender_error(
        400, kind == "iterator" ? "ExpiredIteratorException" : "ExpiredNextTokenException", "Token expired");
}

}  // namespace

core::Result<std::string> issue_token(Db& db, const core::RequestContext& ctx, std::string_view kind,
                                      const json::object& payload) {
    double now = now_seconds();
    std::string token = core::new_uuid_string();
    VELK_TRY(storage::insert_token(db, token, ctx.account_id, ctx.region, kind, protocol::json::write(payload), now,
                                   now + kTokenLifeSeconds));
    return token;
}

core::Result<std::string> issue_stream_token(KinesisService& s, const core::RequestContext& ctx, std::string_view kind,
                                             std::string_view stream_arn, const json::object& payload) {
    // A read's token is a small row that expired ones make room for: it may
    // take the space reserve, so that reading a stream (and so draining it)
    // still works while the disk is full.
    // Under the margin the token carries its state and no row is added: a
    // reader in a loop cannot fill the disk, and no reader's token is
    // another's to take.
    if (!s.db().room_for_data()) return carried_token(ctx, kind, payload, now_seconds() + kTokenLifeSeconds);
    core::store::FreeingScope reads_on(true);
    // A token changes no stream: what puts kept stays.
    return s.db().with_transaction([&](Db& db) -> core::Result<std::string> {
        if (stream_arn.empty()) return issue_token(db, ctx, kind, payload);
        auto exists = VELK_TRY(storage::stream_exists(db, stream_arn));
        if (!exists) return core::new_uuid_string();
        return issue_token(db, ctx, kind, payload);
    });
}

core::Result<json::object> check_token(Db& db, const core::RequestContext& ctx, std::string_view kind,
                                       std::string_view token) {
    if (token.size() != kRowTokenSize) {
        auto carried = read_carried(ctx, kind, token);
        if (!carried) return core::fail(invalid_argument("Invalid token"));
        if (carried->expires < now_seconds()) return core::fail(expired_token(kind));
        // A deleted stream takes its tokens with it, as it does their rows:
        // the stream must still be there, and be the one that was there when
        // the token was issued.
        std::string_view arn = text_member(carried->payload, kind == "iterator" ? "stream" : "StreamARN");
        if (!arn.empty()) {
            auto created = VELK_TRY(storage::stream_created(db, arn, ctx.account_id, ctx.region));
            // The issue time is taken back from the expiry, give or take
            // its rounding: a stream made over a millisecond after it is
            // another one.
            if (!created || *created > carried->expires - kTokenLifeSeconds + kIssueSlackSeconds)
                return core::fail(invalid_argument("Invalid token"));
        }
        return std::move(carried->payload);
    }
    auto row = VELK_TRY(storage::select_token(db, token, ctx.account_id, ctx.region, kind));
    if (!row) return core::fail(invalid_argument("Invalid token"));
    if (row->expires < now_seconds()) return core::fail(expired_token(kind));
    auto parsed = protocol::json::parse(row->payload);
    if (!parsed) return core::fail(stored_fault(parsed.error()));
    if (!parsed->is_object()) return core::fail(stored_fault("stored token payload is not an object"));
    return std::move(parsed->get_object());
}

}  // namespace velk::kinesis::service
