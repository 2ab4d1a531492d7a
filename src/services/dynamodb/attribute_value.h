// DynamoDB attribute values and items, held as JSON in their wire form: an
// AttributeValue is a JSON object with one member whose name is the type tag
// (S, N, B, SS, NS, BS, M, L, NULL, BOOL); an item is a JSON object from
// attribute name to AttributeValue. Items are stored and answered as the
// canonical JSON text of that object, so attribute names come out sorted.
//
// The functions here judge, compare, order and size such values; every other
// part of the engine (keys, conditions, updates) and the item operations rely
// on them. Pure functions over borrowed values; any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dynamodb {

using AttributeValue = boost::json::value;
using Item = boost::json::object;

// Keys of a JSON object in ascending byte order (boost::json keeps insertion
// order; DynamoDB walks every map sorted).
std::vector<std::string_view> sorted_keys(const boost::json::object& obj);

namespace expr {

// The tag when `v` is an object with exactly one member named by one of the
// ten tags; none otherwise.
std::optional<std::string_view> attribute_value_type(const AttributeValue& v);

// The member value of a one-member AttributeValue (its payload); null when `v`
// has no tag.
const boost::json::value* attribute_payload(const AttributeValue& v);

// Empty when valid; otherwise the message of the first fault.
std::optional<std::string> validate_attribute_value(const AttributeValue& v);

bool attribute_values_equal(const AttributeValue& a, const AttributeValue& b);

enum class Ordering { Less, Equal, Greater, NotComparable };
Ordering compare_attribute_values(const AttributeValue& a, const AttributeValue& b);

std::uint64_t attribute_value_size(const AttributeValue& v);
std::uint64_t item_size(const Item& item);

AttributeValue number_attribute_value(std::string_view text);

// Rewrites every number in `v` (N, the elements of NS, and those nested in L
// and M) in its canonical text: 1e3 -> 1000, 007 -> 7, -0.0 -> 0. DynamoDB
// answers numbers only in that form; items a build before stored as sent
// are rewritten as they are read. Texts that do not parse stay as they are.
void normalize_numbers(AttributeValue& v);
void normalize_item_numbers(Item& item);
std::optional<std::string> binary_attribute_bytes(const AttributeValue& v);

}  // namespace expr
}  // namespace velk::dynamodb
