// Records described once: a C++ record names its fields by member pointer,
// and that one description yields both the `shape::Type` every wire codec
// walks (awsJson, awsQuery, REST-JSON, REST-XML) and the typed conversion
// between the codecs' normalized documents and the record.
//
//   struct Entry {
//       std::string id;
//       std::optional<std::int32_t> visibility_timeout;
//       std::vector<std::string> names;
//   };
//   // Found by argument-dependent lookup: declare it in the record's own
//   // namespace, in its header or in the one source file that binds it.
//   constexpr auto describe(protocol::bind::Tag<Entry>) {
//       using namespace protocol::bind;
//       return record<Entry>("ChangeMessageVisibilityBatchRequestEntry",
//                            field("Id", &Entry::id, required),
//                            field("VisibilityTimeout", &Entry::visibility_timeout),
//                            field("Names", &Entry::names, skip_empty));
//   }
//
//   const shape::Type& t = bind::shape_of<Entry>;     // for the codecs
//   core::Result<Entry> e = bind::bind<Entry>(doc);  // normalized document -> record
//   boost::json::value d = bind::unbind(*e);          // record -> document
//   auto r = bind::read_json<Entry>(input);           // awsJson input -> record
//   boost::json::value out = bind::write_json(*e);    // record -> awsJson output
//
// Every service's records are generated from its service model
// (tools/regen_shapes.py) and are not described with this header's
// templates: their descriptions are constant data read by one non-template
// reader and writer (record.h). Every function here takes them as well, and
// a described record may hold generated ones. The templates describe the
// small records of the kit's and codecs' own tests; no service describes a
// record by hand.
//
// Field C++ types and the wire kind each one takes (the kind is inferred;
// `blob`, `timestamp` or an explicit `as(type)` choose among the allowed ones,
// and anything else fails to compile):
//   std::string           string; `blob` (the decoded bytes)
//   bool                  boolean
//   std::int32_t          integer
//   std::int64_t          long; `timestamp` (whole seconds since the epoch)
//   double                double; `timestamp` (seconds, with a fraction)
//   boost::json::value    document (a raw JSON member, passed through)
//   std::optional<T>      T; absent on the wire is nullopt
//   std::shared_ptr<T>    T; absent is null (a record holding itself directly)
//   std::vector<T>        list of T
//   std::map<std::string, T>   map of T (keys in ascending byte order)
//   a described or generated record    structure (records may contain themselves through
//                         a vector, map or optional-free indirection)
//   custom<Codec>(...)    document on the wire; `Codec` reads and writes the
//                         leaf (DynamoDB's AttributeValue, a policy text):
//                           struct Codec {
//                               static core::Result<T> read(const boost::json::value&, std::string_view path);
//                               static boost::json::value write(const T&);
//                           };
//                         containers of T (vector, map, optional) apply it per element.
// `blob` and `timestamp` reach through optional, vector and map to the leaf.
//
// Options (`Opts`), combined with `|`: required, skip_empty, blob, timestamp,
// timestamp_as(format), header(name), headers(prefix), query(name),
// query_map, uri(label), greedy_uri(label), payload, status_code,
// wire_name(name) (query and XML name), xmlns(uri), xml_attribute, as(type)
// (an explicit type: limits, flattened lists, other list member names; it is
// checked against the C++ type at compile time).
//
// Absent non-optional members leave the field at its default; `unbind`
// writes every non-optional field, optional ones only when set.
#pragma once

#include "core/error.h"
#include "protocol/awsjson.h"
#include "protocol/record.h"
#include "protocol/shape.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::protocol::bind {

// The wire kind a leaf takes among those its C++ type allows.
enum class Mark : std::uint8_t { none, blob, timestamp };

// Every setting of a field but the leaf's kind mark.
struct Settings {
    unsigned flags = 0;
    shape::Location location = shape::Location::body;
    std::string_view location_name{};
    shape::TimestampFormat timestamp_format = shape::TimestampFormat::protocol_default;
    std::string_view xml_namespace{};
    const shape::Type* type = nullptr;
};

// Field options. The mark is part of the type, so the compiler picks (and
// checks) the leaf's kind.
template <Mark M>
struct Opts {
    Settings s{};
};
using Options = Opts<Mark::none>;

// Merges two option sets: flags add up, every other setting of `b` that is
// set wins.
template <Mark A, Mark B>
constexpr auto operator|(Opts<A> a, const Opts<B>& b) {
    Settings r = a.s;
    r.flags |= b.s.flags;
    if (b.s.location != shape::Location::body) r.location = b.s.location;
    if (!b.s.location_name.empty()) r.location_name = b.s.location_name;
    if (b.s.timestamp_format != shape::TimestampFormat::protocol_default) r.timestamp_format = b.s.timestamp_format;
    if (!b.s.xml_namespace.empty()) r.xml_namespace = b.s.xml_namespace;
    if (b.s.type) r.type = b.s.type;
    static_assert(A == Mark::none || B == Mark::none || A == B, "a field is either blob or timestamp");
    return Opts<(B == Mark::none ? A : B)>{r};
}

inline constexpr Options required{{.flags = shape::required}};
inline constexpr Options skip_empty{{.flags = shape::skip_empty}};
inline constexpr Options xml_attribute{{.flags = shape::xml_attribute}};
inline constexpr Opts<Mark::blob> blob{};
inline constexpr Opts<Mark::timestamp> timestamp{};
inline constexpr Options payload{{.location = shape::Location::payload}};
inline constexpr Options status_code{{.location = shape::Location::status_code}};
inline constexpr Options query_map{{.location = shape::Location::query_map}};
constexpr Opts<Mark::timestamp> timestamp_as(shape::TimestampFormat f) { return {{.timestamp_format = f}}; }
constexpr Options header(std::string_view name) { return {{.location = shape::Location::header, .location_name = name}}; }
constexpr Options headers(std::string_view prefix) {
    return {{.location = shape::Location::headers, .location_name = prefix}};
}
constexpr Options query(std::string_view name) { return {{.location = shape::Location::query, .location_name = name}}; }
constexpr Options uri(std::string_view label) { return {{.location = shape::Location::uri, .location_name = label}}; }
constexpr Options greedy_uri(std::string_view label) {
    return {{.location = shape::Location::uri_greedy, .location_name = label}};
}
constexpr Options wire_name(std::string_view name) { return {{.location_name = name}}; }
constexpr Options xmlns(std::string_view uri) { return {{.xml_namespace = uri}}; }
constexpr Options as(const shape::Type& type) { return {{.type = &type}}; }

// One field: its wire name, the member pointer and its options. `Codec` is
// void for the built-in kinds.
template <class R, class T, class Codec = void, Mark M = Mark::none>
struct Field {
    using record_type = R;
    using value_type = T;
    using codec = Codec;
    static constexpr Mark mark = M;
    std::string_view name;
    T R::*ptr;
    Settings opts;
};

template <class R, class T, Mark M = Mark::none>
constexpr Field<R, T, void, M> field(std::string_view name, T R::*ptr, Opts<M> opts = {}) {
    return {name, ptr, opts.s};
}
template <class Codec, class R, class T>
constexpr Field<R, T, Codec> custom(std::string_view name, T R::*ptr, Options opts = {}) {
    return {name, ptr, opts.s};
}

template <class R, class... F>
struct Description {
    std::string_view name;
    std::tuple<F...> fields;
};

template <class R, class... T, class... C, Mark... M>
constexpr auto record(std::string_view name, Field<R, T, C, M>... fields) {
    return Description<R, Field<R, T, C, M>...>{name, {fields...}};
}

template <class R>
concept Described = requires { describe(Tag<R>{}); };

// A record generated as constant data (record.h): found by its
// `record_shape` hook.
template <class R>
concept Generated = requires { record_shape(Tag<R>{}); };

// Either kind: what `shape_of`, `bind` and `unbind` take.
template <class R>
concept Bindable = Described<R> || Generated<R>;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_map<std::map<std::string, T, std::less<>>> : std::true_type {};

template <class T>
inline constexpr bool dependent_false = false;

// The shape::Type of a C++ field type. Custom leaves are documents.
template <class T, Mark M, bool Custom>
struct TypeOf;

template <class R>
inline constexpr auto description_of = describe(Tag<R>{});

}  // namespace detail

namespace detail {

template <class T, Mark M, bool Custom>
constexpr const shape::Type& leaf_type() {
    if constexpr (Custom) {
        return shape::document;
    } else if constexpr (std::is_same_v<T, std::string>) {
        static_assert(M != Mark::timestamp, "a timestamp field must be std::int64_t or double");
        if constexpr (M == Mark::blob) return shape::blob;
        else return shape::string;
    } else if constexpr (std::is_same_v<T, bool>) {
        static_assert(M == Mark::none, "a bool field can be neither blob nor timestamp");
        return shape::boolean;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        static_assert(M == Mark::none, "an int32 field can be neither blob nor timestamp");
        return shape::integer;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        static_assert(M != Mark::blob, "a blob field must be std::string");
        if constexpr (M == Mark::timestamp) return shape::timestamp;
        else return shape::long_;
    } else if constexpr (std::is_same_v<T, double>) {
        static_assert(M != Mark::blob, "a blob field must be std::string");
        if constexpr (M == Mark::timestamp) return shape::timestamp;
        else return shape::double_;
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        static_assert(M == Mark::none, "a document field can be neither blob nor timestamp");
        return shape::document;
    } else {
        static_assert(dependent_false<T>, "this C++ type has no wire kind: describe the record or use custom<Codec>");
        return shape::string;
    }
}

template <class T, Mark M, bool Custom>
struct TypeOf {
    static constexpr const shape::Type& get() { return leaf_type<T, M, Custom>(); }
};
template <class T, Mark M, bool Custom>
struct TypeOf<std::optional<T>, M, Custom> {
    static constexpr const shape::Type& get() { return TypeOf<T, M, Custom>::get(); }
};
template <class T, Mark M, bool Custom>
struct TypeOf<std::shared_ptr<T>, M, Custom> {
    static constexpr const shape::Type& get() { return TypeOf<T, M, Custom>::get(); }
};
template <class T, Mark M, bool Custom>
struct TypeOf<std::vector<T>, M, Custom> {
    static constexpr shape::Type value = shape::list_of(TypeOf<T, M, Custom>::get());
    static constexpr const shape::Type& get() { return value; }
};
template <class T, class Cmp, Mark M, bool Custom>
struct TypeOf<std::map<std::string, T, Cmp>, M, Custom> {
    static constexpr shape::Type value = shape::map_of(TypeOf<T, M, Custom>::get());
    static constexpr const shape::Type& get() { return value; }
};
template <Described R, Mark M>
struct TypeOf<R, M, false> {
    static_assert(M == Mark::none, "a record field can be neither blob nor timestamp");
    static constexpr const shape::Type& get();
};
template <Generated R, Mark M>
struct TypeOf<R, M, false> {
    static_assert(M == Mark::none, "a record field can be neither blob nor timestamp");
    static constexpr const shape::Type& get() { return record_shape(Tag<R>{}).type; }
};

// Whether the explicit type `t` fits the C++ type T: the same kind, element
// by element, with records matched by identity.
template <class T, bool Custom>
constexpr bool fits(const shape::Type& t);

template <class F>
constexpr shape::Member member_of(const F& f) {
    using T = typename F::value_type;
    constexpr bool custom = !std::is_void_v<typename F::codec>;
    const shape::Type* type = &TypeOf<T, F::mark, custom>::get();
    if (f.opts.type) {
        if (!fits<T, custom>(*f.opts.type)) throw "bind: the explicit type does not fit the field's C++ type";
        type = f.opts.type;
    }
    return shape::Member(f.name, *type, f.opts.flags, f.opts.location_name, f.opts.location,
                         f.opts.timestamp_format, f.opts.xml_namespace);
}

template <class R>
constexpr auto make_members() {
    return std::apply(
        [](const auto&... f) { return std::array<shape::Member, sizeof...(f)>{member_of(f)...}; },
        description_of<R>.fields);
}

template <class R>
inline constexpr auto members_of = make_members<R>();

template <class R>
inline constexpr shape::Type structure_of = shape::structure(description_of<R>.name, members_of<R>);

template <Described R, Mark M>
constexpr const shape::Type& TypeOf<R, M, false>::get() {
    return structure_of<R>;
}

template <class T, bool Custom>
constexpr bool fits(const shape::Type& t) {
    using shape::Kind;
    if constexpr (is_optional<T>::value) {
        return fits<typename T::value_type, Custom>(t);
    } else if constexpr (is_shared<T>::value) {
        return fits<typename T::element_type, Custom>(t);
    } else if constexpr (is_vector<T>::value) {
        return t.kind == Kind::list && t.element() && fits<typename T::value_type, Custom>(*t.element());
    } else if constexpr (is_map<T>::value) {
        return t.kind == Kind::map && t.element() && fits<typename T::mapped_type, Custom>(*t.element());
    } else if constexpr (Custom) {
        return t.kind == Kind::document;
    } else if constexpr (Described<T>) {
        return &t == &structure_of<T>;
    } else if constexpr (Generated<T>) {
        return &t == &record_shape(Tag<T>{}).type;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return t.kind == Kind::string || t.kind == Kind::blob;
    } else if constexpr (std::is_same_v<T, bool>) {
        return t.kind == Kind::boolean;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return t.kind == Kind::integer;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return t.kind == Kind::long_ || t.kind == Kind::timestamp;
    } else if constexpr (std::is_same_v<T, double>) {
        return t.kind == Kind::double_ || t.kind == Kind::timestamp;
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return t.kind == Kind::document;
    } else {
        return false;
    }
}

// ---- values: normalized document <-> C++ ------------------------------------------

template <class T, class Codec>
struct Convert;

template <class T, class Codec>
core::Result<void> from_value(const boost::json::value& v, T& out, std::string_view path);
template <class T, class Codec>
boost::json::value to_value(const T& in);

inline core::AwsError kind_error(std::string_view path, std::string_view expected) {
    return json::type_error(path, expected);
}

template <class R>
core::Result<void> fill(const boost::json::value& doc, R& out, std::string_view path);
template <class R>
boost::json::object emit(const R& in);

template <class T, class Codec>
core::Result<void> from_value(const boost::json::value& v, T& out, std::string_view path) {
    if constexpr (is_optional<T>::value) {
        typename T::value_type inner{};
        if (auto r = from_value<typename T::value_type, Codec>(v, inner, path); !r) return r;
        out = std::move(inner);
        return {};
    } else if constexpr (is_shared<T>::value) {
        auto inner = std::make_shared<typename T::element_type>();
        if (auto r = from_value<typename T::element_type, Codec>(v, *inner, path); !r) return r;
        out = std::move(inner);
        return {};
    } else if constexpr (is_vector<T>::value) {
        const boost::json::array* a = v.if_array();
        if (!a) return core::fail(kind_error(path, "a list"));
        out.clear();
        out.reserve(a->size());
        std::size_t n = 0;
        for (const boost::json::value& e : *a) {
            ++n;
            typename T::value_type item{};
            if (auto r = from_value<typename T::value_type, Codec>(e, item, json::member_path(path, std::to_string(n)));
                !r)
                return r;
            out.push_back(std::move(item));
        }
        return {};
    } else if constexpr (is_map<T>::value) {
        const boost::json::object* o = v.if_object();
        if (!o) return core::fail(kind_error(path, "a map"));
        out.clear();
        for (const auto& kv : *o) {
            typename T::mapped_type item{};
            if (auto r = from_value<typename T::mapped_type, Codec>(kv.value(), item, json::member_path(path, kv.key()));
                !r)
                return r;
            out.insert_or_assign(std::string(kv.key()), std::move(item));
        }
        return {};
    } else if constexpr (!std::is_void_v<Codec>) {
        auto r = Codec::read(v, path);
        if (!r) return core::fail(std::move(r.error()));
        out = std::move(*r);
        return {};
    } else if constexpr (Described<T>) {
        return fill(v, out, path);
    } else if constexpr (Generated<T>) {
        return read_record(record_shape(Tag<T>{}), v, &out, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_scalar(StoreKind::string, v, &out, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_scalar(StoreKind::boolean, v, &out, path);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return read_scalar(StoreKind::int32, v, &out, path);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_scalar(StoreKind::int64, v, &out, path);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_scalar(StoreKind::double_, v, &out, path);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        out = v;
        return {};
    } else {
        static_assert(dependent_false<T>, "no conversion for this field type");
    }
}

template <class T, class Codec>
boost::json::value to_value(const T& in) {
    if constexpr (is_optional<T>::value) {
        if (!in) return nullptr;
        return to_value<typename T::value_type, Codec>(*in);
    } else if constexpr (is_shared<T>::value) {
        if (!in) return nullptr;
        return to_value<typename T::element_type, Codec>(*in);
    } else if constexpr (is_vector<T>::value) {
        boost::json::array a;
        a.reserve(in.size());
        for (const auto& e : in) a.push_back(to_value<typename T::value_type, Codec>(e));
        return a;
    } else if constexpr (is_map<T>::value) {
        boost::json::object o;
        o.reserve(in.size());
        for (const auto& [k, e] : in) o.insert_or_assign(k, to_value<typename T::mapped_type, Codec>(e));
        return o;
    } else if constexpr (!std::is_void_v<Codec>) {
        return Codec::write(in);
    } else if constexpr (Described<T>) {
        return emit(in);
    } else if constexpr (Generated<T>) {
        boost::json::value out;
        write_record(record_shape(Tag<T>{}), &in, out);
        return out;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return boost::json::string(in);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
        return boost::json::value(in);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return boost::json::value(static_cast<std::int64_t>(in));
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return in;
    } else {
        static_assert(dependent_false<T>, "no conversion for this field type");
    }
}

template <class R>
core::Result<void> fill(const boost::json::value& doc, R& out, std::string_view path) {
    const boost::json::object* obj = doc.if_object();
    if (!obj) return core::fail(kind_error(path, "a structure"));
    core::Result<void> result;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& fld) {
                if (!result) return;
                using F = std::remove_cvref_t<decltype(fld)>;
                const boost::json::value* v = obj->if_contains(fld.name);
                if (!v || v->is_null()) return;
                result = from_value<typename F::value_type, typename F::codec>(*v, out.*(fld.ptr),
                                                                               json::member_path(path, fld.name));
            };
            (one(f), ...);
        },
        description_of<R>.fields);
    return result;
}

template <class R>
boost::json::object emit(const R& in) {
    boost::json::object out;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& fld) {
                using F = std::remove_cvref_t<decltype(fld)>;
                using T = typename F::value_type;
                const T& v = in.*(fld.ptr);
                if constexpr (is_optional<T>::value || is_shared<T>::value) {
                    if (v) out.insert_or_assign(fld.name, to_value<T, typename F::codec>(v));
                } else {
                    out.insert_or_assign(fld.name, to_value<T, typename F::codec>(v));
                }
            };
            (one(f), ...);
        },
        description_of<R>.fields);
    return out;
}

}  // namespace detail

namespace detail {
template <class R>
constexpr const shape::Type& record_type() {
    if constexpr (Described<R>) return structure_of<R>;
    else return record_shape(Tag<R>{}).type;
}
}  // namespace detail

// The structure type of a record, described or generated.
template <Bindable R>
inline constexpr const shape::Type& shape_of = detail::record_type<R>();

// Normalized document (the shape readers' output) -> record. Fails only on
// a value of the wrong kind (a document not produced by a shape reader) or
// on a custom leaf's own error; `path` prefixes the member paths reported.
template <Bindable R>
core::Result<R> bind(const boost::json::value& doc, std::string_view path = "") {
    R out{};
    if (auto r = detail::from_value<R, void>(doc, out, path); !r) return core::fail(std::move(r.error()));
    return out;
}

// Record -> normalized document for the shape writers.
template <Bindable R>
boost::json::value unbind(const R& record) {
    return detail::to_value<R, void>(record);
}

// awsJson input (parsed body) -> record: the shape reader's checks and
// errors, then `bind`'s. A generated record is read in one walk
// (read_json_record) with the same answers.
template <Bindable R>
core::Result<R> read_json(const boost::json::value& input, std::string_view path = "") {
    if constexpr (Generated<R>) {
        R out{};
        if (auto r = read_json_record(record_shape(Tag<R>{}), input, &out, path); !r)
            return core::fail(std::move(r.error()));
        return out;
    } else {
        auto doc = json::read_shape(shape_of<R>, input, path);
        if (!doc) return core::fail(std::move(doc.error()));
        return ::velk::protocol::bind::bind<R>(*doc, path);
    }
}

// Record -> awsJson output value.
template <Bindable R>
boost::json::value write_json(const R& record) {
    return json::write_shape(shape_of<R>, unbind(record));
}

}  // namespace velk::protocol::bind
