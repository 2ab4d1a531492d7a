// The EventBridge service object: the awsJson 1.1 entry and the inspection
// path "/velk-api/events/deliveries", the operations velk carries out (buses,
// rules and targets, TestEventPattern, PutEvents), in-process publishing for
// other services (publisher.h) and the "velk-eventbridg" delivery worker.
//
// All state lives in the "events" database; the object holds its handle, the
// narrow interfaces of the services it delivers to and its worker. Every
// method may be called from any thread: each store access takes the
// database's locks for one transaction, and none is held while SQS or
// Lambda is called.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/events/generated_declarations.h"
#include "services/events/publisher.h"
#include "services/events/row.h"
#include "services/events/storage.h"

#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::sqs {
class QueueDelivery;
}
namespace velk::lambda {
class AsyncInvoker;
}

namespace velk::events {

// On the service base; it overrides only what its claims add (the delivery
// log's inspection path).
class EventBridgeService final : public kit::ServiceBase<EventBridgeService>, public EventPublisher {
public:
    // Opens the "events" database through the store. `sqs` and `lambda` may
    // be null: a target of a service not present fails its attempts as that
    // service would answer for a resource it does not have.
    static core::Result<std::shared_ptr<EventBridgeService>> create(core::store::Store& store,
                                                                    std::shared_ptr<sqs::QueueDelivery> sqs,
                                                                    std::shared_ptr<lambda::AsyncInvoker> lambda);
    EventBridgeService(std::shared_ptr<core::store::ServiceDb> db, std::shared_ptr<sqs::QueueDelivery> sqs,
                       std::shared_ptr<lambda::AsyncInvoker> lambda);

    bool claims_request(const core::Request& req) const override;

    core::Result<void> publish_events(const core::RequestContext& ctx, std::optional<std::string_view> bus,
                                      const boost::json::value& event) override;

    // One attempt at the oldest due delivery, if any
    // (or, first, the write of an outcome an earlier pass could not record).
    // A storage error of the claim or of the outcome is the result.
    core::Result<void> deliver_next_due();
    // One pass of the worker: an attempt at every due delivery, oldest
    // first, the outcomes written a batch at a time (first, the outcomes an
    // earlier pass could not record). A storage error ends the pass.
    core::Result<void> deliver_due();

    // Runs `body(storage::Db&)` in one transaction of the service's database.
    template <class F>
    auto transact(F&& body) {
        return db_->with_transaction(std::forward<F>(body));
    }
    // Runs `body(storage::Db&)`, which only reads, in one read transaction on
    // a read connection, beside the writers.
    template <class F>
    auto read(F&& body) {
        return db_->with_read(std::forward<F>(body));
    }

private:
    struct Outcome {
        std::string id;
        std::string state;
        std::int32_t attempts = 0;
        std::optional<std::string> error;
        std::string account;
        std::string region;
    };
    core::Result<void> record(std::span<const Outcome> outcomes);
    core::Result<void> write_unwritten();
    // No delivery nor outcome write is tried for a while (room_wait_until_ms_).
    void wait_for_room();
    // One attempt at each delivery, their outcomes in the same order. The
    // messages for SQS queues are stored together, as one transaction of
    // SQS's.
    std::vector<Outcome> deliver(std::span<const storage::DueDelivery> deliveries);
    // One pass of the delivery worker (the base's background pass, started
    // once the listener is bound): deliver_due, its error printed.
    void run_pass();

    std::shared_ptr<sqs::QueueDelivery> sqs_;
    std::shared_ptr<lambda::AsyncInvoker> lambda_;

    // The outcomes of deliveries already sent whose write failed: only the
    // write is retried, so a store fault never sends a delivery again.
    std::vector<Outcome> unwritten_;
    // Until then (core::clock::now_ms) no delivery is tried: a store refused
    // one, or its outcome, for room.
    std::int64_t room_wait_until_ms_ = 0;
};

namespace service {

// ---- buses ----
core::Result<model::CreateEventBusResponse> create_event_bus(EventBridgeService& s, const core::RequestContext& ctx,
                                                             model::CreateEventBusRequest req);
core::Result<void> delete_event_bus(EventBridgeService& s, const core::RequestContext& ctx,
                                    model::DeleteEventBusRequest req);
core::Result<model::ListEventBusesResponse> list_event_buses(EventBridgeService& s, const core::RequestContext& ctx,
                                                             model::ListEventBusesRequest req);
core::Result<model::DescribeEventBusResponse> describe_event_bus(EventBridgeService& s,
                                                                 const core::RequestContext& ctx,
                                                                 model::DescribeEventBusRequest req);

// ---- rules and targets ----
core::Result<model::PutRuleResponse> put_rule(EventBridgeService& s, const core::RequestContext& ctx,
                                              model::PutRuleRequest req);
core::Result<model::DescribeRuleResponse> describe_rule(EventBridgeService& s, const core::RequestContext& ctx,
                                                        model::DescribeRuleRequest req);
core::Result<model::ListRulesResponse> list_rules(EventBridgeService& s, const core::RequestContext& ctx,
                                                  model::ListRulesRequest req);
core::Result<void> enable_rule(EventBridgeService& s, const core::RequestContext& ctx, model::EnableRuleRequest req);
core::Result<void> disable_rule(EventBridgeService& s, const core::RequestContext& ctx, model::DisableRuleRequest req);
core::Result<void> delete_rule(EventBridgeService& s, const core::RequestContext& ctx, model::DeleteRuleRequest req);
core::Result<model::PutTargetsResponse> put_targets(EventBridgeService& s, const core::RequestContext& ctx,
                                                    model::PutTargetsRequest req);
core::Result<model::RemoveTargetsResponse> remove_targets(EventBridgeService& s, const core::RequestContext& ctx,
                                                          model::RemoveTargetsRequest req);
core::Result<model::ListTargetsByRuleResponse> list_targets_by_rule(EventBridgeService& s,
                                                                    const core::RequestContext& ctx,
                                                                    model::ListTargetsByRuleRequest req);
core::Result<model::TestEventPatternResponse> test_event_pattern(EventBridgeService& s,
                                                                 const core::RequestContext& ctx,
                                                                 model::TestEventPatternRequest req);

// ---- events ----
core::Result<model::PutEventsResponse> put_events(EventBridgeService& s, const core::RequestContext& ctx,
                                                  model::PutEventsRequest req);

// The payload a target receives: its Input, the part of the event its
// InputPath selects, or the whole event.
core::Result<boost::json::value> target_payload(const boost::json::value& target, const boost::json::value& event);

}  // namespace service

}  // namespace velk::events
