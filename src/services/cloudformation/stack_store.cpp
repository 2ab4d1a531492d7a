// Stack rows, the derivation of events, and paging.
#include "services/cloudformation/stack_store.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_document.h"

#include <algorithm>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <tuple>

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
    // A body that is not JSON is still read (and skipped as unreadable).
    using Row = std::tuple<std::string, std::string, std::string>;
    auto rows = db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<Row>(
            live_only ? "SELECT name, stack_id, body FROM stacks WHERE account_id = ?1 AND region = ?2 AND "
                        "(CASE WHEN json_valid(body) THEN json_extract(body, '$.status') END) IS NOT 'DELETE_COMPLETE' "
                        "ORDER BY name"
                      : "SELECT name, stack_id, body FROM stacks WHERE account_id = ?1 AND region = ?2 ORDER BY name",
            ctx.account_id, ctx.region);
    });
    if (!rows) return core::fail(std::move(rows.error()));
    std::vector<StackState> out;
    out.reserve(rows->size());
    for (const auto& [name, stack_id, body] : *rows) {
        auto stack = read_stack_document(body);
        if (!stack) {
            // One damaged row must not hide every other stack of the account:
            // it is left out of every listing (and can still be deleted).
            spdlog::warn("cloudformation: skipping a stored stack that cannot be read account={} region={} name={} "
                         "stack_id={} error={}",
                         ctx.account_id, ctx.region, name, stack_id, stack.error().message);
            continue;
        }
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

core::Result<std::optional<StackState>> find_stack_to_delete(core::store::ServiceDb& db,
                                                             const core::RequestContext& ctx, std::string_view key) {
    using Row = std::tuple<std::string, std::string, std::string>;
    auto row = db.with_read([&](core::sqlite::Connection& c) {
        return c.query_one<Row>(
            "SELECT name, stack_id, body FROM stacks WHERE account_id = ?1 AND region = ?2 AND "
            "(name = ?3 OR stack_id = ?3) LIMIT 1",
            ctx.account_id, ctx.region, key);
    });
    if (!row) return core::fail(std::move(row.error()));
    if (!*row) return std::optional<StackState>();
    const auto& [name, stack_id, body] = **row;
    auto whole = read_stack_document(body);
    if (whole) return std::optional<StackState>(std::move(*whole));
    auto salvaged = salvage_stack_document(body);
    if (salvaged && salvaged->name == name && salvaged->id == stack_id) {
        spdlog::warn("cloudformation: deleting a stored stack that cannot be read whole, from its resource list "
                     "account={} region={} name={} stack_id={} error={}",
                     ctx.account_id, ctx.region, name, stack_id, whole.error().message);
        return std::optional<StackState>(std::move(*salvaged));
    }
    // Nothing of it can be read: the row goes, its resources (unknown) stay.
    spdlog::warn("cloudformation: deleting a stored stack that cannot be read; its resources are not known and are "
                 "left as they are account={} region={} name={} stack_id={} error={}",
                 ctx.account_id, ctx.region, name, stack_id, whole.error().message);
    StackState bare;
    bare.name = name;
    bare.id = stack_id;
    bare.status = "DELETE_FAILED";
    bare.reason = "The stored stack document cannot be read";
    return std::optional<StackState>(std::move(bare));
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

core::Result<void> save_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack) {
    auto body = stack_store::read_stack(db, ctx, stack.name);
    if (!body) return core::fail(std::move(body.error()));
    std::optional<StackState> stored;
    if (*body) {
        auto read = read_stack_document(**body);
        // A stored version that cannot be read whole is replaced by this
        // save (the deletion of a damaged stack), keeping what events of it
        // can still be read.
        if (!read) read = salvage_stack_document(**body);
        if (read) stored = std::move(*read);
    }
    const StackState* previous = (stored && stored->id == stack.id) ? &*stored : nullptr;

    StackState copy = clone_stack_state(stack);
    copy.events = previous ? previous->events : std::vector<StoredEvent>{};
    const std::int64_t now = unix_now_secs();

    if (!previous || previous->status != copy.status || previous->reason != copy.reason)
        push_event(copy.events, now, copy.name, "AWS::CloudFormation::Stack", copy.id, copy.status, copy.reason);
    for (const auto& r : copy.resources) {
        const Resource* before = nullptr;
        if (previous)
            for (const auto& old : previous->resources)
                if (old.logical_id == r.logical_id) {
                    before = &old;
                    break;
                }
        bool same = before && before->status == r.status && before->reason == r.reason &&
                    before->physical_id == r.physical_id;
        if (!same) push_event(copy.events, now, r.logical_id, r.resource_type, r.physical_id, r.status, r.reason);
    }
    if (previous) {
        for (const auto& old : previous->resources) {
            bool kept = false;
            for (const auto& r : copy.resources)
                if (r.logical_id == old.logical_id) {
                    kept = true;
                    break;
                }
            // Set aside for the cleanup step: its deletion has not begun.
            for (const auto& r : copy.pending_deletion)
                if (r.logical_id == old.logical_id && r.physical_id == old.physical_id) kept = true;
            if (kept) continue;
            push_event(copy.events, now, old.logical_id, old.resource_type, old.physical_id,
                       old.deletion_policy == "Retain" ? "DELETE_SKIPPED" : "DELETE_COMPLETE", std::nullopt);
        }
    }
    // The resources set aside for the cleanup step: a change of status is an
    // event; leaving the list is the end of the deletion, unless the record
    // went back into the stack (a rollback keeping the original) or its
    // deletion failed, which its last event already says.
    auto same_resource = [](const Resource& a, const Resource& b) {
        return a.logical_id == b.logical_id && a.physical_id == b.physical_id;
    };
    for (const auto& r : copy.pending_deletion) {
        const Resource* before = nullptr;
        if (previous)
            for (const auto& old : previous->pending_deletion)
                if (same_resource(old, r)) before = &old;
        if (before && (before->status != r.status || before->reason != r.reason))
            push_event(copy.events, now, r.logical_id, r.resource_type, r.physical_id, r.status, r.reason);
    }
    if (previous) {
        for (const auto& old : previous->pending_deletion) {
            auto in = [&](const std::vector<Resource>& list) {
                return std::any_of(list.begin(), list.end(), [&](const Resource& r) { return same_resource(r, old); });
            };
            if (in(copy.pending_deletion) || in(copy.resources) || old.status == "DELETE_FAILED") continue;
            push_event(copy.events, now, old.logical_id, old.resource_type, old.physical_id,
                       old.deletion_policy == "Retain" ? "DELETE_SKIPPED" : "DELETE_COMPLETE", std::nullopt);
        }
    }
    return stack_store::upsert_stack(db, ctx, copy, write_stack_document(copy));
}

core::Result<void> set_stack_status(core::store::ServiceDb& db, const core::RequestContext& ctx, StackState& stack,
                                    std::string status, std::optional<std::string> reason) {
    stack.status = std::move(status);
    stack.reason = std::move(reason);
    return save_stack(db, ctx, stack);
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
