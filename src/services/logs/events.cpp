// Log events: FilterLogEvents reads them back; the Lambda log delivery is the
// only way they are written.
#include "core/clock.h"
#include "core/store.h"
#include "services/logs/generated_shapes.h"
#include "services/logs/rules.h"
#include "services/logs/service.h"
#include "services/logs/storage.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace velk::logs::service {

std::int64_t now_millis() { return core::clock::now_ms(); }

core::Result<model::FilterLogEventsResponse> filter_log_events(LogsService& s, const core::RequestContext& ctx,
                                                               model::FilterLogEventsRequest req) {
    auto name = VELK_TRY(parse_log_group_arn(ctx, req.log_group_name, req.log_group_identifier));
    storage::GroupKey key{ctx.account_id, ctx.region, name};

    auto group = s.db().with_read([&](storage::Db& db) { return storage::select_log_group(db, key); });
    if (!group) return core::fail(std::move(group.error()));
    if (!*group) return core::fail(group_missing(name));

    // The limit and the token are checked before the events are read; only
    // the group lookup comes first, so the order of the errors is the same.
    std::int32_t page_size = req.limit.value_or(rules::kFilterLogEventsMaxLimit);
    if (page_size < 1 || page_size > rules::kFilterLogEventsMaxLimit)
        return core::fail(core::AwsError::sender_error(400, "InvalidParameterException",
                                                       "limit must be between 1 and 10000"));
    std::uint64_t start = 0;
    if (req.next_token) {
        auto pos = rules::parse_page_token(*req.next_token);
        if (!pos) return core::fail(core::AwsError::sender_error(400, "InvalidParameterException", "Invalid nextToken"));
        start = *pos;
    }

    storage::EventFilter filter;
    filter.start_time = req.start_time;
    filter.end_time = req.end_time;
    filter.stream_names = req.log_stream_names;
    filter.stream_prefix = req.log_stream_name_prefix;
    if (req.filter_pattern) {
        std::string_view pattern = rules::message_pattern(*req.filter_pattern);
        if (!pattern.empty()) filter.message_contains = std::string(pattern);
    }
    // Only the page and one event past it are read: that one decides the
    // token. A position beyond any possible count reads nothing.
    constexpr auto kMaxPosition = static_cast<std::uint64_t>(INT64_MAX);
    filter.skip = static_cast<std::int64_t>(std::min(start, kMaxPosition));
    filter.count = page_size + 1;
    auto rows = s.db().with_read([&](storage::Db& db) { return storage::search_events(db, key, filter); });
    if (!rows) return core::fail(std::move(rows.error()));

    model::FilterLogEventsResponse out;
    const bool more = rows->size() > static_cast<std::size_t>(page_size);
    if (more) rows->pop_back();
    out.events.reserve(rows->size());
    for (auto& e : *rows) {
        model::FilteredLogEvent ev;
        ev.event_id = std::to_string(e.id);
        ev.ingestion_time = e.ingestion_time;
        ev.log_stream_name = std::move(e.log_stream_name);
        ev.message = std::move(e.message);
        ev.timestamp = e.timestamp;
        out.events.push_back(std::move(ev));
    }
    if (more) out.next_token = std::to_string(start + static_cast<std::uint64_t>(page_size));

    std::set<std::string> streams;
    for (const auto& ev : out.events) streams.insert(*ev.log_stream_name);
    for (const auto& stream : streams) out.searched_log_streams.push_back({stream, true});
    return out;
}

core::Result<void> deliver_lambda_logs(LogsService& s, std::string_view function_arn, std::string_view request_id,
                                       std::string_view text) {
    return deliver_lambda_logs_at(s, function_arn, request_id, text, now_millis());
}

core::Result<void> deliver_lambda_logs_at(LogsService& s, std::string_view function_arn, std::string_view request_id,
                                          std::string_view text, std::int64_t now_ms) {
    auto arn = rules::parse_function_arn(function_arn);
    if (!arn)
        return core::fail(
            core::AwsError::receiver(500, "InternalFailure", "invalid Lambda function ARN for log delivery"));
    const std::string group = "/aws/lambda/" + std::string(arn->function_name);
    const std::string stream = rules::lambda_stream_name(now_ms, request_id);
    const auto lines = rules::split_lines(text);
    storage::GroupKey key{arn->account_id, arn->region, group};
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        if (auto r = storage::insert_log_group_if_absent(db, key, now_ms); !r) return r;
        std::int64_t added = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto r = storage::insert_log_event(db, key, stream, now_ms + static_cast<std::int64_t>(i), now_ms, lines[i]);
            if (!r) return r;
            added += static_cast<std::int64_t>(lines[i].size());
        }
        // One update for the whole delivery: the transaction holds the
        // database's locks, so nobody sees the total half-way anyway.
        auto bytes = VELK_TRY(storage::read_stored_bytes(db, key));
        return storage::set_stored_bytes(db, key, bytes + added);
    });
}

}  // namespace velk::logs::service

namespace velk::logs {

core::Result<void> LogsService::deliver_lambda_logs(std::string_view function_arn, std::string_view request_id,
                                                    std::string_view text) {
    return service::deliver_lambda_logs(*this, function_arn, request_id, text);
}

}  // namespace velk::logs
