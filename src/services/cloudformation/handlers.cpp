// The stack actions.
#include "services/cloudformation/handlers.h"

#include "core/store.h"
#include "protocol/json.h"
#include "services/cloudformation/engine.h"
#include "services/cloudformation/resource_types.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

namespace velk::cloudformation {

namespace {

bool has_rollback_triggers(const std::optional<gen::RollbackConfiguration>& c) {
    return c && !c->rollback_triggers.empty();
}

std::optional<std::string> text_description(const bj::value& tmpl) {
    const auto* d = member(tmpl, "Description");
    if (d && d->is_string()) return std::string(d->get_string());
    return std::nullopt;
}

// A stack's document can be large: only what names its tree is read.
std::string tree_of(core::store::ServiceDb& db, const core::RequestContext& ctx, std::string_view key) {
    auto found = stack_store::read_tree(db, ctx, key);
    if (found && *found && (*found)->status && *(*found)->status != "DELETE_COMPLETE")
        return root_stack_name((*found)->name, (*found)->root_id);
    return stack_name_of_key(key);
}

// What an exception escaping `run` says, as an InternalFailure.
template <class F>
std::optional<core::AwsError> fault_of(F&& run, std::string_view what) {
    try {
        run();
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return internal_failure(fmt::format("{} ran out of memory", what));
    } catch (const std::exception& e) {
        return internal_failure(fmt::format("{} failed: {}", what, e.what()));
    } catch (...) {
        return internal_failure(fmt::format("{} failed", what));
    }
}

}  // namespace

core::Result<bj::value> CatchingCaller::call(const core::RequestContext& ctx, std::string_view service,
                                             std::string_view operation, bj::value input) {
    core::Result<bj::value> r = bj::value();
    auto fault = fault_of([&] { r = inner_->call(ctx, service, operation, std::move(input)); },
                          fmt::format("{} {}", service, operation));
    if (fault) return core::fail(std::move(*fault));
    return r;
}

core::Result<std::string> CatchingCaller::read_object(const core::RequestContext& ctx, std::string_view bucket,
                                                      std::string_view key) {
    core::Result<std::string> r = std::string();
    auto fault = fault_of([&] { r = inner_->read_object(ctx, bucket, key); }, "Reading the template");
    if (fault) return core::fail(std::move(*fault));
    return r;
}

bool finish_tree(Backend& b, const core::RequestContext& ctx, std::string_view root_id, std::string_view why,
                 std::size_t* count) {
    bool finished = true;
    auto fault = fault_of(
        [&] {
            auto unfinished = stack_store::read_unfinished(*b.db);
            if (!unfinished) {
                finished = false;
                return;
            }
            for (const auto& found : *unfinished) {
                if (found.account_id != ctx.account_id || found.region != ctx.region) continue;
                if (found.stack.root_id.value_or(found.stack.id) != root_id) continue;
                // Read again: finishing one stack may have finished another.
                auto current = find_stack(*b.db, ctx, found.stack.id);
                if (!current) {
                    finished = false;
                    continue;
                }
                if (!*current || (*current)->id != found.stack.id) continue;
                StackState& stack = **current;
                if (!stack.status.ends_with("_IN_PROGRESS") || stack.status == "REVIEW_IN_PROGRESS") continue;
                const std::string was = stack.status;
                core::Result<void> done;
                {
                    // The recovery works from what is stored, in a scope of its
                    // own; the operation's scope forgets what it saved before.
                    SavedVersions saved_versions(b.check_saves);
                    Engine engine = engine_of(b);
                    done = recover_stack(engine, ctx, stack, why);
                }
                if (auto* outer = SavedVersions::current()) outer->forget(stack.id);
                if (!done || stack.status.ends_with("_IN_PROGRESS")) {
                    finished = false;
                    spdlog::warn("cloudformation: a stack left in progress could not be finished yet stack={} "
                                 "status={} error={}",
                                 stack.id, stack.status, done ? "" : done.error().message);
                } else {
                    if (count) ++*count;
                    spdlog::info("cloudformation: a stack left in progress was finished stack={} from={} to={}",
                                 stack.id, was, stack.status);
                }
            }
        },
        "Finishing the stack");
    return finished && !fault;
}

core::Result<void> run_guarded(Backend& b, const core::RequestContext& ctx, StackState& stack,
                               const std::function<core::Result<void>()>& work) {
    core::Result<void> r;
    auto fault = fault_of([&] { r = work(); }, "The stack operation");
    if (!fault) {
        if (r || is_stopping_error(r.error())) return r;
        fault = r.error();
    }
    spdlog::error("cloudformation: a stack operation failed before it could finish its stack stack={} error={}",
                  stack.id, fault->message);
    const std::string root = stack.root_id.value_or(stack.id);
    std::size_t finished = 0;
    if (!finish_tree(b, ctx, root, fault->message, &finished)) {
        {
            std::lock_guard hold(b.stranded_lock);
            b.stranded.push_back({ctx.account_id, ctx.region, root, fault->message});
        }
        b.stranded_wake.notify_all();
        return core::fail(std::move(*fault));
    }
    // Nothing was left in progress: the operation changed nothing.
    if (finished == 0) return core::fail(std::move(*fault));
    auto again = find_stack(*b.db, ctx, stack.id);
    if (again && *again) stack = std::move(**again);
    return {};
}

std::size_t give_back_deleted_stacks(Backend& b, bool* all_gone) {
    // A batch at a time: each transaction gives its pages back to the file
    // system as it ends, so the next test of the disk sees them gone.
    constexpr std::size_t kBatch = 32;
    std::size_t purged = 0;
    bool none_left = false;
    while (b.db->wants_room()) {
        auto n = stack_store::purge_deleted(*b.db, kBatch);
        if (!n) {
            spdlog::warn("cloudformation: the rows of deleted stacks could not be removed error={}", n.error().message);
            break;
        }
        purged += *n;
        if (*n < kBatch) {
            none_left = true;
            break;
        }
    }
    if (purged)
        spdlog::info("cloudformation: the disk is nearly full: the rows of {} deleted stacks were removed", purged);
    if (all_gone) *all_gone = none_left;
    return purged;
}

bool give_back_room(Backend& b) {
    // Cleared before looking: an action that deletes a stack meanwhile sets
    // it again, and the next refusal looks again.
    if (!b.deleted_rows_kept.exchange(false)) return false;
    bool all_gone = false;
    const std::size_t purged = give_back_deleted_stacks(b, &all_gone);
    if (!all_gone) b.deleted_rows_kept = true;
    return purged > 0;
}

bool finish_stranded(Backend& b) {
    std::vector<StrandedStack> work;
    {
        std::lock_guard hold(b.stranded_lock);
        work.swap(b.stranded);
    }
    std::vector<StrandedStack> left;
    for (auto& s : work) {
        if (b.stopping) {
            left.push_back(std::move(s));
            continue;
        }
        core::RequestContext ctx;
        ctx.account_id = s.account_id;
        ctx.region = s.region;
        ctx.request_id = core::new_uuid_string();
        auto held = hold_stack(b, ctx, s.stack_id);
        if (!finish_tree(b, ctx, s.stack_id, s.reason)) left.push_back(std::move(s));
    }
    std::lock_guard hold(b.stranded_lock);
    for (auto& s : left) b.stranded.push_back(std::move(s));
    return b.stranded.empty();
}

void finish_if_stranded(Backend& b, const core::RequestContext& ctx, std::string_view key) {
    {
        std::lock_guard hold(b.stranded_lock);
        if (b.stranded.empty()) return;
    }
    auto found = find_stack(*b.db, ctx, key);
    if (!found || !*found) return;
    const std::string root = (*found)->root_id.value_or((*found)->id);
    std::optional<StrandedStack> mine;
    {
        std::lock_guard hold(b.stranded_lock);
        auto it = std::find_if(b.stranded.begin(), b.stranded.end(), [&](const StrandedStack& s) {
            return s.account_id == ctx.account_id && s.region == ctx.region && s.stack_id == root;
        });
        if (it == b.stranded.end()) return;
        mine = std::move(*it);
        b.stranded.erase(it);
    }
    if (finish_tree(b, ctx, root, mine->reason)) return;
    std::lock_guard hold(b.stranded_lock);
    b.stranded.push_back(std::move(*mine));
}

Engine engine_of(Backend& b) {
    Engine e{*b.db, b.calls, {}};
    e.catalog = &b.lock;
    e.stopping = &b.stopping;
    return e;
}

HeldOperation hold_stack(Backend& b, const core::RequestContext& ctx, std::string_view key) {
    // The tree is known only from the stored stack, read before it is held:
    // read again once held, in case the stack went to another tree meanwhile
    // (deleted, and its name taken by a stack nested elsewhere).
    std::string root = tree_of(*b.db, ctx, key);
    for (;;) {
        auto held = b.stacks.hold(StackLocks::key(ctx, root));
        std::string now = tree_of(*b.db, ctx, key);
        if (now == root) return HeldOperation(std::move(held), b.check_saves);
        root = std::move(now);
    }
}

HeldOperation hold_tree(Backend& b, const core::RequestContext& ctx, const StackState& stack) {
    return HeldOperation(b.stacks.hold(StackLocks::key(ctx, root_stack_name(stack.name, stack.root_id))),
                         b.check_saves);
}

core::Result<gen::CreateStackOutput> create_stack(Backend& b, const core::RequestContext& ctx, gen::CreateStackInput in) {
    // A member over its length is refused before anything else is looked at.
    if (in.template_body) VELK_TRY(templates::check_template_body(*in.template_body));
    VELK_TRY(check_stack_inputs(in.parameters, in.tags));
    VELK_TRY(check_given_length("stackPolicyBody", in.stack_policy_body, kMaxStackPolicyBytes));
    auto held = hold_stack(b, ctx, in.stack_name);
    finish_if_stranded(b, ctx, in.stack_name);
    if (in.template_url) return core::fail(validation_error("TemplateURL is not supported; use TemplateBody"));
    if (in.stack_policy_url)
        return core::fail(validation_error("StackPolicyURL is not supported; use StackPolicyBody"));
    std::string on_failure = in.disable_rollback.value_or(false) ? "DO_NOTHING" : default_on_failure();
    if (in.on_failure) {
        if (in.disable_rollback)
            return core::fail(validation_error("OnFailure and DisableRollback are mutually exclusive"));
        if (*in.on_failure != "ROLLBACK" && *in.on_failure != "DELETE" && *in.on_failure != "DO_NOTHING")
            return core::fail(validation_error("OnFailure must be ROLLBACK, DELETE or DO_NOTHING"));
        on_failure = *in.on_failure;
    }
    if (has_rollback_triggers(in.rollback_configuration))
        return core::fail(validation_error("Rollback triggers are not supported"));
    if (in.stack_policy_body) VELK_TRY(policy::parse_stack_policy(*in.stack_policy_body));
    if (!is_valid_stack_name(in.stack_name)) return core::fail(validation_error("Invalid StackName"));
    auto existing = VELK_TRY(find_stack(*b.db, ctx, in.stack_name));
    if (existing && stack_is_live(*existing))
        return core::fail(core::AwsError::sender_owned(400, "AlreadyExistsException",
                                                       fmt::format("Stack {} already exists", in.stack_name)));
    if (!in.template_body) return core::fail(validation_error("TemplateBody is required"));
    auto tmpl = VELK_TRY(templates::parse_template(*in.template_body));
    VELK_TRY(check_resource_types(b, tmpl));
    auto parameters = VELK_TRY(parse_stack_parameters(tmpl, parameter_inputs(in.parameters), nullptr));

    StackState stack;
    stack.name = in.stack_name;
    stack.id = new_stack_id(ctx, stack.name);
    stack.status = "CREATE_IN_PROGRESS";
    stack.created = unix_now_secs();
    stack.template_ = std::move(tmpl);
    stack.parameters = std::move(parameters);
    stack.tags = tag_map(in.tags);
    stack.on_failure = on_failure;
    stack.root_id = stack.id;
    stack.stack_policy = in.stack_policy_body;
    stack.termination_protection = in.enable_termination_protection.value_or(false);
    {
        // The name is claimed in one step with the check that it is free: a
        // nested stack made meanwhile elsewhere may have taken it.
        std::lock_guard claim(b.lock);
        auto taken = VELK_TRY(find_stack(*b.db, ctx, in.stack_name));
        if (taken && stack_is_live(*taken))
            return core::fail(core::AwsError::sender_owned(400, "AlreadyExistsException",
                                                           fmt::format("Stack {} already exists", in.stack_name)));
        VELK_TRY(save_stack(*b.db, ctx, stack));
    }
    Engine engine = engine_of(b);
    VELK_TRY(run_guarded(b, ctx, stack, [&] {
        auto outcome = provision_resources(engine, ctx, stack);
        return finish_create(engine, ctx, stack, outcome, on_failure);
    }));
    gen::CreateStackOutput out;
    out.stack_id = stack.id;
    return out;
}

core::Result<gen::UpdateStackOutput> update_stack(Backend& b, const core::RequestContext& ctx, gen::UpdateStackInput in) {
    // A member over its length is refused before anything else is looked at.
    if (in.template_body) VELK_TRY(templates::check_template_body(*in.template_body));
    VELK_TRY(check_stack_inputs(in.parameters, in.tags));
    VELK_TRY(check_given_length("stackPolicyBody", in.stack_policy_body, kMaxStackPolicyBytes));
    VELK_TRY(check_given_length("stackPolicyDuringUpdateBody", in.stack_policy_during_update_body,
                                 kMaxStackPolicyBytes));
    auto held = hold_stack(b, ctx, in.stack_name);
    finish_if_stranded(b, ctx, in.stack_name);
    if (in.template_url) return core::fail(validation_error("TemplateURL is not supported; use TemplateBody"));
    if (in.stack_policy_url || in.stack_policy_during_update_url)
        return core::fail(validation_error("Stack policy URLs are not supported; use StackPolicyBody"));
    if (has_rollback_triggers(in.rollback_configuration))
        return core::fail(validation_error("Rollback triggers are not supported"));
    if (in.stack_policy_body) VELK_TRY(policy::parse_stack_policy(*in.stack_policy_body));
    if (in.stack_policy_during_update_body) VELK_TRY(policy::parse_stack_policy(*in.stack_policy_during_update_body));
    StackState stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    if (stack.status != "CREATE_COMPLETE" && stack.status != "UPDATE_COMPLETE" && stack.status != "UPDATE_ROLLBACK_COMPLETE")
        return core::fail(
            validation_error(fmt::format("Stack is in {} state; delete it before recreating", stack.status)));
    bj::value tmpl;
    if (in.template_body) {
        tmpl = VELK_TRY(templates::parse_template(*in.template_body));
    } else if (in.use_previous_template.value_or(false)) {
        tmpl = stack.template_;
    } else {
        return core::fail(validation_error("TemplateBody or UsePreviousTemplate is required"));
    }
    VELK_TRY(check_resource_types(b, tmpl));
    auto parameters = VELK_TRY(parse_stack_parameters(tmpl, parameter_inputs(in.parameters), &stack.parameters));
    TextMap tags = in.tags.empty() ? stack.tags : tag_map(in.tags);
    if (json_equal(tmpl, stack.template_) && parameters == stack.parameters && tags == stack.tags)
        return core::fail(validation_error("No updates are to be performed."));
    StackState proposed = clone_without_outputs(stack);
    proposed.template_ = tmpl;
    proposed.parameters = parameters;
    proposed.tags = tags;
    auto exports = VELK_TRY(exports_imported_by(*b.db, ctx, proposed, &stack));
    auto plan = VELK_TRY(plan_changes(ctx, stack, proposed, exports));
    auto during = in.stack_policy_during_update_body ? in.stack_policy_during_update_body : stack.stack_policy;
    VELK_TRY(policy::check_stack_policy(during, plan));
    Engine engine = engine_of(b);
    VELK_TRY(run_guarded(b, ctx, stack, [&] {
        return run_stack_update(engine, ctx, stack, std::move(tmpl), std::move(parameters), std::move(tags), false);
    }));
    if (in.stack_policy_body) {
        stack.stack_policy = in.stack_policy_body;
        VELK_TRY(save_stack(*b.db, ctx, stack));
    }
    gen::UpdateStackOutput out;
    out.stack_id = stack.id;
    return out;
}

core::Result<void> delete_stack(Backend& b, const core::RequestContext& ctx, gen::DeleteStackInput in) {
    auto held = hold_stack(b, ctx, in.stack_name);
    finish_if_stranded(b, ctx, in.stack_name);
    bool force = false;
    if (in.deletion_mode) {
        if (*in.deletion_mode == "FORCE_DELETE_STACK") force = true;
        else if (*in.deletion_mode != "STANDARD")
            return core::fail(validation_error("DeletionMode must be STANDARD or FORCE_DELETE_STACK"));
    }
    auto found = VELK_TRY(find_stack_to_delete(*b.db, ctx, in.stack_name));
    if (!found || !stack_is_live(*found)) return {};
    StackState& stack = *found;
    if (stack.termination_protection)
        return core::fail(validation_error(
            fmt::format("Stack [{}] cannot be deleted while TerminationProtection is enabled.", stack.name)));
    // The check that no other stack imports an export and the status that
    // stops new imports are one step.
    std::unique_lock exports(b.lock);
    std::vector<StoredOutput> none;
    if (auto ok = validate_stack_exports(*b.db, ctx, stack, &none); !ok) return ok;
    for (const auto& id : in.retain_resources) {
        bool known = std::any_of(stack.resources.begin(), stack.resources.end(),
                                 [&](const Resource& r) { return r.logical_id == id; });
        if (!known)
            return core::fail(validation_error(fmt::format("Resource {} does not exist in stack {}", id, stack.name)));
    }
    stack.status = "DELETE_IN_PROGRESS";
    stack.reason.reset();
    // What a restart needs to go on with this deletion.
    stack.unfinished = UnfinishedOperation{bj::value(), {}, {}, in.retain_resources, force};
    if (auto saved = save_stack(*b.db, ctx, stack); !saved) return saved;
    exports.unlock();
    Engine engine = engine_of(b);
    return run_guarded(b, ctx, stack, [&]() -> core::Result<void> {
        auto deleted = delete_stack_resources_loop(engine, ctx, stack, in.retain_resources, force);
        if (!deleted && is_stopping_error(deleted.error())) return deleted;
        if (deleted) {
            stack.outputs.clear();
            return set_stack_status(*b.db, ctx, stack, "DELETE_COMPLETE", std::nullopt);
        }
        return set_stack_status(*b.db, ctx, stack, "DELETE_FAILED", aws_error_text(deleted.error()));
    });
}

gen::Stack stack_row(const StackState& s) {
    gen::Stack row;
    row.stack_name = s.name;
    row.stack_id = s.id;
    row.stack_status = s.status;
    row.stack_status_reason = s.reason;
    row.creation_time = s.created;
    row.last_updated_time = s.updated;
    row.description = text_description(s.template_);
    for (const auto& [k, v] : s.parameters) {
        gen::Parameter p;
        p.parameter_key = k;
        p.parameter_value = v;
        row.parameters.push_back(std::move(p));
    }
    for (const auto& [k, v] : s.tags) row.tags.push_back({k, v});
    for (const auto& o : s.outputs) {
        gen::Output out;
        out.output_key = o.key;
        out.output_value = o.value;
        out.description = o.description;
        out.export_name = o.export_name;
        row.outputs.push_back(std::move(out));
    }
    row.parent_id = s.parent_id;
    row.root_id = s.root_id ? s.root_id : std::optional<std::string>(s.id);
    row.enable_termination_protection = s.termination_protection;
    return row;
}

gen::StackResource stack_resource_row(const StackState& s, const Resource& r) {
    gen::StackResource row;
    row.stack_name = s.name;
    row.stack_id = s.id;
    row.logical_resource_id = r.logical_id;
    row.physical_resource_id = r.physical_id;
    row.resource_type = r.resource_type;
    row.timestamp = s.updated.value_or(s.created);
    row.resource_status = r.status;
    row.resource_status_reason = r.reason;
    return row;
}

std::vector<StackState> filter_listed_stacks(std::vector<StackState> stacks) {
    std::erase_if(stacks, [](const StackState& s) { return s.status == "DELETE_COMPLETE"; });
    return stacks;
}

core::Result<gen::DescribeStacksOutput> describe_stacks(Backend& b, const core::RequestContext& ctx,
                                                        const gen::DescribeStacksInput& in) {
    if (in.next_token) return core::fail(validation_error("Pagination tokens are not supported"));
    gen::DescribeStacksOutput out;
    if (in.stack_name) {
        auto stack = VELK_TRY(load_stack(*b.db, ctx, *in.stack_name));
        out.stacks.push_back(stack_row(stack));
        return out;
    }
    auto stacks = VELK_TRY(stack_store::read_stacks(*b.db, ctx));
    for (const auto& s : filter_listed_stacks(std::move(stacks))) out.stacks.push_back(stack_row(s));
    return out;
}

core::Result<gen::ListStacksOutput> list_stacks(Backend& b, const core::RequestContext& ctx, const gen::ListStacksInput& in) {
    if (in.next_token) return core::fail(validation_error("Pagination tokens are not supported"));
    auto stacks = VELK_TRY(stack_store::read_stacks(*b.db, ctx));
    gen::ListStacksOutput out;
    for (const auto& s : stacks) {
        const auto& filter = in.stack_status_filter;
        if (!filter.empty() && std::find(filter.begin(), filter.end(), s.status) == filter.end()) continue;
        gen::StackSummary row;
        row.stack_name = s.name;
        row.stack_id = s.id;
        row.stack_status = s.status;
        row.stack_status_reason = s.reason;
        row.creation_time = s.created;
        row.last_updated_time = s.updated;
        if (s.status == "DELETE_COMPLETE") row.deletion_time = s.updated.value_or(s.created);
        row.template_description = text_description(s.template_);
        row.parent_id = s.parent_id;
        row.root_id = s.root_id ? s.root_id : std::optional<std::string>(s.id);
        out.stack_summaries.push_back(std::move(row));
    }
    return out;
}

core::Result<gen::DescribeStackEventsOutput> describe_stack_events(Backend& b, const core::RequestContext& ctx,
                                                                   const gen::DescribeStackEventsInput& in) {
    // The token is checked before the stack is looked up.
    VELK_TRY(page_of(in.next_token, 0, 100));
    auto stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    const auto events = VELK_TRY(stack_store::read_events(*b.db, stack.id));
    auto page = page_of(in.next_token, events.size(), 100);
    gen::DescribeStackEventsOutput out;
    for (std::size_t i = page->begin; i < page->end; ++i) {
        const auto& e = events[events.size() - 1 - i];
        gen::StackEvent row;
        row.event_id = e.id;
        row.stack_id = stack.id;
        row.stack_name = stack.name;
        row.logical_resource_id = e.logical_id;
        row.physical_resource_id = e.physical_id;
        row.resource_type = e.resource_type;
        row.resource_status = e.status;
        row.resource_status_reason = e.reason;
        row.timestamp = e.timestamp;
        out.stack_events.push_back(std::move(row));
    }
    out.next_token = page->next_token;
    return out;
}

core::Result<gen::ListStackResourcesOutput> list_stack_resources(Backend& b, const core::RequestContext& ctx,
                                                                 const gen::ListStackResourcesInput& in) {
    if (in.next_token) return core::fail(validation_error("Pagination tokens are not supported"));
    auto stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    gen::ListStackResourcesOutput out;
    // The resources an update set aside (those it replaced or dropped, and
    // the replacements a rollback took back) are the stack's until they are
    // deleted: listed after the current ones, in whatever state the stack is.
    std::vector<const Resource*> held;
    for (const auto& r : stack.resources) held.push_back(&r);
    for (const auto& r : stack.pending_deletion) held.push_back(&r);
    for (const Resource* resource : held) {
        const Resource& r = *resource;
        gen::StackResourceSummary row;
        row.logical_resource_id = r.logical_id;
        row.physical_resource_id = r.physical_id;
        row.resource_type = r.resource_type;
        row.resource_status = r.status;
        row.resource_status_reason = r.reason;
        row.last_updated_timestamp = stack.updated.value_or(stack.created);
        out.stack_resource_summaries.push_back(std::move(row));
    }
    return out;
}

core::Result<gen::DescribeStackResourcesOutput> describe_stack_resources(Backend& b, const core::RequestContext& ctx,
                                                                         const gen::DescribeStackResourcesInput& in) {
    if (in.stack_name && in.physical_resource_id)
        return core::fail(validation_error("Specify StackName or PhysicalResourceId, not both"));
    if (!in.stack_name && !in.physical_resource_id)
        return core::fail(validation_error("StackName or PhysicalResourceId is required"));
    std::vector<StackState> chosen;
    if (in.stack_name) {
        auto stack = VELK_TRY(load_stack(*b.db, ctx, *in.stack_name));
        chosen.push_back(std::move(stack));
    } else {
        auto stacks = VELK_TRY(stack_store::read_stacks(*b.db, ctx));
        for (auto& s : stacks) {
            bool holds = std::any_of(s.resources.begin(), s.resources.end(),
                                     [&](const Resource& r) { return r.physical_id == *in.physical_resource_id; });
            if (holds) chosen.push_back(std::move(s));
        }
    }
    gen::DescribeStackResourcesOutput out;
    for (const auto& s : chosen)
        for (const auto& r : s.resources) {
            if (in.logical_resource_id && r.logical_id != *in.logical_resource_id) continue;
            out.stack_resources.push_back(stack_resource_row(s, r));
        }
    return out;
}

core::Result<gen::GetTemplateOutput> get_template(Backend& b, const core::RequestContext& ctx,
                                                  const gen::GetTemplateInput& in) {
    if (in.change_set_name) return core::fail(validation_error("Change sets are not supported"));
    if (!in.stack_name) return core::fail(validation_error("StackName is required"));
    auto stack = VELK_TRY(load_stack(*b.db, ctx, *in.stack_name));
    gen::GetTemplateOutput out;
    out.template_body = protocol::json::write(stack.template_);
    out.stages_available = {"Original"};
    return out;
}

core::Result<gen::ListExportsOutput> list_exports_action(Backend& b, const core::RequestContext& ctx,
                                                         const gen::ListExportsInput& in) {
    auto page = VELK_TRY(list_exports(*b.db, ctx, in.next_token));
    gen::ListExportsOutput out;
    for (auto& row : page.exports) {
        gen::Export e;
        e.exporting_stack_id = std::move(row.exporting_stack_id);
        e.name = std::move(row.name);
        e.value = std::move(row.value);
        out.exports.push_back(std::move(e));
    }
    out.next_token = page.next_token;
    return out;
}

core::Result<gen::GetStackPolicyOutput> get_stack_policy(Backend& b, const core::RequestContext& ctx,
                                                         const gen::GetStackPolicyInput& in) {
    auto stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    gen::GetStackPolicyOutput out;
    out.stack_policy_body = stack.stack_policy;
    return out;
}

core::Result<void> set_stack_policy(Backend& b, const core::RequestContext& ctx, const gen::SetStackPolicyInput& in) {
    VELK_TRY(check_given_length("stackPolicyBody", in.stack_policy_body, kMaxStackPolicyBytes));
    auto held = hold_stack(b, ctx, in.stack_name);
    if (in.stack_policy_url)
        return core::fail(validation_error("StackPolicyURL is not supported; use StackPolicyBody"));
    if (!in.stack_policy_body) return core::fail(validation_error("StackPolicyBody is required"));
    VELK_TRY(policy::parse_stack_policy(*in.stack_policy_body));
    auto stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    stack.stack_policy = in.stack_policy_body;
    return save_stack(*b.db, ctx, stack);
}

core::Result<gen::UpdateTerminationProtectionOutput> update_termination_protection(
    Backend& b, const core::RequestContext& ctx, const gen::UpdateTerminationProtectionInput& in) {
    auto held = hold_stack(b, ctx, in.stack_name);
    auto stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    stack.termination_protection = in.enable_termination_protection;
    VELK_TRY(save_stack(*b.db, ctx, stack));
    gen::UpdateTerminationProtectionOutput out;
    out.stack_id = stack.id;
    return out;
}

std::vector<ParameterInput> parameter_inputs(const std::vector<gen::Parameter>& params) {
    std::vector<ParameterInput> out;
    out.reserve(params.size());
    for (const auto& p : params) out.push_back({p.parameter_key, p.parameter_value, p.use_previous_value});
    return out;
}

TextMap tag_map(const std::vector<gen::Tag>& tags) {
    TextMap out;
    for (const auto& t : tags) out.insert_or_assign(t.key, t.value);
    return out;
}

}  // namespace velk::cloudformation
