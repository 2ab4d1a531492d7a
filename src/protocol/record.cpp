#include "protocol/record.h"

#include "protocol/awsjson.h"
#include "protocol/record_ops.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velk::protocol::bind {

namespace stores {

constexpr Store string{StoreKind::string};
constexpr Store int32{StoreKind::int32};
constexpr Store int64{StoreKind::int64};
constexpr Store boolean{StoreKind::boolean};
constexpr Store double_{StoreKind::double_};
constexpr Store document{StoreKind::document};
constexpr Store optional_string = optional_store<std::string>(string);
constexpr Store optional_int32 = optional_store<std::int32_t>(int32);
constexpr Store optional_int64 = optional_store<std::int64_t>(int64);
constexpr Store optional_boolean = optional_store<bool>(boolean);
constexpr Store optional_double = optional_store<double>(double_);
constexpr Store string_list = vector_store<std::string>(string);
constexpr Store string_map = map_store<std::string>(string);
constexpr Store int32_list = vector_store<std::int32_t>(int32);
constexpr Store int64_list = vector_store<std::int64_t>(int64);
constexpr Store double_list = vector_store<double>(double_);

}  // namespace stores

namespace {

namespace bj = boost::json;

core::AwsError kind_error(std::string_view path, std::string_view expected);

// std::vector<bool> has no element to point at, so a list of booleans is a
// leaf of its own, read and written here with the errors of any other list.
core::Result<void> read_bool_list(const bj::value& v, void* out, std::string_view path) {
    const bj::array* a = v.if_array();
    if (!a) return core::fail(kind_error(path, "a list"));
    auto& list = *static_cast<std::vector<bool>*>(out);
    list.clear();
    list.reserve(a->size());
    std::size_t n = 0;
    for (const bj::value& e : *a) {
        ++n;
        if (!e.is_bool()) return core::fail(kind_error(json::member_path(path, std::to_string(n)), "a boolean"));
        list.push_back(e.get_bool());
    }
    return {};
}

void write_bool_list(const void* in, bj::value& out) {
    bj::array& a = out.emplace_array();
    for (bool b : *static_cast<const std::vector<bool>*>(in)) a.emplace_back(b);
}

constexpr Ops kBoolListOps{.read = &read_bool_list, .write = &write_bool_list};

}  // namespace

namespace stores {
constexpr Store boolean_list{StoreKind::custom, nullptr, nullptr, &kBoolListOps};
}  // namespace stores

namespace {

core::AwsError kind_error(std::string_view path, std::string_view expected) {
    return json::type_error(path, expected);
}

std::optional<std::int64_t> as_i64(const bj::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get_uint64());
    if (v.is_double()) {
        double d = v.get_double();
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

core::Result<void> read_scalar(StoreKind kind, const bj::value& v, void* out, std::string_view path) {
    switch (kind) {
    case StoreKind::string:
        if (!v.is_string()) return core::fail(kind_error(path, "a string"));
        static_cast<std::string*>(out)->assign(v.get_string().data(), v.get_string().size());
        return {};
    case StoreKind::int32: {
        auto n = as_i64(v);
        if (!n || v.is_double() || *n < std::numeric_limits<std::int32_t>::min() ||
            *n > std::numeric_limits<std::int32_t>::max())
            return core::fail(kind_error(path, "an integer"));
        *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(*n);
        return {};
    }
    case StoreKind::int64: {
        auto n = as_i64(v);
        if (!n) return core::fail(kind_error(path, "an integer"));
        *static_cast<std::int64_t*>(out) = *n;
        return {};
    }
    case StoreKind::boolean:
        if (!v.is_bool()) return core::fail(kind_error(path, "a boolean"));
        *static_cast<bool*>(out) = v.get_bool();
        return {};
    case StoreKind::double_: {
        double& d = *static_cast<double*>(out);
        if (v.is_double()) d = v.get_double();
        else if (v.is_int64()) d = static_cast<double>(v.get_int64());
        else if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
        else return core::fail(kind_error(path, "a number"));
        return {};
    }
    case StoreKind::document:
        *static_cast<bj::value*>(out) = v;
        return {};
    default:
        return core::fail(kind_error(path, "a scalar"));
    }
}

namespace {

core::Result<void> read_value(const Store& s, const bj::value& v, void* out, std::string_view path) {
    switch (s.kind) {
    case StoreKind::string:
    case StoreKind::int32:
    case StoreKind::int64:
    case StoreKind::boolean:
    case StoreKind::double_:
    case StoreKind::document:
        return read_scalar(s.kind, v, out, path);
    case StoreKind::optional:
    case StoreKind::shared:
        // A failed read leaves a partly read value; the whole record is
        // given up then.
        return read_value(*s.element(), v, s.ops()->emplace(out), path);
    case StoreKind::vector: {
        const bj::array* a = v.if_array();
        if (!a) return core::fail(kind_error(path, "a list"));
        const Ops& ops = *s.ops();
        const Store& element = *s.element();
        ops.clear(out, a->size());
        std::size_t n = 0;
        for (const bj::value& e : *a) {
            ++n;
            if (auto r = read_value(element, e, ops.append(out), json::member_path(path, std::to_string(n))); !r)
                return r;
        }
        return {};
    }
    case StoreKind::map: {
        const bj::object* o = v.if_object();
        if (!o) return core::fail(kind_error(path, "a map"));
        const Ops& ops = *s.ops();
        const Store& element = *s.element();
        ops.clear(out, o->size());
        for (const auto& kv : *o) {
            if (auto r = read_value(element, kv.value(), ops.put(out, kv.key()), json::member_path(path, kv.key())); !r)
                return r;
        }
        return {};
    }
    case StoreKind::record:
        return read_record(*s.record(), v, out, path);
    case StoreKind::custom:
        return s.ops()->read(v, out, path);
    }
    return {};
}

void write_value(const Store& s, const void* in, bj::value& out);

struct MapWriter {
    const Store* element;
    bj::object* out;
};

void write_value(const Store& s, const void* in, bj::value& out) {
    switch (s.kind) {
    case StoreKind::string:
        out = bj::string(*static_cast<const std::string*>(in));
        return;
    case StoreKind::int32:
        out = static_cast<std::int64_t>(*static_cast<const std::int32_t*>(in));
        return;
    case StoreKind::int64:
        out = *static_cast<const std::int64_t*>(in);
        return;
    case StoreKind::boolean:
        out = *static_cast<const bool*>(in);
        return;
    case StoreKind::double_:
        out = *static_cast<const double*>(in);
        return;
    case StoreKind::document:
        out = *static_cast<const bj::value*>(in);
        return;
    case StoreKind::optional:
    case StoreKind::shared:
        if (const void* inner = s.ops()->get(in))
            write_value(*s.element(), inner, out);
        else out = nullptr;
        return;
    case StoreKind::vector: {
        bj::array& a = out.emplace_array();
        const Ops& ops = *s.ops();
        const Store& element = *s.element();
        std::size_t n = ops.size(in);
        a.reserve(n);
        for (std::size_t i = 0; i < n; ++i) write_value(element, ops.at(in, i), a.emplace_back(nullptr));
        return;
    }
    case StoreKind::map: {
        bj::object& o = out.emplace_object();
        o.reserve(s.ops()->size(in));
        MapWriter w{s.element(), &o};
        s.ops()->each(in, &w, [](void* context, std::string_view key, const void* value) {
            auto& mw = *static_cast<MapWriter*>(context);
            bj::value v;
            write_value(*mw.element, value, v);
            mw.out->insert_or_assign(key, std::move(v));
        });
        return;
    }
    case StoreKind::record:
        write_record(*s.record(), in, out);
        return;
    case StoreKind::custom:
        s.ops()->write(in, out);
        return;
    }
}

}  // namespace

core::Result<void> read_record(const RecordShape& r, const bj::value& doc, void* out, std::string_view path) {
    const bj::object* obj = doc.if_object();
    if (!obj) return core::fail(kind_error(path, "a structure"));
    auto* base = static_cast<unsigned char*>(out);
    const auto slots = r.slots();
    const auto members = r.type.members();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string_view name = members[i].name();
        const bj::value* v = obj->if_contains(name);
        if (!v || v->is_null()) continue;
        if (auto read = read_value(*slots[i].store(), *v, base + slots[i].offset, json::member_path(path, name)); !read)
            return read;
    }
    return {};
}

core::Result<void> read_stored(const Store& s, const bj::value& v, void* out, std::string_view path) {
    return read_value(s, v, out, path);
}

void write_record(const RecordShape& r, const void* in, bj::value& out) {
    bj::object& o = out.emplace_object();
    const auto* base = static_cast<const unsigned char*>(in);
    const auto slots = r.slots();
    const auto members = r.type.members();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Store& s = *slots[i].store();
        const void* field = base + slots[i].offset;
        if ((s.kind == StoreKind::optional || s.kind == StoreKind::shared) && !s.ops()->has(field)) continue;
        bj::value v;
        write_value(s, field, v);
        o.insert_or_assign(members[i].name(), std::move(v));
    }
}

}  // namespace velk::protocol::bind
