// Typed access to normalized documents: the objects the shape readers produce
// (awsjson.h `read_shape`) and the objects services build for the shape
// writers. The readers have already checked every kind, so these getters
// cannot fail: an absent member is an empty optional, an empty list or an
// empty map.
//
//   auto doc = protocol::json::read_shape(kReceiveMessageRequest, input, "");
//   std::string url = protocol::doc::get_string(*doc, "QueueUrl").value_or("");
//   auto max = protocol::doc::get_i32(*doc, "MaxNumberOfMessages");   // optional
//   for (const auto& entry : protocol::doc::get_list(*doc, "Entries")) { ... }
//
// Building a result document:
//
//   boost::json::object out;
//   protocol::doc::put_string(out, "QueueUrl", url);
//   protocol::doc::put_string_map(out, "Attributes", attributes);
#pragma once

#include "protocol/shape.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::protocol::doc {

// The member `name` of the object `doc`, or null when absent, null or when
// `doc` is not an object.
const boost::json::value* get(const boost::json::value& doc, std::string_view name);

// Strings and blobs (a blob member holds its decoded bytes).
std::optional<std::string> get_string(const boost::json::value& doc, std::string_view name);
std::optional<std::int32_t> get_i32(const boost::json::value& doc, std::string_view name);
std::optional<std::int64_t> get_i64(const boost::json::value& doc, std::string_view name);
std::optional<bool> get_bool(const boost::json::value& doc, std::string_view name);
std::optional<double> get_f64(const boost::json::value& doc, std::string_view name);
// The list or object member, or a shared empty one.
const boost::json::array& get_list(const boost::json::value& doc, std::string_view name);
const boost::json::object& get_object(const boost::json::value& doc, std::string_view name);

// Builders. A member set twice keeps the last value.
void put_string(boost::json::object& out, std::string_view name, std::string_view value);
void put_i64(boost::json::object& out, std::string_view name, std::int64_t value);
void put_bool(boost::json::object& out, std::string_view name, bool value);
void put_string_map(boost::json::object& out, std::string_view name, const std::map<std::string, std::string>& values);

// Whether `value` (a normalized value of `type`) lies within the type's
// limits: byte length for strings and blobs, entry count for lists and maps,
// the value for numbers and timestamps. Values without limits always pass.
bool within_limits(const shape::Type& type, const boost::json::value& value);

}  // namespace velk::protocol::doc
