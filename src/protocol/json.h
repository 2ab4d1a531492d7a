// JSON text in and out.
//
// In memory every JSON document is a boost::json::value. The text format is
// ours both ways: a strict RFC 8259 parser with a nesting limit (127 levels
// accepted) and error texts of the form "{what} at line {l} column {c}", and a
// canonical writer (no white space, object members in ascending byte order of
// their keys, doubles in shortest round-trip form with ".0" added when
// integral, standard JSON escaping). Every JSON body and stored JSON column
// goes through these two functions.
//
//   auto v = protocol::json::parse(R"({"b":1,"a":[5.0,-2]})");
//   if (!v) return fail("invalid JSON: " + v.error());   // "... at line 1 column 7"
//   std::string text = protocol::json::write(*v);         // {"a":[5.0,-2],"b":1}
//
// Numbers: a non-negative integer literal that fits is a uint64, a negative
// one an int64, anything else (fraction, exponent, too big) a double.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velk::protocol::json {

// Parses `text` as one JSON value. On failure the error is the description,
// e.g. "EOF while parsing an object at line 1 column 1".
std::expected<boost::json::value, std::string> parse(std::string_view text);

// Canonical text of `v`.
std::string write(const boost::json::value& v);
void write_to(std::string& out, const boost::json::value& v);

// Appends `s` as a JSON string literal (with quotes) to `out`.
void write_string(std::string& out, std::string_view s);

}  // namespace velk::protocol::json
