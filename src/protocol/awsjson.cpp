#include "protocol/awsjson.h"

#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velk::protocol::json {

namespace bj = boost::json;

namespace {

constexpr std::string_view kContentTypePrefix = "application/x-amz-json-";

std::string content_type(std::string_view version) {
    std::string ct(kContentTypePrefix);
    ct += version;
    return ct;
}

}  // namespace

// --- replies ------------------------------------------------------------------------

core::Response response(std::string_view version, std::string_view request_id, const bj::value& output) {
    core::Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", content_type(version));
    r.headers.emplace_back("x-amzn-requestid", std::string(request_id));
    r.body = write(output);
    return r;
}

core::Response error_response(std::string_view version, const core::AwsError& error,
                              std::string_view request_id, bool query_error) {
    return protocol::json_error(error, request_id, content_type(version), query_error);
}

// --- member readers ------------------------------------------------------------------

core::AwsError type_error(std::string_view name, std::string_view expected) {
    std::string message = "Start of structure or map found where not expected: ";
    message += name;
    message += " must be ";
    message += expected;
    return core::AwsError::sender_owned(400, "SerializationException", std::move(message));
}

core::Result<const bj::object*> expect_object(const bj::value& v, std::string_view name) {
    if (const bj::object* o = v.if_object()) return o;
    return core::fail(type_error(name.empty() ? std::string_view("request body") : name, "an object"));
}

core::Result<std::string> read_string(const bj::value& v, std::string_view name) {
    if (const bj::string* s = v.if_string()) return std::string(*s);
    return core::fail(type_error(name, "a string"));
}

core::Result<bool> read_bool(const bj::value& v, std::string_view name) {
    if (const bool* b = v.if_bool()) return *b;
    return core::fail(type_error(name, "a boolean"));
}

core::Result<std::int32_t> read_i32(const bj::value& v, std::string_view name) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(hi)) {
        return static_cast<std::int32_t>(v.get_uint64());
    }
    if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
        return static_cast<std::int32_t>(v.get_int64());
    }
    return core::fail(type_error(name, "an integer"));
}

core::Result<std::int64_t> read_i64(const bj::value& v, std::string_view name) {
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(hi)) {
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_int64()) return v.get_int64();
    return core::fail(type_error(name, "an integer"));
}

core::Result<double> read_f64(const bj::value& v, std::string_view name) {
    if (v.is_double()) return v.get_double();
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    return core::fail(type_error(name, "a number"));
}

core::Result<std::string> read_blob(const bj::value& v, std::string_view name) {
    if (const bj::string* s = v.if_string()) {
        if (auto bytes = base64::decode(*s)) return std::move(*bytes);
    }
    return core::fail(type_error(name, "a base64 string"));
}

core::Result<std::int64_t> read_epoch_seconds(const bj::value& v, std::string_view name) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        return v.get_uint64() > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
        double d = std::trunc(v.get_double());
        if (std::isnan(d)) return 0;
        // 2^63 is exactly representable; anything at or above it saturates.
        if (d >= 9223372036854775808.0) return hi;
        if (d <= -9223372036854775808.0) return lo;
        return static_cast<std::int64_t>(d);
    }
    return core::fail(type_error(name, "a number"));
}

// --- value builders -------------------------------------------------------------------

bj::value string_value(std::string_view text) { return bj::string(text); }

// Encoded in place: a page of records makes one of these per record.
bj::value blob_value(std::string_view bytes) {
    bj::string text;
    text.resize(base64::encoded_size(bytes.size()));
    base64::encode_to(bytes, text.data());
    return text;
}

bj::value number_value(double d) {
    if (!std::isfinite(d)) return nullptr;
    return d;
}

std::string value_to_text(const bj::value& v) { return write(v); }

// --- shape codec ----------------------------------------------------------------------

std::string member_path(std::string_view path, std::string_view name) {
    if (path.empty()) return std::string(name);
    std::string out;
    out.reserve(path.size() + 1 + name.size());
    out += path;
    out.push_back('.');
    out += name;
    return out;
}

core::Result<bj::value> read_shape(const shape::Type& shape, const bj::value& input, std::string_view path) {
    auto obj = expect_object(input, path);
    if (!obj) return core::fail(std::move(obj.error()));
    bj::object out;
    for (const shape::Member& m : shape.members()) {
        const bj::value* v = (*obj)->if_contains(m.name());
        if (v && !v->is_null()) {
            auto read = read_typed(*m.type(), *v, member_path(path, m.name()));
            if (!read) return core::fail(std::move(read.error()));
            out.insert_or_assign(m.name(), std::move(*read));
        } else if (m.is_required()) {
            return core::fail(core::error::missing_parameter(m.name()));
        }
    }
    return bj::value(std::move(out));
}

core::Result<bj::value> read_typed(const shape::Type& type, const bj::value& v, std::string_view path) {
    using shape::Kind;
    switch (type.kind) {
    case Kind::string: {
        if (const bj::string* s = v.if_string()) return bj::value(*s);
        return core::fail(type_error(path, "a string"));
    }
    case Kind::integer: {
        auto r = read_i32(v, path);
        if (!r) return core::fail(std::move(r.error()));
        return bj::value(static_cast<std::int64_t>(*r));
    }
    case Kind::long_: {
        auto r = read_i64(v, path);
        if (!r) return core::fail(std::move(r.error()));
        return bj::value(*r);
    }
    case Kind::boolean: {
        auto r = read_bool(v, path);
        if (!r) return core::fail(std::move(r.error()));
        return bj::value(*r);
    }
    case Kind::double_: {
        auto r = read_f64(v, path);
        if (!r) return core::fail(std::move(r.error()));
        return bj::value(*r);
    }
    case Kind::blob: {
        auto r = read_blob(v, path);
        if (!r) return core::fail(std::move(r.error()));
        return bj::value(bj::string(*r));
    }
    case Kind::timestamp: {
        auto r = read_epoch_seconds(v, path);
        if (!r) return core::fail(std::move(r.error()));
        return bj::value(*r);
    }
    case Kind::list: {
        const bj::array* arr = v.if_array();
        if (!arr) return core::fail(type_error(path, "a list"));
        bj::array out;
        out.reserve(arr->size());
        const shape::Type& element = *type.element();
        std::size_t n = 0;
        for (const bj::value& e : *arr) {
            ++n;
            auto r = read_typed(element, e, member_path(path, std::to_string(n)));
            if (!r) return core::fail(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return bj::value(std::move(out));
    }
    case Kind::map: {
        const bj::object* obj = v.if_object();
        if (!obj) return core::fail(type_error(path, "a map"));
        std::vector<const bj::key_value_pair*> entries;
        entries.reserve(obj->size());
        for (const bj::key_value_pair& kv : *obj) entries.push_back(&kv);
        std::sort(entries.begin(), entries.end(),
                  [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
        bj::object out;
        out.reserve(entries.size());
        const shape::Type& element = *type.element();
        for (const bj::key_value_pair* kv : entries) {
            auto r = read_typed(element, kv->value(), member_path(path, kv->key()));
            if (!r) return core::fail(std::move(r.error()));
            out.insert_or_assign(kv->key(), std::move(*r));
        }
        return bj::value(std::move(out));
    }
    case Kind::structure:
        return read_shape(type, v, path);
    case Kind::document:
        return v;
    }
    return core::fail(type_error(path, "a string"));
}

namespace {

bj::value write_typed(const shape::Type& type, const bj::value& v) {
    using shape::Kind;
    switch (type.kind) {
    case Kind::blob:
        if (const bj::string* s = v.if_string()) return blob_value(*s);
        return v;
    case Kind::double_:
        if (v.is_double()) return number_value(v.get_double());
        return v;
    case Kind::list: {
        const bj::array* arr = v.if_array();
        if (!arr) return v;
        bj::array out;
        out.reserve(arr->size());
        const shape::Type& element = *type.element();
        for (const bj::value& e : *arr) out.push_back(write_typed(element, e));
        return out;
    }
    case Kind::map: {
        const bj::object* obj = v.if_object();
        if (!obj) return v;
        bj::object out;
        out.reserve(obj->size());
        const shape::Type& element = *type.element();
        for (const bj::key_value_pair& kv : *obj) out.insert_or_assign(kv.key(), write_typed(element, kv.value()));
        return out;
    }
    case Kind::structure:
        return write_shape(type, v);
    default:
        return v;
    }
}

bool is_empty_container(const bj::value& v) {
    if (const bj::array* a = v.if_array()) return a->empty();
    if (const bj::object* o = v.if_object()) return o->empty();
    return false;
}

}  // namespace

bj::value write_shape(const shape::Type& shape, const bj::value& doc) {
    bj::object out;
    const bj::object* in = doc.if_object();
    if (!in) return out;
    for (const shape::Member& m : shape.members()) {
        const bj::value* v = in->if_contains(m.name());
        if (!v || v->is_null()) continue;
        if (m.skips_empty() && is_empty_container(*v)) continue;
        out.insert_or_assign(m.name(), write_typed(*m.type(), *v));
    }
    return out;
}

}  // namespace velk::protocol::json
