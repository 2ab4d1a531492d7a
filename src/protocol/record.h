// Generated records as constant data: a plain C++ struct beside a table that
// says both what the wire codecs walk (its `shape::Type`) and where each
// member lives in the struct, so that one non-template reader and writer
// convert between the codecs' normalized documents (document.h) and any
// generated record.
//
// tools/regen_shapes.py writes three things per service: the structs (a header
// of std types only), a header declaring one `RecordShape` per struct with
// its `record_shape` hook, and the tables themselves in one or a few source
// files. Code that reads or writes records goes through bind.h (`shape_of`,
// `bind`, `unbind`), which takes generated and hand-described records alike.
//
//   // services/x/generated_tables.h (generated)
//   namespace velk::x::model {
//   struct GeneratedTables { ...; protocol::bind::RecordShape records[12]; ... };
//   extern const GeneratedTables kGeneratedTables;
//   constexpr const protocol::bind::RecordShape& record_shape(protocol::bind::Tag<GetThingRequest>) {
//       return kGeneratedTables.records[3];
//   }
//   }
//
// The generated entries are packed (shape.h): read every field that refers
// to another entry or to a name through its accessor.
//
// A `Store` says how one C++ value is kept: a scalar, a container of another
// stored value (optional, shared_ptr, vector, string-keyed map), a generated
// record, or a custom leaf whose own functions read and write it. The
// container operations are reached through `Ops`, made by record_ops.h in the
// generated table sources only. Everything here is immutable data: safe to
// share between threads.
#pragma once

#include "core/error.h"
#include "protocol/shape.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velk::protocol::bind {

template <class R>
struct Tag {};

struct Store;
struct RecordShape;

// The type-erased operations of one container or custom leaf type; only the
// ones its kind needs are set.
struct Ops {
    // optional, shared_ptr: whether set; set it to a default value and give
    // that value; the value or null.
    bool (*has)(const void* self) = nullptr;
    void* (*emplace)(void* self) = nullptr;
    const void* (*get)(const void* self) = nullptr;
    // vector: its size; empty it, keeping room for `n`; append a default
    // element and give it; the element at `i`.
    std::size_t (*size)(const void* self) = nullptr;
    void (*clear)(void* self, std::size_t n) = nullptr;
    void* (*append)(void* self) = nullptr;
    const void* (*at)(const void* self, std::size_t i) = nullptr;
    // map (also `clear` and `size`): the value at `key`, reset to a default;
    // calls `fn` for each entry in key order.
    void* (*put)(void* self, std::string_view key) = nullptr;
    void (*each)(const void* self, void* context,
                 void (*fn)(void* context, std::string_view key, const void* value)) = nullptr;
    // custom leaf: its codec's read (errors are the codec's own) and write.
    core::Result<void> (*read)(const boost::json::value& v, void* out, std::string_view path) = nullptr;
    void (*write)(const void* self, boost::json::value& out) = nullptr;
};

enum class StoreKind : std::uint8_t {
    string,    // std::string (string or blob bytes)
    int32,     // std::int32_t
    int64,     // std::int64_t (long, or timestamp seconds)
    boolean,   // bool
    double_,   // double
    document,  // boost::json::value, passed through
    optional,  // std::optional<element>
    shared,    // std::shared_ptr<element>: a record that holds itself
    vector,    // std::vector<element>
    map,       // std::map<std::string, element>
    record,    // a generated record
    custom,    // a leaf read and written by its codec
};

struct Store {
    StoreKind kind = StoreKind::string;
    const Store* element_ = nullptr;       // optional, shared, vector, map
    const RecordShape* record_ = nullptr;  // record
    const Ops* ops_ = nullptr;             // optional, shared, vector, map, custom
    // Packed (see shape::Type): this entry's offset in its set, then the
    // packed forms of the fields above.
    std::int32_t back_ = 0;
    std::int32_t p_element_ = shape::packed::none;
    std::int32_t p_record_ = shape::packed::none;
    std::int32_t p_ops_ = shape::packed::none;

    constexpr const Store* element() const { return back_ ? at<Store>(p_element_) : element_; }
    constexpr const RecordShape* record() const { return back_ ? at<RecordShape>(p_record_) : record_; }
    constexpr const Ops* ops() const { return back_ ? at<Ops>(p_ops_) : ops_; }

private:
    template <class T>
    const T* at(std::int32_t ref) const {
        return shape::packed::at<T>(shape::packed::head_of(this, back_), ref);
    }
};

// Where one member lives: its byte offset in the struct and how it is kept.
struct Slot {
    std::size_t offset = 0;
    const Store* store_ = nullptr;
    std::int32_t back_ = 0;  // packed (see shape::Type)
    std::int32_t p_store_ = shape::packed::none;

    constexpr const Store* store() const {
        return back_ ? shape::packed::at<Store>(shape::packed::head_of(this, back_), p_store_) : store_;
    }
};

// A generated record: its structure type (members in reading order) and one
// slot per member, in the same order.
struct RecordShape {
    shape::Type type;
    std::span<const Slot> slots_{};
    std::int32_t back_ = 0;  // packed (see shape::Type)
    std::uint32_t p_slots_ = 0;
    std::uint32_t p_slot_count_ = 0;

    constexpr std::span<const Slot> slots() const { return back_ ? packed_slots() : slots_; }

private:
    std::span<const Slot> packed_slots() const {
        if (p_slot_count_ == 0) return {};
        return {reinterpret_cast<const Slot*>(shape::packed::head_of(this, back_) + p_slots_), p_slot_count_};
    }
};

// Where each entry of a packed set lies: byte offsets from the set's head,
// for the generated table sources' initialisers. `Set` is a generated set's
// layout (its head first, then its arrays of entries); only the arrays a set
// has are asked for.
template <class Set>
struct PackedLayout {
    template <class Entry>
    static constexpr std::int32_t offset(std::size_t array, std::size_t i) {
        return static_cast<std::int32_t>(array + i * sizeof(Entry));
    }
    static constexpr std::int32_t type(std::size_t i) { return offset<shape::Type>(offsetof(Set, types), i); }
    static constexpr std::int32_t member(std::size_t i) { return offset<shape::Member>(offsetof(Set, members), i); }
    static constexpr std::uint32_t members_from(std::size_t i) { return static_cast<std::uint32_t>(member(i)); }
    static constexpr std::int32_t store(std::size_t i) { return offset<Store>(offsetof(Set, stores), i); }
    static constexpr std::int32_t slot(std::size_t i) { return offset<Slot>(offsetof(Set, slots), i); }
    static constexpr std::uint32_t slots_from(std::size_t i) { return static_cast<std::uint32_t>(slot(i)); }
    static constexpr std::int32_t record(std::size_t i) { return offset<RecordShape>(offsetof(Set, records), i); }
    static constexpr std::int32_t record_type(std::size_t i) {
        return record(i) + static_cast<std::int32_t>(offsetof(RecordShape, type));
    }
};

// The stores of scalars and of their common containers, shared by every table.
namespace stores {
extern const Store string, int32, int64, boolean, double_, document;
extern const Store optional_string, optional_int32, optional_int64, optional_boolean, optional_double;
extern const Store string_list, string_map, int32_list, int64_list, double_list, boolean_list;
}  // namespace stores

constexpr Store record_store(const RecordShape& r) { return Store{.kind = StoreKind::record, .record_ = &r}; }

// One scalar (string, int32, int64, boolean, double_ or document) at `out`,
// read from `v`: a value of the wrong kind gives the type error at `path`.
// Integers take 64-bit integers and, for int64, doubles in range (truncated);
// int32 refuses doubles. The described records' templates read scalars here
// too, so both mechanisms accept and refuse alike.
core::Result<void> read_scalar(StoreKind kind, const boost::json::value& v, void* out, std::string_view path);

// Normalized document -> record at `out` (a struct of `r`). Fails on a value
// of the wrong kind, with the member path prefixed by `path`, or on a custom
// leaf's own error; members absent or null keep their defaults.
core::Result<void> read_record(const RecordShape& r, const boost::json::value& doc, void* out, std::string_view path);
// awsJson input (a parsed body) -> record at `out`, in one walk: the checks
// and errors of json::read_shape for `r.type` at `path`, then, when those all
// pass, the first error read_record would give on the document read_shape
// made (a custom leaf's own); the record is as read_record would leave it.
core::Result<void> read_json_record(const RecordShape& r, const boost::json::value& input, void* out,
                                    std::string_view path);
// One member of an awsJson value read as `type` into the value `s` stores at
// `out`, as read_json_record reads a member at `path`: a fault of the value
// is returned; the first fault of the record side (a custom leaf's own) is
// kept in `deferred` when that is still empty, and the walk goes on. The
// REST-JSON entry reads its body members so.
core::Result<void> read_json_member(const shape::Type& type, const Store& s, const boost::json::value& v, void* out,
                                    std::string_view path, std::optional<core::AwsError>& deferred);
// One normalized value -> the value `s` stores at `out`, as read_record
// reads a member.
core::Result<void> read_stored(const Store& s, const boost::json::value& v, void* out, std::string_view path);
// Record -> normalized document: every member, but optional and shared ones
// only when set.
void write_record(const RecordShape& r, const void* in, boost::json::value& out);

}  // namespace velk::protocol::bind
