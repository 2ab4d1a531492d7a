// Rules for header names and values crossing the HTTP layer. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::server {

// An RFC 9110 token: one or more of the visible characters other than
// delimiters.
bool valid_header_name(std::string_view name);

// What may go out as a header value: tab, blank, visible ASCII and bytes
// 0x80 and above; never CR, LF, NUL, other control bytes or DEL.
bool valid_header_value(std::string_view value);

// The most a name or a value of an answer's header field may hold: what a
// field of Beast's holds, and more than any client's limit.
inline constexpr std::size_t largest_field_part = 65533;

// The largest header block an answer may have over HTTP/2, as nghttp2
// counts it before it compresses (`nghttp2_hd_deflate_bound`: every field a
// literal, with room for a priority field); nghttp2 would drop a larger one
// unsent. nghttp2's default.
inline constexpr std::size_t largest_header_block = 64 * 1024;

// What one field takes of such a block, as nghttp2 bounds it: a literal
// with a name of its own, its lengths at their longest.
std::size_t header_block_bytes(std::string_view name, std::string_view value);

// What the fields a function's answer gives a route may take of it
// together; the rest is room for the fields velk adds (its status, length,
// type and ids), so that an answer that goes out over HTTP/1.1 goes out
// over HTTP/2 too.
inline constexpr std::size_t route_answer_header_room = largest_header_block - 4 * 1024;

// Whether a service is shown an incoming header (`name` in lower case): a
// value of tab, blank, visible ASCII and the bytes 0x80 and above, which
// HTTP gives no charset and the service reads as it must (S3 keeps them in
// metadata); never one with another control byte or DEL. A Host or Origin
// with any byte outside visible ASCII, which no browser sends, is left out
// too: the request then names none, as the host and origin checks and the
// endpoint a service answers with read it.
bool service_header_value(std::string_view name, std::string_view value);

// A header value as it is sent and read: without the blanks and tabs at
// its ends.
std::string_view http_field_value(std::string_view value);

// "100-continue" in any letter case.
bool is_100_continue(std::string_view expect);

// Why a request head's Host makes it a bad request (400): more than one
// Host field, or, in HTTP/1.1 (`minor` 1), none or an empty one. HTTP/1.0
// needs none. `hosts`: how many Host fields; `host`: the first one's value.
std::optional<std::string_view> host_form_error(unsigned minor, std::size_t hosts, std::string_view host);

// The authority of an absolute-form request target ("http://velk:5070/x":
// "velk:5070", without any userinfo), which is the request's Host whatever
// its Host field says; none for a target of any other form.
std::optional<std::string_view> absolute_form_authority(std::string_view target);

// Why an HTTP/1.1 request's Transfer-Encoding makes its framing unsound,
// given the values of all its Transfer-Encoding fields in order: none when
// they make exactly one coding, `chunked`. A list whose final coding is not
// `chunked`, that applies `chunked` more than once, or that comes with a
// Content-Length leaves the body's length unknown: 400. A coding before a
// final `chunked` is one velk does not decode: 501. Either way the
// connection closes after the answer.
struct FramingRefusal {
    std::uint16_t status = 400;
    std::string_view message;
};
std::optional<FramingRefusal> transfer_encoding_refusal(std::span<const std::string_view> values,
                                                        bool has_content_length);

// The same for a whole head's framing fields: the values of all its
// Transfer-Encoding fields and of all its Content-Length fields, each in
// order. Without a Transfer-Encoding, a Content-Length that is not a
// decimal length, or two that differ, leave the body's length unknown: 400.
std::optional<FramingRefusal> framing_fields_refusal(std::span<const std::string_view> transfer_encodings,
                                                     std::span<const std::string_view> content_lengths);

// The fields of raw head lines ("name: value", each ending in CRLF) up to
// the empty line that ends the head: the part of a head that the parser
// stopped short of when it refused a field. A line that is not a field is
// left out; `ended`: the empty line came.
struct HeadLines {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    bool ended = false;
};
HeadLines head_lines(std::string_view raw);

// What is wrong with a chunked body that the parser refused as malformed,
// read again from `pending`: the framing the parser had not taken, from the
// start of the chunk line (or the last chunk and its trailers) it stopped at.
// `after_data`: a chunk's data has just been taken whole, so `pending` starts
// with the CRLF that must end it.
std::string chunked_body_fault(std::string_view pending, bool after_data);

// Whether a field is one of HTTP/1.1's connection-specific ones (RFC 9110
// 7.6.1, RFC 9113 8.2.2), which are never passed on from one connection to
// another and have no place in HTTP/2. Any letter case.
bool connection_specific_field(std::string_view name);

}  // namespace velk::server
