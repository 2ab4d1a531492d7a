// Shards: ListShards, SplitShard, MergeShards, UpdateShardCount. Every
// change keeps the open shards' ranges disjoint and covering the whole
// hash-key space; shards are only ever appended, so a shard's number is its
// position and numbers are never reused.
#include "core/sqlite.h"

#include "core/store.h"
#include "protocol/errors.h"
#include "services/kinesis/generated_tables.h"
#include "services/kinesis/stream.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include <algorithm>

namespace velk::kinesis::service {

namespace json = boost::json;
using hash_key::Key;

namespace {

// A shard with its range, by position in the document's list.
struct Located {
    std::size_t index;
    Key start;
    Key end;
};

// The open shard at `index` with its range.
core::Result<Located> located(const json::array& shards, std::size_t index) {
    auto range = VELK_TRY(shard_range(shards[index]));
    return Located{index, range.first, range.second};
}

// The shard a SplitShard or MergeShards names, which must be open.
core::Result<Located> locate(const Ctx& ctx, Stream& stream, std::string_view id) {
    if (!plain_name(id))
        return core::fail(validation(fmt::format(
            "1 validation error detected: Value '{}' at 'shardToSplit' failed to satisfy constraint: Member must "
            "satisfy regular expression pattern: [a-zA-Z0-9_.-]+",
            protocol::quotable(id))));
    json::array& shards = shards_of(stream);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (shard_id(shards[i]) != id) continue;
        if (!is_open(shards[i]))
            return core::fail(invalid_argument(
                fmt::format("Shard {} in stream {} under account {} has already been merged or split, and thus is not "
                            "eligible for merging or splitting.",
                            id, stream.name, ctx.account_id)));
        return located(shards, i);
    }
    return core::fail(
        not_found(fmt::format("Could not find shard {} in stream {} under account {}.", id, stream.name, ctx.account_id)));
}

// Appends a new open shard numbered by its position.
json::object& append_shard(Stream& stream, const Key& start, const Key& end) {
    json::array& shards = shards_of(stream);
    shards.emplace_back(new_shard(shards.size(), start, end));
    return shards.back().get_object();
}

core::Result<std::vector<Located>> open_shards(const Stream& stream) {
    std::vector<Located> out;
    const json::array& shards = shards_of(stream);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (!is_open(shards[i])) continue;
        auto shard = VELK_TRY(located(shards, i));
        out.push_back(shard);
    }
    return out;
}

// Closes the shard at `index` and gives its id.
core::Result<std::string> close_at(Db& db, Stream& stream, std::size_t index) {
    json::object& shard = shards_of(stream)[index].get_object();
    VELK_TRY(close_shard(db, stream.arn, shard));
    return std::string(shard_id(shard));
}

// Halves every shard open at the start of the pass.
core::Result<void> halve_all(Db& db, Stream& stream) {
    auto open = VELK_TRY(open_shards(stream));
    for (const Located& s : open) {
        if (s.start == s.end) return core::fail(invalid_argument("Shard hash range cannot be split further"));
        Key mid = s.start + (s.end - s.start) / 2;
        auto parent = VELK_TRY(close_at(db, stream, s.index));
        append_shard(stream, s.start, mid)["ParentShardId"] = parent;
        append_shard(stream, mid + 1, s.end)["ParentShardId"] = parent;
    }
    return {};
}

// Merges neighbouring pairs from the lowest keys up, at most `pairs` of them.
core::Result<void> merge_lowest(Db& db, Stream& stream, std::size_t pairs) {
    auto open = VELK_TRY(open_shards(stream));
    std::stable_sort(open.begin(), open.end(), [](const Located& a, const Located& b) { return a.start < b.start; });
    for (std::size_t p = 0; p < pairs && 2 * p + 1 < open.size(); ++p) {
        const Located& first = open[2 * p];
        const Located& second = open[2 * p + 1];
        auto a = VELK_TRY(close_at(db, stream, first.index));
        auto b = VELK_TRY(close_at(db, stream, second.index));
        json::object& merged = append_shard(stream, first.start, second.end);
        merged["ParentShardId"] = a;
        merged["AdjacentParentShardId"] = b;
    }
    return {};
}

}  // namespace

core::Result<model::ListShardsOutput> list_shards(S& s, const Ctx& ctx, model::ListShardsInput req) {
    return read_with_token(s, ctx, "shards", &model::ListShardsOutput::next_token,
                           [&](Db& db, Pending& pending) -> core::Result<model::ListShardsOutput> {
        StreamRef ref{req.stream_name, req.stream_arn, {}};
        std::string after = req.exclusive_start_shard_id.value_or("");
        if (req.next_token) {
            auto payload = VELK_TRY(check_token(db, ctx, "shards", *req.next_token));
            ref = StreamRef{std::nullopt, std::string(text_member(payload, "StreamARN")), {}};
            after = std::string(text_member(payload, "ExclusiveStartShardId"));
        }
        auto stream = VELK_TRY(find_stream(db, ctx, std::move(ref)));
        auto max = VELK_TRY(positive(req.max_results, "MaxResults", 1000));
        bool open_only = false;
        if (req.shard_filter) {
            const std::string& type = req.shard_filter->type;
            if (type == "AT_LATEST") {
                open_only = true;
            } else if (type == "AFTER_SHARD_ID") {
                after = req.shard_filter->shard_id.value_or("");
            } else if (!type.empty() && type != "AT_TRIM_HORIZON" && type != "FROM_TRIM_HORIZON") {
                return core::fail(core::error::not_implemented(kRow.name, "ListShards timestamp filters"));
            }
        }
        model::ListShardsOutput out;
        std::size_t kept = 0;
        const std::size_t limit = static_cast<std::size_t>(max);
        for (const json::value& shard : shards_of(stream)) {
            if ((open_only && !is_open(shard)) || !(shard_id(shard) > std::string_view(after))) continue;
            if (++kept > limit) break;
            auto record = VELK_TRY(protocol::bind::bind<model::Shard>(shard));
            out.shards.push_back(std::move(record));
        }
        if (kept > limit)
            pending = PendingToken{stream.arn,
                                   {{"StreamARN", stream.arn}, {"ExclusiveStartShardId", out.shards.back().shard_id}}};
        return out;
    });
}

core::Result<void> split_shard(S& s, const Ctx& ctx, model::SplitShardInput req) {
    return in_transaction(s, [&](Db& db) -> core::Result<void> {
        auto stream = VELK_TRY(open_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
        auto parent = VELK_TRY(locate(ctx, stream, req.shard_to_split));
        auto at = hash_key::parse(req.new_starting_hash_key);
        if (!at)
            return core::fail(validation(fmt::format(
                "1 validation error detected: Value '{}' at 'newStartingHashKey' failed to satisfy constraint: Member "
                "must satisfy regular expression pattern: 0|([1-9]\\d{{0,38}})",
                protocol::quotable(req.new_starting_hash_key))));
        // S + 1 < N, with S + 1 not wrapping past the last key.
        bool above = parent.start < hash_key::max_key() && parent.start + 1 < *at;
        if (!above || !(*at < parent.end))
            return core::fail(invalid_argument(fmt::format(
                "NewStartingHashKey {} used in SplitShard() on shard {} in stream {} under account {} is not both "
                "greater than one plus the shard's StartingHashKey {} and less than the shard's EndingHashKey {}.",
                hash_key::to_text(*at), req.shard_to_split, stream.name, ctx.account_id,
                hash_key::to_text(parent.start), hash_key::to_text(parent.end))));
        auto id = VELK_TRY(close_at(db, stream, parent.index));
        append_shard(stream, parent.start, *at - 1)["ParentShardId"] = id;
        append_shard(stream, *at, parent.end)["ParentShardId"] = id;
        return save_stream(db, stream);
    });
}

core::Result<void> merge_shards(S& s, const Ctx& ctx, model::MergeShardsInput req) {
    return in_transaction(s, [&](Db& db) -> core::Result<void> {
        auto stream = VELK_TRY(open_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
        auto first = VELK_TRY(locate(ctx, stream, req.shard_to_merge));
        // The adjacent shard's every fault answers its own id.
        auto refuse = [&] { return core::fail(invalid_argument(req.adjacent_shard_to_merge)); };
        std::optional<Located> second;
        const json::array& shards = shards_of(stream);
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (shard_id(shards[i]) != req.adjacent_shard_to_merge) continue;
            if (!is_open(shards[i])) return refuse();
            auto found = VELK_TRY(located(shards, i));
            second = found;
            break;
        }
        if (!second || second->index == first.index) return refuse();
        const Key last = hash_key::max_key();
        bool adjacent = (first.end < last && first.end + 1 == second->start) ||
                        (second->end < last && second->end + 1 == first.start);
        if (!adjacent) return refuse();
        auto a = VELK_TRY(close_at(db, stream, first.index));
        auto b = VELK_TRY(close_at(db, stream, second->index));
        json::object& merged =
            append_shard(stream, std::min(first.start, second->start), std::max(first.end, second->end));
        merged["ParentShardId"] = a;
        merged["AdjacentParentShardId"] = b;
        return save_stream(db, stream);
    });
}

core::Result<model::UpdateShardCountOutput> update_shard_count(S& s, const Ctx& ctx, model::UpdateShardCountInput req) {
    return in_transaction(s, [&](Db& db) -> core::Result<model::UpdateShardCountOutput> {
        auto stream = VELK_TRY(open_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
        if (const json::value* d = stream.doc.if_contains("StreamModeDetails");
            d && d->is_object() && text_member(d->get_object(), "StreamMode") == "ON_DEMAND")
            return core::fail(validation(fmt::format(
                "Request is invalid. Stream {} under account {} is in On-Demand mode.", stream.name, ctx.account_id)));
        if (req.scaling_type != "UNIFORM_SCALING") return core::fail(invalid_argument("Invalid ScalingType"));
        auto target = VELK_TRY(positive(req.target_shard_count, "TargetShardCount", 0));
        if (target > 10000) return core::fail(invalid_argument("TargetShardCount must be between 1 and 10000"));
        auto count_open = [&] {
            std::size_t n = 0;
            for (const json::value& shard : shards_of(stream))
                if (is_open(shard)) ++n;
            return n;
        };
        const std::size_t want = static_cast<std::size_t>(target);
        const std::size_t before = count_open();
        while (count_open() < want) VELK_TRY(halve_all(db, stream));
        for (std::size_t open = count_open(); open > want; open = count_open())
            VELK_TRY(merge_lowest(db, stream, open - want));
        VELK_TRY(save_stream(db, stream));
        model::UpdateShardCountOutput out;
        out.current_shard_count = static_cast<std::int32_t>(before);
        out.stream_arn = stream.arn;
        out.stream_name = stream.name;
        out.target_shard_count = target;
        return out;
    });
}

}  // namespace velk::kinesis::service
