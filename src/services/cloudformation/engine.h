// The provisioning engine: a stack's template turned into resources of the
// other services, the stack's statuses through creation, update, rollback
// and deletion, nested stacks, outputs and exports.
//
// Everything runs inside the request that asked for it, while the caller
// holds the service's lock; every step is saved at once (each save records
// the events of what changed), so a client describing the stack meanwhile
// sees the steps as they happen. A provisioning failure is no error of the
// request: it ends in the stack's and the resource's status and reason.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/provision.h"
#include "services/cloudformation/records.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::store {
class ServiceDb;
}

namespace velk::cloudformation {

namespace templates {
struct ResolveContext;
}

// What one stack operation works with. `attempted` keeps, per stack id and
// logical id, the properties an in-place update tried and failed to apply
// fully, so that the rollback sends again everything it may have changed.
// `untouched` keeps the same keys for records whose replacement could not
// even be created: their resource was never changed, so a rollback only
// gives them their status back.
//
// `catalog`, when given, is held around what concerns more than one stack:
// a stack name claimed by a new nested stack, exports read for imports and
// exports checked and published. `stopping`, when given and set, ends the
// operation before its next call into another service, leaving the stack
// as it is for the recovery at the next start (`recover_stack`).
//
// `deferred` holds the nested stacks whose update succeeded inside this
// operation, in the order they did, each with what it had before. Their
// set-aside resources (the originals of what they replaced) must outlive
// any later failure of an enclosing stack: the root stack's cleanup step
// deletes them, and its rollback takes each child back to what it had.
struct DeferredChild {
    std::string stack_id;
    std::string parent_id;
    bj::value template_;
    TextMap parameters;
    TextMap tags;
};
struct Engine {
    core::store::ServiceDb& db;
    ServiceCaller& caller;
    std::map<std::string, bj::value, std::less<>> attempted;
    std::set<std::string, std::less<>> untouched{};
    std::mutex* catalog = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    std::vector<DeferredChild> deferred{};
};

// 503 "ServiceUnavailable": the server stops; the operation ends where it is.
core::AwsError stopping_error();
bool is_stopping_error(const core::AwsError& e);

// Finishes a stack found in a *_IN_PROGRESS status when the server starts,
// as a failure of the operation that was running (a change set's review
// excepted): what the interrupted step may have made is deleted first; a
// creation then ends as its on-failure action says, an update rolls back, a
// deletion and a rollback go on, the cleanup after an update goes on
// deleting what the update replaced or removed. Its saves record the events.
// `why` is the failure the reasons give, when the operation did not stop
// with the server but failed in a running one.
core::Result<void> recover_stack(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                 std::string_view why = {});

// The deepest a nested stack may be.
inline constexpr int kMaxNestingDepth = 16;

// "{code}: {message}", as stored for a failure.
std::string aws_error_text(const core::AwsError& e);

core::Result<void> provision_resources(Engine& e, const core::RequestContext& ctx, StackState& stack);
core::Result<void> apply_resource(Engine& e, const core::RequestContext& ctx, StackState& stack, std::size_t index,
                                  const bj::value& properties, bool is_update);
core::Result<void> finish_create(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                 const core::Result<void>& outcome, std::string_view on_failure);
core::Result<void> run_stack_update(Engine& e, const core::RequestContext& ctx, StackState& stack, bj::value tmpl,
                                    TextMap parameters, TextMap tags, bool rollback_disabled);
core::Result<void> delete_stack_resources_loop(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                               const std::vector<std::string>& retained, bool force);
core::Result<void> delete_resource_entry(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                         std::size_t index, std::string_view policy);

// ---- Outputs and exports -------------------------------------------------

// Export name to value of every live stack of the account and region but
// `exclude_id`, or with `names` of those names alone; read from the exports
// index (stack_store.h), never from the stacks' documents.
core::Result<TextMap> collect_account_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                              std::string_view exclude_id,
                                              const std::vector<std::string>* names = nullptr);
// The exports map `stack`'s template reads (and `also`'s, the version an
// update replaces): the other stacks' exports of the names they import.
core::Result<TextMap> exports_imported_by(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                          const StackState& stack, const StackState* also = nullptr);
// The rules new exports meet; `new_outputs` none for a stack going away.
// Reads the index: the names the other stacks export, and for each export
// that goes or changes, whether a stack imports it.
core::Result<void> validate_stack_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                          const StackState& stack, const std::vector<StoredOutput>* new_outputs);
// Adds the export names `tmpl` imports. An import whose name does not
// resolve (a resource of that stack gone, say) imports nothing.
void collect_imported_exports(const bj::value& tmpl, const templates::ResolveContext& rc, std::set<std::string>& out);

// One row of ListExports.
struct ExportRow {
    std::string exporting_stack_id;
    std::string name;
    std::string value;
};
struct ExportPage {
    std::vector<ExportRow> exports;
    std::optional<std::string> next_token;
};
core::Result<ExportPage> list_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                      const std::optional<std::string>& next_token);

}  // namespace velk::cloudformation
