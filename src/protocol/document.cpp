#include "protocol/document.h"

#include <boost/json/string.hpp>

#include <limits>

namespace velk::protocol::doc {

namespace bj = boost::json;

const bj::value* get(const bj::value& doc, std::string_view name) {
    const bj::object* obj = doc.if_object();
    if (!obj) return nullptr;
    const bj::value* v = obj->if_contains(name);
    if (!v || v->is_null()) return nullptr;
    return v;
}

std::optional<std::string> get_string(const bj::value& doc, std::string_view name) {
    const bj::value* v = get(doc, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::int64_t> get_i64(const bj::value& doc, std::string_view name) {
    const bj::value* v = get(doc, name);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

std::optional<std::int32_t> get_i32(const bj::value& doc, std::string_view name) {
    auto v = get_i64(doc, name);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*v);
}

std::optional<bool> get_bool(const bj::value& doc, std::string_view name) {
    const bj::value* v = get(doc, name);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

std::optional<double> get_f64(const bj::value& doc, std::string_view name) {
    const bj::value* v = get(doc, name);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

const bj::array& get_list(const bj::value& doc, std::string_view name) {
    static const bj::array empty;
    const bj::value* v = get(doc, name);
    return v && v->is_array() ? v->get_array() : empty;
}

const bj::object& get_object(const bj::value& doc, std::string_view name) {
    static const bj::object empty;
    const bj::value* v = get(doc, name);
    return v && v->is_object() ? v->get_object() : empty;
}

void put_string(bj::object& out, std::string_view name, std::string_view value) {
    out.insert_or_assign(name, bj::string(value));
}
void put_i64(bj::object& out, std::string_view name, std::int64_t value) { out.insert_or_assign(name, value); }
void put_bool(bj::object& out, std::string_view name, bool value) { out.insert_or_assign(name, value); }

void put_string_map(bj::object& out, std::string_view name, const std::map<std::string, std::string>& values) {
    bj::object obj;
    obj.reserve(values.size());
    for (const auto& [k, v] : values) obj.insert_or_assign(k, bj::string(v));
    out.insert_or_assign(name, std::move(obj));
}

bool within_limits(const shape::Type& type, const bj::value& value) {
    const shape::Limits& l = type.limits;
    auto in = [&](std::int64_t n) { return n >= l.min && n <= l.max; };
    switch (type.kind) {
    case shape::Kind::string:
    case shape::Kind::blob:
        return !value.is_string() || in(static_cast<std::int64_t>(value.get_string().size()));
    case shape::Kind::list:
        return !value.is_array() || in(static_cast<std::int64_t>(value.get_array().size()));
    case shape::Kind::map:
        return !value.is_object() || in(static_cast<std::int64_t>(value.get_object().size()));
    case shape::Kind::integer:
    case shape::Kind::long_:
    case shape::Kind::timestamp:
        if (value.is_int64()) return in(value.get_int64());
        if (value.is_uint64()) {
            return value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                   in(static_cast<std::int64_t>(value.get_uint64()));
        }
        return true;
    case shape::Kind::double_:
        if (value.is_double()) {
            double d = value.get_double();
            return d >= static_cast<double>(l.min) && d <= static_cast<double>(l.max);
        }
        return true;
    case shape::Kind::boolean:
    case shape::Kind::structure:
    case shape::Kind::document:
        return true;
    }
    return true;
}

}  // namespace velk::protocol::doc
