// Whether a change can be made in place.
#include "services/cloudformation/resources.h"

#include <array>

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
    auto name_property = physical_name_property(new_type);
    if (changed(old_properties, new_properties, name_property)) {
        // A stream whose Name leaves the template keeps the name it has.
        if (new_type == "AWS::Kinesis::Stream" && !member(new_properties, "Name")) return false;
        return true;
    }
    if (new_type == "AWS::SQS::Queue") return changed(old_properties, new_properties, "FifoQueue");
    if (new_type == "AWS::SNS::Topic") return changed(old_properties, new_properties, "FifoTopic");
    if (new_type == "AWS::DynamoDB::Table") {
        constexpr std::array<std::string_view, 4> kFixed = {"KeySchema", "AttributeDefinitions",
                                                            "GlobalSecondaryIndexes", "LocalSecondaryIndexes"};
        for (auto p : kFixed)
            if (changed(old_properties, new_properties, p)) return true;
    }
    return false;
}

}  // namespace velk::cloudformation::resources
