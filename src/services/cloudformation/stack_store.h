// The "cloudformation" database: one table, "stacks", one row per stack
// name in an account and region, holding the whole stack document.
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

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::store {
class ServiceDb;
struct Migration;
}  // namespace velk::core::store

namespace velk::cloudformation {

namespace stack_store {

// The database's migrations: the one that creates "stacks".
std::span<const core::store::Migration> migrations();

// The body of the row whose name or stack id is `key`, in the context's
// account and region.
core::Result<std::optional<std::string>> read_stack(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                    std::string_view key);
// Every stack of the account and region, deleted ones included, by name. A
// stored document that cannot be read is left out, with a warning logged.
core::Result<std::vector<StackState>> read_stacks(core::store::ServiceDb& db, const core::RequestContext& ctx);
// The same without the stacks in DELETE_COMPLETE, whose documents are not
// even read: they pile up, and exports never look at them.
core::Result<std::vector<StackState>> read_live_stacks(core::store::ServiceDb& db, const core::RequestContext& ctx);
// Inserts the row, or replaces the one of the same name (a deleted stack's
// name reused).
core::Result<void> upsert_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack,
                                const std::string& body);
// Empties the table, every account and region.
core::Result<void> delete_all(core::store::ServiceDb& db);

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
// Stores a copy of `stack` with the events derived for it; `stack` itself is
// not changed.
core::Result<void> save_stack(core::store::ServiceDb& db, const core::RequestContext& ctx, const StackState& stack);
// Replaces status and reason (kept even when the save fails), then saves.
core::Result<void> set_stack_status(core::store::ServiceDb& db, const core::RequestContext& ctx, StackState& stack,
                                    std::string status, std::optional<std::string> reason);

bool stack_is_live(const StackState& stack);
bool has_change_set_named(const std::vector<ChangeSetState>& change_sets, std::string_view name);
StackState clone_stack_state(const StackState& stack);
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
