// The "events" database: its one migration and every statement the service
// runs, grouped as the transaction bodies of the operations. Each body takes
// the connection inside the transaction its caller opened
// (`ServiceDb::with_transaction`): a body's error rolls back everything it
// wrote. Every row and every query is scoped by the context's account and
// region; every value is bound as a parameter.
//
// The JSON columns hold the service's own compact documents (members in
// ascending byte order): buses {"Arn","Description","Name"}, rules
// {"Arn","Description","EventBusName","EventPattern","Name","State"},
// targets as their wire form, deliveries' events as built by publishing.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/store.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::events::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// The rule state that publishing matches; any other text is skipped.
inline constexpr std::string_view kEnabled = "ENABLED";

// ---- buses ----

// Whether the bus exists ("default" always does): 400
// "ResourceNotFoundException" "Resource does not exist: {bus}" when not.
core::Result<void> find_bus(Db& db, const core::RequestContext& ctx, std::string_view bus);
core::Result<void> create_event_bus_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                       const boost::json::value& doc);
core::Result<void> delete_event_bus_tx(Db& db, const core::RequestContext& ctx, std::string_view bus);
core::Result<boost::json::value> describe_event_bus_tx(Db& db, const core::RequestContext& ctx, std::string_view bus);
// The stored bus documents in name order ("default" is not among them).
core::Result<std::vector<boost::json::value>> list_event_buses(Db& db, const core::RequestContext& ctx);

// ---- rules ----

core::Result<void> put_rule_tx(Db& db, const core::RequestContext& ctx, std::string_view bus, std::string_view rule,
                               const boost::json::value& doc);
// The rule's document: 400 "ResourceNotFoundException" "Resource does not
// exist: {rule}" when it has none.
core::Result<boost::json::value> describe_rule_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                                  std::string_view rule);
core::Result<std::vector<boost::json::value>> list_rules_tx(Db& db, const core::RequestContext& ctx,
                                                            std::string_view bus);
core::Result<void> set_rule_state_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                     std::string_view rule, std::string_view state);
core::Result<void> delete_rule_tx(Db& db, const core::RequestContext& ctx, std::string_view bus, std::string_view rule);

// ---- targets ----

// Validates and stores each target (its wire form) in order; a target that
// fails is an entry {"ErrorCode","ErrorMessage","TargetId"} of the answer
// {"FailedEntries": [...], "FailedEntryCount": n} and the next is taken.
core::Result<boost::json::value> put_targets_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                                std::string_view rule, const std::vector<boost::json::value>& targets);
core::Result<void> remove_targets_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                     std::string_view rule, const std::vector<std::string>& ids);
core::Result<std::vector<boost::json::value>> list_targets_by_rule_tx(Db& db, const core::RequestContext& ctx,
                                                                      std::string_view bus, std::string_view rule);

// ---- deliveries ----

// One "queued" delivery per target of every enabled rule of the bus whose
// pattern matches the event, rules in name order, targets in id order.
core::Result<void> publish_events_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                     const boost::json::value& event);

struct DueDelivery {
    std::string id;
    std::string account;
    std::string region;
    std::string endpoint;
    std::string target;
    std::string config;
    std::string event;
    std::int32_t attempts = 0;
    std::int64_t rowid = 0;  // insertion order
};

// The first inserted row in `state` due at `now_ms`; it stays as it is.
core::Result<std::optional<DueDelivery>> select_due_delivery(Db& db, std::string_view state, std::int64_t now_ms);
// At most `limit` rows in `state` due at `now_ms` inserted after `after_rowid`,
// in insertion order; they stay as they are.
core::Result<std::vector<DueDelivery>> select_due_deliveries(Db& db, std::string_view state, std::int64_t now_ms,
                                                             std::int64_t after_rowid, std::int64_t limit);
// Sets the row's state, attempts, error and due (now + attempts seconds);
// no row (a reset since the claim) changes nothing. A finished one
// ("succeeded", "failed") keeps neither event nor target configuration,
// and the finished rows of its account and region beyond the newest 100
// are deleted (prune_finished_deliveries) unless `prune` is false (the
// caller prunes once for many outcomes).
core::Result<void> record_delivery_outcome_tx(Db& db, std::string_view id, std::string_view state,
                                              std::int32_t attempts, const std::optional<std::string>& error,
                                              std::int64_t now_ms, bool prune = true);
// Deletes the finished deliveries of an account and region that are not
// among its newest 100 rows of any state: nothing the console lists,
// nothing a retry needs.
core::Result<void> prune_finished_deliveries(Db& db, std::string_view account, std::string_view region);
// {"deliveries": [{"attempts","error","id","state","target"}, ...]}, newest
// first, at most 100, of the context's account and region.
core::Result<boost::json::value> list_deliveries(Db& db, const core::RequestContext& ctx);

core::Result<void> reset_tx(Db& db);

}  // namespace velk::events::storage
