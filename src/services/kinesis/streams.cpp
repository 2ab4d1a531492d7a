// Streams: CreateStream, DeleteStream, DescribeStream, DescribeStreamSummary,
// ListStreams, DescribeLimits.
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/kinesis/generated_tables.h"
#include "services/kinesis/stream.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

namespace velk::kinesis::service {

namespace json = boost::json;

namespace {

constexpr std::int32_t kMaxShards = 10000;
constexpr std::int32_t kOnDemandShards = 4;

bool valid_stream_name(std::string_view name) { return name.size() <= 128 && plain_name(name); }

std::string_view stream_mode(const json::object& doc) {
    if (const json::value* d = doc.if_contains("StreamModeDetails"); d && d->is_object())
        return text_member(d->get_object(), "StreamMode");
    return {};
}

std::int32_t open_shard_count(const json::object& doc) {
    std::int32_t n = 0;
    if (const json::value* shards = doc.if_contains("Shards"); shards && shards->is_array())
        for (const json::value& shard : shards->get_array())
            if (is_open(shard)) ++n;
    return n;
}

// A stored document read as a record of the answer (the document keeps the
// answer's member names).
template <class R>
core::Result<R> as_record(const json::object& doc) {
    return protocol::bind::bind<R>(json::value(doc));
}

core::Result<json::object> parse_document(const std::string& text) {
    auto parsed = protocol::json::parse(text);
    if (!parsed) return core::fail(stored_fault(parsed.error()));
    if (!parsed->is_object()) return core::fail(stored_fault("stored stream document is not an object"));
    return std::move(parsed->get_object());
}

}  // namespace

core::Result<void> create_stream(S& s, const Ctx& ctx, model::CreateStreamInput req) {
    if (!valid_stream_name(req.stream_name)) return core::fail(validation("Invalid stream name"));
    std::string mode = req.stream_mode_details ? req.stream_mode_details->stream_mode : "PROVISIONED";
    std::int32_t fallback = 0;
    if (mode == "ON_DEMAND")
        fallback = kOnDemandShards;
    else if (mode != "PROVISIONED")
        return core::fail(invalid_argument("Invalid stream mode"));
    auto count = VELK_TRY(positive(req.shard_count, "ShardCount", fallback));
    if (count < 1 || count > kMaxShards) return core::fail(validation("ShardCount must be between 1 and 10000"));

    std::string arn = stream_arn(ctx, req.stream_name);
    return in_transaction(s, [&](Db& db) -> core::Result<void> {
        auto exists = VELK_TRY(storage::stream_exists(db, arn));
        if (exists)
            return core::fail(core::AwsError::sender_owned(
                400, "ResourceInUseException",
                fmt::format("Stream {} under account {} already exists.", req.stream_name, ctx.account_id)));
        json::object doc;
        doc["Consumers"] = json::array();
        doc["EncryptionType"] = "NONE";
        doc["EnhancedMonitoring"] = json::array{json::object{{"ShardLevelMetrics", json::array()}}};
        doc["RetentionPeriodHours"] = 24;
        doc["Shards"] = initial_shards(static_cast<std::uint32_t>(count));
        doc["StreamARN"] = arn;
        doc["StreamCreationTimestamp"] = now_seconds();
        doc["StreamModeDetails"] = json::object{{"StreamMode", mode}};
        doc["StreamName"] = req.stream_name;
        doc["StreamStatus"] = "ACTIVE";
        doc["Tags"] = json::object();
        return storage::insert_stream(db, arn, ctx.account_id, ctx.region, req.stream_name, protocol::json::write(doc));
    });
}

core::Result<void> delete_stream(S& s, const Ctx& ctx, model::DeleteStreamInput req) {
    if (s.db().wants_room()) {
        // On a tight disk the stream is marked first, a small write that runs
        // at 0 bytes free: from then on nothing finds it, and a start
        // finishes what a stop or a kill cut. Its records then go in pieces
        // that each fit in the space reserve. A stream marked already (a
        // deletion that failed on its way) is deleted on, on any disk.
        auto arn = VELK_TRY(in_transaction(s, [&](Db& db) -> core::Result<std::string> {
            auto stream = VELK_TRY(find_stream(db, ctx, {req.stream_name, req.stream_arn, {}}, true));
            VELK_TRY(storage::mark_stream_deleting(db, stream.arn));
            return stream.arn;
        }));
        s.put_targets.changed();
        return finish_deleting(s.db(), arn);
    }
    return in_transaction(s, [&](Db& db) -> core::Result<void> {
        auto stream = VELK_TRY(find_stream(db, ctx, {req.stream_name, req.stream_arn, {}}, true));
        if (auto r = storage::delete_stream_tokens(db, stream.arn); !r) return r;
        return storage::delete_stream(db, stream.arn);
    });
}

core::Result<model::DescribeStreamOutput> describe_stream(S& s, const Ctx& ctx, model::DescribeStreamInput req) {
    return in_read(s, [&](Db& db) -> core::Result<model::DescribeStreamOutput> {
        auto stream = VELK_TRY(find_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
        auto limit = VELK_TRY(positive(req.limit, "Limit", 100));
        json::object copy = stream.doc;
        copy.erase("Tags");
        copy.erase("Consumers");
        std::string_view after = req.exclusive_start_shard_id ? std::string_view(*req.exclusive_start_shard_id) : "";
        json::array page;
        std::size_t passed = 0;
        for (const json::value& shard : shards_of(stream)) {
            if (!(shard_id(shard) > after)) continue;
            if (++passed <= static_cast<std::size_t>(limit)) page.push_back(shard);
        }
        copy["Shards"] = std::move(page);
        copy["HasMoreShards"] = passed > static_cast<std::size_t>(limit);
        auto description = VELK_TRY(as_record<model::StreamDescription>(copy));
        model::DescribeStreamOutput out;
        out.stream_description = std::move(description);
        return out;
    });
}

core::Result<model::DescribeStreamSummaryOutput> describe_stream_summary(S& s, const Ctx& ctx,
                                                                         model::DescribeStreamSummaryInput req) {
    return in_read(s, [&](Db& db) -> core::Result<model::DescribeStreamSummaryOutput> {
        auto stream = VELK_TRY(find_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
        json::object copy = stream.doc;
        std::int64_t consumers = 0;
        if (const json::value* c = copy.if_contains("Consumers"); c && c->is_array())
            consumers = static_cast<std::int64_t>(c->get_array().size());
        copy["OpenShardCount"] = open_shard_count(copy);
        copy["ConsumerCount"] = consumers;
        copy.erase("Tags");
        copy.erase("Consumers");
        copy.erase("Shards");
        auto summary = VELK_TRY(as_record<model::StreamDescriptionSummary>(copy));
        model::DescribeStreamSummaryOutput out;
        out.stream_description_summary = std::move(summary);
        return out;
    });
}

core::Result<model::ListStreamsOutput> list_streams(S& s, const Ctx& ctx, model::ListStreamsInput req) {
    auto limit = VELK_TRY(positive(req.limit, "Limit", 10));
    if (limit > 10000) return core::fail(invalid_argument("Limit must not exceed 10000"));
    return read_with_token(s, ctx, "streams", &model::ListStreamsOutput::next_token,
                           [&](Db& db, Pending& pending) -> core::Result<model::ListStreamsOutput> {
        std::string start;
        if (req.next_token) {
            auto payload = VELK_TRY(check_token(db, ctx, "streams", *req.next_token));
            start = std::string(text_member(payload, "start"));
        } else if (req.exclusive_start_stream_name) {
            start = *req.exclusive_start_stream_name;
        }
        auto docs = VELK_TRY(storage::list_streams(db, ctx.account_id, ctx.region, start));
        model::ListStreamsOutput out;
        const std::size_t limit_n = static_cast<std::size_t>(limit);
        for (std::size_t i = 0; i < docs.size() && i < limit_n; ++i) {
            auto doc = VELK_TRY(parse_document(docs[i]));
            model::StreamSummary summary;
            summary.stream_name = std::string(text_member(doc, "StreamName"));
            summary.stream_arn = std::string(text_member(doc, "StreamARN"));
            summary.stream_status = std::string(text_member(doc, "StreamStatus"));
            if (const json::value* t = doc.if_contains("StreamCreationTimestamp"); t && t->is_number())
                summary.stream_creation_timestamp = t->to_number<double>();
            if (std::string_view mode = stream_mode(doc); !mode.empty())
                summary.stream_mode_details = model::StreamModeDetails{std::string(mode)};
            out.stream_names.push_back(summary.stream_name);
            out.stream_summaries.push_back(std::move(summary));
        }
        out.has_more_streams = docs.size() > limit_n;
        if (out.has_more_streams)
            pending = PendingToken{"", {{"start", out.stream_names.back()}}};
        return out;
    });
}

core::Result<model::DescribeLimitsOutput> describe_limits(S& s, const Ctx& ctx, model::DescribeLimitsInput) {
    return in_read(s, [&](Db& db) -> core::Result<model::DescribeLimitsOutput> {
        auto docs = VELK_TRY(storage::list_streams(db, ctx.account_id, ctx.region, ""));
        model::DescribeLimitsOutput out;
        out.shard_limit = kMaxShards;
        out.on_demand_stream_count_limit = 50;
        for (const std::string& text : docs) {
            auto doc = VELK_TRY(parse_document(text));
            out.open_shard_count += open_shard_count(doc);
            if (stream_mode(doc) == "ON_DEMAND") ++out.on_demand_stream_count;
        }
        return out;
    });
}

}  // namespace velk::kinesis::service
