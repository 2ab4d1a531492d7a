// The change-set actions.
#include "services/cloudformation/changesets.h"

#include "core/store.h"
#include "services/cloudformation/engine.h"
#include "services/cloudformation/generated_shapes.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/resource_types.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace velk::cloudformation {

namespace {

constexpr std::string_view kNoChanges =
    "The submitted information didn't contain changes. Submit different information to create a change set.";

core::AwsError already_exists(std::string message) {
    return core::AwsError::sender_owned(400, "AlreadyExistsException", std::move(message));
}

// The statuses a change set may run on: a stack waiting for its first
// template, or one whose last operation left it usable. Anything else
// (a deleted stack reached through an old change set, a failed or rolled
// back creation) would be brought back to life by an update.
bool executable_stack_status(std::string_view status) {
    return status == "REVIEW_IN_PROGRESS" || status == "CREATE_COMPLETE" || status == "UPDATE_COMPLETE" ||
           status == "UPDATE_ROLLBACK_COMPLETE";
}

gen::ChangeSetSummary summary_of(const StackState& stack, const ChangeSetState& c) {
    gen::ChangeSetSummary row;
    row.change_set_id = c.id;
    row.change_set_name = c.name;
    row.creation_time = c.created;
    row.description = c.description;
    row.execution_status = c.execution;
    row.stack_id = stack.id;
    row.stack_name = stack.name;
    row.status = c.status;
    row.status_reason = c.reason;
    return row;
}

}  // namespace

bool is_valid_change_set_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

core::Result<FoundChangeSet> find_change_set(Backend& b, const core::RequestContext& ctx,
                                             const std::optional<std::string>& stack_key, std::string_view name_or_id) {
    std::vector<StackState> stacks;
    if (stack_key) {
        auto one = VELK_TRY(load_stack(*b.db, ctx, *stack_key));
        stacks.push_back(std::move(one));
    } else {
        stacks = VELK_TRY(stack_store::read_stacks(*b.db, ctx));
    }
    for (auto& s : stacks)
        for (std::size_t i = 0; i < s.change_sets.size(); ++i)
            if (s.change_sets[i].name == name_or_id || s.change_sets[i].id == name_or_id)
                return FoundChangeSet{std::move(s), i};
    return core::fail(validation_error(fmt::format("ChangeSet [{}] does not exist", name_or_id)));
}

core::Result<gen::CreateChangeSetOutput> create_change_set(Backend& b, const core::RequestContext& ctx,
                                                           gen::CreateChangeSetInput in) {
    // A member over its length is refused before anything else is looked at.
    if (in.template_body) VELK_TRY(templates::check_template_body(*in.template_body));
    VELK_TRY(check_stack_inputs(in.parameters, in.tags));
    VELK_TRY(check_member_length("changeSetName", in.change_set_name, kMaxChangeSetNameBytes));
    VELK_TRY(check_given_length("description", in.description, kMaxChangeSetDescriptionBytes));
    auto held = hold_stack(b, ctx, in.stack_name);
    if (in.template_url) return core::fail(validation_error("TemplateURL is not supported; use TemplateBody"));
    if (!in.resources_to_import.empty() || in.include_nested_stacks.value_or(false) ||
        in.import_existing_resources.value_or(false))
        return core::fail(validation_error("Import and nested change sets are not supported"));
    if (!is_valid_change_set_name(in.change_set_name)) return core::fail(validation_error("Invalid ChangeSetName"));
    auto found = VELK_TRY(find_stack(*b.db, ctx, in.stack_name));
    std::optional<StackState> existing;
    if (found && stack_is_live(*found)) existing = std::move(*found);

    std::string kind;
    if (!in.change_set_type) {
        kind = existing ? "UPDATE" : "CREATE";
    } else if (*in.change_set_type == "CREATE" || *in.change_set_type == "UPDATE") {
        kind = *in.change_set_type;
        if (kind == "UPDATE" && !existing)
            return core::fail(validation_error(fmt::format("Stack [{}] does not exist", in.stack_name)));
        if (kind == "CREATE" && existing)
            return core::fail(already_exists(fmt::format("Stack {} already exists", in.stack_name)));
    } else {
        return core::fail(validation_error(fmt::format("Unsupported ChangeSetType: {}", *in.change_set_type)));
    }
    if (kind == "CREATE" && !is_valid_stack_name(in.stack_name))
        return core::fail(validation_error("Invalid StackName"));

    StackState stack;
    if (kind == "UPDATE") {
        stack = std::move(*existing);
    } else {
        stack.name = in.stack_name;
        stack.id = new_stack_id(ctx, stack.name);
        stack.status = "REVIEW_IN_PROGRESS";
        stack.created = unix_now_secs();
        stack.template_ = bj::object();
        stack.on_failure = default_on_failure();
    }

    bj::value tmpl;
    if (in.template_body) {
        tmpl = VELK_TRY(templates::parse_template(*in.template_body));
    } else if (kind == "UPDATE" && in.use_previous_template.value_or(false)) {
        tmpl = stack.template_;
    } else {
        return core::fail(validation_error("TemplateBody or UsePreviousTemplate is required"));
    }
    VELK_TRY(check_resource_types(b, tmpl));
    auto parameters = VELK_TRY(
        parse_stack_parameters(tmpl, parameter_inputs(in.parameters), kind == "UPDATE" ? &stack.parameters : nullptr));
    TextMap tags = in.tags.empty() ? stack.tags : tag_map(in.tags);
    if (has_change_set_named(stack.change_sets, in.change_set_name))
        return core::fail(already_exists(fmt::format("ChangeSet [{}] already exists", in.change_set_name)));

    StackState proposed = clone_without_outputs(stack);
    proposed.template_ = tmpl;
    proposed.parameters = parameters;
    proposed.tags = tags;
    auto exports = VELK_TRY(exports_imported_by(*b.db, ctx, proposed, &stack));
    auto plan = VELK_TRY(plan_changes(ctx, stack, proposed, exports));

    ChangeSetState c;
    c.name = in.change_set_name;
    c.id = fmt::format("arn:{}:cloudformation:{}:{}:changeSet/{}/{}", templates::partition_for_region(ctx.region),
                       ctx.region, ctx.account_id, in.change_set_name, core::new_uuid_string());
    c.description = in.description;
    c.kind = kind;
    c.created = unix_now_secs();
    if (plan.empty()) {
        c.status = "FAILED";
        c.reason = std::string(kNoChanges);
        c.execution = "UNAVAILABLE";
    } else {
        c.status = "CREATE_COMPLETE";
        c.execution = "AVAILABLE";
    }
    c.template_ = std::move(tmpl);
    c.parameters = std::move(parameters);
    c.tags = std::move(tags);
    c.changes = std::move(plan);
    gen::CreateChangeSetOutput out;
    out.id = c.id;
    out.stack_id = stack.id;
    stack.change_sets.push_back(std::move(c));
    // A new stack's name is claimed in one step with the check that it is free.
    std::unique_lock claim(b.lock, std::defer_lock);
    if (kind == "CREATE") {
        claim.lock();
        auto taken = VELK_TRY(find_stack(*b.db, ctx, in.stack_name));
        if (taken && stack_is_live(*taken))
            return core::fail(already_exists(fmt::format("Stack {} already exists", in.stack_name)));
    }
    VELK_TRY(save_stack(*b.db, ctx, stack));
    return out;
}

core::Result<gen::DescribeChangeSetOutput> describe_change_set(Backend& b, const core::RequestContext& ctx,
                                                               const gen::DescribeChangeSetInput& in) {
    if (in.next_token) return core::fail(validation_error("Pagination tokens are not supported"));
    auto found = VELK_TRY(find_change_set(b, ctx, in.stack_name, in.change_set_name));
    const StackState& stack = found.stack;
    const ChangeSetState& c = stack.change_sets[found.index];
    gen::DescribeChangeSetOutput out;
    out.change_set_id = c.id;
    out.change_set_name = c.name;
    for (const auto& planned : c.changes) {
        auto view = planned_change_to_change(planned);
        gen::ResourceChange rc;
        rc.action = view.action;
        rc.logical_resource_id = view.logical_id;
        rc.physical_resource_id = view.physical_id;
        rc.resource_type = view.resource_type;
        rc.replacement = view.replacement;
        gen::Change change;
        change.type = view.type;
        change.resource_change = std::move(rc);
        out.changes.push_back(std::move(change));
    }
    out.creation_time = c.created;
    out.description = c.description;
    out.execution_status = c.execution;
    for (const auto& [k, v] : c.parameters) {
        gen::Parameter p;
        p.parameter_key = k;
        p.parameter_value = v;
        out.parameters.push_back(std::move(p));
    }
    out.stack_id = stack.id;
    out.stack_name = stack.name;
    out.status = c.status;
    out.status_reason = c.reason;
    for (const auto& [k, v] : c.tags) out.tags.push_back({k, v});
    return out;
}

core::Result<gen::ListChangeSetsOutput> list_change_sets(Backend& b, const core::RequestContext& ctx,
                                                         const gen::ListChangeSetsInput& in) {
    if (in.next_token) return core::fail(validation_error("Pagination tokens are not supported"));
    auto stack = VELK_TRY(load_stack(*b.db, ctx, in.stack_name));
    gen::ListChangeSetsOutput out;
    for (const auto& c : stack.change_sets) out.summaries.push_back(summary_of(stack, c));
    return out;
}

core::Result<gen::ExecuteChangeSetOutput> execute_change_set(Backend& b, const core::RequestContext& ctx,
                                                             const gen::ExecuteChangeSetInput& in) {
    auto located = VELK_TRY(find_change_set(b, ctx, in.stack_name, in.change_set_name));
    auto held = hold_stack(b, ctx, located.stack.id);
    auto found = VELK_TRY(find_change_set(b, ctx, in.stack_name, in.change_set_name));
    StackState& stack = found.stack;
    const std::size_t index = found.index;
    {
        const ChangeSetState& c = stack.change_sets[index];
        if (c.execution != "AVAILABLE")
            return core::fail(validation_error(
                fmt::format("ChangeSet [{}] cannot be executed in its current status of [{}]", c.id, c.execution)));
    }
    if (!executable_stack_status(stack.status))
        return core::fail(
            validation_error(fmt::format("Stack is in {} state; delete it before recreating", stack.status)));
    VELK_TRY(policy::check_stack_policy(stack.stack_policy, stack.change_sets[index].changes));

    for (std::size_t i = 0; i < stack.change_sets.size(); ++i) {
        auto& other = stack.change_sets[i];
        if (i != index && other.execution == "AVAILABLE") other.execution = "OBSOLETE";
    }
    stack.change_sets[index].execution = "EXECUTE_IN_PROGRESS";

    // The run takes copies: the stack's own change-set list is saved with
    // every step and must keep the set it runs.
    const ChangeSetState& c = stack.change_sets[index];
    bj::value tmpl = c.template_;
    TextMap parameters = c.parameters;
    TextMap tags = c.tags;
    const bool disable_rollback = in.disable_rollback.value_or(false);
    Engine engine = engine_of(b);
    core::Result<void> run;
    if (stack.status == "REVIEW_IN_PROGRESS") {
        stack.template_ = std::move(tmpl);
        stack.parameters = std::move(parameters);
        stack.tags = std::move(tags);
        stack.status = "CREATE_IN_PROGRESS";
        stack.reason.reset();
        run = save_stack(*b.db, ctx, stack);
        if (run) {
            std::string on_failure = disable_rollback ? "DO_NOTHING" : stack.on_failure;
            run = run_guarded(b, ctx, stack, [&] {
                auto outcome = provision_resources(engine, ctx, stack);
                return finish_create(engine, ctx, stack, outcome, on_failure);
            });
        }
    } else {
        run = run_guarded(b, ctx, stack, [&] {
            return run_stack_update(engine, ctx, stack, std::move(tmpl), std::move(parameters), std::move(tags),
                                    disable_rollback);
        });
    }
    auto& executed = stack.change_sets[index];
    if (!run && is_stopping_error(run.error())) return core::fail(std::move(run.error()));
    if (!run) {
        // The run stopped on a store or engine error: the set is marked failed
        // where the store still takes it, so it can be deleted afterwards.
        executed.execution = "EXECUTE_FAILED";
        (void)save_stack(*b.db, ctx, stack);
        return core::fail(std::move(run.error()));
    }
    executed.execution =
        stack.status == "CREATE_COMPLETE" || stack.status == "UPDATE_COMPLETE" ? "EXECUTE_COMPLETE" : "EXECUTE_FAILED";
    VELK_TRY(save_stack(*b.db, ctx, stack));
    return gen::ExecuteChangeSetOutput{};
}

core::Result<gen::DeleteChangeSetOutput> delete_change_set(Backend& b, const core::RequestContext& ctx,
                                                           const gen::DeleteChangeSetInput& in) {
    auto located = find_change_set(b, ctx, in.stack_name, in.change_set_name);
    if (!located) {
        if (located.error().status >= 500) return core::fail(std::move(located.error()));
        return gen::DeleteChangeSetOutput{};
    }
    auto held = hold_stack(b, ctx, located->stack.id);
    auto found = find_change_set(b, ctx, in.stack_name, in.change_set_name);
    if (!found) {
        // A store failure is still an error; a name or stack that is not there is not.
        if (found.error().status >= 500) return core::fail(std::move(found.error()));
        return gen::DeleteChangeSetOutput{};
    }
    StackState& stack = found->stack;
    if (stack.change_sets[found->index].execution == "EXECUTE_IN_PROGRESS")
        return core::fail(validation_error("ChangeSet cannot be deleted while it is executing"));
    stack.change_sets.erase(stack.change_sets.begin() + static_cast<std::ptrdiff_t>(found->index));
    if (stack.status == "REVIEW_IN_PROGRESS" && stack.change_sets.empty()) stack.status = "DELETE_COMPLETE";
    VELK_TRY(save_stack(*b.db, ctx, stack));
    return gen::DeleteChangeSetOutput{};
}

core::Result<gen::GetTemplateSummaryOutput> get_template_summary(Backend& b, const core::RequestContext& ctx,
                                                                 const gen::GetTemplateSummaryInput& in) {
    // A member over its length is refused before anything else is looked at.
    if (in.template_body) VELK_TRY(templates::check_template_body(*in.template_body));
    if (in.stack_set_name) return core::fail(core::error::not_implemented("cloudformation", "GetTemplateSummary"));
    if (in.template_url) return core::fail(validation_error("TemplateURL is not supported; use TemplateBody"));
    bj::value tmpl;
    if (in.template_body) {
        tmpl = VELK_TRY(templates::parse_template(*in.template_body));
    } else if (in.stack_name) {
        auto stack = VELK_TRY(load_stack(*b.db, ctx, *in.stack_name));
        tmpl = std::move(stack.template_);
    } else {
        return core::fail(validation_error("TemplateBody or StackName is required"));
    }
    gen::GetTemplateSummaryOutput out;
    if (const auto* d = member(tmpl, "Description"); d && d->is_string()) out.description = std::string(d->get_string());
    if (const auto* v = member(tmpl, "AWSTemplateFormatVersion"); v && v->is_string())
        out.version = std::string(v->get_string());
    if (const auto* params = member(tmpl, "Parameters"); params && params->is_object()) {
        for (const auto& [key, decl] : params->get_object()) {
            gen::ParameterDeclaration p;
            p.parameter_key = std::string(key);
            if (const auto* t = member(decl, "Type"); t && t->is_string()) p.parameter_type = std::string(t->get_string());
            if (const auto* d = member(decl, "Description"); d && d->is_string())
                p.description = std::string(d->get_string());
            if (const auto* def = member(decl, "Default"))
                if (auto text = templates::scalar_to_string(*def)) p.default_value = std::move(*text);
            const auto* no_echo = member(decl, "NoEcho");
            p.no_echo = no_echo && ((no_echo->is_bool() && no_echo->get_bool()) ||
                                    (no_echo->is_string() && no_echo->get_string() == "true"));
            out.parameters.push_back(std::move(p));
        }
    }
    if (const auto* resources = member(tmpl, "Resources"); resources && resources->is_object()) {
        std::set<std::string> types;
        for (const auto& [id, r] : resources->get_object())
            if (const auto* t = member(r, "Type"); t && t->is_string()) types.insert(std::string(t->get_string()));
        out.resource_types.assign(types.begin(), types.end());
    }
    return out;
}

}  // namespace velk::cloudformation
