// The "cloudformation" database: the table "stacks", one row per stack name
// in an account and region, holding the stack document without its record
// lists; the table "stack_records", one row per resource record of a stack
// (list "resources" or "pending_deletion", and its position in the list);
// and the table "stack_events", one row per event of a stack, appended in
// order. A reader assembles the document from its row and its record rows
// in one read transaction, so it never sees a stack half saved.
//
// Saving is where stack events come from: `save_stack` compares the document
// with its stored version of the same stack id and appends an event for the
// stack's status or reason, for each resource whose status, reason or
// physical id changed, and for each resource that left the document. No
// caller writes events itself.
//
//   auto db = store->db("cloudformation", stack_store::migrations());
//   stack.status = "CREATE_IN_PROGRESS";
//   if (auto ok = save_stack(**db, ctx, stack); !ok) return core::fail(ok.error());
//   auto loaded = load_stack(**db, ctx, "my-stack");   // deleted stacks only by id
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/records.h"
#include "services/cloudformation/stack_document.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::core::store {
class ServiceDb;
struct Migration;
}  // namespace velk::core::store
namespace velk::core::sqlite {
class Connection;
}  // namespace velk::core::sqlite

namespace velk::cloudformation {

// What the exports index holds of one stack, derived from its document
// alone: the exports it publishes (name and value, in output order) while
// it is live for exports (neither DELETE_COMPLETE nor ROLLBACK_COMPLETE),
// and the export names its template imports while it holds them (nor
// REVIEW_IN_PROGRESS). An import's name is resolved from the template, the
// parameters and the pseudo parameters: as in AWS, it cannot depend on a
// resource.
struct StackLinks {
    std::vector<std::pair<std::string, std::string>> exports;
    std::vector<std::string> imports;  // ascending, each once
    bool operator==(const StackLinks&) const = default;
};
// The names `stack`'s template imports, whatever its status.
std::vector<std::string> imported_names(const core::RequestContext& ctx, const StackState& stack);
// The links of `stack`, its imported names given (imported_names).
StackLinks links_of(const StackState& stack, const std::vector<std::string>& names);
// What tells those links apart, read in place: each export's name and its
// value's size and SHA-256 digest, and the imported names. A save compares
// it with the last one's rather than keeping every exported value twice.
std::string links_fingerprint(const StackState& stack, const std::vector<std::string>& names);

namespace stack_store {

// The database's migrations: "stacks", then "stack_events" (which takes the
// events out of the stored documents), then "stack_records" (which takes
// the resource records out of them), then the exports index
// ("stack_exports", "stack_imports"), filled at start (check_links).
std::span<const core::store::Migration> migrations();

// Replaces the index rows of stack `stack_id` by `links`, inside the
// caller's transaction (every save of the stack's document).
core::Result<void> write_links(core::sqlite::Connection& c, const core::RequestContext& ctx, std::string_view name,
                               std::string_view stack_id, const StackLinks& links);
// The same with links_of(`stack`, `names`), its values bound in place.
core::Result<void> write_links(core::sqlite::Connection& c, const core::RequestContext& ctx, const StackState& stack,
                               const std::vector<std::string>& names);
// At start: the index rows of every stack whose row was written other than
// by a save (marked stale: see the migration) compared with what its
// stored document gives (read one at a time) and mended where they differ,
// and the rows of stacks no longer stored dropped, so that the index never
// disagrees with the documents whatever wrote them.
core::Result<void> check_links(core::store::ServiceDb& db);

// One export of the index.
struct IndexedExport {
    std::string stack_id;
    std::string stack_name;
    std::string name;
    std::string value;
};
// The exports of the account and region but those of stack `exclude_id`
// (none: every one), by stack name and output order; with `names`, only
// those of these names; without `values`, their values are left empty.
core::Result<std::vector<IndexedExport>> read_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                      std::string_view exclude_id,
                                                      const std::vector<std::string>* names, bool values);
// The first stack by name, other than `exclude_id`, that imports `name`.
core::Result<std::optional<std::string>> importer_of(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     std::string_view name, std::string_view exclude_id);
// How many exports the account and region has, and the page of them from
// `offset`, at most `limit`, by name (then stack name and output order).
core::Result<std::size_t> count_exports(core::store::ServiceDb& db, const core::RequestContext& ctx);
core::Result<std::vector<IndexedExport>> page_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                      std::size_t offset, std::size_t limit);

// A stack's row as stored: its body and its record rows.
struct StoredStack {
    std::string name;
    std::string stack_id;
    std::string body;
    StoredRecords records;
};
// The row whose name or stack id is `key`, in the context's account and
// region, with its records, read in one transaction.
core::Result<std::optional<StoredStack>> read_stored(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     std::string_view key);

// What names a stack's tree: its name, status and root id, read from its
// row without reading the document whole (an operation takes its tree's
// lock by it before anything else). None when no row matches; an error
// when the document is not JSON.
struct TreeOf {
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> root_id;
};
core::Result<std::optional<TreeOf>> read_tree(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                              std::string_view key);

// Every stack of the account and region, deleted ones included, by name. A
// stored document that cannot be read is left out, with a warning logged.
core::Result<std::vector<StackState>> read_stacks(core::store::ServiceDb& db, const core::RequestContext& ctx);
// The same without the stacks in DELETE_COMPLETE, whose documents are not
// even read: they pile up, and exports never look at them.
core::Result<std::vector<StackState>> read_live_stacks(core::store::ServiceDb& db, const core::RequestContext& ctx);
// The record rows a save writes. Each row is keyed by its list and a number
// that orders it in the list (its position when the list was last written
// whole; a record taken out of the middle leaves a gap, so that the rows
// after it need not move). Either each list's records at positions 0, 1,
// ... (`texts`: every one, or those at the `changed_*` positions, and the
// rows past each list's end go), or only the rows `resources` and `pending`
// name.
struct RowChange {
    std::int64_t key = 0;
    const std::string* text = nullptr;  // none: the row is deleted
};
struct RecordRows {
    const WrittenRecords* texts = nullptr;
    const std::vector<std::size_t>* changed_resources = nullptr;
    const std::vector<std::size_t>* changed_pending = nullptr;
    const std::vector<RowChange>* resources = nullptr;
    const std::vector<RowChange>* pending = nullptr;
    // The stack's row already holds `body`: it is not stored again.
    bool row_unchanged = false;
};
// In one transaction: inserts the row, or replaces the one of the same name
// (a deleted stack's name reused, whose events and records go with it),
// appends `events` after the stack's stored ones and writes the record rows.
// Changes alone are written only against rows this stack's saves left:
// when its row is gone (the service reset during the operation) every
// record of `texts` is written, and `wrote_whole` (when given) says so.
// The exports index rows go with the document, in the same transaction:
// those of `stack` and the names its template imports (`names`; none:
// found here), written unless `unchanged` says the rows hold them already.
struct LinkRows {
    const std::vector<std::string>* names = nullptr;
    bool unchanged = false;
};
core::Result<void> upsert_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack,
                                const std::string& body, std::span<const StoredEvent> events = {},
                                RecordRows records = {}, bool* wrote_whole = nullptr, LinkRows links = {});
// The events of stack `stack_id`, oldest first. A stored document carries
// none: this is where they are.
core::Result<std::vector<StoredEvent>> read_events(core::store::ServiceDb& db, std::string_view stack_id);
// Empties the tables, every account and region.
core::Result<void> delete_all(core::store::ServiceDb& db);
// The same inside the caller's transaction (the service reset).
core::Result<void> clear_tables(core::sqlite::Connection& c);

// A stack in a *_IN_PROGRESS status other than a change set's review, with
// the account and region of its row.
struct UnfinishedStack {
    std::string account_id;
    std::string region;
    StackState stack;
};
// Every such stack of every account and region, the most deeply nested
// first. A document that cannot be read is left out (with a log line).
core::Result<std::vector<UnfinishedStack>> read_unfinished(core::store::ServiceDb& db);

// Removes the rows of at most `limit` stacks in DELETE_COMPLETE, of every
// account and region, those deleted longest ago first (by the time their
// DeletionTime shows), with their events, records and index rows, in one
// freeing transaction; how many went. A deleted stack is otherwise kept until
// its name is reused: this is how a disk they fill is given back.
core::Result<std::size_t> purge_deleted(core::store::ServiceDb& db, std::size_t limit);

}  // namespace stack_store

// The stored stack whose name or id is `key`, whatever its status.
core::Result<std::optional<StackState>> find_stack(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                   std::string_view key);
// As find_stack for DeleteStack: a stored document that cannot be read is
// not an error here (it could never be deleted otherwise). It is read
// without its template when that is enough for its resources, else given
// bare (name and id only, no resources); a warning is logged either way.
core::Result<std::optional<StackState>> find_stack_to_delete(core::store::ServiceDb& db,
                                                             const core::RequestContext& ctx, std::string_view key);
// As find_stack, but "Stack with id {} does not exist" when there is none, and
// a deleted stack only by its id.
core::Result<StackState> load_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, std::string_view key);
// Within one stack operation, which holds its stacks from start to end
// (stack_locks.h), the version each save stored, so that the next save of the
// same stack derives its events and writes from it rather than reading and
// parsing the stored document again: without it every save of a large stack
// costs as much as reading it whole. Per thread, for the scope's life;
// scopes nest. An operation gets one with its stacks (`hold_stack`).
//
// With `check`, every save within the scope is also worked out as a full
// write over the stored version (read back), and one that stored anything
// else (body, records in order, events but their ids and times) fails with
// an InternalFailure naming the difference. Tests run their operations so.
class SavedVersions {
public:
    explicit SavedVersions(bool check = false);
    ~SavedVersions();
    SavedVersions(const SavedVersions&) = delete;
    SavedVersions& operator=(const SavedVersions&) = delete;

    // What the next save derives its events from and compares its writes
    // with: one saved version's status, reason and records.
    struct Saved {
        std::string name;
        std::string status;
        std::optional<std::string> reason;
        std::size_t body_size = 0;
        // The records as last written, with their texts and the keys of
        // their rows, position by position (none when not known), so that
        // the next save writes only those that changed.
        std::vector<Resource> written_resources;
        std::vector<Resource> written_pending;
        WrittenRecords texts;
        std::vector<std::int64_t> keys_resources;
        std::vector<std::int64_t> keys_pending;
        // How many records share each logical id (those not yet acted on
        // aside) and each identity set aside: the events of a record that
        // shares its id follow from every record of it, so a step's save
        // derives them only where none does.
        struct Counts {
            std::unordered_map<std::string, std::uint32_t> of;
            std::size_t shared = 0;  // keys held more than once
            void add(const std::string& key);
            void remove(const std::string& key);
        };
        Counts resource_ids;
        Counts pending_ids;
        bool counted = false;
        // The body as last written, by its digest (empty: not known): a
        // stack's outputs may make it megabytes, and a save needs only to
        // know whether its own differs. Then its large members with their
        // texts.
        std::string body_digest;
        HeldTemplate template_;
        std::string template_text;
        std::optional<UnfinishedOperation> unfinished;
        std::string unfinished_text;
        // The exports index rows as last written, by their fingerprint
        // (when `known`), and the names the template imports with the
        // template and parameters they come from: a save finds them again
        // only when those changed.
        struct Links {
            bool known = false;
            std::string written;
            bool names_known = false;
            std::vector<std::string> names;
            HeldTemplate names_template;
            TextMap names_parameters;
        };
        Links links;
    };

    // The scope of the calling thread, or none.
    static SavedVersions* current();
    bool check() const { return check_; }
    // The version saved last of stack `id` in `db` within the scope, or none.
    Saved* find(const core::store::ServiceDb& db, std::string_view id);
    void keep(const core::store::ServiceDb& db, std::string id, Saved saved);
    void forget(std::string_view id);

private:
    SavedVersions* outer_;
    bool check_;
    const core::store::ServiceDb* db_ = nullptr;
    std::map<std::string, Saved, std::less<>> by_id_;
};

// Stores a copy of `stack` and appends the events derived for it (the
// document's own `events` are not stored); `stack` itself is not changed.
// Every record is compared with the version saved before.
core::Result<void> save_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack);

// The same after one step of a resource's life (its creation, update or
// deletion, or one set aside), at a cost that follows what the step changed
// rather than what the stack holds. The save finds what changed itself,
// against the version its operation saved last (SavedVersions): records
// that came or went anywhere in either list (matched by logical id, and
// physical id for those set aside), and of the others those whose status,
// reason, physical id, name, type, policies, subscriptions or pending
// update changed, which it then compares whole; the stack's own fields are
// compared whole. A record's properties or attributes alone are not looked
// at: a step changes them only with the record's status. Without a version
// to compare with, or when the lists changed otherwise (a record moved or
// put in the middle), it is save_stack.
core::Result<void> save_step(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack);
// Replaces status and reason (kept even when the save fails), then saves.
core::Result<void> set_stack_status(core::store::ServiceDb& db, const core::RequestContext& ctx, StackState& stack,
                                    std::string status, std::optional<std::string> reason);

// A record saved before the call that makes its resource (kill -9 during
// the call leaves it for recovery): a name, no physical id yet. While it is
// still CREATE_IN_PROGRESS it makes no event of its own; the record that
// takes its place after the call makes the event it would.
bool is_intent(const Resource& r);

bool stack_is_live(const StackState& stack);
bool has_change_set_named(const std::vector<ChangeSetState>& change_sets, std::string_view name);
StackState clone_stack_state(const StackState& stack);
// The same without its outputs (an update's plan reads none of them, and
// they may be megabytes): `stack` keeps its own.
StackState clone_without_outputs(StackState& stack);
void push_event(std::vector<StoredEvent>& events, std::int64_t timestamp, std::string logical_id,
                std::string resource_type, std::string physical_id, std::string status,
                std::optional<std::string> reason);

// One page of a list paged by a decimal offset token ("+" allowed, up to
// 2^64 - 1; anything else is "Invalid NextToken"). The next token is given
// only while rows remain after this page; it never wraps past 2^64.
struct Page {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> next_token;
};
core::Result<Page> page_of(const std::optional<std::string>& token, std::size_t total, std::size_t page_size);

}  // namespace velk::cloudformation
