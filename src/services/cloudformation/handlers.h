// The stack actions: CreateStack, UpdateStack and DeleteStack, the six
// queries, ListExports, and the stack policy and termination protection
// actions. Each takes its generated request record and gives its result
// record or the AwsError the caller renders.
//
// The actions that change a stack hold its tree (Backend::stacks) from their
// first check to their answer, the provisioning included, so that they run
// one at a time on one stack and beside each other on others; the queries
// take no lock and may see the steps of a running one.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/generated_shapes.h"
#include "services/cloudformation/provision.h"
#include "services/cloudformation/records.h"
#include "services/cloudformation/engine.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_locks.h"
#include "services/cloudformation/stack_store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk::core::store {
class ServiceDb;
}

namespace velk::cloudformation {

namespace spec {
class Cell;
}

// What the stack actions work with. `spec` keeps the resource types document
// once loaded (resource_types.h); without one, templates get the built-in checks only.
//
// `stacks` is held by every action that changes a stack, for the stack's
// whole tree and the whole operation (stack_locks.h). `lock` is held only
// briefly, around what concerns more than one stack: a name claimed by a
// new stack, and exports checked, published and read (Engine::catalog); it
// is never held across a call into another service. `stopping` is set when
// the server stops: running operations end before their next call and are
// finished at the next start.
//
// `calls` is the way an operation's engine calls `caller`: an exception a
// call throws (std::bad_alloc among them) is that call's failure, 500
// "InternalFailure", which fails its resource as any refusal would.
//
// `stranded` holds the stacks an operation had to leave in progress because
// even the saves that finish them failed (a full disk): finish_stranded
// takes them on, woken through `stranded_wake`. Guarded by `stranded_lock`.
class CatchingCaller final : public ServiceCaller {
public:
    explicit CatchingCaller(const std::shared_ptr<ServiceCaller>& inner) : inner_(inner) {}
    core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view service, std::string_view operation,
                                 bj::value input) override;
    core::Result<std::string> read_object(const core::RequestContext& ctx, std::string_view bucket,
                                          std::string_view key) override;

private:
    const std::shared_ptr<ServiceCaller>& inner_;
};
struct StrandedStack {
    std::string account_id;
    std::string region;
    std::string stack_id;
    std::string reason;
};
struct Backend {
    std::shared_ptr<core::store::ServiceDb> db;
    std::shared_ptr<ServiceCaller> caller;
    std::mutex lock;
    StackLocks stacks;
    std::atomic<bool> stopping{false};
    std::shared_ptr<spec::Cell> spec;
    CatchingCaller calls{caller};
    std::mutex stranded_lock;
    std::condition_variable stranded_wake;
    std::vector<StrandedStack> stranded;
    // Every save of an operation is also checked against a full write
    // (SavedVersions); tests turn it on.
    bool check_saves = false;
    // Whether rows of deleted stacks may be kept: set by every action that
    // writes, cleared by a store's reclaim that found none left
    // (give_back_room), so that a run of refused writes elsewhere costs a
    // read of this database once, not once each.
    std::atomic<bool> deleted_rows_kept{true};
};

// The engine of one operation of `b`.
Engine engine_of(Backend& b);

// What an operation holds until it ends: its stack tree, and the versions
// its saves stored (valid only while the tree is held), so that each save
// within it costs what changed. The versions are the calling thread's scope
// (SavedVersions::current) for exactly this object's life: it can be
// neither moved nor copied, so the scope ends where it began, on its
// thread, in the order scopes nest.
class HeldOperation {
public:
    HeldOperation(StackLocks::Held tree, bool check_saves) : tree_(std::move(tree)), saves_(check_saves) {}
    HeldOperation(const HeldOperation&) = delete;
    HeldOperation& operator=(const HeldOperation&) = delete;
    HeldOperation(HeldOperation&&) = delete;
    HeldOperation& operator=(HeldOperation&&) = delete;

private:
    StackLocks::Held tree_;
    SavedVersions saves_;  // ends before the tree is let go
};

// Holds the tree of the stack that `key` (a name or a stack id) names, or of
// the stack a new one of that name would be, until the operation ends.
HeldOperation hold_stack(Backend& b, const core::RequestContext& ctx, std::string_view key);
// The same for a stack already read (recovery at start).
HeldOperation hold_tree(Backend& b, const core::RequestContext& ctx, const StackState& stack);

// Runs the engine work of one operation on `stack`, whose tree the caller
// holds. A failure the work does not end in the stack's own status (an
// exception, or a store error from the very saves that record a failure,
// as on a full disk) never leaves the tree in progress: its stacks are
// finished by the recovery a restart runs (recover_stack), the failure as
// their reason, and `stack` is read again; the operation then answers as
// for any failed one. A tree even that cannot finish is left to
// finish_stranded, and the failure is the answer; so it is when the failure
// left nothing in progress (the operation's first save was refused).
core::Result<void> run_guarded(Backend& b, const core::RequestContext& ctx, StackState& stack,
                               const std::function<core::Result<void>()>& work);

// Finishes, by recover_stack, every stack of the tree whose top-level stack
// has id `root_id` that is in progress (a review excepted), deepest first;
// `why` is the reason recorded. The caller holds the tree. False when one
// could not be finished; `finished`, when given, counts those that were.
bool finish_tree(Backend& b, const core::RequestContext& ctx, std::string_view root_id, std::string_view why,
                 std::size_t* finished = nullptr);

// Before an operation on the tree of the stack `key` names, which the caller
// holds: a stranded tree is finished first, so that a client's retry of the
// failed request meets a finished stack.
void finish_if_stranded(Backend& b, const core::RequestContext& ctx, std::string_view key);

// Takes on the stranded stacks: each tree is held and finished again; those
// that still cannot be finished stay. True when none is left.
bool finish_stranded(Backend& b);

// While the disk is tight (the store wants room), the rows of deleted stacks
// give their space back, those deleted longest ago first, until it is not or
// none is left: around every action that writes, so that an action adding
// data is not refused for the space of stacks already deleted, and deleting
// every stack frees the disk. On a disk with room they stay, as listed.
// The count removed; `all_gone` says whether none is left.
std::size_t give_back_deleted_stacks(Backend& b, bool* all_gone = nullptr);
// The same when a write of another service is refused for room (the store's
// reclaimer, ServiceDb::add_reclaimer): whether any space was given back.
bool give_back_room(Backend& b);

namespace gen = generated;

core::Result<gen::CreateStackOutput> create_stack(Backend& b, const core::RequestContext& ctx, gen::CreateStackInput in);
core::Result<gen::UpdateStackOutput> update_stack(Backend& b, const core::RequestContext& ctx, gen::UpdateStackInput in);
core::Result<void> delete_stack(Backend& b, const core::RequestContext& ctx, gen::DeleteStackInput in);

core::Result<gen::DescribeStacksOutput> describe_stacks(Backend& b, const core::RequestContext& ctx,
                                                        const gen::DescribeStacksInput& in);
core::Result<gen::ListStacksOutput> list_stacks(Backend& b, const core::RequestContext& ctx,
                                                const gen::ListStacksInput& in);
core::Result<gen::DescribeStackEventsOutput> describe_stack_events(Backend& b, const core::RequestContext& ctx,
                                                                   const gen::DescribeStackEventsInput& in);
core::Result<gen::ListStackResourcesOutput> list_stack_resources(Backend& b, const core::RequestContext& ctx,
                                                                 const gen::ListStackResourcesInput& in);
core::Result<gen::DescribeStackResourcesOutput> describe_stack_resources(Backend& b, const core::RequestContext& ctx,
                                                                         const gen::DescribeStackResourcesInput& in);
core::Result<gen::GetTemplateOutput> get_template(Backend& b, const core::RequestContext& ctx,
                                                  const gen::GetTemplateInput& in);
core::Result<gen::ListExportsOutput> list_exports_action(Backend& b, const core::RequestContext& ctx,
                                                         const gen::ListExportsInput& in);
core::Result<gen::GetStackPolicyOutput> get_stack_policy(Backend& b, const core::RequestContext& ctx,
                                                         const gen::GetStackPolicyInput& in);
core::Result<void> set_stack_policy(Backend& b, const core::RequestContext& ctx, const gen::SetStackPolicyInput& in);
core::Result<gen::UpdateTerminationProtectionOutput> update_termination_protection(
    Backend& b, const core::RequestContext& ctx, const gen::UpdateTerminationProtectionInput& in);

// The descriptions DescribeStacks and DescribeStackResources answer with.
gen::Stack stack_row(const StackState& stack);
gen::StackResource stack_resource_row(const StackState& stack, const Resource& resource);
// The documents without the deleted ones.
std::vector<StackState> filter_listed_stacks(std::vector<StackState> stacks);

// AWS's bounds on what a stack request stores: at most 200 parameters,
// each value at most 4,096 bytes; at most 50 stack tags, each key 1 to 128
// characters and each value at most 256. A refusal names the member and
// its bound as AWS words it ("1 validation error detected: Value '...' at
// 'tags.1.member.value' failed to satisfy constraint: Member must have
// length less than or equal to 256").
inline constexpr std::size_t kMaxParameters = 200;
inline constexpr std::size_t kMaxParameterValueBytes = 4096;
inline constexpr std::size_t kMaxStackTags = 50;
inline constexpr std::size_t kMaxTagKeyCharacters = 128;
inline constexpr std::size_t kMaxTagValueCharacters = 256;
// A stack policy body, as AWS bounds it; and a change set's name and
// description.
inline constexpr std::size_t kMaxStackPolicyBytes = 16384;
inline constexpr std::size_t kMaxChangeSetNameBytes = 128;
inline constexpr std::size_t kMaxChangeSetDescriptionBytes = 1024;
core::Result<void> check_stack_inputs(const std::vector<gen::Parameter>& parameters, const std::vector<gen::Tag>& tags);
// The text member `at` (as AWS names it: "stackPolicyBody") within `max`
// bytes, in the same wording.
core::Result<void> check_member_length(std::string_view at, std::string_view value, std::size_t max);
// The same for an optional member: nothing to check when it is absent.
core::Result<void> check_given_length(std::string_view at, const std::optional<std::string>& value,
                                      std::size_t max);

// The request's parameters and tags in the forms the stack keeps, shared by
// the stack actions and the change sets.
std::vector<ParameterInput> parameter_inputs(const std::vector<gen::Parameter>& params);
TextMap tag_map(const std::vector<gen::Tag>& tags);

}  // namespace velk::cloudformation
