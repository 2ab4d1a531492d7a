// Stack policies and change planning.
#include "protocol/json.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

namespace velk::cloudformation {

namespace policy {

namespace {

bool pattern_matches(std::string_view pattern, std::string_view text) {
    if (pattern.ends_with('*')) return text.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == text;
}

// The policy action of a change, or none for an addition.
std::optional<std::string_view> policy_action(const PlannedChange& change) {
    if (change.action == "Remove") return "Update:Delete";
    if (change.action == "Modify") return change.replacement.value_or(false) ? "Update:Replace" : "Update:Modify";
    return std::nullopt;
}

}  // namespace

core::Result<StackPolicy> parse_stack_policy(std::string_view text) {
    auto doc = protocol::json::parse(text);
    if (!doc) return core::fail(validation_error(fmt::format("Invalid StackPolicyBody: {}", doc.error())));
    const auto* statements = member(*doc, "Statement");
    const auto* list = statements ? statements->if_array() : nullptr;
    if (!list || list->empty()) return core::fail(validation_error("StackPolicyBody requires a non-empty Statement list"));
    StackPolicy policy;
    for (const auto& s : *list) {
        const auto* effect = member(s, "Effect");
        bool ok = effect && effect->is_string() && (effect->get_string() == "Deny" || effect->get_string() == "Allow") &&
                  member(s, "Action") && member(s, "Resource");
        if (!ok)
            return core::fail(
                validation_error("Each policy statement needs Effect (Allow or Deny), Action and Resource"));
        policy.statements.push_back(s.get_object());
    }
    return policy;
}

bool policy_pattern_matches(const bj::value& patterns, std::string_view text) {
    if (patterns.is_string()) return pattern_matches(patterns.get_string(), text);
    if (const auto* arr = patterns.if_array()) {
        for (const auto& p : *arr)
            if (p.is_string() && pattern_matches(p.get_string(), text)) return true;
    }
    return false;
}

core::Result<void> check_stack_policy(const std::optional<std::string>& policy_text,
                                      const std::vector<PlannedChange>& changes) {
    if (!policy_text) return {};
    auto policy = VELK_TRY(parse_stack_policy(*policy_text));
    for (const auto& change : changes) {
        auto action = policy_action(change);
        if (!action) continue;
        std::string resource = "LogicalResourceId/" + change.logical_id;
        for (const auto& s : policy.statements) {
            const auto* effect = s.if_contains("Effect");
            if (!effect || !effect->is_string() || effect->get_string() != "Deny") continue;
            if (policy_pattern_matches(s.at("Action"), *action) && policy_pattern_matches(s.at("Resource"), resource))
                return core::fail(validation_error(
                    fmt::format("Action denied by stack policy: {} on {}", *action, resource)));
        }
    }
    return {};
}

}  // namespace policy

core::Result<std::vector<PlannedChange>> plan_changes(const core::RequestContext& ctx, const StackState& current,
                                                      const StackState& proposed, const TextMap& exports) {
    auto order = VELK_TRY(templates::resource_order(proposed.template_));
    const auto& declared = proposed.template_.at("Resources").get_object();
    std::vector<PlannedChange> plan;
    templates::StackBudget budget;
    for (const auto& id : order) {
        const auto& definition = declared.at(id);
        const auto* type_value = member(definition, "Type");
        std::string type = type_value && type_value->is_string() ? std::string(type_value->get_string()) : "";
        const Resource* stored = nullptr;
        for (const auto& r : current.resources)
            if (r.logical_id == id) {
                stored = &r;
                break;
            }
        if (!stored) {
            plan.push_back({"Add", id, type, std::nullopt, std::nullopt});
            continue;
        }
        auto resolved = resolve_resource_properties(proposed, ctx, id, definition, exports, budget);
        if (!resolved) {
            plan.push_back({"Modify", id, type, stored->physical_id, std::nullopt});
            continue;
        }
        if (type == stored->resource_type && json_equal(*resolved, stored->properties)) continue;
        plan.push_back({"Modify", id, type, stored->physical_id, resources::requires_replacement(*stored, type, *resolved)});
    }
    for (const auto& r : current.resources) {
        if (!declared.contains(r.logical_id)) plan.push_back({"Remove", r.logical_id, r.resource_type, r.physical_id, std::nullopt});
    }
    return plan;
}

ResourceChangeView planned_change_to_change(const PlannedChange& change) {
    ResourceChangeView view;
    view.action = change.action;
    view.logical_id = change.logical_id;
    view.physical_id = change.physical_id;
    view.resource_type = change.resource_type;
    if (change.replacement) view.replacement = *change.replacement ? "True" : "False";
    else if (change.action == "Modify") view.replacement = "Conditional";
    return view;
}

}  // namespace velk::cloudformation
