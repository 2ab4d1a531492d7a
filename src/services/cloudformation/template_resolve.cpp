// Intrinsic functions, pseudo parameters and conditions of one stack.
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <map>

namespace velk::cloudformation::templates {

namespace {

constexpr std::string_view kNoValue = "AWS::NoValue";

core::Result<bj::value> fail(std::string message) { return core::fail(validation_error(std::move(message))); }

// What one resolution may still build, in bytes of the JSON text of what it
// builds. Every value built counts, those thrown away again (a Sub's
// variables, a condition's operands) too, so that the work a template asks
// for is bounded with what it makes.
struct Budget {
    std::size_t left;
    bool exhausted = false;
    // The conditions evaluated so far: each is evaluated once, however
    // often the template names it.
    std::map<std::string, bool, std::less<>> conditions{};

    bool take(std::size_t bytes) {
        if (bytes > left) {
            exhausted = true;
            return false;
        }
        left -= bytes;
        return true;
    }
};

// The caller words the refusal: it knows what was being resolved.
core::AwsError over_budget() { return validation_error("Template error: a value resolves past its bound"); }

std::string bound_message(std::string_view subject) {
    return fmt::format("Template error: {} resolves to more than {} bytes", subject, kMaxResolvedBytes);
}

std::string stack_bound_message(std::string_view subject) {
    return fmt::format("Template error: {} takes what the stack's resources and outputs resolve to past {} bytes",
                       subject, kMaxStackResolvedBytes);
}

// The bytes the JSON text of `v` takes, near enough.
std::size_t json_size(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::string:
        return v.get_string().size() + 2;
    case bj::kind::array: {
        std::size_t n = 2;
        for (const auto& item : v.get_array()) n += json_size(item) + 1;
        return n;
    }
    case bj::kind::object: {
        std::size_t n = 2;
        for (const auto& kv : v.get_object()) n += kv.key().size() + 4 + json_size(kv.value());
        return n;
    }
    default:
        return 8;
    }
}

core::Result<bj::value> charged(core::Result<bj::value> r, Budget& budget) {
    if (r && !budget.take(json_size(*r))) return core::fail(over_budget());
    return r;
}

core::Result<bj::value> resolve_value(const ResolveContext& ctx, const bj::value& v, Budget& budget);
core::Result<const bj::value*> select_if(const ResolveContext& ctx, const bj::value& v, Budget& budget);
core::Result<bool> condition_of(const ResolveContext& ctx, const bj::value& definition, Budget& budget);
core::Result<bool> condition_named(const ResolveContext& ctx, std::string_view name, Budget& budget);

bool is_no_value(const bj::value& v) {
    const auto* ref = member(v, "Ref");
    return ref && ref->is_string() && ref->get_string() == kNoValue;
}

core::Result<const bj::value*> select_if_or_no_value(const ResolveContext& ctx, const bj::value& v, Budget& budget) {
    auto selected = select_if(ctx, v, budget);
    if (!selected) return selected;
    if (is_no_value(**selected)) return static_cast<const bj::value*>(nullptr);
    return selected;
}

core::Result<bj::value> resolve_ref(const ResolveContext& ctx, const bj::value& arg) {
    if (!arg.is_string()) return fail("Ref requires a string");
    return resolve_pseudo_parameter(ctx, arg.get_string());
}

core::Result<bj::value> resolve_get_att_fn(const ResolveContext& ctx, const bj::value& arg) {
    if (arg.is_string()) {
        std::string_view text = arg.get_string();
        auto dot = text.find('.');
        if (dot == std::string_view::npos) return fail("GetAtt requires resource.attribute");
        return resolve_get_att(ctx.resources, text.substr(0, dot), text.substr(dot + 1));
    }
    const auto* arr = arg.if_array();
    if (!arr || arr->size() != 2) return fail("GetAtt requires resource and attribute");
    if (!(*arr)[0].is_string()) return fail("GetAtt requires resource ID");
    if (!(*arr)[1].is_string()) return fail("GetAtt requires attribute name");
    return resolve_get_att(ctx.resources, (*arr)[0].get_string(), (*arr)[1].get_string());
}

// Appends `text` to `out` and counts it, or gives false when that would
// pass what is left: it is measured before anything is copied.
core::Result<bool> append_text(std::string& out, std::string_view text, Budget& budget) {
    if (!budget.take(text.size())) return false;
    out.append(text);
    return true;
}

// The same for the text of scalar `v`.
core::Result<bool> append_scalar(std::string& out, const bj::value& v, Budget& budget) {
    if (const auto* s = v.if_string()) return append_text(out, std::string_view(s->data(), s->size()), budget);
    auto text = VELK_TRY(scalar_to_string(v));
    return append_text(out, text, budget);
}

core::Result<bj::value> resolve_sub(const ResolveContext& ctx, const bj::value& arg, Budget& budget) {
    std::string_view text;
    bj::value variables_holder;
    const bj::object* variables = nullptr;
    if (arg.is_string()) {
        text = arg.get_string();
    } else if (const auto* arr = arg.if_array(); arr && arr->size() == 2) {
        if (!(*arr)[0].is_string()) return fail("Sub requires a string");
        text = (*arr)[0].get_string();
        auto resolved = resolve_value(ctx, (*arr)[1], budget);
        if (!resolved) return resolved;
        variables_holder = std::move(*resolved);
        variables = variables_holder.if_object();
        if (!variables) return fail("Sub variables must be an object");
    } else {
        return fail("Sub requires a string or [string, variables]");
    }
    // The text stops growing the moment it would pass what is left.
    std::string out;
    auto add = [&](core::Result<bool> added) -> core::Result<void> {
        if (!added) return core::fail(std::move(added.error()));
        if (!*added) return core::fail(over_budget());
        return {};
    };
    std::size_t pos = 0;
    while (true) {
        auto open = text.find("${", pos);
        std::string_view plain = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
        VELK_TRY(add(append_text(out, plain, budget)));
        if (open == std::string_view::npos) break;
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos) return fail("Unterminated Sub variable");
        std::string_view name = text.substr(open + 2, close - open - 2);
        pos = close + 1;
        if (name.starts_with('!')) {
            VELK_TRY(add(append_text(out, fmt::format("${{{}}}", name.substr(1)), budget)));
            continue;
        }
        if (const auto* var = variables ? variables->if_contains(name) : nullptr) {
            VELK_TRY(add(append_scalar(out, *var, budget)));
            continue;
        }
        core::Result<bj::value> value = bj::value();
        if (auto dot = name.find('.'); dot != std::string_view::npos) {
            value = resolve_get_att(ctx.resources, name.substr(0, dot), name.substr(dot + 1));
        } else {
            value = resolve_pseudo_parameter(ctx, name);
        }
        if (!value) return value;
        VELK_TRY(add(append_scalar(out, *value, budget)));
    }
    // The text was counted as it grew; its quotes remain.
    if (!budget.take(2)) return core::fail(over_budget());
    return bj::value(out);
}

core::Result<bj::value> resolve_join(const ResolveContext& ctx, const bj::value& arg, Budget& budget) {
    const auto* arr = arg.if_array();
    if (!arr || arr->size() != 2) return fail("Join requires [delimiter, values]");
    auto delimiter_value = resolve_value(ctx, (*arr)[0], budget);
    if (!delimiter_value) return delimiter_value;
    auto delimiter = VELK_TRY(scalar_to_string(*delimiter_value));
    const auto* items = (*arr)[1].if_array();
    if (!items) return fail("Join values must be a list");
    std::string out;
    auto add = [&](core::Result<bool> added) -> core::Result<void> {
        if (!added) return core::fail(std::move(added.error()));
        if (!*added) return core::fail(over_budget());
        return {};
    };
    bool first = true;
    for (const auto& item : *items) {
        // A Ref to AWS::NoValue is not dropped here: resolving it refuses it.
        const bj::value* selected = &item;
        auto chosen = VELK_TRY(select_if(ctx, item, budget));
        selected = chosen;
        core::Result<bj::value> value = is_no_value(*selected) ? resolve_pseudo_parameter(ctx, kNoValue)
                                                               : resolve_value(ctx, *selected, budget);
        if (!value) return value;
        // The item's own value is given back: its text counts, in the result.
        budget.left += json_size(*value);
        if (!first) VELK_TRY(add(append_text(out, delimiter, budget)));
        first = false;
        VELK_TRY(add(append_scalar(out, *value, budget)));
    }
    if (!budget.take(2)) return core::fail(over_budget());
    return bj::value(out);
}

core::Result<bj::value> resolve_import(const ResolveContext& ctx, const bj::value& arg, Budget& budget) {
    auto resolved = resolve_value(ctx, arg, budget);
    if (!resolved) return resolved;
    auto name = VELK_TRY(scalar_to_string(*resolved));
    if (name.empty()) return fail("Fn::ImportValue requires a non-empty export name");
    auto it = ctx.exports.find(name);
    if (it == ctx.exports.end()) return fail(fmt::format("No export named {} found in this account and region", name));
    if (!budget.take(it->second.size() + 2)) return core::fail(over_budget());
    return bj::value(it->second);
}

core::Result<const bj::value*> select_if(const ResolveContext& ctx, const bj::value& v, Budget& budget) {
    const bj::value* current = &v;
    while (const auto* fn = member(*current, "Fn::If")) {
        const auto* arr = fn->if_array();
        if (!arr || arr->size() != 3) return core::fail(validation_error("Fn::If requires [condition, true, false]"));
        if (!(*arr)[0].is_string()) return core::fail(validation_error("Fn::If requires a condition name"));
        auto chosen = VELK_TRY(condition_named(ctx, (*arr)[0].get_string(), budget));
        current = chosen ? &(*arr)[1] : &(*arr)[2];
    }
    return current;
}

core::Result<bj::value> resolve_value(const ResolveContext& ctx, const bj::value& v, Budget& budget) {
    auto selected = VELK_TRY(select_if(ctx, v, budget));
    const bj::value& value = *selected;
    if (const auto* arr = value.if_array()) {
        if (!budget.take(2)) return core::fail(over_budget());
        bj::array out;
        out.reserve(arr->size());
        for (const auto& item : *arr) {
            auto chosen = VELK_TRY(select_if_or_no_value(ctx, item, budget));
            if (!chosen) continue;
            if (!budget.take(1)) return core::fail(over_budget());
            auto resolved = resolve_value(ctx, *chosen, budget);
            if (!resolved) return resolved;
            out.push_back(std::move(*resolved));
        }
        return bj::value(std::move(out));
    }
    const auto* obj = value.if_object();
    if (!obj) return charged(value, budget);
    if (const auto* a = obj->if_contains("Ref")) return charged(resolve_ref(ctx, *a), budget);
    if (const auto* a = obj->if_contains("Fn::GetAtt")) return charged(resolve_get_att_fn(ctx, *a), budget);
    if (const auto* a = obj->if_contains("Fn::Sub")) return resolve_sub(ctx, *a, budget);
    if (const auto* a = obj->if_contains("Fn::Join")) return resolve_join(ctx, *a, budget);
    if (const auto* a = obj->if_contains("Fn::ImportValue")) return resolve_import(ctx, *a, budget);
    if (!budget.take(2)) return core::fail(over_budget());
    bj::object out;
    out.reserve(obj->size());
    for (const auto& kv : *obj) {
        auto chosen = VELK_TRY(select_if_or_no_value(ctx, kv.value(), budget));
        if (!chosen) continue;
        if (!budget.take(kv.key().size() + 4)) return core::fail(over_budget());
        auto resolved = resolve_value(ctx, *chosen, budget);
        if (!resolved) return resolved;
        out.emplace(kv.key(), std::move(*resolved));
    }
    return bj::value(std::move(out));
}

core::Result<bool> condition_of(const ResolveContext& ctx, const bj::value& definition, Budget& budget) {
    auto refuse = [](std::string message) -> core::Result<bool> {
        return core::fail(validation_error(std::move(message)));
    };
    if (!budget.take(1)) return core::fail(over_budget());
    const auto* obj = definition.if_object();
    if (!obj || obj->size() != 1) return refuse("A condition must contain exactly one function");
    const auto& only = *obj->begin();
    std::string_view key = only.key();
    const bj::value& arg = only.value();
    if (key == "Fn::Equals") {
        const auto* arr = arg.if_array();
        if (!arr || arr->size() != 2) return refuse("Fn::Equals requires two values");
        auto a = VELK_TRY(resolve_value(ctx, (*arr)[0], budget));
        auto b = VELK_TRY(resolve_value(ctx, (*arr)[1], budget));
        return json_equal(a, b);
    }
    if (key == "Fn::Not") {
        const auto* arr = arg.if_array();
        if (!arr || arr->size() != 1) return refuse("Fn::Not requires one condition");
        auto inner = condition_of(ctx, (*arr)[0], budget);
        if (!inner) return inner;
        return !*inner;
    }
    if (key == "Fn::And" || key == "Fn::Or") {
        const auto* arr = arg.if_array();
        if (!arr || arr->empty()) return refuse(fmt::format("{} requires conditions", key));
        bool is_and = key == "Fn::And";
        for (const auto& item : *arr) {
            auto r = condition_of(ctx, item, budget);
            if (!r) return r;
            if (is_and && !*r) return false;
            if (!is_and && *r) return true;
        }
        return is_and;
    }
    if (key == "Condition") {
        if (!arg.is_string()) return refuse("Condition reference must be a name");
        return condition_named(ctx, arg.get_string(), budget);
    }
    return refuse(fmt::format("Unsupported condition function: {}", key));
}

core::Result<bool> condition_named(const ResolveContext& ctx, std::string_view name, Budget& budget) {
    if (auto it = budget.conditions.find(name); it != budget.conditions.end()) return it->second;
    const auto* def = member(ctx.conditions, name);
    if (!def) return core::fail(validation_error(fmt::format("Unknown condition: {}", name)));
    auto value = condition_of(ctx, *def, budget);
    if (value) budget.conditions.emplace(std::string(name), *value);
    return value;
}

// One resolution within a fresh bound; a refusal for passing it is worded
// by `bound` (given the bytes the bound allowed).
template <class T, class F>
core::Result<T> within(std::size_t bytes, F&& run, std::string (*bound)(std::string_view), std::string_view subject) {
    Budget budget{bytes};
    auto r = run(budget);
    if (!r && budget.exhausted) return core::fail(validation_error(bound(subject)));
    return r;
}

}  // namespace

std::string partition_for_region(std::string_view region) {
    if (region.size() >= 3 && region.starts_with("cn-")) return "aws-cn";
    if (region.size() >= 7 && region.starts_with("us-gov-")) return "aws-us-gov";
    return "aws";
}

std::string url_suffix_for_region(std::string_view region) {
    if (region.size() >= 3 && region.starts_with("cn-")) return "amazonaws.com.cn";
    return "amazonaws.com";
}

core::Result<const bj::value*> resolve_if(const ResolveContext& ctx, const bj::value& v) {
    return within<const bj::value*>(
        kMaxResolvedBytes, [&](Budget& b) { return select_if(ctx, v, b); }, bound_message, "a value");
}

core::Result<const bj::value*> resolve_if_or_no_value(const ResolveContext& ctx, const bj::value& v) {
    return within<const bj::value*>(
        kMaxResolvedBytes, [&](Budget& b) { return select_if_or_no_value(ctx, v, b); }, bound_message, "a value");
}

core::Result<bj::value> resolve_intrinsic(const ResolveContext& ctx, const bj::value& v) {
    return within<bj::value>(
        kMaxResolvedBytes, [&](Budget& b) { return resolve_value(ctx, v, b); }, bound_message, "a value");
}

std::size_t resolved_size(const bj::value& v) { return json_size(v); }

core::Result<void> charge_added(std::size_t whole, std::size_t added, std::string_view subject, StackBudget& stack) {
    if (whole > kMaxResolvedBytes) return core::fail(validation_error(bound_message(subject)));
    if (added > stack.left) return core::fail(validation_error(stack_bound_message(subject)));
    stack.left -= added;
    return {};
}

core::Result<bj::value> resolve_bounded(const ResolveContext& ctx, const bj::value& v, std::string_view subject,
                                        StackBudget& stack) {
    const bool stack_bound = stack.left < kMaxResolvedBytes;
    Budget budget{stack_bound ? stack.left : kMaxResolvedBytes};
    const std::size_t start = budget.left;
    auto r = resolve_value(ctx, v, budget);
    stack.left -= start - budget.left;
    if (r || !budget.exhausted) return r;
    if (!stack_bound) return core::fail(validation_error(bound_message(subject)));
    return core::fail(validation_error(stack_bound_message(subject)));
}

bool passes_bound(const core::AwsError& e) { return e.message.starts_with("Template error: "); }

core::Result<bj::value> resolve_pseudo_parameter(const ResolveContext& ctx, std::string_view name) {
    if (name == "AWS::AccountId") return bj::value(ctx.request.account_id);
    if (name == "AWS::Region") return bj::value(ctx.request.region);
    if (name == "AWS::StackName") return bj::value(ctx.stack_name);
    if (name == "AWS::StackId") return bj::value(ctx.stack_id);
    if (name == "AWS::Partition") return bj::value(partition_for_region(ctx.request.region));
    if (name == "AWS::URLSuffix") return bj::value(url_suffix_for_region(ctx.request.region));
    if (name == kNoValue) return fail("AWS::NoValue is only supported as a property or list item");
    if (auto it = ctx.parameters.find(name); it != ctx.parameters.end()) return bj::value(it->second);
    for (const auto& r : ctx.resources)
        if (r.logical_id == name) return bj::value(r.physical_id);
    return fail(fmt::format("Unresolved Ref: {}", name));
}

core::Result<bj::value> resolve_get_att(const std::vector<Resource>& resources, std::string_view logical_id,
                                        std::string_view attribute) {
    for (const auto& r : resources) {
        if (r.logical_id != logical_id) continue;
        auto it = r.attributes.find(attribute);
        if (it == r.attributes.end()) break;
        return it->second;
    }
    return fail(fmt::format("Unresolved attribute: {}.{}", logical_id, attribute));
}

core::Result<bool> resolve_condition(const ResolveContext& ctx, const bj::value& definition) {
    return within<bool>(
        kMaxResolvedBytes, [&](Budget& b) { return condition_of(ctx, definition, b); }, bound_message, "a condition");
}

core::Result<bool> resolve_condition_ref(const ResolveContext& ctx, std::string_view name) {
    return within<bool>(
        kMaxResolvedBytes, [&](Budget& b) { return condition_named(ctx, name, b); }, bound_message, "a condition");
}

}  // namespace velk::cloudformation::templates
