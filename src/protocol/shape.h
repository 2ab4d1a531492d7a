// Shapes: request and result structures described as constant data.
//
// A service describes each of its shapes once, as constexpr tables, and the
// one generic codec of its protocol walks them: the awsJson reader and writer
// in awsjson.h (`read_shape`, `write_shape`). Nothing here depends on a
// protocol or a JSON library, so the tables can live in any header.
//
// A `Type` is what one value is: a scalar kind, a list or map of some element
// type, or a structure with its members. A `Member` is a named slot of a
// structure. Members are read and reported in the order they are listed; list
// them as the service model orders them (for the AWS models, ascending byte
// order of their names).
//
// Example (a request with a required string, an optional integer and a list
// of entry structures):
//
//   namespace shape = velk::protocol::shape;
//   constexpr shape::Member kEntryMembers[] = {
//       {"Id", shape::string, shape::required},
//       {"ReceiptHandle", shape::string, shape::required},
//   };
//   constexpr shape::Type kEntry = shape::structure("DeleteMessageBatchRequestEntry", kEntryMembers);
//   constexpr shape::Type kEntryList = shape::list_of(kEntry);
//   constexpr shape::Member kRequestMembers[] = {
//       {"Entries", kEntryList, shape::required},
//       {"QueueUrl", shape::string, shape::required},
//   };
//   constexpr shape::Type kRequest = shape::structure("DeleteMessageBatchRequest", kRequestMembers);
//
// Recursive shapes (a value type that contains itself) declare the structure
// first and point at it: `extern const shape::Type kValue;` then the list and
// map types, then `constexpr shape::Type kValue = ...`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace velk::protocol::shape {

enum class Kind : std::uint8_t {
    string,
    integer,    // signed 32-bit
    long_,      // signed 64-bit
    boolean,
    double_,
    blob,       // bytes; base64 on the JSON and XML wires
    timestamp,  // whole seconds since the epoch
    list,
    map,        // string keys
    structure,
    // Any JSON value, passed through unread and unwritten: a custom leaf
    // whose record-side reader checks it (bind.h), or a raw JSON document
    // member such as a policy. awsJson and REST-JSON only.
    document,
};

// Where a member travels on the REST protocols (awsJson and awsQuery carry
// every member in the body). `location_name` names the header, query
// parameter or URI label; for `headers` it is the prefix ("x-amz-meta-") of
// the headers gathered into a string map, for `query_map` the map takes
// every query parameter not bound by another member.
enum class Location : std::uint8_t {
    body,
    header,
    headers,
    query,
    query_map,
    uri,
    uri_greedy,  // a `{Key+}` label: the rest of the path, slashes included
    payload,     // the whole body: a blob or string raw, a structure as the document
    status_code,
};

// How a timestamp member is written and read. The default is the protocol's
// own: epoch seconds on awsJson and REST-JSON bodies, ISO 8601 in XML and
// query parameters, HTTP date in headers.
enum class TimestampFormat : std::uint8_t {
    protocol_default,
    epoch_seconds,
    iso8601,
    http_date,
};

struct Member;
struct Type;

// Generated tables are packed: an entry names the strings and entries it
// refers to by their byte offset within its table set, one constant object
// per generated source, instead of by address. A position-independent
// program then has nothing in them for the loader to relocate, so their
// pages stay shared with the program's file rather than being copied into
// every process at start. Hand-written tables (the helpers below, the
// templates of bind.h) use addresses; the accessors read both.
namespace packed {

// A string of the set's pool.
struct Name {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// The head of a set (at offset 0): where its string pool lies, as a byte
// offset from the head, and the set's number, under which it enrolls the
// addresses it refers to outside itself (its externals) as the program
// starts. Each generated source has a number of its own.
struct Set {
    std::uint32_t strings = 0;
    std::uint32_t id = 0;
};

inline constexpr std::size_t max_sets = 1024;
extern const void* const* externals_of[max_sets];
// Enrolls a set's externals; two sets of one number in one program are a
// fault of the generator.
bool enroll(std::uint32_t id, const void* const* externals);

// A reference: a byte offset from the head of the set (>= 0), an index into
// the set's externals (-1 - index), or none.
inline constexpr std::int32_t none = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t external(std::uint32_t index) { return -1 - static_cast<std::int32_t>(index); }

inline const char* head_of(const void* entry, std::int32_t back) { return static_cast<const char*>(entry) - back; }
inline std::string_view name(const char* head, Name n) {
    return {head + reinterpret_cast<const Set*>(head)->strings + n.offset, n.size};
}
template <class T>
const T* at(const char* head, std::int32_t ref) {
    if (ref == none) return nullptr;
    if (ref >= 0) return reinterpret_cast<const T*>(head + ref);
    return static_cast<const T*>(externals_of[reinterpret_cast<const Set*>(head)->id][-1 - ref]);
}

}  // namespace packed

// Optional bounds of a type; the readers do not enforce them (each service
// words its own validation errors). For strings
// and blobs they bound the length in bytes, for lists and maps the number of
// entries, for numbers the value.
struct Limits {
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

// Read the fields through the accessors: a packed entry leaves the address
// fields empty. An entry is never copied out of its table (a packed one
// finds its set from its own address).
struct Type {
    Kind kind = Kind::string;
    std::string_view name_{};            // the model's shape name, for diagnostics
    const Type* element_ = nullptr;      // list element or map value
    std::span<const Member> members_{};  // structure members, in reading order
    Limits limits{};
    // Names used by the query and XML wires: the element name of a list
    // ("member"), the key and value names of a map entry ("key", "value"),
    // and whether a list or map is flattened into its parent.
    std::string_view member_name_ = "member";
    std::string_view key_name_ = "key";
    std::string_view value_name_ = "value";
    bool flattened = false;
    // Query wire, maps: an entry exists only when its key parameter does, so
    // the first number without a key ends the map (SNS reads its maps so);
    // otherwise any parameter below the entry makes it exist and a missing
    // key is an error.
    bool keyed_entries = false;
    // XML answers, structures: an answer of this shape (an operation's
    // output) writes a character XML 1.0 cannot hold in its `key_text`
    // members as a character reference; every other answer writes it as
    // U+FFFD (xml::Unholdable, `xml::answer_writer`).
    bool key_references = false;

    // Packed: this entry's offset in its set (0: not packed), then the
    // packed forms of the fields above.
    std::int32_t back_ = 0;
    std::int32_t p_element_ = packed::none;
    std::uint32_t p_members_ = 0;  // the first member's offset in the set
    std::uint32_t p_member_count_ = 0;
    packed::Name p_name_{};
    packed::Name p_member_name_{};
    packed::Name p_key_name_{};
    packed::Name p_value_name_{};

    constexpr std::string_view name() const { return back_ ? packed_name(p_name_) : name_; }
    constexpr const Type* element() const {
        return back_ ? packed::at<Type>(packed::head_of(this, back_), p_element_) : element_;
    }
    constexpr std::span<const Member> members() const { return back_ ? packed_members() : members_; }
    constexpr std::string_view member_name() const { return back_ ? packed_name(p_member_name_) : member_name_; }
    constexpr std::string_view key_name() const { return back_ ? packed_name(p_key_name_) : key_name_; }
    constexpr std::string_view value_name() const { return back_ ? packed_name(p_value_name_) : value_name_; }

private:
    std::string_view packed_name(packed::Name n) const { return packed::name(packed::head_of(this, back_), n); }
    std::span<const Member> packed_members() const;
};

// Member flags.
enum : unsigned {
    required = 1u << 0,
    // Writers leave the member out when its list or map is empty.
    skip_empty = 1u << 1,
    // XML: written as an attribute of the parent element.
    xml_attribute = 1u << 2,
    // Query and XML answers: a text written percent-encoded (url::percent_encode),
    // as IAM writes policy documents and every SDK decodes them. Readers and
    // the JSON wires take the text as it is.
    url_encoded = 1u << 3,
    // XML answers: a key or name a client sends back as it got it (S3's keys,
    // prefixes, markers): in an answer whose shape says so
    // (`Type::key_references`) a character XML 1.0 cannot hold is written as
    // a hexadecimal character reference, as AWS writes it; elsewhere, and in
    // any other text, as U+FFFD (xml::Unholdable).
    key_text = 1u << 4,
};

struct Member {
    std::string_view name_;  // the wire name (JSON member name)
    const Type* type_ = nullptr;
    unsigned flags = 0;
    // Query and XML wires: the name when it differs from `name` (empty: same).
    std::string_view location_name_{};

    // REST protocols: where the member travels (see `Location`).
    Location location = Location::body;
    TimestampFormat timestamp_format = TimestampFormat::protocol_default;
    // XML: the namespace declared on the member's element (empty: none).
    std::string_view xml_namespace_{};

    // Packed (see `Type`).
    std::int32_t back_ = 0;
    std::int32_t p_type_ = packed::none;
    packed::Name p_name_{};
    packed::Name p_location_name_{};
    packed::Name p_xml_namespace_{};

    constexpr Member(std::string_view n, const Type& t, unsigned f = 0, std::string_view loc = {})
        : name_(n), type_(&t), flags(f), location_name_(loc) {}
    constexpr Member(std::string_view n, const Type& t, unsigned f, std::string_view loc, Location where,
                     TimestampFormat ts = TimestampFormat::protocol_default, std::string_view ns = {})
        : name_(n),
          type_(&t),
          flags(f),
          location_name_(loc),
          location(where),
          timestamp_format(ts),
          xml_namespace_(ns) {}
    // A packed member at offset `back` of its set.
    struct Packed {};
    constexpr Member(Packed, std::int32_t back, packed::Name n, std::int32_t t, unsigned f = 0, packed::Name loc = {},
                     Location where = Location::body, TimestampFormat ts = TimestampFormat::protocol_default,
                     packed::Name ns = {})
        : flags(f),
          location(where),
          timestamp_format(ts),
          back_(back),
          p_type_(t),
          p_name_(n),
          p_location_name_(loc),
          p_xml_namespace_(ns) {}

    constexpr std::string_view name() const { return back_ ? packed_name(p_name_) : name_; }
    constexpr const Type* type() const {
        return back_ ? packed::at<Type>(packed::head_of(this, back_), p_type_) : type_;
    }
    constexpr std::string_view location_name() const { return back_ ? packed_name(p_location_name_) : location_name_; }
    constexpr std::string_view xml_namespace() const { return back_ ? packed_name(p_xml_namespace_) : xml_namespace_; }

    constexpr bool is_required() const { return (flags & required) != 0; }
    constexpr bool skips_empty() const { return (flags & skip_empty) != 0; }
    constexpr bool in_body() const { return location == Location::body; }
    constexpr std::string_view wire_name() const {
        std::string_view loc = location_name();
        return loc.empty() ? name() : loc;
    }

private:
    std::string_view packed_name(packed::Name n) const { return packed::name(packed::head_of(this, back_), n); }
};

inline std::span<const Member> Type::packed_members() const {
    if (p_member_count_ == 0) return {};
    return {reinterpret_cast<const Member*>(packed::head_of(this, back_) + p_members_), p_member_count_};
}

// Scalar types, shared by every table.
inline constexpr Type string{Kind::string, "String"};
inline constexpr Type integer{Kind::integer, "Integer"};
inline constexpr Type long_{Kind::long_, "Long"};
inline constexpr Type boolean{Kind::boolean, "Boolean"};
inline constexpr Type double_{Kind::double_, "Double"};
inline constexpr Type blob{Kind::blob, "Blob"};
inline constexpr Type timestamp{Kind::timestamp, "Timestamp"};
inline constexpr Type document{Kind::document, "Document"};

constexpr Type list_of(const Type& element, std::string_view name = {}) {
    Type t{Kind::list, name};
    t.element_ = &element;
    return t;
}
constexpr Type map_of(const Type& value, std::string_view name = {}) {
    Type t{Kind::map, name};
    t.element_ = &value;
    return t;
}
constexpr Type structure(std::string_view name, std::span<const Member> members) {
    Type t{Kind::structure, name};
    t.members_ = members;
    return t;
}
// A copy of `t` with bounds.
constexpr Type limited(const Type& t, std::int64_t min, std::int64_t max) {
    Type out = t;
    out.limits = Limits{min, max};
    return out;
}
// A copy of a list or map type written flattened on the query and XML wires.
constexpr Type flattened(const Type& t) {
    Type out = t;
    out.flattened = true;
    return out;
}

// A copy of a map type whose query entries are named `key` and `value`
// and exist only when their key parameter does.
constexpr Type keyed_entries(const Type& t, std::string_view key = "key", std::string_view value = "value") {
    Type out = t;
    out.key_name_ = key;
    out.value_name_ = value;
    out.keyed_entries = true;
    return out;
}

// Common containers.
inline constexpr Type string_list = list_of(string, "StringList");
inline constexpr Type blob_list = list_of(blob, "BlobList");
inline constexpr Type string_map = map_of(string, "StringMap");

// The member of `shape` (a structure) named `name`, or null.
constexpr const Member* find_member(const Type& shape, std::string_view name) {
    for (const Member& m : shape.members()) {
        if (m.name() == name) return &m;
    }
    return nullptr;
}

}  // namespace velk::protocol::shape
