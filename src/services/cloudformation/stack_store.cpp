// Stack rows, the derivation of events, and paging.
#include "services/cloudformation/stack_store.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_document.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>

#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace velk::cloudformation {

namespace stack_store {

namespace {

constexpr std::string_view kCreateStacks =
    "CREATE TABLE stacks (account_id TEXT NOT NULL, region TEXT NOT NULL, name TEXT NOT NULL, "
    "stack_id TEXT NOT NULL UNIQUE, body TEXT NOT NULL, PRIMARY KEY (account_id, region, name));";

constexpr core::store::Migration kMigrations[] = {{1, kCreateStacks}};

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<std::string>> read_stack(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                    std::string_view key) {
    return db.with_read([&](core::sqlite::Connection& c) {
        return c.query_one<std::string>(
            "SELECT body FROM stacks WHERE account_id = ?1 AND region = ?2 AND (name = ?3 OR stack_id = ?3) LIMIT 1",
            ctx.account_id, ctx.region, key);
    });
}

namespace {

core::Result<std::vector<StackState>> read_documents(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     bool live_only) {
    // A body that is not JSON is still read, so that its fault is reported
    // as the document reader reports it.
    auto bodies = db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<std::string>(
            live_only ? "SELECT body FROM stacks WHERE account_id = ?1 AND region = ?2 AND "
                        "(CASE WHEN json_valid(body) THEN json_extract(body, '$.status') END) IS NOT 'DELETE_COMPLETE' "
                        "ORDER BY name"
                      : "SELECT body FROM stacks WHERE account_id = ?1 AND region = ?2 ORDER BY name",
            ctx.account_id, ctx.region);
    });
    if (!bodies) return core::fail(std::move(bodies.error()));
    std::vector<StackState> out;
    out.reserve(bodies->size());
    for (const auto& body : *bodies) {
        auto stack = read_stack_document(body);
        if (!stack) return core::fail(std::move(stack.error()));
        out.push_back(std::move(*stack));
    }
    return out;
}

}  // namespace

core::Result<std::vector<StackState>> read_stacks(core::store::ServiceDb& db, const core::RequestContext& ctx) {
    return read_documents(db, ctx, false);
}

core::Result<std::vector<StackState>> read_live_stacks(core::store::ServiceDb& db, const core::RequestContext& ctx) {
    return read_documents(db, ctx, true);
}

core::Result<void> upsert_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack,
                                const std::string& body) {
    return db.with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        auto r = c.execute(
            "INSERT INTO stacks (account_id, region, name, stack_id, body) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT (account_id, region, name) DO UPDATE SET stack_id = excluded.stack_id, body = excluded.body",
            ctx.account_id, ctx.region, stack.name, stack.id, body);
        if (!r) return core::fail(std::move(r.error()));
        return {};
    });
}

core::Result<void> delete_all(core::store::ServiceDb& db) {
    return db.with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
        auto r = c.execute("DELETE FROM stacks");
        if (!r) return core::fail(std::move(r.error()));
        return {};
    });
}

core::Result<std::vector<UnfinishedStack>> read_unfinished(core::store::ServiceDb& db) {
    using Row = std::tuple<std::string, std::string, std::string>;
    auto rows = db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<Row>(
            "SELECT account_id, region, body FROM stacks WHERE "
            "(CASE WHEN json_valid(body) THEN json_extract(body, '$.status') END) GLOB '*_IN_PROGRESS' AND "
            "json_extract(body, '$.status') IS NOT 'REVIEW_IN_PROGRESS'");
    });
    if (!rows) return core::fail(std::move(rows.error()));
    std::vector<UnfinishedStack> out;
    for (Row& row : *rows) {
        auto stack = read_stack_document(std::get<2>(row));
        if (!stack) {
            spdlog::warn("cloudformation: a stack left in progress cannot be read and stays as it is account={} "
                         "region={} error={}",
                         std::get<0>(row), std::get<1>(row), stack.error().message);
            continue;
        }
        out.push_back({std::move(std::get<0>(row)), std::move(std::get<1>(row)), std::move(*stack)});
    }
    std::stable_sort(out.begin(), out.end(), [](const UnfinishedStack& a, const UnfinishedStack& b) {
        return a.stack.nesting_depth > b.stack.nesting_depth;
    });
    return out;
}

}  // namespace stack_store

core::Result<std::optional<StackState>> find_stack(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                   std::string_view key) {
    auto body = stack_store::read_stack(db, ctx, key);
    if (!body) return core::fail(std::move(body.error()));
    if (!*body) return std::optional<StackState>();
    auto stack = read_stack_document(**body);
    if (!stack) return core::fail(std::move(stack.error()));
    return std::optional<StackState>(std::move(*stack));
}

core::Result<StackState> load_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, std::string_view key) {
    auto found = find_stack(db, ctx, key);
    if (!found) return core::fail(std::move(found.error()));
    auto missing = [&] { return core::fail(validation_error(fmt::format("Stack with id {} does not exist", key))); };
    if (!*found) return missing();
    if ((*found)->status == "DELETE_COMPLETE" && (*found)->id != key) return missing();
    return std::move(**found);
}

void push_event(std::vector<StoredEvent>& events, std::int64_t timestamp, std::string logical_id,
                std::string resource_type, std::string physical_id, std::string status,
                std::optional<std::string> reason) {
    events.push_back(StoredEvent{core::new_uuid_string(), timestamp, std::move(logical_id), std::move(resource_type),
                                 std::move(physical_id), std::move(status), std::move(reason)});
}

namespace {
thread_local SavedVersions* t_saved = nullptr;
}  // namespace

SavedVersions::SavedVersions() : outer_(t_saved) { t_saved = this; }
SavedVersions::~SavedVersions() { t_saved = outer_; }
SavedVersions* SavedVersions::current() { return t_saved; }

SavedVersions::Saved* SavedVersions::find(const core::store::ServiceDb& db, std::string_view id) {
    if (db_ != &db) return nullptr;
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second;
}

void SavedVersions::keep(const core::store::ServiceDb& db, std::string key, Saved saved) {
    if (db_ != &db) {
        by_id_.clear();
        db_ = &db;
    }
    std::string id = std::move(key);
    by_id_.insert_or_assign(std::move(id), std::move(saved));
}

void SavedVersions::forget(std::string_view id) {
    if (auto it = by_id_.find(id); it != by_id_.end()) by_id_.erase(it);
}

namespace {

SavedVersions::Saved summary_of(const StackState& stack) {
    SavedVersions::Saved out;
    out.name = stack.name;
    out.status = stack.status;
    out.reason = stack.reason;
    out.resources.reserve(stack.resources.size());
    for (const auto& r : stack.resources)
        out.resources.push_back({r.logical_id, r.resource_type, r.physical_id, r.status, r.reason,
                                 r.deletion_policy == "Retain", is_intended_record(r)});
    return out;
}

}  // namespace

core::Result<void> save_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack) {
    // The previous version, taken over: from the scope, which forgets it
    // until this save is kept in its place, else from the store.
    SavedVersions* scope = SavedVersions::current();
    std::optional<SavedVersions::Saved> prior;
    if (scope) {
        if (auto* kept = scope->find(db, stack.id); kept && kept->name == stack.name) prior = std::move(*kept);
        scope->forget(stack.id);
    }
    if (!prior) {
        auto found = find_stack(db, ctx, stack.name);
        if (!found) return core::fail(std::move(found.error()));
        if (*found && (*found)->id == stack.id) {
            prior = summary_of(**found);
            append_events_text(prior->events_text, (*found)->events);
        }
    }
    const SavedVersions::Saved* previous = prior ? &*prior : nullptr;

    // The caller's events are discarded: the stored ones carry over, and
    // those of this save are derived below.
    std::vector<StoredEvent> fresh;
    const std::int64_t now = unix_now_secs();
    if (!previous || previous->status != stack.status || previous->reason != stack.reason)
        push_event(fresh, now, stack.name, "AWS::CloudFormation::Stack", stack.id, stack.status, stack.reason);
    // The first record of each logical id, as the events compare them.
    std::unordered_map<std::string_view, const SavedVersions::SavedResource*> before;
    if (previous) {
        before.reserve(previous->resources.size());
        for (const auto& old : previous->resources)
            if (!old.intended) before.emplace(old.logical_id, &old);
    }
    for (const auto& r : stack.resources) {
        if (is_intended_record(r)) continue;
        auto it = before.find(r.logical_id);
        const auto* old = it == before.end() ? nullptr : it->second;
        bool same = old && old->status == r.status && old->reason == r.reason && old->physical_id == r.physical_id;
        if (!same) push_event(fresh, now, r.logical_id, r.resource_type, r.physical_id, r.status, r.reason);
    }
    if (previous) {
        std::unordered_set<std::string_view> kept;
        kept.reserve(stack.resources.size());
        for (const auto& r : stack.resources) kept.insert(r.logical_id);
        for (const auto& old : previous->resources) {
            if (old.intended || kept.contains(old.logical_id)) continue;
            push_event(fresh, now, old.logical_id, old.resource_type, old.physical_id,
                       old.retained ? "DELETE_SKIPPED" : "DELETE_COMPLETE", std::nullopt);
        }
    }
    std::string events_text = prior ? std::move(prior->events_text) : std::string();
    append_events_text(events_text, fresh);
    std::string body = write_stack_document(stack, events_text, prior ? prior->body_size : 0);
    auto written = stack_store::upsert_stack(db, ctx, stack, body);
    if (!written) return written;
    if (scope) {
        auto saved = summary_of(stack);
        saved.events_text = std::move(events_text);
        saved.body_size = body.size();
        scope->keep(db, stack.id, std::move(saved));
    }
    return written;
}

core::Result<void> set_stack_status(core::store::ServiceDb& db, const core::RequestContext& ctx, StackState& stack,
                                    std::string status, std::optional<std::string> reason) {
    stack.status = std::move(status);
    stack.reason = std::move(reason);
    // An operation that ended needs nothing kept for a restart.
    if (!stack.status.ends_with("_IN_PROGRESS")) stack.unfinished.reset();
    return save_stack(db, ctx, stack);
}

bool is_intended_record(const Resource& r) {
    return r.physical_id.empty() && !r.name.empty() && r.status == "CREATE_IN_PROGRESS";
}

bool stack_is_live(const StackState& stack) { return stack.status != "DELETE_COMPLETE"; }

bool has_change_set_named(const std::vector<ChangeSetState>& change_sets, std::string_view name) {
    for (const auto& c : change_sets)
        if (c.name == name) return true;
    return false;
}

StackState clone_stack_state(const StackState& stack) { return stack; }

core::Result<Page> page_of(const std::optional<std::string>& token, std::size_t total, std::size_t page_size) {
    std::uint64_t offset = 0;
    if (token) {
        std::string_view digits = *token;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        bool ok = !digits.empty();
        std::uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                ok = false;
                break;
            }
            value = value * 10 + d;
        }
        if (!ok) return core::fail(validation_error("Invalid NextToken"));
        offset = value;
    }
    Page page;
    page.begin = offset < total ? static_cast<std::size_t>(offset) : total;
    std::size_t left = total - page.begin;
    page.end = page.begin + std::min(left, page_size);
    // Compared as what is left, never as offset + page size, which wraps for
    // an offset near 2^64.
    if (left > page_size) page.next_token = fmt::format("{}", page.begin + page_size);
    return page;
}

}  // namespace velk::cloudformation
