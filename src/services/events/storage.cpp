#include "services/events/storage.h"

#include "core/sqlite.h"
#include "protocol/json.h"
#include "services/events/pattern.h"
#include "services/events/requests.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace velk::events::storage {

namespace bj = boost::json;

namespace {

// Written once and never altered: a database records it as applied.
constexpr std::string_view kMigration1 =
    "\n"
    "CREATE TABLE buses (account TEXT NOT NULL, region TEXT NOT NULL, name TEXT NOT NULL, config TEXT NOT NULL, "
    "PRIMARY KEY(account,region,name));\n"
    "CREATE TABLE rules (account TEXT NOT NULL, region TEXT NOT NULL, bus TEXT NOT NULL, name TEXT NOT NULL, "
    "config TEXT NOT NULL, PRIMARY KEY(account,region,bus,name));\n"
    "CREATE TABLE targets (account TEXT NOT NULL, region TEXT NOT NULL, bus TEXT NOT NULL, rule TEXT NOT NULL, "
    "id TEXT NOT NULL, config TEXT NOT NULL, PRIMARY KEY(account,region,bus,rule,id), "
    "FOREIGN KEY(account,region,bus,rule) REFERENCES rules(account,region,bus,name) ON DELETE CASCADE);\n"
    "CREATE TABLE deliveries (id TEXT PRIMARY KEY, account TEXT NOT NULL, region TEXT NOT NULL, "
    "endpoint TEXT NOT NULL, target TEXT NOT NULL, config TEXT NOT NULL, event TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, due INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'queued', "
    "error TEXT);\n"
    "CREATE INDEX pending_deliveries ON deliveries(state,due);\n";

// The console lists an account and region's newest deliveries; what keeps
// the table bounded finds the oldest row it must keep by the same index.
constexpr std::string_view kMigration2 = "CREATE INDEX deliveries_newest ON deliveries(account,region);\n";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}};

// Finished deliveries kept per account and region: as many as the console
// lists.
constexpr std::int64_t kKeptDeliveries = 100;

// A stored document that does not read is the service's own fault.
core::Result<bj::value> parse_stored(std::string_view text) {
    auto v = protocol::json::parse(text);
    if (!v) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(v.error())));
    return std::move(*v);
}

core::Result<std::vector<bj::value>> parse_all(core::Result<std::vector<std::string>> texts) {
    if (!texts) return core::fail(std::move(texts.error()));
    std::vector<bj::value> out;
    out.reserve(texts->size());
    for (const auto& t : *texts) {
        auto v = VELK_TRY(parse_stored(t));
        out.push_back(std::move(v));
    }
    return out;
}

// The rule lookup every rule and target body starts with.
core::Result<bj::value> load_rule(Db& db, const core::RequestContext& ctx, std::string_view bus, std::string_view rule) {
    auto text = VELK_TRY(db.query_one<std::string>(
        "SELECT config FROM rules WHERE account = ?1 AND region = ?2 AND bus = ?3 AND name = ?4 LIMIT 1",
        ctx.account_id, ctx.region, bus, rule));
    if (!text) return core::fail(service::resource_not_found(rule));
    return parse_stored(*text);
}

const bj::value* member(const bj::value& doc, std::string_view name) {
    const bj::object* o = doc.if_object();
    return o ? o->if_contains(name) : nullptr;
}

std::string string_member(const bj::value& doc, std::string_view name) {
    const bj::value* v = member(doc, name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The first fault of one target's wire form, or none.
std::optional<core::AwsError> target_fault(const core::RequestContext& ctx, const bj::value& target) {
    std::string id = string_member(target, "Id");
    if (!service::valid_name(id, 256)) return service::validation("Invalid resource name");
    if (id.size() > 64) return service::validation("Target ID exceeds 64 characters");
    if (auto ok = service::reject_unsupported_settings(target, {"Arn", "Id", "Input", "InputPath", "SqsParameters"});
        !ok)
        return ok.error();
    std::string arn = string_member(target, "Arn");
    if (!arn.starts_with(fmt::format("arn:aws:lambda:{}:{}:function:", ctx.region, ctx.account_id)) &&
        !arn.starts_with(fmt::format("arn:aws:sqs:{}:{}:", ctx.region, ctx.account_id)))
        return service::validation("Only Lambda and SQS targets in the same account/region are supported");
    const bj::value* input = member(target, "Input");
    const bj::value* path = member(target, "InputPath");
    if (input && path) return service::validation("Input and InputPath are mutually exclusive");
    if (input && (!input->is_string() || !protocol::json::parse(input->get_string())))
        return service::validation("Input must be valid JSON");
    if (path) {
        std::string_view p = path->is_string() ? std::string_view(path->get_string()) : std::string_view();
        bool ok = p == "$" || (p.starts_with("$.") && p.find_first_of("*[]") == std::string_view::npos);
        if (!ok) return service::validation("InputPath supports dot-separated object keys");
    }
    return std::nullopt;
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

// ---- buses ----

namespace {
core::Result<bool> bus_row_exists(Db& db, const core::RequestContext& ctx, std::string_view bus) {
    auto exists = db.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT account, region, name, config FROM buses WHERE account = ?1 AND region = ?2 AND "
        "name = ?3) LIMIT 1",
        ctx.account_id, ctx.region, bus);
    if (!exists) return core::fail(std::move(exists.error()));
    return *exists && **exists != 0;
}
}  // namespace

core::Result<void> find_bus(Db& db, const core::RequestContext& ctx, std::string_view bus) {
    if (bus == "default") return {};
    auto exists = VELK_TRY(bus_row_exists(db, ctx, bus));
    if (!exists) return core::fail(service::resource_not_found(bus));
    return {};
}

core::Result<void> create_event_bus_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                       const boost::json::value& doc) {
    auto exists = VELK_TRY(bus_row_exists(db, ctx, bus));
    if (exists)
        return core::fail(core::AwsError::sender_error(400, "ResourceAlreadyExistsException", "Event bus already exists"));
    VELK_TRY(db.execute("INSERT INTO buses (account, region, name, config) VALUES (?1, ?2, ?3, ?4)", ctx.account_id,
                        ctx.region, bus, protocol::json::write(doc)));
    return {};
}

core::Result<void> delete_event_bus_tx(Db& db, const core::RequestContext& ctx, std::string_view bus) {
    auto count = VELK_TRY(
        db.query_one<std::int64_t>("SELECT COUNT(*) FROM rules WHERE account = ?1 AND region = ?2 AND bus = ?3 LIMIT 1",
                                   ctx.account_id, ctx.region, bus));
    if (count && *count > 0) return core::fail(service::validation("Event bus still has rules"));
    VELK_TRY(db.execute("DELETE FROM buses WHERE account = ?1 AND region = ?2 AND name = ?3", ctx.account_id,
                        ctx.region, bus));
    return {};
}

core::Result<boost::json::value> describe_event_bus_tx(Db& db, const core::RequestContext& ctx, std::string_view bus) {
    VELK_TRY(find_bus(db, ctx, bus));
    if (bus == "default") return bj::value(bj::object{{"Name", "default"}, {"Arn", service::bus_arn(ctx, "default")}});
    auto text = VELK_TRY(
        db.query_one<std::string>("SELECT config FROM buses WHERE account = ?1 AND region = ?2 AND name = ?3 LIMIT 1",
                                  ctx.account_id, ctx.region, bus));
    if (!text) return core::fail(service::resource_not_found(bus));
    return parse_stored(*text);
}

core::Result<std::vector<boost::json::value>> list_event_buses(Db& db, const core::RequestContext& ctx) {
    return parse_all(db.query_all<std::string>(
        "SELECT config FROM buses WHERE account = ?1 AND region = ?2 ORDER BY name ASC", ctx.account_id, ctx.region));
}

// ---- rules ----

core::Result<void> put_rule_tx(Db& db, const core::RequestContext& ctx, std::string_view bus, std::string_view rule,
                               const boost::json::value& doc) {
    if (auto ok = find_bus(db, ctx, bus); !ok) return ok;
    VELK_TRY(
        db.execute("INSERT INTO rules (account, region, bus, name, config) VALUES (?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(account, region, bus, name) DO UPDATE SET config = excluded.config",
                   ctx.account_id, ctx.region, bus, rule, protocol::json::write(doc)));
    return {};
}

core::Result<boost::json::value> describe_rule_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                                  std::string_view rule) {
    return load_rule(db, ctx, bus, rule);
}

core::Result<std::vector<boost::json::value>> list_rules_tx(Db& db, const core::RequestContext& ctx,
                                                            std::string_view bus) {
    VELK_TRY(find_bus(db, ctx, bus));
    return parse_all(db.query_all<std::string>(
        "SELECT config FROM rules WHERE account = ?1 AND region = ?2 AND bus = ?3 ORDER BY name ASC", ctx.account_id,
        ctx.region, bus));
}

core::Result<void> set_rule_state_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                     std::string_view rule, std::string_view state) {
    auto doc = VELK_TRY(load_rule(db, ctx, bus, rule));
    if (bj::object* o = doc.if_object()) (*o)["State"] = state;
    VELK_TRY(db.execute("UPDATE rules SET config = ?5 WHERE account = ?1 AND region = ?2 AND bus = ?3 AND name = ?4",
                        ctx.account_id, ctx.region, bus, rule, protocol::json::write(doc)));
    return {};
}

core::Result<void> delete_rule_tx(Db& db, const core::RequestContext& ctx, std::string_view bus, std::string_view rule) {
    auto count = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM targets WHERE account = ?1 AND region = ?2 AND bus = ?3 AND rule = ?4 LIMIT 1",
        ctx.account_id, ctx.region, bus, rule));
    if (count && *count > 0) return core::fail(service::validation("Remove targets before deleting the rule"));
    VELK_TRY(db.execute("DELETE FROM rules WHERE account = ?1 AND region = ?2 AND bus = ?3 AND name = ?4",
                        ctx.account_id, ctx.region, bus, rule));
    return {};
}

// ---- targets ----

core::Result<boost::json::value> put_targets_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                                std::string_view rule, const std::vector<boost::json::value>& targets) {
    VELK_TRY(load_rule(db, ctx, bus, rule));
    bj::array failed;
    auto fail_entry = [&](const bj::value& target, const core::AwsError& e) {
        failed.push_back(bj::object{{"TargetId", string_member(target, "Id")}, {"ErrorCode", e.code},
                                    {"ErrorMessage", e.message}});
    };
    for (const bj::value& target : targets) {
        if (auto fault = target_fault(ctx, target)) {
            fail_entry(target, *fault);
            continue;
        }
        // A savepoint each: a failed write fails only its own target.
        auto r = db.transaction([&](Db& c) {
            return c.execute(
                "INSERT INTO targets (account, region, bus, rule, id, config) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                "ON CONFLICT(account, region, bus, rule, id) DO UPDATE SET config = excluded.config",
                ctx.account_id, ctx.region, bus, rule, string_member(target, "Id"), protocol::json::write(target));
        });
        if (!r) fail_entry(target, r.error());
    }
    std::int64_t count = static_cast<std::int64_t>(failed.size());
    return bj::value(bj::object{{"FailedEntryCount", count}, {"FailedEntries", std::move(failed)}});
}

core::Result<void> remove_targets_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                     std::string_view rule, const std::vector<std::string>& ids) {
    VELK_TRY(load_rule(db, ctx, bus, rule));
    for (const auto& id : ids) {
        VELK_TRY(
            db.execute("DELETE FROM targets WHERE account = ?1 AND region = ?2 AND bus = ?3 AND rule = ?4 AND id = ?5",
                       ctx.account_id, ctx.region, bus, rule, id));
    }
    return {};
}

namespace {
core::Result<std::vector<std::string>> target_texts(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                                    std::string_view rule) {
    return db.query_all<std::string>(
        "SELECT config FROM targets WHERE account = ?1 AND region = ?2 AND bus = ?3 AND rule = ?4 ORDER BY id ASC",
        ctx.account_id, ctx.region, bus, rule);
}
}  // namespace

core::Result<std::vector<boost::json::value>> list_targets_by_rule_tx(Db& db, const core::RequestContext& ctx,
                                                                      std::string_view bus, std::string_view rule) {
    VELK_TRY(load_rule(db, ctx, bus, rule));
    return parse_all(target_texts(db, ctx, bus, rule));
}

// ---- deliveries ----

core::Result<void> publish_events_tx(Db& db, const core::RequestContext& ctx, std::string_view bus,
                                     const boost::json::value& event) {
    if (auto ok = find_bus(db, ctx, bus); !ok) return ok;
    auto rules = VELK_TRY(db.query_all<std::tuple<std::string, std::string>>(
        "SELECT name, config FROM rules WHERE account = ?1 AND region = ?2 AND bus = ?3 ORDER BY name ASC",
        ctx.account_id, ctx.region, bus));
    std::string event_text = protocol::json::write(event);
    for (const auto& [name, config] : rules) {
        auto doc = VELK_TRY(parse_stored(config));
        const bj::value* state = member(doc, "State");
        if (!state || !state->is_string() || state->get_string() != kEnabled) continue;
        auto compiled = VELK_TRY(pattern::compile_event_pattern(string_member(doc, "EventPattern")));
        if (!pattern::matches_event(compiled, event)) continue;
        auto targets = VELK_TRY(target_texts(db, ctx, bus, name));
        for (const auto& target : targets) {
            auto parsed = VELK_TRY(parse_stored(target));
            VELK_TRY(
                db.execute("INSERT INTO deliveries (id, account, region, endpoint, target, config, event) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           core::new_uuid_string(), ctx.account_id, ctx.region, ctx.endpoint,
                           string_member(parsed, "Arn"), target, event_text));
        }
    }
    return {};
}

namespace {
using DueRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                          std::int64_t, std::int64_t>;
constexpr std::string_view kDueColumns =
    "SELECT id, account, region, endpoint, target, config, event, attempts, rowid FROM deliveries ";

DueDelivery due_delivery(DueRow&& row) {
    auto& [id, account, region, endpoint, target, config, event, attempts, rowid] = row;
    return DueDelivery{std::move(id),   std::move(account), std::move(region),
                       std::move(endpoint), std::move(target), std::move(config),
                       std::move(event), static_cast<std::int32_t>(attempts), rowid};
}
}  // namespace

core::Result<std::optional<DueDelivery>> select_due_delivery(Db& db, std::string_view state, std::int64_t now_ms) {
    auto row = VELK_TRY(db.query_one<DueRow>(
        std::string(kDueColumns) + "WHERE state = ?1 AND due <= ?2 ORDER BY rowid ASC LIMIT ?3", state, now_ms, 1));
    if (!row) return std::optional<DueDelivery>();
    return std::optional<DueDelivery>(due_delivery(std::move(*row)));
}

core::Result<std::vector<DueDelivery>> select_due_deliveries(Db& db, std::string_view state, std::int64_t now_ms,
                                                             std::int64_t after_rowid, std::int64_t limit) {
    auto rows = VELK_TRY(db.query_all<DueRow>(
        std::string(kDueColumns) + "WHERE state = ?1 AND due <= ?2 AND rowid > ?3 ORDER BY rowid ASC LIMIT ?4", state,
        now_ms, after_rowid, limit));
    std::vector<DueDelivery> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(due_delivery(std::move(row)));
    return out;
}

core::Result<void> record_delivery_outcome_tx(Db& db, std::string_view id, std::string_view state,
                                              std::int32_t attempts, const std::optional<std::string>& error,
                                              std::int64_t now_ms, bool prune) {
    // A delivery its target refused for room keeps its attempts, and is due
    // again after a second, as after a first attempt.
    const std::int64_t due = now_ms + static_cast<std::int64_t>(std::max(attempts, std::int32_t{1})) * 1000;
    if (state == "queued") {
        VELK_TRY(db.execute("UPDATE deliveries SET state = ?2, attempts = ?3, due = ?4, error = ?5 WHERE id = ?1", id,
                            state, attempts, due, error));
        return {};
    }
    // A finished delivery is never sent again: its event and target are
    // dropped, and so are the finished rows the console no longer lists.
    using Scope = std::tuple<std::string, std::string>;
    auto scope = VELK_TRY(db.query_one<Scope>("SELECT account, region FROM deliveries WHERE id = ?1", id));
    VELK_TRY(db.execute(
        "UPDATE deliveries SET state = ?2, attempts = ?3, due = ?4, error = ?5, event = '', config = '' WHERE id = ?1",
        id, state, attempts, due, error));
    if (!scope || !prune) return {};
    const auto& [account, region] = *scope;
    return prune_finished_deliveries(db, account, region);
}

core::Result<void> prune_finished_deliveries(Db& db, std::string_view account, std::string_view region) {
    auto oldest_kept = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT rowid FROM deliveries WHERE account = ?1 AND region = ?2 ORDER BY rowid DESC LIMIT 1 OFFSET ?3",
        account, region, kKeptDeliveries - 1));
    if (!oldest_kept) return {};
    VELK_TRY(db.execute(
        // Through the state index: the finished rows are few, while the
        // account's rows may hold a long queue.
        "DELETE FROM deliveries WHERE state IN ('succeeded', 'failed') AND +account = ?1 AND +region = ?2 "
        "AND rowid < ?3",
        account, region, *oldest_kept));
    return {};
}

core::Result<boost::json::value> list_deliveries(Db& db, const core::RequestContext& ctx) {
    using Row = std::tuple<std::string, std::string, std::string, std::int64_t, std::optional<std::string>>;
    auto rows = VELK_TRY(db.query_all<Row>(
        "SELECT id, target, state, attempts, error FROM deliveries WHERE account = ?1 AND region = ?2 "
        "ORDER BY rowid DESC LIMIT ?3",
        ctx.account_id, ctx.region, 100));
    bj::array list;
    for (auto& [id, target, state, attempts, error] : rows) {
        bj::object o{{"id", id}, {"target", target}, {"state", state}, {"attempts", attempts}};
        o["error"] = error ? bj::value(*error) : bj::value(nullptr);
        list.push_back(std::move(o));
    }
    return bj::value(bj::object{{"deliveries", std::move(list)}});
}

core::Result<void> reset_tx(Db& db) {
    for (std::string_view sql : {"DELETE FROM targets", "DELETE FROM rules", "DELETE FROM buses", "DELETE FROM deliveries"})
        VELK_TRY(db.execute(sql));
    return {};
}

}  // namespace velk::events::storage
