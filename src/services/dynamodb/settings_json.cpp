#include "services/dynamodb/settings_json.h"

#include "protocol/json.h"

#include <boost/json/object.hpp>

namespace velk::dynamodb::model {

namespace {

using boost::json::object;
using boost::json::value;

// Member access for the readers: absent, or present with the right kind.
// A member of the wrong kind makes the whole element unreadable.
struct Reader {
    const object* obj = nullptr;
    bool ok = true;

    const value* find(std::string_view name) const {
        auto it = obj->find(name);
        return it == obj->end() || it->value().is_null() ? nullptr : &it->value();
    }
    std::optional<std::string> str(std::string_view name, bool required = false) {
        const value* v = find(name);
        if (!v) {
            if (required) ok = false;
            return std::nullopt;
        }
        if (!v->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return std::string(v->get_string());
    }
    std::optional<bool> boolean(std::string_view name, bool required = false) {
        const value* v = find(name);
        if (!v) {
            if (required) ok = false;
            return std::nullopt;
        }
        if (!v->is_bool()) {
            ok = false;
            return std::nullopt;
        }
        return v->get_bool();
    }
    std::optional<std::int64_t> i64(std::string_view name, bool required = false) {
        const value* v = find(name);
        if (!v) {
            if (required) ok = false;
            return std::nullopt;
        }
        if (v->is_int64()) return v->get_int64();
        if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(v->get_uint64());
        ok = false;
        return std::nullopt;
    }
    template <class T>
    std::optional<T> nested(std::string_view name, std::optional<T> (*read)(const value&), bool required = false) {
        const value* v = find(name);
        if (!v) {
            if (required) ok = false;
            return std::nullopt;
        }
        auto r = read(*v);
        if (!r) ok = false;
        return r;
    }
    template <class T>
    std::optional<std::vector<T>> list(std::string_view name, std::optional<T> (*read)(const value&),
                                       bool required = false) {
        const value* v = find(name);
        if (!v) {
            if (required) ok = false;
            return std::nullopt;
        }
        if (!v->is_array()) {
            ok = false;
            return std::nullopt;
        }
        std::vector<T> out;
        for (const auto& e : v->get_array()) {
            auto r = read(e);
            if (!r) {
                ok = false;
                return std::nullopt;
            }
            out.push_back(std::move(*r));
        }
        return out;
    }
};

std::optional<std::string> read_string_value(const value& v) {
    if (!v.is_string()) return std::nullopt;
    return std::string(v.get_string());
}

}  // namespace

value write_KeySchemaElement(const KeySchemaElement& v) {
    return object{{"AttributeName", v.attribute_name}, {"KeyType", v.key_type}};
}
value write_AttributeDefinition(const AttributeDefinition& v) {
    return object{{"AttributeName", v.attribute_name}, {"AttributeType", v.attribute_type}};
}
value write_Projection(const Projection& v) {
    object o;
    if (!v.non_key_attributes.empty()) {
        boost::json::array a;
        for (const auto& n : v.non_key_attributes) a.push_back(boost::json::string(n));
        o["NonKeyAttributes"] = std::move(a);
    }
    if (v.projection_type) o["ProjectionType"] = *v.projection_type;
    return o;
}
value write_ProvisionedThroughput(const ProvisionedThroughput& v) {
    return object{{"ReadCapacityUnits", v.read_capacity_units}, {"WriteCapacityUnits", v.write_capacity_units}};
}
value write_OnDemandThroughput(const OnDemandThroughput& v) {
    object o;
    if (v.max_read_request_units) o["MaxReadRequestUnits"] = *v.max_read_request_units;
    if (v.max_write_request_units) o["MaxWriteRequestUnits"] = *v.max_write_request_units;
    return o;
}
value write_WarmThroughput(const WarmThroughput& v) {
    object o;
    if (v.read_units_per_second) o["ReadUnitsPerSecond"] = *v.read_units_per_second;
    if (v.write_units_per_second) o["WriteUnitsPerSecond"] = *v.write_units_per_second;
    return o;
}
value write_GlobalSecondaryIndex(const GlobalSecondaryIndex& v) {
    object o;
    o["IndexName"] = v.index_name;
    if (!v.key_schema.empty()) o["KeySchema"] = write_list(v.key_schema, write_KeySchemaElement);
    if (v.on_demand_throughput) o["OnDemandThroughput"] = write_OnDemandThroughput(*v.on_demand_throughput);
    o["Projection"] = write_Projection(v.projection);
    if (v.provisioned_throughput) o["ProvisionedThroughput"] = write_ProvisionedThroughput(*v.provisioned_throughput);
    if (v.warm_throughput) o["WarmThroughput"] = write_WarmThroughput(*v.warm_throughput);
    return o;
}
value write_LocalSecondaryIndex(const LocalSecondaryIndex& v) {
    object o;
    o["IndexName"] = v.index_name;
    if (!v.key_schema.empty()) o["KeySchema"] = write_list(v.key_schema, write_KeySchemaElement);
    o["Projection"] = write_Projection(v.projection);
    return o;
}
value write_StreamSpecification(const StreamSpecification& v) {
    object o;
    o["StreamEnabled"] = v.stream_enabled;
    if (v.stream_view_type) o["StreamViewType"] = *v.stream_view_type;
    return o;
}
value write_SSESpecification(const SSESpecification& v) {
    object o;
    if (v.enabled) o["Enabled"] = *v.enabled;
    if (v.kms_master_key_id) o["KMSMasterKeyId"] = *v.kms_master_key_id;
    if (v.sse_type) o["SSEType"] = *v.sse_type;
    return o;
}
value write_Tag(const Tag& v) { return object{{"Key", v.key}, {"Value", v.value}}; }

std::optional<KeySchemaElement> read_KeySchemaElement(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    KeySchemaElement out;
    out.attribute_name = r.str("AttributeName", true).value_or("");
    out.key_type = r.str("KeyType", true).value_or("");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<AttributeDefinition> read_AttributeDefinition(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    AttributeDefinition out;
    out.attribute_name = r.str("AttributeName", true).value_or("");
    out.attribute_type = r.str("AttributeType", true).value_or("");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<Projection> read_Projection(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    Projection out;
    out.non_key_attributes = r.list<std::string>("NonKeyAttributes", read_string_value).value_or(std::vector<std::string>{});
    out.projection_type = r.str("ProjectionType");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<ProvisionedThroughput> read_ProvisionedThroughput(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    ProvisionedThroughput out;
    out.read_capacity_units = r.i64("ReadCapacityUnits", true).value_or(0);
    out.write_capacity_units = r.i64("WriteCapacityUnits", true).value_or(0);
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<OnDemandThroughput> read_OnDemandThroughput(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    OnDemandThroughput out;
    out.max_read_request_units = r.i64("MaxReadRequestUnits");
    out.max_write_request_units = r.i64("MaxWriteRequestUnits");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<WarmThroughput> read_WarmThroughput(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    WarmThroughput out;
    out.read_units_per_second = r.i64("ReadUnitsPerSecond");
    out.write_units_per_second = r.i64("WriteUnitsPerSecond");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<GlobalSecondaryIndex> read_GlobalSecondaryIndex(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    GlobalSecondaryIndex out;
    out.index_name = r.str("IndexName", true).value_or("");
    out.key_schema = r.list<KeySchemaElement>("KeySchema", read_KeySchemaElement, true).value_or(std::vector<KeySchemaElement>{});
    out.on_demand_throughput = r.nested<OnDemandThroughput>("OnDemandThroughput", read_OnDemandThroughput);
    out.projection = r.nested<Projection>("Projection", read_Projection, true).value_or(Projection{});
    out.provisioned_throughput = r.nested<ProvisionedThroughput>("ProvisionedThroughput", read_ProvisionedThroughput);
    out.warm_throughput = r.nested<WarmThroughput>("WarmThroughput", read_WarmThroughput);
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<LocalSecondaryIndex> read_LocalSecondaryIndex(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    LocalSecondaryIndex out;
    out.index_name = r.str("IndexName", true).value_or("");
    out.key_schema = r.list<KeySchemaElement>("KeySchema", read_KeySchemaElement, true).value_or(std::vector<KeySchemaElement>{});
    out.projection = r.nested<Projection>("Projection", read_Projection, true).value_or(Projection{});
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<StreamSpecification> read_StreamSpecification(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    StreamSpecification out;
    out.stream_enabled = r.boolean("StreamEnabled", true).value_or(false);
    out.stream_view_type = r.str("StreamViewType");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<SSESpecification> read_SSESpecification(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    SSESpecification out;
    out.enabled = r.boolean("Enabled");
    out.kms_master_key_id = r.str("KMSMasterKeyId");
    out.sse_type = r.str("SSEType");
    if (!r.ok) return std::nullopt;
    return out;
}
std::optional<Tag> read_Tag(const value& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{&v.get_object()};
    Tag out;
    out.key = r.str("Key", true).value_or("");
    out.value = r.str("Value", true).value_or("");
    if (!r.ok) return std::nullopt;
    return out;
}

template <class T>
std::vector<T> read_stored_list(std::string_view text, std::optional<T> (*read)(const value&)) {
    std::vector<T> out;
    auto parsed = protocol::json::parse(text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& e : parsed->get_array()) {
        if (auto r = read(e)) out.push_back(std::move(*r));
    }
    return out;
}

template <class T>
std::optional<T> read_stored_object(const std::optional<std::string>& text, std::optional<T> (*read)(const value&)) {
    if (!text) return std::nullopt;
    auto parsed = protocol::json::parse(*text);
    if (!parsed) return std::nullopt;
    return read(*parsed);
}

template std::vector<KeySchemaElement> read_stored_list(std::string_view, std::optional<KeySchemaElement> (*)(const value&));
template std::vector<AttributeDefinition> read_stored_list(std::string_view, std::optional<AttributeDefinition> (*)(const value&));
template std::vector<GlobalSecondaryIndex> read_stored_list(std::string_view, std::optional<GlobalSecondaryIndex> (*)(const value&));
template std::vector<LocalSecondaryIndex> read_stored_list(std::string_view, std::optional<LocalSecondaryIndex> (*)(const value&));
template std::vector<Tag> read_stored_list(std::string_view, std::optional<Tag> (*)(const value&));
template std::optional<ProvisionedThroughput> read_stored_object(const std::optional<std::string>&, std::optional<ProvisionedThroughput> (*)(const value&));
template std::optional<StreamSpecification> read_stored_object(const std::optional<std::string>&, std::optional<StreamSpecification> (*)(const value&));
template std::optional<SSESpecification> read_stored_object(const std::optional<std::string>&, std::optional<SSESpecification> (*)(const value&));

}  // namespace velk::dynamodb::model
