// Intrinsic functions, pseudo parameters and conditions of one stack.
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

namespace velk::cloudformation::templates {

namespace {

constexpr std::string_view kNoValue = "AWS::NoValue";

core::Result<bj::value> fail(std::string message) { return core::fail(validation_error(std::move(message))); }

bool is_no_value(const bj::value& v) {
    const auto* ref = member(v, "Ref");
    return ref && ref->is_string() && ref->get_string() == kNoValue;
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

core::Result<bj::value> resolve_sub(const ResolveContext& ctx, const bj::value& arg) {
    std::string_view text;
    bj::value variables_holder;
    const bj::object* variables = nullptr;
    if (arg.is_string()) {
        text = arg.get_string();
    } else if (const auto* arr = arg.if_array(); arr && arr->size() == 2) {
        if (!(*arr)[0].is_string()) return fail("Sub requires a string");
        text = (*arr)[0].get_string();
        auto resolved = resolve_intrinsic(ctx, (*arr)[1]);
        if (!resolved) return resolved;
        variables_holder = std::move(*resolved);
        variables = variables_holder.if_object();
        if (!variables) return fail("Sub variables must be an object");
    } else {
        return fail("Sub requires a string or [string, variables]");
    }
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto open = text.find("${", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos) return fail("Unterminated Sub variable");
        std::string_view name = text.substr(open + 2, close - open - 2);
        pos = close + 1;
        if (name.starts_with('!')) {
            out.append("${").append(name.substr(1)).append("}");
            continue;
        }
        core::Result<bj::value> value = bj::value();
        if (const auto* var = variables ? variables->if_contains(name) : nullptr) {
            value = *var;
        } else if (auto dot = name.find('.'); dot != std::string_view::npos) {
            value = resolve_get_att(ctx.resources, name.substr(0, dot), name.substr(dot + 1));
        } else {
            value = resolve_pseudo_parameter(ctx, name);
        }
        if (!value) return value;
        auto piece = scalar_to_string(*value);
        if (!piece) return core::fail(std::move(piece.error()));
        out.append(*piece);
    }
    return bj::value(out);
}

core::Result<bj::value> resolve_join(const ResolveContext& ctx, const bj::value& arg) {
    const auto* arr = arg.if_array();
    if (!arr || arr->size() != 2) return fail("Join requires [delimiter, values]");
    auto delimiter_value = resolve_intrinsic(ctx, (*arr)[0]);
    if (!delimiter_value) return delimiter_value;
    auto delimiter = scalar_to_string(*delimiter_value);
    if (!delimiter) return core::fail(std::move(delimiter.error()));
    const auto* items = (*arr)[1].if_array();
    if (!items) return fail("Join values must be a list");
    std::string out;
    bool first = true;
    for (const auto& item : *items) {
        // A Ref to AWS::NoValue is not dropped here: resolving it refuses it.
        const bj::value* selected = &item;
        auto chosen = resolve_if(ctx, item);
        if (!chosen) return core::fail(std::move(chosen.error()));
        selected = *chosen;
        core::Result<bj::value> value = is_no_value(*selected) ? resolve_pseudo_parameter(ctx, kNoValue)
                                                               : resolve_intrinsic(ctx, *selected);
        if (!value) return value;
        auto text = scalar_to_string(*value);
        if (!text) return core::fail(std::move(text.error()));
        if (!first) out.append(*delimiter);
        first = false;
        out.append(*text);
    }
    return bj::value(out);
}

core::Result<bj::value> resolve_import(const ResolveContext& ctx, const bj::value& arg) {
    auto resolved = resolve_intrinsic(ctx, arg);
    if (!resolved) return resolved;
    auto name = scalar_to_string(*resolved);
    if (!name) return core::fail(std::move(name.error()));
    if (name->empty()) return fail("Fn::ImportValue requires a non-empty export name");
    auto it = ctx.exports.find(*name);
    if (it == ctx.exports.end()) return fail(fmt::format("No export named {} found in this account and region", *name));
    return bj::value(it->second);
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
    const bj::value* current = &v;
    while (const auto* fn = member(*current, "Fn::If")) {
        const auto* arr = fn->if_array();
        if (!arr || arr->size() != 3) return core::fail(validation_error("Fn::If requires [condition, true, false]"));
        if (!(*arr)[0].is_string()) return core::fail(validation_error("Fn::If requires a condition name"));
        auto chosen = resolve_condition_ref(ctx, (*arr)[0].get_string());
        if (!chosen) return core::fail(std::move(chosen.error()));
        current = *chosen ? &(*arr)[1] : &(*arr)[2];
    }
    return current;
}

core::Result<const bj::value*> resolve_if_or_no_value(const ResolveContext& ctx, const bj::value& v) {
    auto selected = resolve_if(ctx, v);
    if (!selected) return selected;
    if (is_no_value(**selected)) return static_cast<const bj::value*>(nullptr);
    return selected;
}

core::Result<bj::value> resolve_intrinsic(const ResolveContext& ctx, const bj::value& v) {
    auto selected = resolve_if(ctx, v);
    if (!selected) return core::fail(std::move(selected.error()));
    const bj::value& value = **selected;
    if (const auto* arr = value.if_array()) {
        bj::array out;
        out.reserve(arr->size());
        for (const auto& item : *arr) {
            auto chosen = resolve_if_or_no_value(ctx, item);
            if (!chosen) return core::fail(std::move(chosen.error()));
            if (!*chosen) continue;
            auto resolved = resolve_intrinsic(ctx, **chosen);
            if (!resolved) return resolved;
            out.push_back(std::move(*resolved));
        }
        return bj::value(std::move(out));
    }
    const auto* obj = value.if_object();
    if (!obj) return value;
    if (const auto* a = obj->if_contains("Ref")) return resolve_ref(ctx, *a);
    if (const auto* a = obj->if_contains("Fn::GetAtt")) return resolve_get_att_fn(ctx, *a);
    if (const auto* a = obj->if_contains("Fn::Sub")) return resolve_sub(ctx, *a);
    if (const auto* a = obj->if_contains("Fn::Join")) return resolve_join(ctx, *a);
    if (const auto* a = obj->if_contains("Fn::ImportValue")) return resolve_import(ctx, *a);
    bj::object out;
    out.reserve(obj->size());
    for (const auto& kv : *obj) {
        auto chosen = resolve_if_or_no_value(ctx, kv.value());
        if (!chosen) return core::fail(std::move(chosen.error()));
        if (!*chosen) continue;
        auto resolved = resolve_intrinsic(ctx, **chosen);
        if (!resolved) return resolved;
        out.emplace(kv.key(), std::move(*resolved));
    }
    return bj::value(std::move(out));
}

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
    auto refuse = [](std::string message) -> core::Result<bool> {
        return core::fail(validation_error(std::move(message)));
    };
    const auto* obj = definition.if_object();
    if (!obj || obj->size() != 1) return refuse("A condition must contain exactly one function");
    const auto& only = *obj->begin();
    std::string_view key = only.key();
    const bj::value& arg = only.value();
    if (key == "Fn::Equals") {
        const auto* arr = arg.if_array();
        if (!arr || arr->size() != 2) return refuse("Fn::Equals requires two values");
        auto a = resolve_intrinsic(ctx, (*arr)[0]);
        if (!a) return core::fail(std::move(a.error()));
        auto b = resolve_intrinsic(ctx, (*arr)[1]);
        if (!b) return core::fail(std::move(b.error()));
        return json_equal(*a, *b);
    }
    if (key == "Fn::Not") {
        const auto* arr = arg.if_array();
        if (!arr || arr->size() != 1) return refuse("Fn::Not requires one condition");
        auto inner = resolve_condition(ctx, (*arr)[0]);
        if (!inner) return inner;
        return !*inner;
    }
    if (key == "Fn::And" || key == "Fn::Or") {
        const auto* arr = arg.if_array();
        if (!arr || arr->empty()) return refuse(fmt::format("{} requires conditions", key));
        bool is_and = key == "Fn::And";
        for (const auto& item : *arr) {
            auto r = resolve_condition(ctx, item);
            if (!r) return r;
            if (is_and && !*r) return false;
            if (!is_and && *r) return true;
        }
        return is_and;
    }
    if (key == "Condition") {
        if (!arg.is_string()) return refuse("Condition reference must be a name");
        return resolve_condition_ref(ctx, arg.get_string());
    }
    return refuse(fmt::format("Unsupported condition function: {}", key));
}

core::Result<bool> resolve_condition_ref(const ResolveContext& ctx, std::string_view name) {
    const auto* def = member(ctx.conditions, name);
    if (!def) return core::fail(validation_error(fmt::format("Unknown condition: {}", name)));
    return resolve_condition(ctx, *def);
}

}  // namespace velk::cloudformation::templates
