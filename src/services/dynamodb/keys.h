// Key attributes and their stored bytes. Every item row is keyed by
// (table_id, hk, rk): hk holds the bytes of the item's hash key attribute, rk
// those of its range key attribute (empty without a range key). The bytes
// keep DynamoDB's key order under SQLite's BLOB comparison: strings by their
// UTF-8 bytes, binaries by their bytes, numbers by value (number::key_bytes).
// No type byte or length is added: a key column of one table holds one type.
//
// The encoding is stored on disk; changing it invalidates every stored key.
// Failures are message texts that the operations answer as
// ValidationException.
#pragma once

#include "services/dynamodb/attribute_value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::dynamodb {

// One key attribute: its name and its type ("S", "N" or "B").
struct KeyAttribute {
    std::string name;
    std::string type;
    friend bool operator==(const KeyAttribute&, const KeyAttribute&) = default;
};

// The key shape of a table or index.
struct TableKeys {
    KeyAttribute hash;
    std::optional<KeyAttribute> range;
    friend bool operator==(const TableKeys&, const TableKeys&) = default;
};

struct KeyBytes {
    std::string hk;
    std::string rk;
    friend bool operator==(const KeyBytes&, const KeyBytes&) = default;
};

// A secondary index's name and key shape.
struct IndexKeys {
    std::string name;
    TableKeys keys;
};

namespace keys {

std::expected<std::string, std::string> encode_key_attribute(const KeyAttribute& attr, const AttributeValue& value);

// `item` may hold further attributes (a whole item); they are ignored.
std::expected<KeyBytes, std::string> encode_item_key(const TableKeys& keys, const Item& item);

// `key` must hold exactly the key attributes.
std::expected<KeyBytes, std::string> check_key_and_encode(const TableKeys& keys, const Item& key);

// DynamoDB's limits on key values, in bytes (a string's UTF-8).
inline constexpr std::uint64_t kMaxPartitionKeyBytes = 2048;
inline constexpr std::uint64_t kMaxSortKeyBytes = 1024;

// The message of a key value of `item` past those limits; none when each fits.
// Writes and key lookups check it; reads of stored items do not, so that
// nothing stored before is lost from view.
std::optional<std::string> check_key_sizes(const TableKeys& keys, const Item& item);

// The key attributes `item` has, copied.
Item key_attributes_of_item(const TableKeys& keys, const Item& item);

}  // namespace keys
}  // namespace velk::dynamodb
