// Stack logic shared by the handlers and the provisioning engine before any
// resource is touched: parameter values, stack ids, the resolution of one
// resource's properties (with the stack's tags), names and the clock.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cloudformation {

// One entry of a request's Parameters list.
struct ParameterInput {
    std::optional<std::string> key;
    std::optional<std::string> value;
    std::optional<bool> use_previous_value;
};

// AWS's bound: a template declares at most 200 parameters.
inline constexpr std::size_t kMaxTemplateParameters = 200;
// The parameter values of a stack: the request's over the previous values
// (an update) over the template's defaults; every declared parameter needs
// one, and the request may name only declared ones.
core::Result<TextMap> parse_stack_parameters(const bj::value& tmpl, const std::vector<ParameterInput>& request,
                                             const TextMap* previous);

// "arn:{partition}:cloudformation:{region}:{account}:stack/{name}/{uuid}".
std::string new_stack_id(const core::RequestContext& ctx, std::string_view stack_name);

// "ROLLBACK".
inline std::string default_on_failure() { return "ROLLBACK"; }

// Not empty; ASCII letters, digits, "-" and "_" only.
bool is_valid_stack_name(std::string_view name);

// Whole seconds since the epoch, 0 before it.
std::int64_t unix_now_secs();

namespace templates {
struct StackBudget;
}

// A resource's Properties (its template declaration `definition`) resolved
// against `stack` (its parameters, resources and template conditions), with
// the stack's tags laid under the resource's own when its type takes Tags.
// What it resolves to counts in `budget` (templates::resolve_bounded); a
// refusal for passing a bound names `logical_id`.
core::Result<bj::value> resolve_resource_properties(const StackState& stack, const core::RequestContext& ctx,
                                                    std::string_view logical_id, const bj::value& definition,
                                                    const TextMap& exports, templates::StackBudget& budget);

// The change set and planning view of one planned change (DescribeChangeSet).
struct ResourceChangeView {
    std::string type = "Resource";
    std::string action;
    std::string logical_id;
    std::optional<std::string> physical_id;
    std::string resource_type;
    std::optional<std::string> replacement;  // "True", "False", "Conditional"
};

// What a new template would add, modify and remove: additions and
// modifications in dependency order, then removals in stored order.
core::Result<std::vector<PlannedChange>> plan_changes(const core::RequestContext& ctx, const StackState& current,
                                                      const StackState& proposed, const TextMap& exports);
ResourceChangeView planned_change_to_change(const PlannedChange& change);

namespace policy {

// A parsed stack policy: its statements in the order written.
struct StackPolicy {
    std::vector<bj::object> statements;
};

// "Invalid StackPolicyBody: {}", "StackPolicyBody requires a non-empty
// Statement list", "Each policy statement needs Effect (Allow or Deny),
// Action and Resource".
core::Result<StackPolicy> parse_stack_policy(std::string_view text);
// Refuses the first change a Deny statement covers with "Action denied by
// stack policy: {} on {}"; without a policy every change passes.
core::Result<void> check_stack_policy(const std::optional<std::string>& policy_text,
                                      const std::vector<PlannedChange>& changes);
// A pattern string, or a list of them (non-strings skipped); a trailing "*"
// matches any rest.
bool policy_pattern_matches(const bj::value& patterns, std::string_view text);

}  // namespace policy

}  // namespace velk::cloudformation
