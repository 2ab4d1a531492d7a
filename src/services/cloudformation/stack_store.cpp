// Stack rows, the derivation of events, and paging.
#include "services/cloudformation/stack_store.h"

#include "core/sha256.h"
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
#include <unordered_map>
#include <unordered_set>

namespace velk::cloudformation {

namespace stack_store {

namespace {

constexpr std::string_view kCreateStacks =
    "CREATE TABLE stacks (account_id TEXT NOT NULL, region TEXT NOT NULL, name TEXT NOT NULL, "
    "stack_id TEXT NOT NULL UNIQUE, body TEXT NOT NULL, PRIMARY KEY (account_id, region, name));";

// A stack's events are rows of their own, appended by each save, so that a
// save writes what it adds rather than the stack's whole history again. The
// events already held in the documents move into the rows, in their order.
// (A body that is not JSON keeps what it holds; it cannot be read anyway.)
constexpr std::string_view kStackEvents =
    "CREATE TABLE stack_events (stack_id TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL, "
    "PRIMARY KEY (stack_id, seq));"
    "INSERT INTO stack_events (stack_id, seq, body) SELECT s.stack_id, e.key, e.value FROM stacks AS s, "
    "json_each(CASE WHEN json_valid(s.body) THEN s.body ELSE '{}' END, '$.events') AS e "
    "WHERE e.type = 'object';"
    "UPDATE stacks SET body = json_set(body, '$.events', json('[]')) "
    "WHERE (CASE WHEN json_valid(body) THEN json_type(body, '$.events') END) = 'array';";

// A stack's resource records are rows of their own, keyed by their list and
// position, so that a save writes the records it changed rather than every
// record's text again. The records held in the documents move into the rows
// and out of the documents. A document whose lists are not arrays of
// objects keeps them: it could not be read before and reads the same.
#define VELK_CFN_MOVABLE(body)                                                                                      \
    "(CASE WHEN json_valid(" body ") THEN json_type(" body ", '$.resources') = 'array' AND "                       \
    "COALESCE(json_type(" body ", '$.pending_deletion'), 'array') = 'array' AND "                                  \
    "NOT EXISTS (SELECT 1 FROM json_each(" body ", '$.resources') WHERE type <> 'object') AND "                   \
    "NOT EXISTS (SELECT 1 FROM json_each(" body ", '$.pending_deletion') WHERE type <> 'object') ELSE 0 END)"
constexpr std::string_view kStackRecords =
    "CREATE TABLE stack_records (stack_id TEXT NOT NULL, list TEXT NOT NULL, seq INTEGER NOT NULL, "
    "body TEXT NOT NULL, PRIMARY KEY (stack_id, list, seq));"
    "INSERT INTO stack_records (stack_id, list, seq, body) SELECT s.stack_id, 'resources', e.key, e.value "
    "FROM stacks AS s, json_each(CASE WHEN " VELK_CFN_MOVABLE("s.body") " THEN s.body ELSE '{}' END, "
    "'$.resources') AS e;"
    "INSERT INTO stack_records (stack_id, list, seq, body) SELECT s.stack_id, 'pending_deletion', e.key, e.value "
    "FROM stacks AS s, json_each(CASE WHEN " VELK_CFN_MOVABLE("s.body") " THEN s.body ELSE '{}' END, "
    "'$.pending_deletion') AS e;"
    "UPDATE stacks SET body = json_remove(body, '$.resources', '$.pending_deletion') "
    "WHERE " VELK_CFN_MOVABLE("body") ";"
    // What the inspection console shows of a stack: its document whole
    // (the lists appended after its other members).
    "CREATE VIEW stack_documents AS SELECT account_id, region, name, stack_id, "
    "CASE WHEN json_valid(body) AND json_type(body, '$.resources') IS NULL THEN json_set(body, "
    "'$.resources', json((SELECT json_group_array(json(r.body)) FROM (SELECT body FROM stack_records AS r "
    "WHERE r.stack_id = s.stack_id AND r.list = 'resources' AND json_valid(r.body) ORDER BY r.seq) AS r)), "
    "'$.pending_deletion', json((SELECT json_group_array(json(r.body)) FROM (SELECT body FROM stack_records AS r "
    "WHERE r.stack_id = s.stack_id AND r.list = 'pending_deletion' AND json_valid(r.body) ORDER BY r.seq) AS r))) "
    "ELSE body END AS body FROM stacks AS s;";
#undef VELK_CFN_MOVABLE

// The exports index: what every stack exports, and the export names each
// imports, so that what concerns the account's exports reads what it needs
// rather than every stack's document. Rows are derived from the document
// and written in the same transaction. Any other write to a stack's row,
// by whatever wrote the database (a version without the index, a hand
// edit), marks the stack in "stack_links_stale" through the triggers; a
// save clears its own mark, and the check at start derives the rows of the
// stacks marked from their documents (and drops the rows of stacks gone).
// The migration marks every stack stored. (The index's own tables have no
// triggers: only a save writes them, and every start would pay for the
// room their schema takes.)
// (Not INSERT OR IGNORE: the conflict clause of the statement that fires a
// trigger overrides those inside it.)
#define VELK_CFN_STALE(id)                                                                                  \
    "INSERT INTO stack_links_stale (stack_id) SELECT " id " WHERE NOT EXISTS (SELECT 1 FROM stack_links_stale " \
    "WHERE stack_id = " id ");"
constexpr std::string_view kExportIndex =
    "CREATE TABLE stack_exports (account_id TEXT NOT NULL, region TEXT NOT NULL, stack_id TEXT NOT NULL, "
    "stack_name TEXT NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (stack_id, seq)) WITHOUT ROWID;"
    "CREATE INDEX stack_exports_by_name ON stack_exports (account_id, region, name, stack_name, seq);"
    "CREATE TABLE stack_imports (account_id TEXT NOT NULL, region TEXT NOT NULL, stack_id TEXT NOT NULL, "
    "stack_name TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (stack_id, name)) WITHOUT ROWID;"
    "CREATE INDEX stack_imports_by_name ON stack_imports (account_id, region, name, stack_name);"
    "CREATE TABLE stack_links_stale (stack_id TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TRIGGER stacks_inserted AFTER INSERT ON stacks BEGIN " VELK_CFN_STALE("new.stack_id") " END;"
    "CREATE TRIGGER stacks_updated AFTER UPDATE ON stacks BEGIN " VELK_CFN_STALE("old.stack_id")
    VELK_CFN_STALE("new.stack_id") " END;"
    "CREATE TRIGGER stacks_deleted AFTER DELETE ON stacks BEGIN " VELK_CFN_STALE("old.stack_id") " END;"
    "INSERT OR IGNORE INTO stack_links_stale (stack_id) SELECT stack_id FROM stacks;";
#undef VELK_CFN_STALE

// The deleted stacks, by the time their DeletionTime shows (oldest first):
// what gives its space back while the disk is nearly full. A partial index,
// so that finding them reads no live stack's document, and a save of a live
// one pays only a text search of its row for it.
#define VELK_CFN_DELETED                                                                                      \
    "instr(body, '\"DELETE_COMPLETE\"') > 0 AND "                                                          \
    "(CASE WHEN json_valid(body) THEN json_extract(body, '$.status') END) = 'DELETE_COMPLETE'"
#define VELK_CFN_DELETED_AT                                                                                   \
    "(CASE WHEN json_valid(body) THEN COALESCE(json_extract(body, '$.updated'), json_extract(body, '$.created')) " \
    "END)"
constexpr std::string_view kDeletedIndex =
    "CREATE INDEX stacks_deleted ON stacks (" VELK_CFN_DELETED_AT ") WHERE " VELK_CFN_DELETED ";";
constexpr std::string_view kDeletedOldestFirst =
    "SELECT stack_id FROM stacks INDEXED BY stacks_deleted WHERE " VELK_CFN_DELETED " ORDER BY " VELK_CFN_DELETED_AT
    " LIMIT ?1";
constexpr std::string_view kDeleteDeleted = "DELETE FROM stacks WHERE stack_id = ?1 AND " VELK_CFN_DELETED;
#undef VELK_CFN_DELETED
#undef VELK_CFN_DELETED_AT

constexpr core::store::Migration kMigrations[] = {
    {1, kCreateStacks}, {2, kStackEvents}, {3, kStackRecords}, {4, kExportIndex}, {5, kDeletedIndex}};

constexpr std::string_view kResourcesList = "resources";
constexpr std::string_view kPendingList = "pending_deletion";

// Appends one record row's body to its list in `into`.
void take_record(StoredRecords& into, std::string_view list, std::string body) {
    (list == kPendingList ? into.pending_deletion : into.resources).push_back(std::move(body));
}

// The records of the stack `stack_id`, in order.
core::Result<StoredRecords> records_of(core::sqlite::Connection& c, std::string_view stack_id) {
    using Row = std::tuple<std::string, std::string>;
    auto rows = VELK_TRY(
        c.query_all<Row>("SELECT list, body FROM stack_records WHERE stack_id = ?1 ORDER BY list, seq", stack_id));
    StoredRecords out;
    for (auto& [list, body] : rows) take_record(out, list, std::move(body));
    return out;
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<StoredStack>> read_stored(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     std::string_view key) {
    using Row = std::tuple<std::string, std::string, std::string>;
    return db.with_read([&](core::sqlite::Connection& c) -> core::Result<std::optional<StoredStack>> {
        auto row = VELK_TRY(
            c.query_one<Row>("SELECT name, stack_id, body FROM stacks WHERE account_id = ?1 AND region = ?2 AND "
                             "(name = ?3 OR stack_id = ?3) LIMIT 1",
                             ctx.account_id, ctx.region, key));
        if (!row) return std::optional<StoredStack>();
        auto& [name, stack_id, body] = *row;
        auto records = VELK_TRY(records_of(c, stack_id));
        return std::optional<StoredStack>(
            StoredStack{std::move(name), std::move(stack_id), std::move(body), std::move(records)});
    });
}

core::Result<std::optional<TreeOf>> read_tree(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                              std::string_view key) {
    using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
    auto row = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
        return c.query_one<Row>(
            "SELECT name, json_extract(body, '$.status'), json_extract(body, '$.root_id') FROM stacks "
            "WHERE account_id = ?1 AND region = ?2 AND (name = ?3 OR stack_id = ?3) LIMIT 1",
            ctx.account_id, ctx.region, key);
    }));
    if (!row) return std::optional<TreeOf>();
    auto& [name, status, root_id] = *row;
    return std::optional<TreeOf>(TreeOf{std::move(name), std::move(status), std::move(root_id)});
}

namespace {

// Stack rows with their records, read in one transaction: `where` selects
// the rows of "stacks" (as `s`), with `args` as its parameters.
struct ReadRow {
    std::string account_id;
    std::string region;
    std::string name;
    std::string stack_id;
    std::string body;
    StoredRecords records;
};
template <class... A>
core::Result<std::vector<ReadRow>> read_rows(core::store::ServiceDb& db, std::string_view where, const A&... args) {
    using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    return db.with_read([&](core::sqlite::Connection& c) -> core::Result<std::vector<ReadRow>> {
        auto rows = VELK_TRY(c.query_all<Row>(
            fmt::format("SELECT account_id, region, name, stack_id, body FROM stacks AS s WHERE {} ORDER BY name",
                        where),
            args...));
        std::vector<ReadRow> out;
        out.reserve(rows.size());
        for (auto& [account_id, region, name, stack_id, body] : rows) {
            auto records = VELK_TRY(records_of(c, stack_id));
            out.push_back({std::move(account_id), std::move(region), std::move(name), std::move(stack_id),
                           std::move(body), std::move(records)});
        }
        return out;
    });
}

core::Result<std::vector<StackState>> read_documents(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     bool live_only) {
    // A body that is not JSON is still read (and skipped as unreadable).
    auto rows = VELK_TRY(read_rows(
        db,
        live_only ? "s.account_id = ?1 AND s.region = ?2 AND "
                    "(CASE WHEN json_valid(s.body) THEN json_extract(s.body, '$.status') END) IS NOT 'DELETE_COMPLETE'"
                  : "s.account_id = ?1 AND s.region = ?2",
        ctx.account_id, ctx.region));
    std::vector<StackState> out;
    out.reserve(rows.size());
    for (const auto& [account, region, name, stack_id, body, records] : rows) {
        auto stack = read_stack_document(body, &records);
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
                                const std::string& body, std::span<const StoredEvent> events, RecordRows records,
                                bool* wrote_whole, LinkRows links) {
    if (wrote_whole) *wrote_whole = false;
    std::optional<std::vector<std::string>> derived;
    if (!links.names) {
        derived = imported_names(ctx, stack);
        links = LinkRows{&*derived, false};
    }
    return db.with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        // The events, records and index rows of a deleted stack whose name
        // is reused go with its row.
        for (std::string_view sql :
             {"DELETE FROM stack_events WHERE stack_id IN (SELECT stack_id FROM stacks WHERE account_id = ?1 AND "
              "region = ?2 AND name = ?3 AND stack_id <> ?4)",
              "DELETE FROM stack_records WHERE stack_id IN (SELECT stack_id FROM stacks WHERE account_id = ?1 AND "
              "region = ?2 AND name = ?3 AND stack_id <> ?4)",
              "DELETE FROM stack_exports WHERE stack_id IN (SELECT stack_id FROM stacks WHERE account_id = ?1 AND "
              "region = ?2 AND name = ?3 AND stack_id <> ?4)",
              "DELETE FROM stack_imports WHERE stack_id IN (SELECT stack_id FROM stacks WHERE account_id = ?1 AND "
              "region = ?2 AND name = ?3 AND stack_id <> ?4)"}) {
            VELK_TRY(c.execute(sql, ctx.account_id, ctx.region, stack.name, stack.id));
        }
        // Only what changed is written against rows this stack's saves left:
        // when they are gone (the service reset during the operation),
        // everything is written again.
        if (records.row_unchanged || records.changed_resources || records.changed_pending || records.resources ||
            records.pending || links.unchanged) {
            auto there = VELK_TRY(c.query_one<std::int64_t>("SELECT 1 FROM stacks WHERE stack_id = ?1", stack.id));
            if (!there) {
                records = RecordRows{records.texts};
                links.unchanged = false;
                if (wrote_whole) *wrote_whole = true;
            }
        }
        if (!links.unchanged) VELK_TRY(write_links(c, ctx, stack, *links.names));
        if (records.resources || records.pending) {
            // The rows gone first: a row stored in the same save never takes
            // the key of one deleted.
            for (auto [list, changes] : {std::pair{kResourcesList, records.resources},
                                         std::pair{kPendingList, records.pending}}) {
                if (!changes) continue;
                for (const stack_store::RowChange& row : *changes) {
                    if (row.text) continue;
                    VELK_TRY(c.execute("DELETE FROM stack_records WHERE stack_id = ?1 AND list = ?2 AND seq = ?3",
                                       stack.id, list, row.key));
                }
                for (const stack_store::RowChange& row : *changes) {
                    if (!row.text) continue;
                    VELK_TRY(
                        c.execute("INSERT INTO stack_records (stack_id, list, seq, body) VALUES (?1, ?2, ?3, ?4) "
                                  "ON CONFLICT (stack_id, list, seq) DO UPDATE SET body = excluded.body",
                                  stack.id, list, row.key, *row.text));
                }
            }
        } else if (records.texts) {
            for (auto [list, texts, changed] :
                 {std::tuple{kResourcesList, &records.texts->resources, records.changed_resources},
                  std::tuple{kPendingList, &records.texts->pending_deletion, records.changed_pending}}) {
                auto put = [&](std::size_t i) -> core::Result<void> {
                    VELK_TRY(
                        c.execute("INSERT INTO stack_records (stack_id, list, seq, body) VALUES (?1, ?2, ?3, ?4) "
                                  "ON CONFLICT (stack_id, list, seq) DO UPDATE SET body = excluded.body",
                                  stack.id, list, static_cast<std::int64_t>(i), (*texts)[i]));
                    return {};
                };
                if (changed) {
                    for (std::size_t i : *changed)
                        if (auto w = put(i); !w) return w;
                } else {
                    for (std::size_t i = 0; i < texts->size(); ++i)
                        if (auto w = put(i); !w) return w;
                }
                VELK_TRY(c.execute("DELETE FROM stack_records WHERE stack_id = ?1 AND list = ?2 AND seq >= ?3",
                                   stack.id, list, static_cast<std::int64_t>(texts->size())));
            }
        }
        if (!records.row_unchanged) {
            VELK_TRY(
                c.execute("INSERT INTO stacks (account_id, region, name, stack_id, body) VALUES (?1, ?2, ?3, ?4, ?5) "
                          "ON CONFLICT (account_id, region, name) DO UPDATE SET stack_id = excluded.stack_id, body = "
                          "excluded.body",
                          ctx.account_id, ctx.region, stack.name, stack.id, body));
        }
        // This save wrote the row and its index rows together: whatever it
        // marked is not stale.
        VELK_TRY(c.execute("DELETE FROM stack_links_stale WHERE stack_id = ?1", stack.id));
        if (events.empty()) return {};
        auto next = VELK_TRY(c.query_one<std::int64_t>(
            "SELECT COALESCE(MAX(seq) + 1, 0) FROM stack_events WHERE stack_id = ?1", stack.id));
        std::int64_t seq = next.value_or(0);
        for (const auto& e : events) {
            VELK_TRY(c.execute("INSERT INTO stack_events (stack_id, seq, body) VALUES (?1, ?2, ?3)", stack.id, seq++,
                               write_event_text(e)));
        }
        return {};
    });
}

core::Result<std::vector<StoredEvent>> read_events(core::store::ServiceDb& db, std::string_view stack_id) {
    auto rows = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<std::string>("SELECT body FROM stack_events WHERE stack_id = ?1 ORDER BY seq", stack_id);
    }));
    std::vector<StoredEvent> out;
    out.reserve(rows.size());
    for (const auto& text : rows) {
        auto e = VELK_TRY(read_event_text(text));
        out.push_back(std::move(e));
    }
    return out;
}

core::Result<void> delete_all(core::store::ServiceDb& db) {
    return db.with_transaction([](core::sqlite::Connection& c) -> core::Result<void> { return clear_tables(c); });
}

core::Result<void> clear_tables(core::sqlite::Connection& c) {
    for (std::string_view sql : {"DELETE FROM stack_events", "DELETE FROM stack_records", "DELETE FROM stack_exports",
                                 "DELETE FROM stack_imports", "DELETE FROM stacks", "DELETE FROM stack_links_stale"}) {
        VELK_TRY(c.execute(sql));
    }
    return {};
}

core::Result<std::size_t> purge_deleted(core::store::ServiceDb& db, std::size_t limit) {
    // Found first on a read connection: with none to remove (the common
    // case around every write on a tight disk) no transaction is opened and
    // no space is given back.
    auto ids = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<std::string>(kDeletedOldestFirst, static_cast<std::int64_t>(limit));
    }));
    if (ids.empty()) return 0;
    return db.with_freeing_transaction([&](core::sqlite::Connection& c) -> core::Result<std::size_t> {
        std::size_t gone = 0;
        for (const std::string& id : ids) {
            // Still deleted: a stack of the same name may have replaced it since.
            if (VELK_TRY(c.execute(kDeleteDeleted, id)) == 0) continue;
            ++gone;
            for (std::string_view sql :
                 {"DELETE FROM stack_events WHERE stack_id = ?1", "DELETE FROM stack_records WHERE stack_id = ?1",
                  "DELETE FROM stack_exports WHERE stack_id = ?1", "DELETE FROM stack_imports WHERE stack_id = ?1",
                  "DELETE FROM stack_links_stale WHERE stack_id = ?1"}) {
                VELK_TRY(c.execute(sql, id));
            }
        }
        return gone;
    });
}

core::Result<std::vector<UnfinishedStack>> read_unfinished(core::store::ServiceDb& db) {
    auto rows = VELK_TRY(read_rows(db,
                                   "(CASE WHEN json_valid(s.body) THEN json_extract(s.body, '$.status') END) GLOB "
                                   "'*_IN_PROGRESS' AND json_extract(s.body, '$.status') IS NOT 'REVIEW_IN_PROGRESS'"));
    std::vector<UnfinishedStack> out;
    for (ReadRow& row : rows) {
        auto stack = read_stack_document(row.body, &row.records);
        if (!stack) {
            spdlog::warn("cloudformation: a stack left in progress cannot be read and stays as it is account={} "
                         "region={} error={}",
                         row.account_id, row.region, stack.error().message);
            continue;
        }
        out.push_back({std::move(row.account_id), std::move(row.region), std::move(*stack)});
    }
    std::stable_sort(out.begin(), out.end(), [](const UnfinishedStack& a, const UnfinishedStack& b) {
        return a.stack.nesting_depth > b.stack.nesting_depth;
    });
    return out;
}

}  // namespace stack_store

core::Result<std::optional<StackState>> find_stack(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                   std::string_view key) {
    auto stored = VELK_TRY(stack_store::read_stored(db, ctx, key));
    if (!stored) return std::optional<StackState>();
    auto stack = VELK_TRY(read_stack_document(stored->body, &stored->records));
    return std::optional<StackState>(std::move(stack));
}

core::Result<std::optional<StackState>> find_stack_to_delete(core::store::ServiceDb& db,
                                                             const core::RequestContext& ctx, std::string_view key) {
    auto row = VELK_TRY(stack_store::read_stored(db, ctx, key));
    if (!row) return std::optional<StackState>();
    const auto& [name, stack_id, body, records] = *row;
    auto whole = read_stack_document(body, &records);
    if (whole) return std::optional<StackState>(std::move(*whole));
    std::size_t lost = 0;
    auto salvaged = salvage_stack_document(body, &records, &lost);
    if (salvaged && salvaged->name == name && salvaged->id == stack_id) {
        spdlog::warn("cloudformation: deleting a stored stack that cannot be read whole, from its resource list "
                     "account={} region={} name={} stack_id={} error={}",
                     ctx.account_id, ctx.region, name, stack_id, whole.error().message);
        // A record that cannot be read even so: its resource is not known
        // and stays as it is.
        if (lost)
            spdlog::warn("cloudformation: {} stored resource records of the stack cannot be read; their resources "
                         "are left as they are account={} region={} name={} stack_id={}",
                         lost, ctx.account_id, ctx.region, name, stack_id);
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
    auto found = VELK_TRY(find_stack(db, ctx, key));
    auto missing = [&] { return core::fail(validation_error(fmt::format("Stack with id {} does not exist", key))); };
    if (!found) return missing();
    if (found->status == "DELETE_COMPLETE" && found->id != key) return missing();
    return std::move(*found);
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

SavedVersions::SavedVersions(bool check) : outer_(t_saved), check_(check) { t_saved = this; }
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

bool is_intent(const Resource& r) { return r.physical_id.empty() && !r.name.empty(); }

void SavedVersions::Saved::Counts::add(const std::string& key) {
    if (++of[key] == 2) ++shared;
}

void SavedVersions::Saved::Counts::remove(const std::string& key) {
    auto it = of.find(key);
    if (it == of.end()) return;
    if (it->second-- == 2) --shared;
    if (it->second == 0) of.erase(it);
}

namespace {

// A stored version read back, for a save outside a scope: no texts known.
SavedVersions::Saved summary_of(StackState&& stack) {
    SavedVersions::Saved out;
    out.name = std::move(stack.name);
    out.status = std::move(stack.status);
    out.reason = std::move(stack.reason);
    out.written_resources = std::move(stack.resources);
    out.written_pending = std::move(stack.pending_deletion);
    return out;
}

// The stored version of `stack` (same name and id), read from the store.
core::Result<std::optional<SavedVersions::Saved>> read_prior(core::store::ServiceDb& db,
                                                            const core::RequestContext& ctx, const StackState& stack) {
    std::optional<SavedVersions::Saved> prior;
    auto stored = VELK_TRY(stack_store::read_stored(db, ctx, stack.name));
    if (stored) {
        auto read = read_stack_document(stored->body, &stored->records);
        // A stored version that cannot be read whole is replaced by this
        // save (the deletion of a damaged stack), keeping what events of
        // it can still be read.
        if (!read) read = salvage_stack_document(stored->body, &stored->records);
        if (read && read->id == stack.id) prior = summary_of(std::move(*read));
    }
    return prior;
}

// The version a save replaces, taken over from the scope (which forgets it
// until the save is kept in its place), else read from the store. None for
// a new stack, or a stored one of another id.
core::Result<std::optional<SavedVersions::Saved>> take_prior(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                            const StackState& stack, SavedVersions* scope) {
    std::optional<SavedVersions::Saved> prior;
    if (scope) {
        if (auto* kept = scope->find(db, stack.id); kept && kept->name == stack.name) prior = std::move(*kept);
        scope->forget(stack.id);
    }
    if (!prior) return read_prior(db, ctx, stack);
    return prior;
}

// What events are derived from: one version's status and reason, and its
// records (every one, or those of some logical ids).
struct Side {
    const std::string* status = nullptr;
    const std::optional<std::string>* reason = nullptr;
    std::vector<const Resource*> resources;
    std::vector<const Resource*> pending;
};

Side whole_side(const std::string& status, const std::optional<std::string>& reason,
                const std::vector<Resource>& resources, const std::vector<Resource>& pending) {
    Side s{&status, &reason, {}, {}};
    s.resources.reserve(resources.size());
    for (const auto& r : resources) s.resources.push_back(&r);
    s.pending.reserve(pending.size());
    for (const auto& r : pending) s.pending.push_back(&r);
    return s;
}

// An intent not yet acted on: its call's outcome makes the event.
bool silent(const Resource& r) { return is_intent(r) && r.status == "CREATE_IN_PROGRESS"; }

// A record set aside is the same resource when its physical id is.
std::string identity(std::string_view logical_id, std::string_view physical_id) {
    std::string key(logical_id);
    key += '\0';
    key += physical_id;
    return key;
}

void count_records(SavedVersions::Saved& saved) {
    saved.resource_ids = {};
    saved.pending_ids = {};
    for (const auto& r : saved.written_resources)
        if (!silent(r)) saved.resource_ids.add(r.logical_id);
    for (const auto& r : saved.written_pending) saved.pending_ids.add(identity(r.logical_id, r.physical_id));
    saved.counted = true;
}

// The events of a save, the one rule every save follows: the stack's status
// or reason when it changed, each resource whose status, reason or physical
// id changed, each that left the stack, and the changes of those set aside
// for the cleanup step. Each rule reads only records of one logical id, so
// sides holding the records of some logical ids give those ids' events.
std::vector<StoredEvent> derive_events(const StackState& stack, const Side* previous, const Side& now) {
    std::vector<StoredEvent> fresh;
    const std::int64_t now_secs = unix_now_secs();
    if (!previous || *previous->status != *now.status || *previous->reason != *now.reason)
        push_event(fresh, now_secs, stack.name, "AWS::CloudFormation::Stack", stack.id, *now.status, *now.reason);
    // The first record of each logical id, as the events compare them.
    std::unordered_map<std::string_view, const Resource*> before;
    if (previous) {
        before.reserve(previous->resources.size());
        for (const auto* old : previous->resources)
            if (!silent(*old)) before.emplace(old->logical_id, old);
    }
    for (const auto* r : now.resources) {
        if (silent(*r)) continue;
        auto it = before.find(r->logical_id);
        const auto* old = it == before.end() ? nullptr : it->second;
        bool same = old && old->status == r->status && old->reason == r->reason && old->physical_id == r->physical_id;
        if (!same) push_event(fresh, now_secs, r->logical_id, r->resource_type, r->physical_id, r->status, r->reason);
    }
    std::unordered_set<std::string> set_aside;
    set_aside.reserve(now.pending.size());
    for (const auto* r : now.pending) set_aside.insert(identity(r->logical_id, r->physical_id));
    if (!previous) return fresh;
    std::unordered_set<std::string_view> kept;
    kept.reserve(now.resources.size());
    for (const auto* r : now.resources) kept.insert(r->logical_id);
    for (const auto* old : previous->resources) {
        if (silent(*old) || kept.contains(old->logical_id)) continue;
        // Set aside for the cleanup step: its deletion has not begun.
        if (set_aside.contains(identity(old->logical_id, old->physical_id))) continue;
        push_event(fresh, now_secs, old->logical_id, old->resource_type, old->physical_id,
                   old->deletion_policy == "Retain" ? "DELETE_SKIPPED" : "DELETE_COMPLETE", std::nullopt);
    }
    // The resources set aside for the cleanup step: a change of status is an
    // event; leaving the list is the end of the deletion, unless the record
    // went back into the stack (a rollback keeping the original) or its
    // deletion failed, which its last event already says.
    std::unordered_map<std::string, const Resource*> pending_before;
    for (const auto* old : previous->pending) pending_before.insert_or_assign(identity(old->logical_id, old->physical_id), old);
    for (const auto* r : now.pending) {
        auto it = pending_before.find(identity(r->logical_id, r->physical_id));
        if (it != pending_before.end() && (it->second->status != r->status || it->second->reason != r->reason))
            push_event(fresh, now_secs, r->logical_id, r->resource_type, r->physical_id, r->status, r->reason);
    }
    std::unordered_set<std::string> in_stack;
    in_stack.reserve(now.resources.size());
    for (const auto* r : now.resources) in_stack.insert(identity(r->logical_id, r->physical_id));
    for (const auto* old : previous->pending) {
        auto key = identity(old->logical_id, old->physical_id);
        if (set_aside.contains(key) || in_stack.contains(key) || old->status == "DELETE_FAILED") continue;
        push_event(fresh, now_secs, old->logical_id, old->resource_type, old->physical_id,
                   old->deletion_policy == "Retain" ? "DELETE_SKIPPED" : "DELETE_COMPLETE", std::nullopt);
    }
    return fresh;
}

// The records of one list as this save writes them: `copies` and their
// texts `out`, the unchanged ones taken over from `before` (which they are
// moved out of), and in `changed` the positions whose rows must be stored.
void rewrite_records(const std::vector<Resource>& now, std::vector<Resource>* before,
                     std::vector<std::string>* before_texts, std::vector<Resource>& copies,
                     std::vector<std::string>& out, std::vector<std::size_t>& changed) {
    // By position first (records are mostly appended or changed in place),
    // else by logical id. A row is stored again unless the same record is
    // at the same position. Without their texts the records before are no
    // help.
    if (before && (!before_texts || before_texts->size() != before->size())) before = nullptr;
    std::unordered_map<std::string_view, std::size_t> at;
    auto index = [&] {
        if (!at.empty() || !before) return;
        at.reserve(before->size());
        for (std::size_t i = 0; i < before->size(); ++i) at.emplace((*before)[i].logical_id, i);
    };
    std::vector<bool> taken(before ? before->size() : 0, false);
    copies.reserve(now.size());
    out.reserve(now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        std::size_t j = before && i < before->size() && !taken[i] && (*before)[i].logical_id == now[i].logical_id
                            ? i
                            : SIZE_MAX;
        if (j == SIZE_MAX && before) {
            index();
            if (auto it = at.find(now[i].logical_id); it != at.end() && !taken[it->second]) j = it->second;
        }
        if (j != SIZE_MAX && same_record((*before)[j], now[i])) {
            taken[j] = true;
            copies.push_back(std::move((*before)[j]));
            out.push_back(std::move((*before_texts)[j]));
            if (j != i) changed.push_back(i);
        } else {
            copies.push_back(now[i]);
            out.push_back(write_resource_text(now[i]));
            changed.push_back(i);
        }
    }
}

// The stack's row as this save writes it, with the template and an
// update's old template kept as text: within a scope they are written again
// only when they changed (taken over from `prior` otherwise).
struct Head {
    std::string body;
    HeldTemplate template_;
    std::string template_text;
    std::optional<UnfinishedOperation> unfinished;
    std::string unfinished_text;
};
Head write_head(const StackState& stack, SavedVersions::Saved* prior, bool scope) {
    Head h;
    const bool known = prior && !prior->body_digest.empty();
    // Within a scope the template (and an update's old one) is written as
    // text only when it changed, and the stack's row is stored only when
    // its text did: most saves of a large stack change a record alone.
    // A template is never changed in place: the one held last is known by
    // its identity; an equal one held anew is compared once, then kept.
    auto same_template = [](const HeldTemplate& a, const HeldTemplate& b) {
        return a.same_as(b) || json_same_text(a, b);
    };
    if (scope) {
        if (known && same_template(prior->template_, stack.template_)) {
            h.template_ = stack.template_;
            h.template_text = std::move(prior->template_text);
        } else {
            h.template_ = stack.template_;
            h.template_text = write_json_text(stack.template_);
        }
        auto same_unfinished = [&](const std::optional<UnfinishedOperation>& a,
                                   const std::optional<UnfinishedOperation>& b) {
            if (!a || !b) return !a && !b;
            return a->force == b->force && a->retain == b->retain && a->parameters == b->parameters &&
                   a->tags == b->tags && same_template(a->template_, b->template_);
        };
        if (known && same_unfinished(prior->unfinished, stack.unfinished)) {
            h.unfinished = stack.unfinished;
            h.unfinished_text = std::move(prior->unfinished_text);
        } else {
            h.unfinished = stack.unfinished;
            h.unfinished_text = write_unfinished_text(stack.unfinished);
        }
        h.body = write_stack_head(stack, prior ? prior->body_size : 0, {&h.template_text, &h.unfinished_text});
    } else {
        h.body = write_stack_head(stack);
    }
    return h;
}

// Keys 0, 1, ...: the rows of a list written whole.
std::vector<std::int64_t> dense_keys(std::size_t n) {
    std::vector<std::int64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::int64_t>(i);
    return keys;
}

bool is_dense(const std::vector<std::int64_t>& keys, std::size_t n) {
    if (keys.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (keys[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

// What a full write of `stack` over the stored version `reference` stores
// (its body, its records in order, its events but their ids and times),
// compared with what the save stored; `events_before` is how many events
// the stack had.
core::Result<void> check_save(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack,
                              const std::optional<SavedVersions::Saved>& reference, std::int64_t events_before) {
    Side ref;
    if (reference)
        ref = whole_side(reference->status, reference->reason, reference->written_resources, reference->written_pending);
    auto events = derive_events(stack, reference ? &ref : nullptr,
                                whole_side(stack.status, stack.reason, stack.resources, stack.pending_deletion));
    std::vector<std::string> want{write_stack_head(stack)};
    for (const auto& r : stack.pending_deletion) want.push_back("pending_deletion " + write_resource_text(r));
    for (const auto& r : stack.resources) want.push_back("resources " + write_resource_text(r));
    // The exports index rows, as a derivation from the document alone gives them.
    const StackLinks links = links_of(stack, imported_names(ctx, stack));
    for (const auto& [name, value] : links.exports) want.push_back(fmt::format("export {} {}", name, value));
    for (const auto& name : links.imports) want.push_back(fmt::format("import {}", name));
    for (const auto& e : events)
        want.push_back(fmt::format("event {} {} {} {} {} {}", e.logical_id, e.resource_type, e.physical_id, e.status,
                                   e.reason.value_or("-"), e.reason.has_value()));
    std::vector<std::string> got;
    auto read = db.with_read([&](core::sqlite::Connection& c) -> core::Result<void> {
        auto body = VELK_TRY(c.query_one<std::string>("SELECT body FROM stacks WHERE stack_id = ?1", stack.id));
        got.push_back(body.value_or("(no row)"));
        using Row = std::tuple<std::string, std::string>;
        auto rows = VELK_TRY(
            c.query_all<Row>("SELECT list, body FROM stack_records WHERE stack_id = ?1 ORDER BY list, seq", stack.id));
        for (auto& [list, text] : rows) got.push_back(list + " " + text);
        using ExportRow = std::tuple<std::string, std::string>;
        auto exported = VELK_TRY(c.query_all<ExportRow>(
            "SELECT name, value FROM stack_exports WHERE stack_id = ?1 ORDER BY seq", stack.id));
        for (auto& [name, value] : exported) got.push_back(fmt::format("export {} {}", name, value));
        auto imported = VELK_TRY(
            c.query_all<std::string>("SELECT name FROM stack_imports WHERE stack_id = ?1 ORDER BY name", stack.id));
        for (auto& name : imported) got.push_back(fmt::format("import {}", name));
        auto added = VELK_TRY(c.query_all<std::string>(
            "SELECT body FROM stack_events WHERE stack_id = ?1 AND seq >= ?2 ORDER BY seq", stack.id, events_before));
        for (const auto& text : added) {
            auto e = VELK_TRY(read_event_text(text));
            got.push_back(fmt::format("event {} {} {} {} {} {}", e.logical_id, e.resource_type, e.physical_id, e.status,
                                      e.reason.value_or("-"), e.reason.has_value()));
        }
        return {};
    });
    if (!read) return read;
    if (got == want) return {};
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    std::string message = fmt::format(
        "A save of stack {} ({}) stored other than a full write: at line {} of {}, stored \"{}\", a full write \"{}\"",
        stack.name, stack.status, at, want.size(), at < got.size() ? got[at] : "(nothing)",
        at < want.size() ? want[at] : "(nothing)");
    spdlog::error("cloudformation: {}", message);
    return core::fail(internal_failure(std::move(message)));
}

// The stored version a checking scope compares a save with, and how many
// events it had.
struct Reference {
    std::optional<SavedVersions::Saved> prior;
    std::int64_t events = 0;
};
core::Result<std::optional<Reference>> reference_for(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     const StackState& stack, const SavedVersions* scope) {
    if (!scope || !scope->check()) return std::optional<Reference>();
    auto prior = VELK_TRY(read_prior(db, ctx, stack));
    auto count = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
        return c.query_one<std::int64_t>("SELECT COUNT(*) FROM stack_events WHERE stack_id = ?1", stack.id);
    }));
    return std::optional<Reference>(Reference{std::move(prior), count.value_or(0)});
}

// The names the template imports, for this save's exports index rows:
// found again only when its template or parameters changed since `kept`
// found them (a walk of the whole template).
const std::vector<std::string>& names_for(const core::RequestContext& ctx, const StackState& stack,
                                          SavedVersions::Saved::Links& kept) {
    bool same = kept.names_known && kept.names_parameters == stack.parameters;
    if (same && !kept.names_template.same_as(stack.template_)) {
        same = json_same_text(kept.names_template, stack.template_);
        if (same) kept.names_template = stack.template_;
    }
    if (!same) {
        kept.names = imported_names(ctx, stack);
        kept.names_template = stack.template_;
        kept.names_parameters = stack.parameters;
        kept.names_known = true;
    }
    return kept.names;
}

}  // namespace

core::Result<void> save_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack) {
    SavedVersions* scope = SavedVersions::current();
    auto reference = VELK_TRY(reference_for(db, ctx, stack, scope));
    auto prior = VELK_TRY(take_prior(db, ctx, stack, scope));
    // The caller's events are discarded: the stored ones carry over, and
    // those of this save are derived.
    std::vector<StoredEvent> fresh;
    {
        Side before;
        if (prior) before = whole_side(prior->status, prior->reason, prior->written_resources, prior->written_pending);
        fresh = derive_events(stack, prior ? &before : nullptr,
                              whole_side(stack.status, stack.reason, stack.resources, stack.pending_deletion));
    }
    // The document carries neither events nor records: they are rows of
    // their own. Within a scope the records that did not change since the
    // last save are neither written as text nor stored again: their texts
    // are kept, and their rows hold them.
    std::vector<Resource> written_resources;
    std::vector<Resource> written_pending;
    WrittenRecords texts;
    std::vector<std::size_t> changed_resources;
    std::vector<std::size_t> changed_pending;
    // Rows stored at other keys than their positions (a record taken out
    // of the middle since) are all stored again, at their positions.
    const bool dense = prior && is_dense(prior->keys_resources, prior->written_resources.size()) &&
                       is_dense(prior->keys_pending, prior->written_pending.size());
    if (scope) {
        rewrite_records(stack.resources, prior ? &prior->written_resources : nullptr,
                        prior ? &prior->texts.resources : nullptr, written_resources, texts.resources,
                        changed_resources);
        rewrite_records(stack.pending_deletion, prior ? &prior->written_pending : nullptr,
                        prior ? &prior->texts.pending_deletion : nullptr, written_pending, texts.pending_deletion,
                        changed_pending);
    } else {
        texts.resources.reserve(stack.resources.size());
        for (const auto& r : stack.resources) texts.resources.push_back(write_resource_text(r));
        texts.pending_deletion.reserve(stack.pending_deletion.size());
        for (const auto& r : stack.pending_deletion) texts.pending_deletion.push_back(write_resource_text(r));
    }
    const bool known = scope && prior && !prior->body_digest.empty();
    Head head = write_head(stack, prior ? &*prior : nullptr, scope != nullptr);
    // Only against the rows this scope saw written: else every row.
    const bool partial = known && dense;
    stack_store::RecordRows rows{&texts, partial ? &changed_resources : nullptr, partial ? &changed_pending : nullptr};
    const std::string digest = scope ? core::sha256_hex(head.body) : std::string();
    rows.row_unchanged = known && prior->body_size == head.body.size() && prior->body_digest == digest;
    // Within a scope the index rows are written only when they changed.
    SavedVersions::Saved::Links links;
    if (scope && prior) links = std::move(prior->links);
    const auto& names = names_for(ctx, stack, links);
    // Only a scope keeps it for the next save.
    std::string link_rows = scope ? links_fingerprint(stack, names) : std::string();
    const bool links_same = links.known && links.written == link_rows;
    auto written = stack_store::upsert_stack(db, ctx, stack, head.body, fresh, rows, nullptr,
                                             stack_store::LinkRows{&names, links_same});
    if (!written) return written;
    if (scope) {
        SavedVersions::Saved saved;
        saved.name = stack.name;
        saved.status = stack.status;
        saved.reason = stack.reason;
        saved.body_size = head.body.size();
        saved.written_resources = std::move(written_resources);
        saved.written_pending = std::move(written_pending);
        saved.keys_resources = dense_keys(saved.written_resources.size());
        saved.keys_pending = dense_keys(saved.written_pending.size());
        saved.texts = std::move(texts);
        saved.body_digest = digest;
        saved.template_ = std::move(head.template_);
        saved.template_text = std::move(head.template_text);
        saved.unfinished = std::move(head.unfinished);
        saved.unfinished_text = std::move(head.unfinished_text);
        saved.links = std::move(links);
        saved.links.known = true;
        saved.links.written = std::move(link_rows);
        count_records(saved);
        scope->keep(db, stack.id, std::move(saved));
    }
    if (reference) return check_save(db, ctx, stack, reference->prior, reference->events);
    return written;
}

namespace {

// A step's save finds at most this many records gone or new in a list;
// more, and it compares everything.
constexpr std::size_t kStepChanges = 8;

// How a list changed since its last write: which records went (positions
// in the list before), from where it has new ones (at its end), and which
// of those it kept (the others, in order) changed their standing.
struct Aligned {
    std::vector<std::size_t> gone;
    std::size_t new_from = 0;
    std::vector<std::size_t> changed;  // positions in the list now
};

// The position in the list before of the record now at `i`, which kept its
// place but for the records gone before it (`gone` in order).
std::size_t count_before(const std::vector<std::size_t>& gone, std::size_t i) {
    std::size_t n = 0;
    for (std::size_t j : gone)
        if (j <= i + n) ++n;
    return n;
}

// What a step changes of a record beside its properties and attributes
// (a pending update's properties are held by few records at a time).
// Their logical ids (and physical ids, set aside) are known to match.
bool same_standing(const Resource& a, const Resource& b) {
    return a.status == b.status && a.physical_id == b.physical_id &&
           a.reason == b.reason && a.name == b.name && a.resource_type == b.resource_type &&
           a.deletion_policy == b.deletion_policy && a.update_replace_policy == b.update_replace_policy &&
           a.subscriptions == b.subscriptions && a.updating_to.has_value() == b.updating_to.has_value() &&
           (!a.updating_to || json_same_text(*a.updating_to, *b.updating_to));
}

// Records are matched by logical id, those set aside also by physical id
// (one logical id may have several there).
std::optional<Aligned> align(const std::vector<Resource>& now, const std::vector<Resource>& before, bool set_aside) {
    auto same_place = [&](const Resource& a, const Resource& b) {
        return a.logical_id == b.logical_id && (!set_aside || a.physical_id == b.physical_id);
    };
    Aligned a;
    std::size_t i = 0, j = 0;
    while (i < now.size() && j < before.size()) {
        if (same_place(now[i], before[j])) {
            if (!same_standing(now[i], before[j])) a.changed.push_back(i);
            ++i;
            ++j;
            continue;
        }
        a.gone.push_back(j++);
        if (a.gone.size() > kStepChanges) return std::nullopt;
    }
    for (; j < before.size(); ++j) a.gone.push_back(j);
    a.new_from = i;
    if (a.gone.size() > kStepChanges || now.size() - i > kStepChanges) return std::nullopt;
    return a;
}

// The logical ids whose records a step touched, in `ids`.
void touched_ids(const Aligned& a, const std::vector<Resource>& now, const std::vector<Resource>& before,
                 std::vector<std::string_view>& ids) {
    auto add = [&](std::string_view id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (std::size_t i : a.changed) add(now[i].logical_id);
    for (std::size_t j : a.gone) add(before[j].logical_id);
    for (std::size_t i = a.new_from; i < now.size(); ++i) add(now[i].logical_id);
}

// The side of the records of logical ids `ids` alone.
Side side_of(const std::string& status, const std::optional<std::string>& reason, const std::vector<Resource>& resources,
             const std::vector<Resource>& pending, const std::vector<std::string_view>& ids) {
    Side s{&status, &reason, {}, {}};
    auto touched = [&](const Resource& r) { return std::find(ids.begin(), ids.end(), r.logical_id) != ids.end(); };
    for (const auto& r : resources)
        if (touched(r)) s.resources.push_back(&r);
    for (const auto& r : pending)
        if (touched(r)) s.pending.push_back(&r);
    return s;
}

// Brings one kept list in line with `now` as `a` says, and gives the rows
// to write: those gone deleted, those changed and new stored. New rows take
// keys past every key the list had, so that no row is stored where one is
// deleted in the same save.
void apply_aligned(const Aligned& a, const std::vector<Resource>& now, std::vector<Resource>& kept,
                   std::vector<std::string>& texts, std::vector<std::int64_t>& keys, std::vector<stack_store::RowChange>& rows) {
    const std::int64_t next = keys.empty() ? 0 : keys.back() + 1;
    std::vector<std::size_t> stored;  // positions now, resolved to texts once the list is whole
    for (std::size_t n = a.gone.size(); n-- > 0;) {
        const std::size_t j = a.gone[n];
        rows.push_back({keys[j], nullptr});
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(j));
        texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(j));
        keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(j));
    }
    for (std::size_t i : a.changed) {
        if (same_record(kept[i], now[i])) continue;
        kept[i] = now[i];
        texts[i] = write_resource_text(now[i]);
        stored.push_back(i);
    }
    for (std::size_t i = a.new_from; i < now.size(); ++i) {
        kept.push_back(now[i]);
        texts.push_back(write_resource_text(now[i]));
        keys.push_back(next + static_cast<std::int64_t>(i - a.new_from));
        stored.push_back(i);
    }
    for (std::size_t i : stored) rows.push_back({keys[i], &texts[i]});
}

}  // namespace

core::Result<void> save_step(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack) {
    SavedVersions* scope = SavedVersions::current();
    SavedVersions::Saved* kept = scope ? scope->find(db, stack.id) : nullptr;
    if (!kept || kept->name != stack.name || kept->body_digest.empty() ||
        kept->texts.resources.size() != kept->written_resources.size() ||
        kept->texts.pending_deletion.size() != kept->written_pending.size() ||
        kept->keys_resources.size() != kept->written_resources.size() ||
        kept->keys_pending.size() != kept->written_pending.size())
        return save_stack(db, ctx, stack);
    auto resources = align(stack.resources, kept->written_resources, false);
    auto pending = resources ? align(stack.pending_deletion, kept->written_pending, true) : std::nullopt;
    if (!pending) return save_stack(db, ctx, stack);
    std::vector<std::string_view> ids;
    touched_ids(*resources, stack.resources, kept->written_resources, ids);
    touched_ids(*pending, stack.pending_deletion, kept->written_pending, ids);
    if (ids.size() > 2 * kStepChanges || !kept->counted) return save_stack(db, ctx, stack);
    // Read before anything kept is changed: a failed read leaves the kept
    // version as it was.
    auto reference = VELK_TRY(reference_for(db, ctx, stack, scope));
    // The counts as the save leaves them; where a logical id (or an
    // identity set aside) is held twice, everything is compared.
    for (std::size_t j : resources->gone)
        if (!silent(kept->written_resources[j])) kept->resource_ids.remove(kept->written_resources[j].logical_id);
    for (std::size_t i : resources->changed) {
        const bool was = silent(kept->written_resources[i + count_before(resources->gone, i)]);
        if (was != silent(stack.resources[i])) {
            if (was) kept->resource_ids.add(stack.resources[i].logical_id);
            else kept->resource_ids.remove(stack.resources[i].logical_id);
        }
    }
    for (std::size_t i = resources->new_from; i < stack.resources.size(); ++i)
        if (!silent(stack.resources[i])) kept->resource_ids.add(stack.resources[i].logical_id);
    for (std::size_t j : pending->gone)
        kept->pending_ids.remove(identity(kept->written_pending[j].logical_id, kept->written_pending[j].physical_id));
    for (std::size_t i = pending->new_from; i < stack.pending_deletion.size(); ++i)
        kept->pending_ids.add(identity(stack.pending_deletion[i].logical_id, stack.pending_deletion[i].physical_id));
    if (kept->resource_ids.shared || kept->pending_ids.shared) {
        kept->counted = false;
        return save_stack(db, ctx, stack);
    }

    // The events of the records touched, by the one rule, and the stack's.
    std::vector<StoredEvent> fresh;
    if (!ids.empty() || kept->status != stack.status || kept->reason != stack.reason) {
        Side before = side_of(kept->status, kept->reason, kept->written_resources, kept->written_pending, ids);
        fresh = derive_events(stack, &before,
                              side_of(stack.status, stack.reason, stack.resources, stack.pending_deletion, ids));
    }
    std::vector<stack_store::RowChange> resource_rows;
    std::vector<stack_store::RowChange> pending_rows;
    apply_aligned(*resources, stack.resources, kept->written_resources, kept->texts.resources, kept->keys_resources,
                  resource_rows);
    apply_aligned(*pending, stack.pending_deletion, kept->written_pending, kept->texts.pending_deletion,
                  kept->keys_pending, pending_rows);
    Head head = write_head(stack, kept, true);
    stack_store::RecordRows rows{&kept->texts};
    rows.resources = &resource_rows;
    rows.pending = &pending_rows;
    std::string digest = core::sha256_hex(head.body);
    rows.row_unchanged = kept->body_size == head.body.size() && kept->body_digest == digest;
    const auto& names = names_for(ctx, stack, kept->links);
    std::string link_rows = links_fingerprint(stack, names);
    const bool links_same = kept->links.known && kept->links.written == link_rows;
    bool whole = false;
    auto written = stack_store::upsert_stack(db, ctx, stack, head.body, fresh, rows, &whole,
                                             stack_store::LinkRows{&names, links_same});
    if (!written) {
        // What is kept no longer says what the rows hold.
        scope->forget(stack.id);
        return written;
    }
    kept->status = stack.status;
    kept->reason = stack.reason;
    kept->body_size = head.body.size();
    kept->body_digest = std::move(digest);
    kept->template_ = std::move(head.template_);
    kept->template_text = std::move(head.template_text);
    kept->unfinished = std::move(head.unfinished);
    kept->unfinished_text = std::move(head.unfinished_text);
    kept->links.known = true;
    kept->links.written = std::move(link_rows);
    if (whole) {
        kept->keys_resources = dense_keys(kept->written_resources.size());
        kept->keys_pending = dense_keys(kept->written_pending.size());
    }
    if (reference) return check_save(db, ctx, stack, reference->prior, reference->events);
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

bool stack_is_live(const StackState& stack) { return stack.status != "DELETE_COMPLETE"; }

bool has_change_set_named(const std::vector<ChangeSetState>& change_sets, std::string_view name) {
    for (const auto& c : change_sets)
        if (c.name == name) return true;
    return false;
}

StackState clone_stack_state(const StackState& stack) { return stack; }

StackState clone_without_outputs(StackState& stack) {
    auto outputs = std::move(stack.outputs);
    StackState out = stack;
    stack.outputs = std::move(outputs);
    return out;
}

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
