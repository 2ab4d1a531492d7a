// PutEvents: each entry becomes an event document published on its bus, in
// a transaction of its own; a failed entry is reported in its place and the
// others go on.
#include "core/clock.h"
#include "protocol/bind.h"
#include "protocol/json.h"
#include "protocol/timestamp.h"
#include "services/events/generated_tables.h"
#include "services/events/requests.h"
#include "services/events/service.h"

#include <boost/json.hpp>

namespace velk::events::service {

namespace bj = boost::json;

namespace {

// The entry's event document, or the fault that fails the entry.
core::Result<bj::value> event_document(const core::RequestContext& ctx, const model::PutEventsRequestEntry& entry) {
    if (!entry.source || entry.source->empty()) return core::fail(validation("Source is required"));
    if (!entry.detail_type || entry.detail_type->empty()) return core::fail(validation("DetailType is required"));
    if (!entry.detail) return core::fail(validation("Detail is required"));
    auto detail = protocol::json::parse(*entry.detail);
    if (!detail) return core::fail(validation("Detail must be valid JSON"));
    if (!detail->is_object()) return core::fail(validation("Detail must be a JSON object"));
    std::int64_t seconds = entry.time ? *entry.time : core::clock::now_seconds();
    return bj::value(bj::object{{"version", "0"},
                                {"id", core::new_uuid_string()},
                                {"source", *entry.source},
                                {"detail-type", *entry.detail_type},
                                {"account", ctx.account_id},
                                {"region", ctx.region},
                                {"time", protocol::timestamp::format_iso8601(seconds)},
                                {"resources", bj::array(entry.resources.begin(), entry.resources.end())},
                                {"detail", std::move(*detail)}});
}

}  // namespace

core::Result<model::PutEventsResponse> put_events(EventBridgeService& s, const core::RequestContext& ctx,
                                                  model::PutEventsRequest req) {
    if (req.endpoint_id) return core::fail(core::error::not_implemented("events", "global endpoints"));
    if (req.entries.empty() || req.entries.size() > 10)
        return core::fail(validation("Entries must contain 1\u201310 events"));
    model::PutEventsResponse answer;
    std::int32_t failed = 0;
    for (const model::PutEventsRequestEntry& entry : req.entries) {
        model::PutEventsResultEntry result;
        auto doc = event_document(ctx, entry);
        core::Result<void> published = doc ? s.publish_events(ctx, entry.event_bus_name, *doc)
                                           : core::Result<void>(core::fail(doc.error()));
        if (published) {
            result.event_id = std::string(doc->as_object().at("id").as_string());
        } else {
            ++failed;
            result.error_code = published.error().code;
            result.error_message = published.error().message;
        }
        answer.entries.push_back(std::move(result));
    }
    answer.failed_entry_count = failed;
    return answer;
}

}  // namespace velk::events::service
