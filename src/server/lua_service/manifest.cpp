#include "server/lua_service/manifest.h"

#include "protocol/json.h"

#include <boost/json.hpp>

#include <fmt/format.h>

namespace velk::server::lua_service {

namespace {

namespace json = boost::json;

core::AwsError invalid(std::string_view why) {
    return core::AwsError::receiver_owned(500, "InternalFailure", fmt::format("invalid Lua bundle manifest: {}", why));
}

const json::string* string_member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

bool is_integer_one(const json::value& v) {
    return (v.is_uint64() && v.get_uint64() == 1) || (v.is_int64() && v.get_int64() == 1);
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool valid_target_prefix(std::string_view p) {
    if (p.size() < 2 || !p.ends_with('.')) return false;
    for (char c : p) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

core::Result<ServiceModel> read_model(const Bundle& bundle, const json::object& entry, std::string protocol) {
    if (entry.contains("target_prefix") || entry.contains("json_version"))
        return core::fail(invalid("model protocols cannot specify JSON target fields"));
    const json::string* path = string_member(entry, "model");
    if (!path || !is_json_path(*path)) return core::fail(invalid("model must be a relative JSON path"));
    auto text = read_bundle_file(bundle, *path);
    if (!text) return core::fail(std::move(text.error()));
    auto doc = protocol::json::parse(*text);
    if (!doc) return core::fail(invalid(fmt::format("invalid service model: {}", doc.error())));
    bool fits = false;
    if (const json::object* root = doc->if_object()) {
        const json::object* meta = root->contains("metadata") ? root->at("metadata").if_object() : nullptr;
        const json::string* p = meta ? string_member(*meta, "protocol") : nullptr;
        fits = p && *p == protocol && root->contains("operations") && root->at("operations").is_object() &&
               root->contains("shapes") && root->at("shapes").is_object();
    }
    if (!fits) return core::fail(invalid("model protocol/operations/shapes mismatch"));
    return ServiceModel{std::move(protocol), std::move(*doc)};
}

}  // namespace

core::Result<std::vector<ServiceSpec>> read_manifest(const Bundle& bundle) {
    auto text = read_bundle_file(bundle, "manifest.json");
    if (!text) return core::fail(std::move(text.error()));
    auto parsed = protocol::json::parse(*text);
    if (!parsed) return core::fail(invalid(parsed.error()));
    const json::object* root = parsed->if_object();
    if (!root) return core::fail(invalid("expected an object"));
    for (const auto& kv : *root) {
        std::string_view k = kv.key();
        if (k != "version" && k != "common" && k != "services") return core::fail(invalid("unknown root manifest field"));
    }
    if (!root->contains("version") || !is_integer_one(root->at("version")))
        return core::fail(invalid("version must be 1"));
    std::optional<std::string> common;
    if (root->contains("common")) {
        const json::string* c = string_member(*root, "common");
        if (!c || !is_lua_script_path(*c)) return core::fail(invalid("common must be a relative Lua script path"));
        common = std::string(*c);
    }
    const json::array* services = root->contains("services") ? root->at("services").if_array() : nullptr;
    if (!services) return core::fail(invalid("services must be an array"));

    std::vector<ServiceSpec> specs;
    for (const json::value& item : *services) {
        const json::object* entry = item.if_object();
        if (!entry) return core::fail(invalid("service entry must be an object"));
        for (const auto& kv : *entry) {
            std::string_view k = kv.key();
            if (k != "model" && k != "script" && k != "service" && k != "protocol" && k != "json_version" &&
                k != "target_prefix")
                return core::fail(invalid("unknown service entry field"));
        }
        const json::string* name = string_member(*entry, "service");
        if (!name) return core::fail(invalid("service is required"));
        if (!valid_name(*name))
            return core::fail(invalid("service must contain only lowercase letters, digits, or hyphens"));
        for (const auto& s : specs)
            if (s.name == *name) return core::fail(invalid("duplicate service"));
        const json::string* script = string_member(*entry, "script");
        if (!script || !is_lua_script_path(*script))
            return core::fail(invalid("script must be a relative Lua script path"));
        std::string protocol = "json";
        if (const json::string* p = string_member(*entry, "protocol")) {
            if (*p != "json" && *p != "query" && *p != "rest-json") return core::fail(invalid("unsupported protocol"));
            protocol = std::string(*p);
        }
        ServiceSpec spec;
        spec.name = std::string(*name);
        spec.script = std::string(*script);
        spec.common = common;
        if (protocol != "json") {
            auto model = read_model(bundle, *entry, protocol);
            if (!model) return core::fail(std::move(model.error()));
            spec.model = std::move(*model);
            spec.json_version = "1.1";
        } else {
            const json::string* prefix = string_member(*entry, "target_prefix");
            if (!prefix) return core::fail(invalid("target_prefix is required"));
            if (!valid_target_prefix(*prefix))
                return core::fail(invalid("target_prefix must be an ASCII target ending with a dot"));
            for (const auto& s : specs) {
                if (s.model) continue;
                std::string_view a = s.target_prefix, b = *prefix;
                if (a.starts_with(b) || b.starts_with(a)) return core::fail(invalid("target_prefix overlaps another service"));
            }
            const json::string* version = string_member(*entry, "json_version");
            if (!version) return core::fail(invalid("json_version is required"));
            if (*version != "1.0" && *version != "1.1") return core::fail(invalid("json_version must be 1.0 or 1.1"));
            spec.target_prefix = std::string(*prefix);
            spec.json_version = std::string(*version);
        }
        specs.push_back(std::move(spec));
    }
    return specs;
}

}  // namespace velk::server::lua_service
