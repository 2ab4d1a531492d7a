// Whether a change can be made in place.
#include "services/cloudformation/resources.h"

#include "services/cloudformation/resource_kinds.h"

namespace velk::cloudformation::resources {

namespace {

// Present on one side only, or present on both with unequal values.
bool changed(const bj::value& before, const bj::value& after, std::string_view name) {
    const auto* a = member(before, name);
    const auto* b = member(after, name);
    if (!a || !b) return (a == nullptr) != (b == nullptr);
    return !json_equal(*a, *b);
}

}  // namespace

bool requires_replacement(const Resource& record, std::string_view new_type, const bj::value& new_properties) {
    if (new_type != record.resource_type) return true;
    const auto& old_properties = record.properties;
    const Kind* kind = find_kind(new_type);
    bool name_changed = changed(old_properties, new_properties, physical_name_property(new_type));
    if (kind && kind->replace_rule)
        if (auto answer = kind->replace_rule(old_properties, new_properties, name_changed)) return *answer;
    if (name_changed) return true;
    if (!kind) return false;
    for (auto p : kind->replacing)
        if (changed(old_properties, new_properties, p)) return true;
    return false;
}

}  // namespace velk::cloudformation::resources
