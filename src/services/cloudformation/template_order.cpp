// The order in which a template's resources are created.
#include "services/cloudformation/template.h"

#include <boost/json/object.hpp>

#include <array>
#include <fmt/format.h>
#include <map>

namespace velk::cloudformation::templates {

namespace {

constexpr std::array<std::string_view, 7> kPseudoParameters = {
    "AWS::AccountId", "AWS::Region",    "AWS::StackName", "AWS::StackId",
    "AWS::Partition", "AWS::URLSuffix", "AWS::NoValue"};

bool is_pseudo_parameter(std::string_view name) {
    for (auto p : kPseudoParameters)
        if (p == name) return true;
    return false;
}

std::string_view before_dot(std::string_view s) { return s.substr(0, s.find('.')); }

// The variable names of a Sub text, in the order written; a "${" without a
// closing "}" ends the scan.
template <class F>
void for_each_sub_variable(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (true) {
        auto open = text.find("${", pos);
        if (open == std::string_view::npos) return;
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos) return;
        f(text.substr(open + 2, close - open - 2));
        pos = close + 1;
    }
}

}  // namespace

void collect_references(const bj::value& v, std::set<std::string>& out) {
    if (const auto* arr = v.if_array()) {
        for (const auto& item : *arr) collect_references(item, out);
        return;
    }
    const auto* obj = v.if_object();
    if (!obj) return;
    if (const auto* ref = obj->if_contains("Ref"); ref && ref->is_string()) out.emplace(ref->get_string());
    if (const auto* att = obj->if_contains("Fn::GetAtt")) {
        if (const auto* arr = att->if_array(); arr && !arr->empty() && (*arr)[0].is_string())
            out.emplace((*arr)[0].get_string());
        else if (att->is_string())
            out.emplace(before_dot(att->get_string()));
    }
    if (const auto* sub = obj->if_contains("Fn::Sub")) {
        std::string_view text;
        const bj::object* variables = nullptr;
        if (sub->is_string()) {
            text = sub->get_string();
        } else if (const auto* arr = sub->if_array()) {
            if (!arr->empty() && (*arr)[0].is_string()) text = (*arr)[0].get_string();
            if (arr->size() >= 2) variables = (*arr)[1].if_object();
        }
        for_each_sub_variable(text, [&](std::string_view name) {
            if (name.starts_with('!')) return;
            if (variables && variables->contains(name)) return;
            out.emplace(before_dot(name));
        });
    }
    for (const auto& kv : *obj) collect_references(kv.value(), out);
}

core::Result<std::vector<std::string>> resource_order(const bj::value& tmpl) {
    const auto* resources_value = member(tmpl, "Resources");
    if (!resources_value || !resources_value->is_object())
        return core::fail(validation_error("Resources must be an object"));
    const auto& resources = resources_value->get_object();
    const auto* parameters = member(tmpl, "Parameters");
    const bj::object* params = parameters ? parameters->if_object() : nullptr;

    // Logical ids in byte order, whatever order the object holds them in.
    std::map<std::string, std::set<std::string>> graph;
    for (const auto& kv : resources) graph.emplace(std::string(kv.key()), std::set<std::string>{});

    for (auto& [id, waits] : graph) {
        const auto& def = resources.at(id);
        std::set<std::string> refs;
        if (const auto* properties = member(def, "Properties")) collect_references(*properties, refs);
        if (const auto* depends = member(def, "DependsOn")) {
            std::set<std::string> explicit_ids;
            if (depends->is_string()) {
                explicit_ids.emplace(depends->get_string());
            } else if (const auto* arr = depends->if_array()) {
                for (const auto& item : *arr) {
                    if (!item.is_string()) return core::fail(validation_error("DependsOn must contain logical IDs"));
                    explicit_ids.emplace(item.get_string());
                }
            } else {
                return core::fail(validation_error("DependsOn must be a string or list"));
            }
            for (const auto& dep : explicit_ids) {
                if (!resources.contains(dep))
                    return core::fail(validation_error(fmt::format("DependsOn requires a resource ID: {}", dep)));
                refs.insert(dep);
            }
        }
        for (const auto& name : refs) {
            bool known = resources.contains(name) || (params && params->contains(name)) || is_pseudo_parameter(name);
            if (!known)
                return core::fail(validation_error(fmt::format("Unresolved dependency {} in resource {}", name, id)));
            if (resources.contains(name)) waits.insert(name);
        }
    }

    std::vector<std::string> order;
    order.reserve(graph.size());
    while (!graph.empty()) {
        std::vector<std::string> layer;
        for (const auto& [id, waits] : graph)
            if (waits.empty()) layer.push_back(id);
        if (layer.empty()) return core::fail(validation_error("Circular resource dependency"));
        for (const auto& id : layer) {
            graph.erase(id);
            for (auto& [other, waits] : graph) waits.erase(id);
            order.push_back(id);
        }
    }
    return order;
}

}  // namespace velk::cloudformation::templates
