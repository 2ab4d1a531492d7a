// Conversions between text and values shared by every wire codec: base64,
// percent- and form-decoding, lossy UTF-8, and the integer and boolean text
// forms of headers, query parameters and XML text.
//
// None of these reports an error value: "nothing" comes back and the caller
// turns it into the error of its protocol (SerializationException in awsJson,
// InvalidParameterValue in awsQuery, MalformedXML in XML bodies, ...).
//
//   auto bytes = protocol::base64::decode("aGk");      // "hi" (padding optional)
//   auto n = protocol::parse_i32(" 42\n");              // 42
//   auto key = protocol::url::percent_decode("a%20b");  // "a b"
#pragma once

#include "core/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::protocol {

namespace base64 {
// Standard alphabet, padded with "=" to a multiple of four, no line breaks.
std::string encode(std::string_view bytes);
// The length of the text of `n` bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the text of `bytes` at `out` (encoded_size(bytes.size()) characters),
// for a caller that holds the text in a buffer of its own.
void encode_to(std::string_view bytes, char* out);
// Tolerant at the end (any number of trailing "=", no length rule, leftover
// bits dropped), strict inside: any character outside the standard alphabet,
// an inner "=" or white space refuses the whole text.
std::optional<std::string> decode(std::string_view text);
// Strict throughout: only text exactly as an encoder writes it (padded to a
// multiple of four, at most two "=" and only at the end, unused bits zero).
std::optional<std::string> decode_canonical(std::string_view text);
}  // namespace base64

namespace url {
// "%XX" with two hex digits becomes that byte; any other "%" stays literal;
// "+" stays "+". The result is read as UTF-8, invalid sequences replaced.
std::string percent_decode(std::string_view text);
// As percent_decode, but "+" is first turned into a blank ("%2B" stays "+").
std::string form_decode(std::string_view text);
// As percent_decode, but nothing when the decoded bytes are not UTF-8: for
// names that must never be repaired, since two different names would become
// one.
std::optional<std::string> percent_decode_exact(std::string_view text);
// RFC 3986: every byte but the unreserved ALPHA, DIGIT, "-", ".", "_" and
// "~" written "%XX" (upper-case hex); percent_decode reverses it exactly.
std::string percent_encode(std::string_view bytes);
}  // namespace url

namespace utf8 {
// `bytes` read as UTF-8 with every maximal invalid subpart replaced by one
// U+FFFD; valid text comes back unchanged.
std::string lossy(std::string_view bytes);
// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);
// The code points of `bytes` read as `lossy` reads it (each maximal
// invalid subpart one U+FFFD).
std::u32string code_points(std::string_view bytes);
// `bytes` read as ISO-8859-1, one character per byte, written as UTF-8.
std::string from_latin1(std::string_view bytes);
// `text` without the Unicode white space at both ends (the ASCII blanks and
// controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);
}  // namespace utf8

// Trimmed of Unicode white space, then an optional sign and one or more ASCII
// digits within the type's range; anything else gives nothing.
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// Trimmed, then exactly "true" or "false".
std::optional<bool> parse_bool(std::string_view text);

// Untrimmed strict forms: an optional sign and digits, nothing else (the
// awsQuery getters and the XML readers after their own trimming).
std::optional<std::int32_t> parse_i32_exact(std::string_view text);
std::optional<std::int64_t> parse_i64_exact(std::string_view text);

std::string format_i32(std::int32_t v);
std::string format_i64(std::int64_t v);
std::string format_bool(bool v);

using core::ascii_iequals;
// ASCII letters folded to lower case, other bytes unchanged (header names).
std::string ascii_lower(std::string_view text);

// `text` cut at every `sep`, empty pieces kept ("a::b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, char sep);

}  // namespace velk::protocol
