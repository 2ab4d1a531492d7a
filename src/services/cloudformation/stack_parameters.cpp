// Parameter values, stack ids and the resolution of one resource's properties.
#include "services/cloudformation/stack.h"

#include "core/clock.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/template.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace velk::cloudformation {

core::Result<TextMap> parse_stack_parameters(const bj::value& tmpl, const std::vector<ParameterInput>& request,
                                             const TextMap* previous) {
    const auto* declared_value = member(tmpl, "Parameters");
    if (declared_value && !declared_value->is_object())
        return core::fail(validation_error("Parameters must be an object"));
    static const bj::object kNone;
    const bj::object& declared = declared_value ? declared_value->get_object() : kNone;
    if (declared.size() > kMaxTemplateParameters)
        return core::fail(validation_error(fmt::format(
            "Template format error: the template declares {} parameters; at most {} are allowed", declared.size(),
            kMaxTemplateParameters)));

    TextMap values;
    for (const auto& kv : declared) {
        std::string name(kv.key());
        if (previous) {
            if (auto it = previous->find(name); it != previous->end()) {
                values.emplace(name, it->second);
                continue;
            }
        }
        if (const auto* def = member(kv.value(), "Default")) {
            auto text = VELK_TRY(templates::scalar_to_string(*def));
            values.emplace(name, std::move(text));
        }
    }
    for (const auto& p : request) {
        if (!p.key) return core::fail(validation_error("Parameter requires ParameterKey"));
        if (!declared.contains(*p.key)) return core::fail(validation_error(fmt::format("Unknown parameter: {}", *p.key)));
        if (p.use_previous_value.value_or(false)) {
            const std::string* old = nullptr;
            if (previous)
                if (auto it = previous->find(*p.key); it != previous->end()) old = &it->second;
            if (!old) return core::fail(validation_error(fmt::format("No previous value for {}", *p.key)));
            values.insert_or_assign(*p.key, *old);
            continue;
        }
        if (!p.value) return core::fail(validation_error("Parameter requires ParameterValue"));
        values.insert_or_assign(*p.key, *p.value);
    }
    // Declared parameters in byte order, whatever order the object holds.
    std::vector<std::string_view> names;
    for (const auto& kv : declared) names.push_back(kv.key());
    std::sort(names.begin(), names.end());
    for (auto name : names)
        if (!values.contains(name))
            return core::fail(validation_error(fmt::format("Parameter {} requires a value", name)));
    return values;
}

std::string new_stack_id(const core::RequestContext& ctx, std::string_view stack_name) {
    return fmt::format("arn:{}:cloudformation:{}:{}:stack/{}/{}", templates::partition_for_region(ctx.region),
                       ctx.region, ctx.account_id, stack_name, core::new_uuid_string());
}

bool is_valid_stack_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::int64_t unix_now_secs() {
    auto s = core::clock::now_seconds();
    return s < 0 ? 0 : s;
}

core::Result<bj::value> resolve_resource_properties(const StackState& stack, const core::RequestContext& ctx,
                                                    std::string_view logical_id, const bj::value& definition,
                                                    const TextMap& exports, templates::StackBudget& budget) {
    static const bj::value kNull;
    static const bj::value kEmpty = bj::object();
    const auto* conditions = member(stack.template_, "Conditions");
    templates::ResolveContext rc{ctx,
                                 stack.name,
                                 stack.id,
                                 stack.parameters,
                                 stack.resources,
                                 conditions ? *conditions : kNull,
                                 exports};
    const auto* properties = member(definition, "Properties");
    const std::string subject = fmt::format("the Properties of resource {}", logical_id);
    auto resolved = templates::resolve_bounded(rc, properties ? *properties : kEmpty, subject, budget);
    if (!resolved) return resolved;
    auto own = VELK_TRY(resources::read_tags(*resolved));
    // Stack tags go only to types that take Tags: a policy, say, has none
    // and would refuse the property.
    const auto* type = member(definition, "Type");
    bool takes_tags = type && type->is_string() && resources::accepts_property(type->get_string(), "Tags");
    TextMap merged = takes_tags ? stack.tags : TextMap{};
    for (auto& [k, v] : own) merged.insert_or_assign(k, std::move(v));
    if (!merged.empty()) {
        if (auto* obj = resolved->if_object()) {
            // The stack's tags land in every resource that takes tags: they
            // count toward the bounds like what the template resolves to.
            const std::size_t before = templates::resolved_size(*resolved);
            (*obj)["Tags"] = resources::tags_to_list(std::move(merged));
            const std::size_t after = templates::resolved_size(*resolved);
            VELK_TRY(templates::charge_added(after, after > before ? after - before : 0, subject, budget));
            *resolved = canonical(std::move(*resolved));
        }
    }
    return resolved;
}

}  // namespace velk::cloudformation
