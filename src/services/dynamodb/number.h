// DynamoDB numbers: exact decimals parsed from the N text of attribute values,
// held within DynamoDB's limits (38 significant digits, decimal exponent from
// -130 to 125), written back in one canonical text, compared by value, added
// and subtracted without rounding, and encoded as order-preserving key bytes.
//
//   auto d = number::parse_number("00012.3400");   // 12.34
//   number::canonical_text(*d);                     // "12.34"
//   number::key_bytes(*d);                          // 02 00 00 03 E9 31 32 33 34 00
//
// Values are never converted to floating point. Pure functions; any thread.
#pragma once

#include <boost/json/fwd.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::dynamodb::number {

// sign x digits x 10^(-scale). `digits` has no leading and no trailing zero
// (normalized), so two equal values have equal fields; zero has sign 0, no
// digits and scale 0.
struct Decimal {
    int sign = 0;  // -1, 0, +1
    std::string digits;
    std::int64_t scale = 0;

    bool is_zero() const { return sign == 0; }
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

enum class NumberError { Invalid, TooManyDigits, OutOfRange };

std::expected<Decimal, NumberError> parse_number(std::string_view text);

// The message an attribute value check reports for a failed parse of `text`.
std::string number_error_message(NumberError kind, std::string_view text);

// The "N" member of an attribute value, parsed; none when absent, not a
// string or not a number.
std::optional<Decimal> number_value(const boost::json::value& attribute_value);

// (number of digits) - 1 - scale; only for nonzero values.
std::int64_t decimal_exponent(const Decimal& d);

// No exponent, no "+", no leading zeros before a nonzero integer part, no
// trailing zeros after the point: 1000, 123.45, 0.001, -1.5, 0.
std::string canonical_text(const Decimal& d);

// Order-preserving bytes: comparing encodings as unsigned byte strings orders
// the numbers.
std::string key_bytes(const Decimal& d);

// Numeric order, independent of scale.
std::strong_ordering compare(const Decimal& a, const Decimal& b);

// Exact sum and difference (the result may exceed the limits; callers that
// store it re-check it through its canonical text).
Decimal add(const Decimal& a, const Decimal& b);
Decimal subtract(const Decimal& a, const Decimal& b);

}  // namespace velk::dynamodb::number
