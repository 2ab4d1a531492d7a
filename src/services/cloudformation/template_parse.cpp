// Reading and checking a template body.
#include "services/cloudformation/template.h"

#include "protocol/errors.h"
#include "protocol/json.h"
#include "services/cloudformation/resource_kinds.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <fmt/format.h>

namespace velk::cloudformation::templates {

namespace {

constexpr std::array<std::string_view, 7> kSections = {
    "AWSTemplateFormatVersion", "Conditions", "Description", "Metadata", "Outputs", "Parameters", "Resources"};
constexpr std::array<std::string_view, 6> kResourceMembers = {
    "DeletionPolicy", "DependsOn", "Metadata", "Properties", "Type", "UpdateReplacePolicy"};
constexpr std::array<std::string_view, 9> kIntrinsics = {
    "Fn::If", "Fn::Or", "Fn::Sub", "Fn::And", "Fn::Not", "Fn::Join", "Fn::GetAtt", "Fn::Equals", "Fn::ImportValue"};
// How many names a chain of condition references may hold at once.
constexpr std::size_t kConditionPathLimit = 128;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

bool is_logical_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

core::Result<void> check_parameters(const bj::value* parameters) {
    if (!parameters) return {};
    if (!parameters->is_object()) return core::fail(validation_error("Parameters must be an object"));
    for (const auto& [name, def] : parameters->get_object()) {
        if (!def.is_object()) return core::fail(validation_error("Parameter definition must be an object"));
        const auto* type = member(def, "Type");
        if (!type || !type->is_string() || type->get_string() != "String")
            return core::fail(validation_error(fmt::format("Only String parameters are supported: {}", std::string_view(name))));
        for (const auto& field : def.get_object()) {
            auto f = std::string_view(field.key());
            if (f != "Type" && f != "Default" && f != "Description")
                return core::fail(validation_error(
                    fmt::format("Unsupported parameter field {}.{}", std::string_view(name), f)));
        }
    }
    return {};
}

core::Result<void> check_outputs(const bj::value* outputs) {
    if (!outputs) return {};
    if (!outputs->is_object()) return core::fail(validation_error("Outputs must be an object"));
    for (const auto& [name, def] : outputs->get_object()) {
        if (!def.is_object()) return core::fail(validation_error("Output definition must be an object"));
        if (!member(def, "Value"))
            return core::fail(validation_error(fmt::format("Output {} requires Value", std::string_view(name))));
        for (const auto& field : def.get_object()) {
            auto f = std::string_view(field.key());
            if (f != "Value" && f != "Export" && f != "Description")
                return core::fail(
                    validation_error(fmt::format("Unsupported output field {}.{}", std::string_view(name), f)));
        }
    }
    return {};
}

core::Result<void> check_policy_member(const bj::value& def, std::string_view member_name, std::string_view id) {
    const auto* v = member(def, member_name);
    if (!v) return {};
    if (!v->is_string())
        return core::fail(validation_error(fmt::format("{} for resource {} must be a string", member_name, id)));
    std::string_view text = v->get_string();
    if (text != "Delete" && text != "Retain")
        return core::fail(validation_error(fmt::format("Unsupported {} for resource {}: {}", member_name, id, text)));
    return {};
}

// Whether `v` nests arrays and objects deeper than `left` levels. The JSON
// reader has bounded the recursion already.
bool nests_deeper(const bj::value& v, std::size_t left) {
    if (const auto* arr = v.if_array()) {
        if (left == 0) return true;
        for (const auto& item : *arr)
            if (nests_deeper(item, left - 1)) return true;
        return false;
    }
    if (const auto* obj = v.if_object()) {
        if (left == 0) return true;
        for (const auto& kv : *obj)
            if (nests_deeper(kv.value(), left - 1)) return true;
    }
    return false;
}

core::Result<void> check_resources(const bj::object& resources) {
    static const bj::value kNoProperties = bj::object();
    for (const auto& [key, def] : resources) {
        std::string_view id = key;
        if (!is_logical_id(id)) return core::fail(validation_error(fmt::format("Invalid logical resource ID: {}", id)));
        const auto* type = member(def, "Type");
        if (!type || !type->is_string())
            return core::fail(validation_error(fmt::format("Resource {} requires Type", id)));
        const auto* properties = member(def, "Properties");
        if (auto r = resources::check_resource_properties(type->get_string(), properties ? *properties : kNoProperties);
            !r)
            return r;
        for (const auto& field : def.get_object()) {
            if (!one_of(kResourceMembers, field.key()))
                return core::fail(validation_error(
                    fmt::format("Unsupported resource field {}.{}", id, std::string_view(field.key()))));
        }
        if (auto r = check_policy_member(def, "DeletionPolicy", id); !r) return r;
        if (auto r = check_policy_member(def, "UpdateReplacePolicy", id); !r) return r;
    }
    return {};
}

}  // namespace

core::AwsError template_too_large() {
    return validation_error(fmt::format("Template may not exceed {} bytes in size.", kMaxTemplateBytes));
}

core::Result<void> check_template_body(std::string_view body) {
    if (body.size() <= kMaxTemplateBodyBytes) return {};
    return core::fail(validation_error(
        fmt::format("1 validation error detected: Value '{}' at 'templateBody' failed to satisfy constraint: Member "
                    "must have length less than or equal to {}",
                    protocol::quotable(body), kMaxTemplateBodyBytes)));
}

core::Result<Template> parse_template(std::string_view body) {
    if (body.size() > kMaxTemplateBytes) return core::fail(template_too_large());
    bj::value doc;
    if (auto json = protocol::json::parse(body)) {
        if (nests_deeper(*json, kMaxNesting))
            return core::fail(validation_error(
                fmt::format("Template format error: the template nests deeper than {} levels", kMaxNesting)));
        doc = canonical(std::move(*json));
    } else {
        auto yaml = read_yaml(body);
        if (!yaml) return core::fail(validation_error(fmt::format("Template format error: {}", yaml.error())));
        doc = canonical(std::move(*yaml));
    }
    if (!doc.is_object()) return core::fail(validation_error("Template must be an object"));
    for (const auto& kv : doc.get_object()) {
        if (!one_of(kSections, kv.key()))
            return core::fail(
                validation_error(fmt::format("Unsupported template section: {}", std::string_view(kv.key()))));
    }
    const auto* resources = member(doc, "Resources");
    if (!resources || !resources->is_object())
        return core::fail(validation_error("Template requires a Resources object"));
    if (auto count = resources->get_object().size(); count > kMaxResources)
        return core::fail(validation_error(fmt::format(
            "Template format error: Number of resources, {}, is greater than maximum allowed, {}", count, kMaxResources)));
    const auto* conditions = member(doc, "Conditions");
    if (conditions && !conditions->is_object()) return core::fail(validation_error("Conditions must be an object"));
    VELK_TRY(check_parameters(member(doc, "Parameters")));
    VELK_TRY(check_outputs(member(doc, "Outputs")));
    VELK_TRY(check_resources(resources->get_object()));
    static const bj::value kNull;
    VELK_TRY(check_conditions(conditions ? *conditions : kNull));
    VELK_TRY(find_unsupported_intrinsic(doc));
    VELK_TRY(resource_order(doc));
    return doc;
}

core::Result<std::string> scalar_to_string(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return protocol::json::write(v);
    default: return core::fail(validation_error("Expected a scalar value"));
    }
}

core::Result<std::vector<std::string>> scalar_list_to_strings(const bj::array& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        auto text = VELK_TRY(scalar_to_string(item));
        out.push_back(std::move(text));
    }
    return out;
}

void collect_condition_refs(const bj::value& v, std::set<std::string>& out) {
    if (const auto* arr = v.if_array()) {
        for (const auto& item : *arr) collect_condition_refs(item, out);
        return;
    }
    const auto* obj = v.if_object();
    if (!obj) return;
    if (const auto* c = obj->if_contains("Condition"); c && c->is_string()) out.emplace(c->get_string());
    if (const auto* f = obj->if_contains("Fn::If")) {
        if (const auto* arr = f->if_array(); arr && !arr->empty() && (*arr)[0].is_string())
            out.emplace((*arr)[0].get_string());
    }
    for (const auto& kv : *obj) collect_condition_refs(kv.value(), out);
}

core::Result<void> check_condition_refs(const std::string& name, const bj::object& conditions,
                                        std::set<std::string>& path, std::set<std::string>& done) {
    if (done.contains(name)) return {};
    auto circular = [&] {
        return core::fail(validation_error(fmt::format("Circular or excessively nested condition: {}", name)));
    };
    if (path.size() >= kConditionPathLimit) return circular();
    if (!path.insert(name).second) return circular();
    const auto* def = conditions.if_contains(name);
    if (!def) return core::fail(validation_error(fmt::format("Unknown condition: {}", name)));
    std::set<std::string> refs;
    collect_condition_refs(*def, refs);
    for (const auto& ref : refs)
        if (auto r = check_condition_refs(ref, conditions, path, done); !r) return r;
    path.erase(name);
    done.insert(name);
    return {};
}

core::Result<void> check_conditions(const bj::value& conditions) {
    const auto* obj = conditions.if_object();
    if (!obj) return {};
    std::set<std::string> done;
    for (const auto& kv : *obj) {
        std::set<std::string> path;
        if (auto r = check_condition_refs(std::string(kv.key()), *obj, path, done); !r) return r;
    }
    return {};
}

core::Result<void> find_unsupported_intrinsic(const bj::value& v) {
    if (const auto* arr = v.if_array()) {
        for (const auto& item : *arr)
            if (auto r = find_unsupported_intrinsic(item); !r) return r;
        return {};
    }
    const auto* obj = v.if_object();
    if (!obj) return {};
    for (const auto& kv : *obj) {
        std::string_view name = kv.key();
        if (name.starts_with("Fn::") && !one_of(kIntrinsics, name))
            return core::fail(validation_error(fmt::format("Unsupported intrinsic function: {}", name)));
        if (auto r = find_unsupported_intrinsic(kv.value()); !r) return r;
    }
    return {};
}

}  // namespace velk::cloudformation::templates

namespace velk::cloudformation::resources {

bool accepts_property(std::string_view type, std::string_view property) {
    const auto* kind = find_kind(type);
    if (!kind) return false;
    for (auto p : kind->accepted)
        if (p == property) return true;
    return false;
}

core::Result<void> check_resource_properties(std::string_view type, const bj::value& properties) {
    const auto* kind = find_kind(type);
    if (!kind) return core::fail(validation_error(fmt::format("Unsupported resource type: {}", type)));
    const auto* obj = properties.if_object();
    if (!obj) return core::fail(validation_error("Properties must be an object"));
    for (const auto& kv : *obj) {
        if (!accepts_property(type, kv.key()))
            return core::fail(
                validation_error(fmt::format("Unsupported property {}.{}", type, std::string_view(kv.key()))));
    }
    if (kind->check) return kind->check(*obj);
    return {};
}

}  // namespace velk::cloudformation::resources
