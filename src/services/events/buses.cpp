// Event buses: CreateEventBus, DeleteEventBus, ListEventBuses and
// DescribeEventBus. The bus "default" exists in every account and region
// without a row: it cannot be created or deleted, and it is listed and
// described from built-in values.
#include "protocol/bind.h"
#include "services/events/generated_tables.h"
#include "services/events/requests.h"
#include "services/events/service.h"

#include <boost/json.hpp>

#include <algorithm>

namespace velk::events::service {

namespace bj = boost::json;

namespace {

std::string_view name_of(const bj::value& item) {
    const bj::value* n = item.as_object().if_contains("Name");
    return n && n->is_string() ? std::string_view(n->get_string()) : std::string_view();
}

}  // namespace

core::Result<model::CreateEventBusResponse> create_event_bus(EventBridgeService& s, const core::RequestContext& ctx,
                                                             model::CreateEventBusRequest req) {
    if (!valid_name(req.name, 256)) return core::fail(validation("Invalid resource name"));
    VELK_TRY(reject_unsupported_settings(protocol::bind::write_json(req), {"Description", "Name"}));
    if (req.name == "default") return core::fail(validation("The default event bus already exists"));
    std::string arn = bus_arn(ctx, req.name);
    bj::value doc = bj::object{{"Name", req.name}, {"Arn", arn},
                               {"Description", req.description ? bj::value(*req.description) : bj::value(nullptr)}};
    auto r = s.transact([&](storage::Db& db) { return storage::create_event_bus_tx(db, ctx, req.name, doc); });
    if (!r) return core::fail(std::move(r.error()));
    bj::object answer{{"EventBusArn", arn}};
    if (req.description) answer["Description"] = *req.description;
    return protocol::bind::read_json<model::CreateEventBusResponse>(answer);
}

core::Result<void> delete_event_bus(EventBridgeService& s, const core::RequestContext& ctx,
                                    model::DeleteEventBusRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.name));
    if (bus == "default") return core::fail(validation("Cannot delete default event bus"));
    return s.transact([&](storage::Db& db) { return storage::delete_event_bus_tx(db, ctx, bus); });
}

core::Result<model::ListEventBusesResponse> list_event_buses(EventBridgeService& s, const core::RequestContext& ctx,
                                                             model::ListEventBusesRequest req) {
    auto stored = s.read([&](storage::Db& db) { return storage::list_event_buses(db, ctx); });
    if (!stored) return core::fail(std::move(stored.error()));
    std::vector<bj::value> items = std::move(*stored);
    items.push_back(bj::object{{"Name", "default"}, {"Arn", bus_arn(ctx, "default")}});
    std::stable_sort(items.begin(), items.end(),
                     [](const bj::value& a, const bj::value& b) { return name_of(a) < name_of(b); });
    if (req.name_prefix)
        std::erase_if(items, [&](const bj::value& item) { return !name_of(item).starts_with(*req.name_prefix); });
    auto page = VELK_TRY(page_request(std::move(items), req.limit, req.next_token, "Name"));
    bj::object answer{{"EventBuses", bj::array(page.items.begin(), page.items.end())}};
    if (page.next_token) answer["NextToken"] = *page.next_token;
    return protocol::bind::read_json<model::ListEventBusesResponse>(answer);
}

core::Result<model::DescribeEventBusResponse> describe_event_bus(EventBridgeService& s,
                                                                 const core::RequestContext& ctx,
                                                                 model::DescribeEventBusRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.name));
    auto doc = s.read([&](storage::Db& db) { return storage::describe_event_bus_tx(db, ctx, bus); });
    if (!doc) return core::fail(std::move(doc.error()));
    return protocol::bind::read_json<model::DescribeEventBusResponse>(*doc);
}

}  // namespace velk::events::service
