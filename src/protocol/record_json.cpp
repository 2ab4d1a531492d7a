// The awsJson record reader declared in record.h: a parsed request body read
// straight into a generated record, one walk over the record's description.
//
// It answers exactly as reading the body into a normalized document
// (json::read_shape) and that document into the record (read_record) would:
// a body fault (a value of the wrong kind, a missing required member) is
// found in the shape's order and wins over any fault of the record side (a
// custom leaf's own error), which is reported only when the whole body reads
// and then in the same walk order. So the walk goes on past a record-side
// fault, keeping the first one aside, and stops at the first body fault.
//
// The usual pairs of wire kind and stored kind are read directly; any other
// pair (a custom leaf, a wire kind kept in another C++ type) goes through the
// normalized value of that one member, which is what the two-step reading
// did for it.
#include "protocol/record.h"

#include "protocol/awsjson.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::protocol::bind {

namespace {

namespace bj = boost::json;

class JsonRecordReader {
public:
    explicit JsonRecordReader(std::string_view path) : path_(path) {}

    // The body fault if any, else the first record-side fault if any.
    core::Result<void> read(const RecordShape& r, const bj::value& input, void* out) {
        if (auto body = structure(r.type, &r, input, out); !body) return body;
        if (deferred_) return core::fail(std::move(*deferred_));
        return {};
    }

    // One value at the reader's path; the first record-side fault goes to
    // `deferred` unless that holds one already.
    core::Result<void> member(const shape::Type& type, const Store& s, const bj::value& v, void* out,
                              std::optional<core::AwsError>& deferred) {
        auto r = value(type, s, v, out);
        if (deferred_ && !deferred) deferred = std::move(deferred_);
        return r;
    }

private:
    // The member path of the value being read; members and elements append
    // to it and cut it back.
    std::string path_;
    std::optional<core::AwsError> deferred_;

    class Step {
    public:
        Step(std::string& path, std::string_view name) : path_(path), size_(path.size()) {
            if (!path.empty()) path.push_back('.');
            path.append(name);
        }
        ~Step() { path_.resize(size_); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        std::string& path_;
        std::size_t size_;
    };

    void keep(core::Result<void> r) {
        if (!r && !deferred_) deferred_ = std::move(r.error());
    }

    static core::Result<void> fault(core::AwsError e) { return core::fail(std::move(e)); }

    // A structure read into `rec`, whose slots follow `type`'s members.
    core::Result<void> structure(const shape::Type& type, const RecordShape* rec, const bj::value& v, void* out) {
        auto obj = json::expect_object(v, path_);
        if (!obj) return fault(std::move(obj.error()));
        auto* base = static_cast<unsigned char*>(out);
        const auto members = type.members();
        const auto slots = rec->slots();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const shape::Member& m = members[i];
            const std::string_view name = m.name();
            const bj::value* field = (*obj)->if_contains(name);
            if (!field || field->is_null()) {
                if (m.is_required()) return fault(core::error::missing_parameter(name));
                continue;
            }
            Step step(path_, name);
            if (auto r = value(*m.type(), *slots[i].store(), *field, base + slots[i].offset); !r) return r;
        }
        return {};
    }

    // The normalized value of `v` as `type`, stored by `s`: the other pairs.
    core::Result<void> through_document(const shape::Type& type, const Store& s, const bj::value& v, void* out) {
        auto normalized = json::read_typed(type, v, path_);
        if (!normalized) return fault(std::move(normalized.error()));
        keep(read_stored(s, *normalized, out, path_));
        return {};
    }

    template <class T>
    core::Result<void> put(core::Result<T> read, void* out) {
        if (!read) return fault(std::move(read.error()));
        *static_cast<T*>(out) = std::move(*read);
        return {};
    }

    core::Result<void> value(const shape::Type& type, const Store& s, const bj::value& v, void* out) {
        using shape::Kind;
        if (s.kind == StoreKind::optional || s.kind == StoreKind::shared) {
            // As the two-step reading did: set, then read (a failed read
            // gives up the whole record).
            return value(type, *s.element(), v, s.ops()->emplace(out));
        }
        switch (type.kind) {
        case Kind::string:
            if (s.kind != StoreKind::string) break;
            if (const bj::string* str = v.if_string()) {
                static_cast<std::string*>(out)->assign(str->data(), str->size());
                return {};
            }
            return fault(json::type_error(path_, "a string"));
        case Kind::blob:
            if (s.kind != StoreKind::string) break;
            return put(json::read_blob(v, path_), out);
        case Kind::integer:
            if (s.kind != StoreKind::int32) break;
            return put(json::read_i32(v, path_), out);
        case Kind::long_:
            if (s.kind != StoreKind::int64) break;
            return put(json::read_i64(v, path_), out);
        case Kind::timestamp:
            if (s.kind != StoreKind::int64) break;
            return put(json::read_epoch_seconds(v, path_), out);
        case Kind::boolean:
            if (s.kind != StoreKind::boolean) break;
            return put(json::read_bool(v, path_), out);
        case Kind::double_:
            if (s.kind != StoreKind::double_) break;
            return put(json::read_f64(v, path_), out);
        case Kind::document:
            if (s.kind != StoreKind::document) break;
            *static_cast<bj::value*>(out) = v;
            return {};
        case Kind::list:
            if (s.kind != StoreKind::vector) break;
            return list(type, s, v, out);
        case Kind::map:
            if (s.kind != StoreKind::map) break;
            return map(type, s, v, out);
        case Kind::structure:
            // The record's own description must be the one the body is read
            // by, member for member.
            if (s.kind != StoreKind::record || s.record()->type.members().data() != type.members().data() ||
                s.record()->slots().size() != type.members().size())
                break;
            return structure(type, s.record(), v, out);
        }
        return through_document(type, s, v, out);
    }

    core::Result<void> list(const shape::Type& type, const Store& s, const bj::value& v, void* out) {
        const bj::array* a = v.if_array();
        if (!a) return fault(json::type_error(path_, "a list"));
        // Room for every element at once: the elements do not move while
        // the walk goes on.
        s.ops()->clear(out, a->size());
        std::size_t n = 0;
        char index[24];
        const shape::Type& element = *type.element();
        const Store& stored = *s.element();
        const Ops& ops = *s.ops();
        for (const bj::value& e : *a) {
            ++n;
            auto digits = std::to_chars(index, index + sizeof index, n);
            Step step(path_, std::string_view(index, static_cast<std::size_t>(digits.ptr - index)));
            if (auto r = value(element, stored, e, ops.append(out)); !r) return r;
        }
        return {};
    }

    core::Result<void> map(const shape::Type& type, const Store& s, const bj::value& v, void* out) {
        const bj::object* o = v.if_object();
        if (!o) return fault(json::type_error(path_, "a map"));
        // Entries in ascending byte order of their keys, as the normalized
        // document held them.
        std::vector<const bj::key_value_pair*> entries;
        entries.reserve(o->size());
        for (const bj::key_value_pair& kv : *o) entries.push_back(&kv);
        std::sort(entries.begin(), entries.end(),
                  [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
        const shape::Type& element = *type.element();
        const Store& stored = *s.element();
        const Ops& ops = *s.ops();
        ops.clear(out, entries.size());
        for (const bj::key_value_pair* kv : entries) {
            Step step(path_, kv->key());
            if (auto r = value(element, stored, kv->value(), ops.put(out, kv->key())); !r) return r;
        }
        return {};
    }
};

}  // namespace

core::Result<void> read_json_record(const RecordShape& r, const bj::value& input, void* out, std::string_view path) {
    return JsonRecordReader(path).read(r, input, out);
}

core::Result<void> read_json_member(const shape::Type& type, const Store& s, const bj::value& v, void* out,
                                    std::string_view path, std::optional<core::AwsError>& deferred) {
    return JsonRecordReader(path).member(type, s, v, out, deferred);
}

}  // namespace velk::protocol::bind
