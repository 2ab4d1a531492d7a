#include "protocol/query_shape.h"

#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace velk::protocol {

namespace bj = boost::json;

namespace query {

namespace {

std::string join(std::string_view a, std::string_view b) { return member_key(a, b); }

std::optional<double> parse_double(std::string_view text) {
    double d = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    return d;
}

// Reads the value of `type` stored at `key`. `present` is false when nothing
// is there (which is not an error here; the caller decides).
core::Result<bj::value> read_value(const shape::Type& type, const Pairs& params, const std::string& key,
                                   bool& present);

core::Result<bj::value> read_list(const shape::Type& type, const Pairs& params, const std::string& key,
                                  bool& present) {
    const std::string base = type.flattened ? key : join(key, type.member_name);
    bj::array out;
    for (std::size_t i = 1;; ++i) {
        std::string elem = join(base, std::to_string(i));
        bool here = false;
        auto v = read_value(*type.element, params, elem, here);
        if (!v) return core::fail(std::move(v.error()));
        if (!here) break;
        out.push_back(std::move(*v));
    }
    present = !out.empty();
    return bj::value(std::move(out));
}

core::Result<bj::value> read_map(const shape::Type& type, const Pairs& params, const std::string& key,
                                 bool& present) {
    const std::string base = type.flattened ? key : join(key, "entry");
    std::vector<std::pair<std::string, bj::value>> entries;
    for (std::size_t i = 1;; ++i) {
        std::string entry = join(base, std::to_string(i));
        std::string k_key = join(entry, type.key_name);
        if (type.keyed_entries ? !find_pair(params, k_key) : !has_member(params, entry)) break;
        auto k = find_pair(params, k_key);
        if (!k) return core::fail(core::error::missing_parameter(k_key));
        std::string v_key = join(entry, type.value_name);
        bool here = false;
        auto v = read_value(*type.element, params, v_key, here);
        if (!v) return core::fail(std::move(v.error()));
        if (!here) return core::fail(core::error::missing_parameter(v_key));
        entries.emplace_back(std::string(*k), std::move(*v));
    }
    present = !entries.empty();
    // Ordered by key; a later entry replaces an earlier one.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bj::object out;
    for (auto& [k, v] : entries) out.insert_or_assign(k, std::move(v));
    return bj::value(std::move(out));
}

core::Result<bj::value> read_structure(const shape::Type& type, const Pairs& params,
                                       std::optional<std::string_view> prefix) {
    bj::object out;
    std::vector<std::string> required_containers;
    for (const shape::Member& m : type.members) {
        std::string key = member_key(prefix, m.wire_name());
        bool here = false;
        auto v = read_value(*m.type, params, key, here);
        if (!v) return core::fail(std::move(v.error()));
        if (here) {
            out.insert_or_assign(m.name, std::move(*v));
        } else if (m.is_required()) {
            if (m.type->kind == shape::Kind::list || m.type->kind == shape::Kind::map) {
                required_containers.push_back(std::move(key));
            } else {
                return core::fail(core::error::missing_parameter(key));
            }
        }
    }
    if (!required_containers.empty()) return core::fail(core::error::missing_parameter(required_containers.front()));
    return bj::value(std::move(out));
}

core::Result<bj::value> read_value(const shape::Type& type, const Pairs& params, const std::string& key,
                                   bool& present) {
    using shape::Kind;
    present = false;
    switch (type.kind) {
    case Kind::list:
        return read_list(type, params, key, present);
    case Kind::map:
        return read_map(type, params, key, present);
    case Kind::structure:
        if (!has_member(params, key)) return bj::value();
        present = true;
        return read_structure(type, params, key);
    default:
        break;
    }
    auto raw = find_pair(params, key);
    if (!raw) return bj::value();
    present = true;
    switch (type.kind) {
    case Kind::string:
    case Kind::document:
        return bj::value(bj::string(*raw));
    case Kind::integer: {
        auto v = get_i32(params, key);
        if (!v) return core::fail(std::move(v.error()));
        return bj::value(static_cast<std::int64_t>(**v));
    }
    case Kind::long_: {
        auto v = get_i64(params, key);
        if (!v) return core::fail(std::move(v.error()));
        return bj::value(**v);
    }
    case Kind::boolean: {
        auto v = get_bool(params, key);
        if (!v) return core::fail(std::move(v.error()));
        return bj::value(**v);
    }
    case Kind::blob: {
        auto v = get_base64(params, key);
        if (!v) return core::fail(std::move(v.error()));
        return bj::value(bj::string(**v));
    }
    case Kind::double_: {
        auto d = parse_double(*raw);
        if (!d) return core::fail(invalid_value_at(*raw, key, "is not a valid f64"));
        return bj::value(*d);
    }
    case Kind::timestamp: {
        auto t = timestamp::parse_timestamp(*raw);
        if (!t) return core::fail(invalid_value_at(*raw, key, "is not a valid timestamp"));
        return bj::value(*t);
    }
    default:
        return bj::value();
    }
}

}  // namespace

core::Result<bj::value> read_shape(const shape::Type& shape, const Pairs& params,
                                   std::optional<std::string_view> prefix) {
    return read_structure(shape, params, prefix);
}

}  // namespace query

namespace xml {

namespace {

bool is_empty_container(const bj::value& v) {
    if (const bj::array* a = v.if_array()) return a->empty();
    if (const bj::object* o = v.if_object()) return o->empty();
    return false;
}

void write_value(const shape::Type& type, const bj::value& v, XmlWriter& w, std::string_view name);

void write_scalar_text(const shape::Type& type, const bj::value& v, XmlWriter& w) {
    using shape::Kind;
    switch (type.kind) {
    case Kind::blob:
        if (v.is_string()) w.text(base64::encode(v.get_string()));
        return;
    case Kind::timestamp:
        if (v.is_int64()) w.text(timestamp::format_iso8601(v.get_int64()));
        else if (v.is_uint64()) w.text(timestamp::format_iso8601(static_cast<std::int64_t>(v.get_uint64())));
        else if (v.is_string()) w.text(v.get_string());
        return;
    default:
        break;
    }
    switch (v.kind()) {
    case bj::kind::string: w.text(v.get_string()); return;
    case bj::kind::bool_: w.text(v.get_bool() ? "true" : "false"); return;
    case bj::kind::int64: w.text(format_i64(v.get_int64())); return;
    case bj::kind::uint64: w.text(std::to_string(v.get_uint64())); return;
    case bj::kind::double_: w.text(display_double(v.get_double())); return;
    default: return;
    }
}

void write_members(const shape::Type& type, const bj::value& v, XmlWriter& w) {
    using shape::Kind;
    switch (type.kind) {
    case Kind::list:
        if (const bj::array* a = v.if_array()) {
            for (const bj::value& e : *a) write_value(*type.element, e, w, type.member_name);
        }
        return;
    case Kind::map:
        if (const bj::object* o = v.if_object()) {
            std::vector<const bj::key_value_pair*> entries;
            for (const bj::key_value_pair& kv : *o) entries.push_back(&kv);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            for (const bj::key_value_pair* kv : entries) {
                w.start("entry");
                w.element(type.key_name, kv->key());
                write_value(*type.element, kv->value(), w, type.value_name);
                w.end("entry");
            }
        }
        return;
    case Kind::structure:
        write_shape(type, v, w);
        return;
    default:
        write_scalar_text(type, v, w);
        return;
    }
}

void write_value(const shape::Type& type, const bj::value& v, XmlWriter& w, std::string_view name) {
    if (type.flattened && type.kind == shape::Kind::list) {
        if (const bj::array* a = v.if_array()) {
            for (const bj::value& e : *a) write_value(*type.element, e, w, name);
        }
        return;
    }
    if (type.flattened && type.kind == shape::Kind::map) {
        if (const bj::object* o = v.if_object()) {
            std::vector<const bj::key_value_pair*> entries;
            for (const bj::key_value_pair& kv : *o) entries.push_back(&kv);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            for (const bj::key_value_pair* kv : entries) {
                w.start(name);
                w.element(type.key_name, kv->key());
                write_value(*type.element, kv->value(), w, type.value_name);
                w.end(name);
            }
        }
        return;
    }
    Attributes attrs;
    if (type.kind == shape::Kind::structure)
        if (const bj::object* o = v.if_object())
            for (const shape::Member& m : type.members) {
                if (!(m.flags & shape::xml_attribute)) continue;
                const bj::value* a = o->if_contains(m.name);
                if (!a || !a->is_string()) continue;
                std::string_view attr = m.wire_name();
                // A prefixed attribute ("xsi:type") needs its prefix declared.
                if (attr.starts_with("xsi:") && attrs.empty())
                    attrs.emplace_back("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
                attrs.emplace_back(std::string(attr), std::string(a->get_string()));
            }
    if (attrs.empty()) w.start(name);
    else w.start_with_attrs(name, attrs);
    write_members(type, v, w);
    w.end(name);
}

}  // namespace

void write_shape(const shape::Type& shape, const bj::value& doc, XmlWriter& w) {
    const bj::object* in = doc.if_object();
    if (!in) return;
    for (const shape::Member& m : shape.members) {
        // Attributes are written on the element's own start tag (write_value).
        if (m.flags & shape::xml_attribute) continue;
        const bj::value* v = in->if_contains(m.name);
        if (!v || v->is_null()) continue;
        if (m.skips_empty() && is_empty_container(*v)) continue;
        // A timestamp member with its own format, or a member declaring a
        // namespace, opens its element here; everything else (and a
        // flattened list, which has no element of its own) takes the shared walk.
        const bool own_time = m.type->kind == shape::Kind::timestamp &&
                              m.timestamp_format != shape::TimestampFormat::protocol_default &&
                              m.timestamp_format != shape::TimestampFormat::iso8601 && (v->is_int64() || v->is_double());
        const bool own_ns = !m.xml_namespace.empty() && !(m.type->flattened && m.type->kind == shape::Kind::list);
        if (!own_time && !own_ns) {
            write_value(*m.type, *v, w, m.wire_name());
            continue;
        }
        if (own_ns) w.start_with_attrs(m.wire_name(), {{"xmlns", std::string(m.xml_namespace)}});
        else w.start(m.wire_name());
        if (own_time) {
            auto secs = v->is_int64() ? v->get_int64() : static_cast<std::int64_t>(v->get_double());
            w.text(m.timestamp_format == shape::TimestampFormat::http_date ? timestamp::format_http_date(secs)
                                                                           : format_i64(secs));
        } else {
            write_members(*m.type, *v, w);
        }
        w.end(m.wire_name());
    }
}

}  // namespace xml
}  // namespace velk::protocol
