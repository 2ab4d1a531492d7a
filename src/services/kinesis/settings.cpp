// Stream settings: tags, retention, encryption, shard-level metrics and the
// capacity mode, kept in the stream's document.
#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/generated_tables.h"
#include "services/kinesis/stream.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include <algorithm>

namespace velk::kinesis::service {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxTags = 50;
constexpr std::int32_t kMinRetentionHours = 24;
constexpr std::int32_t kMaxRetentionHours = 8760;

json::object& tags_of(Stream& stream) {
    json::value& tags = stream.doc["Tags"];
    if (!tags.is_object()) tags = json::object();
    return tags.get_object();
}

// Runs `change(stream)` on the named stream and saves the document when it
// succeeds.
template <class F>
core::Result<void> change_stream(S& s, const Ctx& ctx, StreamRef ref, F&& change) {
    return in_transaction(s, [&](Db& db) -> core::Result<void> {
        auto stream = VELK_TRY(open_stream(db, ctx, std::move(ref)));
        if (auto r = change(db, stream); !r) return r;
        return save_stream(db, stream);
    });
}

enum class Direction { increase, decrease };

core::Result<void> set_retention(S& s, const Ctx& ctx, StreamRef ref, std::int32_t requested, Direction direction) {
    return change_stream(s, ctx, std::move(ref), [&](Db& db, Stream& stream) -> core::Result<void> {
        auto hours = VELK_TRY(positive(requested, "RetentionPeriodHours", 0));
        std::int64_t current = 24;
        if (const json::value* v = stream.doc.if_contains("RetentionPeriodHours")) {
            if (v->is_int64() && v->get_int64() >= 0) current = v->get_int64();
            if (v->is_uint64()) current = static_cast<std::int64_t>(v->get_uint64());
        }
        if (hours < kMinRetentionHours)
            return core::fail(invalid_argument(fmt::format(
                "Minimum allowed retention period is 24 hours. Requested retention period ({} hours) is too short.",
                hours)));
        if (hours > kMaxRetentionHours)
            return core::fail(invalid_argument(fmt::format(
                "Maximum allowed retention period is 8760 hours. Requested retention period ({} hours) is too long.",
                hours)));
        if (direction == Direction::increase && hours < current)
            return core::fail(invalid_argument(
                fmt::format("Requested retention period ({} hours) for stream {} can not be shorter than existing "
                            "retention period ({} hours). Use DecreaseRetentionPeriod API.",
                            hours, stream.name, current)));
        if (direction == Direction::decrease && hours > current)
            return core::fail(invalid_argument(
                fmt::format("Requested retention period ({} hours) for stream {} can not be longer than existing "
                            "retention period ({} hours). Use IncreaseRetentionPeriod API.",
                            hours, stream.name, current)));
        stream.doc["RetentionPeriodHours"] = hours;
        return trim_stream(db, stream, retention_cutoff(stream.doc, now_seconds()));
    });
}

json::array current_metrics(const Stream& stream) {
    if (const json::value* m = stream.doc.if_contains("EnhancedMonitoring"); m && m->is_array() && !m->get_array().empty())
        if (const json::object* first = m->get_array()[0].if_object())
            if (const json::value* list = first->if_contains("ShardLevelMetrics"); list && list->is_array())
                return list->get_array();
    return {};
}

std::vector<std::string> texts_of(const json::array& a) {
    std::vector<std::string> out;
    for (const json::value& v : a)
        if (v.is_string()) out.emplace_back(v.get_string());
    return out;
}

enum class Metrics { enable, disable };

core::Result<model::EnhancedMonitoringOutput> set_metrics(S& s, const Ctx& ctx, StreamRef ref,
                                                          const std::vector<std::string>& requested, Metrics how) {
    if (requested.empty()) return core::fail(invalid_argument("ShardLevelMetrics required"));
    model::EnhancedMonitoringOutput out;
    auto r = change_stream(s, ctx, std::move(ref), [&](Db&, Stream& stream) -> core::Result<void> {
        json::array current = current_metrics(stream);
        json::array desired = current;
        if (how == Metrics::enable) {
            for (const std::string& m : requested)
                if (std::find(desired.begin(), desired.end(), json::value(m)) == desired.end()) desired.emplace_back(m);
        } else if (std::find(requested.begin(), requested.end(), "ALL") != requested.end()) {
            desired.clear();
        } else {
            json::array kept;
            for (const json::value& m : desired)
                if (!m.is_string() || std::find(requested.begin(), requested.end(), m.get_string()) == requested.end())
                    kept.push_back(m);
            desired = std::move(kept);
        }
        out.current_shard_level_metrics = texts_of(current);
        out.desired_shard_level_metrics = texts_of(desired);
        out.stream_arn = stream.arn;
        out.stream_name = stream.name;
        stream.doc["EnhancedMonitoring"] = json::array{json::object{{"ShardLevelMetrics", std::move(desired)}}};
        return {};
    });
    if (!r) return core::fail(std::move(r.error()));
    return out;
}

}  // namespace

core::Result<void> add_tags_to_stream(S& s, const Ctx& ctx, model::AddTagsToStreamInput req) {
    // An empty map is the same as none.
    if (req.tags.empty()) return core::fail(invalid_argument("Tags required"));
    return change_stream(s, ctx, {req.stream_name, req.stream_arn, {}}, [&](Db&, Stream& stream) -> core::Result<void> {
        json::object& tags = tags_of(stream);
        for (const auto& [key, value] : req.tags) tags[key] = value;
        if (tags.size() > kMaxTags)
            return core::fail(core::AwsError::sender_error(400, "LimitExceededException", "Maximum 50 tags per stream"));
        return {};
    });
}

core::Result<void> remove_tags_from_stream(S& s, const Ctx& ctx, model::RemoveTagsFromStreamInput req) {
    return change_stream(s, ctx, {req.stream_name, req.stream_arn, {}}, [&](Db&, Stream& stream) -> core::Result<void> {
        json::object& tags = tags_of(stream);
        for (const std::string& key : req.tag_keys) tags.erase(key);
        return {};
    });
}

core::Result<model::ListTagsForStreamOutput> list_tags_for_stream(S& s, const Ctx& ctx,
                                                                  model::ListTagsForStreamInput req) {
    return in_read(s, [&](Db& db) -> core::Result<model::ListTagsForStreamOutput> {
        auto stream = VELK_TRY(find_stream(db, ctx, {req.stream_name, req.stream_arn, {}}));
        auto limit = VELK_TRY(positive(req.limit, "Limit", 10));
        std::string_view after = req.exclusive_start_tag_key ? std::string_view(*req.exclusive_start_tag_key) : "";
        std::vector<std::pair<std::string, std::string>> tags;
        for (const auto& [key, value] : tags_of(stream))
            if (std::string_view(key) > after)
                tags.emplace_back(std::string(key), value.is_string() ? std::string(value.get_string()) : std::string());
        std::sort(tags.begin(), tags.end());
        model::ListTagsForStreamOutput out;
        const std::size_t n = static_cast<std::size_t>(limit);
        for (std::size_t i = 0; i < tags.size() && i < n; ++i)
            out.tags.push_back(model::Tag{tags[i].first, tags[i].second});
        out.has_more_tags = tags.size() > n;
        return out;
    });
}

core::Result<void> increase_stream_retention_period(S& s, const Ctx& ctx,
                                                    model::IncreaseStreamRetentionPeriodInput req) {
    return set_retention(s, ctx, {req.stream_name, req.stream_arn, {}}, req.retention_period_hours,
                         Direction::increase);
}

core::Result<void> decrease_stream_retention_period(S& s, const Ctx& ctx,
                                                    model::DecreaseStreamRetentionPeriodInput req) {
    return set_retention(s, ctx, {req.stream_name, req.stream_arn, {}}, req.retention_period_hours,
                         Direction::decrease);
}

core::Result<void> start_stream_encryption(S& s, const Ctx& ctx, model::StartStreamEncryptionInput req) {
    if (req.encryption_type != "KMS" || req.key_id.empty())
        return core::fail(invalid_argument("KMS EncryptionType and KeyId required"));
    return change_stream(s, ctx, {req.stream_name, req.stream_arn, {}}, [&](Db&, Stream& stream) -> core::Result<void> {
        stream.doc["EncryptionType"] = "KMS";
        stream.doc["KeyId"] = req.key_id;
        return {};
    });
}

core::Result<void> stop_stream_encryption(S& s, const Ctx& ctx, model::StopStreamEncryptionInput req) {
    return change_stream(s, ctx, {req.stream_name, req.stream_arn, {}}, [&](Db&, Stream& stream) -> core::Result<void> {
        stream.doc["EncryptionType"] = "NONE";
        stream.doc.erase("KeyId");
        return {};
    });
}

core::Result<model::EnhancedMonitoringOutput> enable_enhanced_monitoring(S& s, const Ctx& ctx,
                                                                         model::EnableEnhancedMonitoringInput req) {
    return set_metrics(s, ctx, {req.stream_name, req.stream_arn, {}}, req.shard_level_metrics, Metrics::enable);
}

core::Result<model::EnhancedMonitoringOutput> disable_enhanced_monitoring(S& s, const Ctx& ctx,
                                                                          model::DisableEnhancedMonitoringInput req) {
    return set_metrics(s, ctx, {req.stream_name, req.stream_arn, {}}, req.shard_level_metrics, Metrics::disable);
}

core::Result<void> update_stream_mode(S& s, const Ctx& ctx, model::UpdateStreamModeInput req) {
    const std::string& mode = req.stream_mode_details.stream_mode;
    if (mode != "PROVISIONED" && mode != "ON_DEMAND") return core::fail(invalid_argument("Invalid stream mode"));
    return change_stream(s, ctx, {std::nullopt, req.stream_arn, {}}, [&](Db&, Stream& stream) -> core::Result<void> {
        stream.doc["StreamModeDetails"] = json::object{{"StreamMode", mode}};
        return {};
    });
}

}  // namespace velk::kinesis::service
