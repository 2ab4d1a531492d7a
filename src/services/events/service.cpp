// The EventBridge entry (awsJson 1.1 and the delivery log), construction,
// reset and in-process publishing.
#include "services/events/service.h"

#include "core/store.h"
#include "services/events/operations.h"
#include "services/events/requests.h"
#include "services/lambda/async_invoke.h"
#include "services/sqs/delivery.h"

#include "core/sqlite.h"

namespace velk::events {

namespace {
// Reset empties the four tables; the built-in bus stays.
constexpr kit::Storage kStorage{&storage::migrations, &storage::reset_tx};
// Between passes the delivery worker waits this long.
constexpr auto kPause = std::chrono::milliseconds(50);
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(EventBridgeService::create(deps.store, kit::find_implementation<sqs::QueueDelivery>(deps.built),
                                                 kit::find_implementation<lambda::AsyncInvoker>(deps.built)));
}

core::Result<std::shared_ptr<EventBridgeService>> EventBridgeService::create(
    core::store::Store& store, std::shared_ptr<sqs::QueueDelivery> sqs, std::shared_ptr<lambda::AsyncInvoker> lambda) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    return std::make_shared<EventBridgeService>(std::move(db), std::move(sqs), std::move(lambda));
}

EventBridgeService::EventBridgeService(std::shared_ptr<core::store::ServiceDb> db,
                                       std::shared_ptr<sqs::QueueDelivery> sqs,
                                       std::shared_ptr<lambda::AsyncInvoker> lambda)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)), sqs_(std::move(sqs)), lambda_(std::move(lambda)) {
    run_in_background("velk-eventbridg", kPause, &EventBridgeService::run_pass);
}

bool EventBridgeService::claims_request(const core::Request& req) const { return claims(req); }

core::Result<void> EventBridgeService::publish_events(const core::RequestContext& ctx,
                                                      std::optional<std::string_view> bus,
                                                      const boost::json::value& event) {
    auto name =
        VELK_TRY(service::resolve_bus_name(ctx, bus ? std::optional<std::string>(std::string(*bus)) : std::nullopt));
    return transact([&](storage::Db& db) { return storage::publish_events_tx(db, ctx, name, event); });
}

}  // namespace velk::events
