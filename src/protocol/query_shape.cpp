#include "protocol/query_shape.h"

#include "protocol/query.h"
#include "protocol/record.h"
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
    const std::string base = type.flattened ? key : join(key, type.member_name());
    bj::array out;
    for (std::size_t i = 1;; ++i) {
        std::string elem = join(base, std::to_string(i));
        bool here = false;
        auto v = read_value(*type.element(), params, elem, here);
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
        std::string k_key = join(entry, type.key_name());
        if (type.keyed_entries ? !find_pair(params, k_key) : !has_member(params, entry)) break;
        auto k = find_pair(params, k_key);
        if (!k) return core::fail(core::error::missing_parameter(k_key));
        std::string v_key = join(entry, type.value_name());
        bool here = false;
        auto v = read_value(*type.element(), params, v_key, here);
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
    for (const shape::Member& m : type.members()) {
        std::string key = member_key(prefix, m.wire_name());
        bool here = false;
        auto v = read_value(*m.type(), params, key, here);
        if (!v) return core::fail(std::move(v.error()));
        if (here) {
            out.insert_or_assign(m.name(), std::move(*v));
        } else if (m.is_required()) {
            if (m.type()->kind == shape::Kind::list || m.type()->kind == shape::Kind::map) {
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

// The parameters read straight into a generated record, with the answers
// of read_structure followed by bind::read_record on its document: a
// parameter fault (found in the shape's order, required lists and maps
// last) wins over any record-side fault (a custom leaf's own error), which
// comes only when every parameter reads, the first in read_record's order.
// The usual pairs of wire kind and stored kind are read directly; any other
// (a list of lists, a map of nested records, a custom leaf) goes through the
// normalized value of that member as before.
class RecordReader {
public:
    explicit RecordReader(const Pairs& params) : params_(params) {}

    core::Result<void> read(const bind::RecordShape& r, std::optional<std::string_view> prefix, void* out) {
        if (auto read = structure(r.type, r, prefix, out); !read) return read;
        if (deferred_) return core::fail(std::move(*deferred_));
        return {};
    }

private:
    using StoreKind = bind::StoreKind;

    const Pairs& params_;
    std::optional<core::AwsError> deferred_;

    static core::Result<void> fault(core::AwsError e) { return core::fail(std::move(e)); }

    core::Result<void> structure(const shape::Type& type, const bind::RecordShape& rec,
                                 std::optional<std::string_view> prefix, void* out) {
        auto* base = static_cast<unsigned char*>(out);
        std::vector<std::string> required_containers;
        const auto members = type.members();
        const auto slots = rec.slots();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const shape::Member& m = members[i];
            const shape::Type& mtype = *m.type();
            std::string key = member_key(prefix, m.wire_name());
            bool here = false;
            if (auto r = value(mtype, *slots[i].store(), key, here, base + slots[i].offset); !r) return r;
            if (here || !m.is_required()) continue;
            if (mtype.kind == shape::Kind::list || mtype.kind == shape::Kind::map)
                required_containers.push_back(std::move(key));
            else
                return fault(core::error::missing_parameter(key));
        }
        if (!required_containers.empty()) return fault(core::error::missing_parameter(required_containers.front()));
        return {};
    }

    // Whether `rec` is read alike from an entry's document and directly:
    // scalars and lists of them only, none with a reading of its own.
    static bool flat(const bind::RecordShape& rec) {
        for (const bind::Slot& slot : rec.slots()) {
            const bind::Store* s = slot.store();
            if (s->kind == StoreKind::optional || s->kind == StoreKind::vector) s = s->element();
            if (s->kind > StoreKind::double_) return false;
        }
        return true;
    }

    static bool same_record(const shape::Type& type, const bind::Store& s) {
        return s.kind == StoreKind::record && s.record()->type.members().data() == type.members().data() &&
               s.record()->slots().size() == type.members().size();
    }

    // The member's normalized value, stored by `s` when it is there.
    core::Result<void> through_document(const shape::Type& type, const bind::Store& s, const std::string& key,
                                        bool& here, void* out) {
        auto normalized = read_value(type, params_, key, here);
        if (!normalized) return fault(std::move(normalized.error()));
        if (here) {
            if (auto r = bind::read_stored(s, *normalized, out, key); !r && !deferred_) deferred_ = std::move(r.error());
        }
        return {};
    }

    template <class T>
    core::Result<void> put(core::Result<std::optional<T>> read, void* out) {
        if (!read) return fault(std::move(read.error()));
        *static_cast<T*>(out) = std::move(**read);
        return {};
    }

    core::Result<void> value(const shape::Type& type, const bind::Store& s, const std::string& key, bool& here,
                             void* out) {
        using shape::Kind;
        here = false;
        if (s.kind == StoreKind::optional || s.kind == StoreKind::shared) {
            // Set only when the member is there, which a list or map knows
            // only once read.
            if (type.kind == Kind::list || type.kind == Kind::map) return through_document(type, s, key, here, out);
            if (!element_here(type, key)) return {};
            return value(type, *s.element(), key, here, s.ops()->emplace(out));
        }
        switch (type.kind) {
        case Kind::list:
            if (s.kind != StoreKind::vector) break;
            if (type.element()->kind == Kind::list || type.element()->kind == Kind::map) break;
            return list(type, s, key, here, out);
        case Kind::map:
            if (s.kind != StoreKind::map) break;
            if (type.element()->kind == Kind::list || type.element()->kind == Kind::map) break;
            if (type.element()->kind == Kind::structure &&
                (!same_record(*type.element(), *s.element()) || !flat(*s.element()->record())))
                break;
            if (type.element()->kind != Kind::structure && s.element()->kind > StoreKind::double_) break;
            return map(type, s, key, here, out);
        case Kind::structure:
            if (!same_record(type, s)) break;
            if (!has_member(params_, key)) return {};
            here = true;
            return structure(type, *s.record(), key, out);
        default: {
            auto raw = find_pair(params_, key);
            if (!raw) return {};
            if (type.kind == Kind::string && s.kind == StoreKind::string) {
                here = true;
                static_cast<std::string*>(out)->assign(*raw);
                return {};
            }
            if (type.kind == Kind::integer && s.kind == StoreKind::int32) {
                here = true;
                return put(get_i32(params_, key), out);
            }
            if (type.kind == Kind::long_ && s.kind == StoreKind::int64) {
                here = true;
                return put(get_i64(params_, key), out);
            }
            if (type.kind == Kind::boolean && s.kind == StoreKind::boolean) {
                here = true;
                return put(get_bool(params_, key), out);
            }
            if (type.kind == Kind::blob && s.kind == StoreKind::string) {
                here = true;
                return put(get_base64(params_, key), out);
            }
            break;
        }
        }
        return through_document(type, s, key, here, out);
    }

    // The element at `key`: a scalar or a structure is there or not before
    // it is read.
    bool element_here(const shape::Type& type, const std::string& key) const {
        return type.kind == shape::Kind::structure ? has_member(params_, key) : find_pair(params_, key).has_value();
    }

    core::Result<void> list(const shape::Type& type, const bind::Store& s, const std::string& key, bool& here,
                            void* out) {
        const std::string base = type.flattened ? key : join(key, type.member_name());
        std::size_t n = 0;
        for (std::size_t i = 1;; ++i) {
            std::string elem = join(base, std::to_string(i));
            if (!element_here(*type.element(), elem)) break;
            if (n++ == 0) s.ops()->clear(out, 0);
            bool read = false;
            if (auto r = value(*type.element(), *s.element(), elem, read, s.ops()->append(out)); !r) return r;
        }
        here = n > 0;
        return {};
    }

    core::Result<void> map(const shape::Type& type, const bind::Store& s, const std::string& key, bool& here,
                           void* out) {
        // Read in entry order (the first fault wins there); stored by key, a
        // later entry replacing an earlier one as the document did.
        const std::string base = type.flattened ? key : join(key, "entry");
        std::size_t n = 0;
        for (std::size_t i = 1;; ++i) {
            std::string entry = join(base, std::to_string(i));
            std::string k_key = join(entry, type.key_name());
            if (type.keyed_entries ? !find_pair(params_, k_key) : !has_member(params_, entry)) break;
            auto k = find_pair(params_, k_key);
            if (!k) return fault(core::error::missing_parameter(k_key));
            std::string v_key = join(entry, type.value_name());
            if (!element_here(*type.element(), v_key)) return fault(core::error::missing_parameter(v_key));
            if (n++ == 0) s.ops()->clear(out, 0);
            bool read = false;
            if (auto r = value(*type.element(), *s.element(), v_key, read, s.ops()->put(out, *k)); !r) return r;
        }
        here = n > 0;
        return {};
    }
};

}  // namespace

core::Result<bj::value> read_shape(const shape::Type& shape, const Pairs& params,
                                   std::optional<std::string_view> prefix) {
    return read_structure(shape, params, prefix);
}

core::Result<void> read_record(const bind::RecordShape& r, const Pairs& params,
                               std::optional<std::string_view> prefix, void* out) {
    return RecordReader(params).read(r, prefix, out);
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

// The members of a structure written as attributes of its element. An
// attribute in the "xsi" prefix brings the declaration of that prefix, which
// readers need to resolve it (S3's Grantee carries xsi:type).
Attributes attributes_of(const shape::Type& type, const bj::value& v) {
    Attributes out;
    const bj::object* in = v.if_object();
    if (type.kind != shape::Kind::structure || !in) return out;
    for (const shape::Member& m : type.members()) {
        if (!(m.flags & shape::xml_attribute)) continue;
        const bj::value* a = in->if_contains(m.name());
        if (!a || a->is_null()) continue;
        std::string_view wire = m.wire_name();
        if (wire.starts_with("xsi:") &&
            std::none_of(out.begin(), out.end(), [](const auto& kv) { return kv.first == "xmlns:xsi"; }))
            out.emplace(out.begin(), "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
        std::string text;
        switch (a->kind()) {
        case bj::kind::string: text = std::string(a->get_string()); break;
        case bj::kind::bool_: text = a->get_bool() ? "true" : "false"; break;
        case bj::kind::int64: text = format_i64(a->get_int64()); break;
        case bj::kind::uint64: text = std::to_string(a->get_uint64()); break;
        default: continue;
        }
        out.emplace_back(std::string(wire), std::move(text));
    }
    return out;
}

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
            for (const bj::value& e : *a) write_value(*type.element(), e, w, type.member_name());
        }
        return;
    case Kind::map:
        if (const bj::object* o = v.if_object()) {
            std::vector<const bj::key_value_pair*> entries;
            for (const bj::key_value_pair& kv : *o) entries.push_back(&kv);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            for (const bj::key_value_pair* kv : entries) {
                w.start("entry");
                w.element(type.key_name(), kv->key());
                write_value(*type.element(), kv->value(), w, type.value_name());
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
            for (const bj::value& e : *a) write_value(*type.element(), e, w, name);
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
                w.element(type.key_name(), kv->key());
                write_value(*type.element(), kv->value(), w, type.value_name());
                w.end(name);
            }
        }
        return;
    }
    if (auto attrs = attributes_of(type, v); !attrs.empty()) w.start_with_attrs(name, attrs);
    else w.start(name);
    write_members(type, v, w);
    w.end(name);
}

}  // namespace

XmlWriter answer_writer(const shape::Type& shape) {
    return XmlWriter(shape.key_references ? Unholdable::reference : Unholdable::replacement);
}

void write_shape(const shape::Type& shape, const bj::value& doc, XmlWriter& w) {
    const bj::object* in = doc.if_object();
    if (!in) return;
    for (const shape::Member& m : shape.members()) {
        const bj::value* v = in->if_contains(m.name());
        if (!v || v->is_null()) continue;
        if (m.flags & shape::xml_attribute) continue;  // written in the parent's start tag
        if (m.skips_empty() && is_empty_container(*v)) continue;
        if ((m.flags & shape::url_encoded) && v->is_string()) {
            w.element(m.wire_name(), url::percent_encode(v->get_string()));
            continue;
        }
        if ((m.flags & shape::key_text) && v->is_string() && m.xml_namespace().empty()) {
            w.element(m.wire_name(), v->get_string(), Unholdable::reference);
            continue;
        }
        // A timestamp member with its own format, or a member declaring a
        // namespace, opens its element here; everything else (and a
        // flattened list, which has no element of its own) takes the shared walk.
        const bool own_time = m.type()->kind == shape::Kind::timestamp &&
                              m.timestamp_format != shape::TimestampFormat::protocol_default &&
                              m.timestamp_format != shape::TimestampFormat::iso8601 &&
                              (v->is_int64() || v->is_double());
        const bool own_ns = !m.xml_namespace().empty() && !(m.type()->flattened && m.type()->kind == shape::Kind::list);
        if (!own_time && !own_ns) {
            write_value(*m.type(), *v, w, m.wire_name());
            continue;
        }
        if (own_ns) {
            Attributes attrs{{"xmlns", std::string(m.xml_namespace())}};
            for (auto& a : attributes_of(*m.type(), *v)) attrs.push_back(std::move(a));
            w.start_with_attrs(m.wire_name(), attrs);
        } else {
            w.start(m.wire_name());
        }
        if (own_time) {
            auto secs = v->is_int64() ? v->get_int64() : static_cast<std::int64_t>(v->get_double());
            w.text(m.timestamp_format == shape::TimestampFormat::http_date ? timestamp::format_http_date(secs)
                                                                           : format_i64(secs));
        } else {
            write_members(*m.type(), *v, w);
        }
        w.end(m.wire_name());
    }
}

}  // namespace xml
}  // namespace velk::protocol
