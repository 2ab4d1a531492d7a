// The awsQuery protocol: form and query-string parameters in, XML out.
//
// A parameter list is the decoded (name, value) pairs of the query string
// followed by those of the form body, in source order, duplicates kept; a
// lookup takes the first match, so the query string wins over the body.
//
//   auto params = protocol::query::parse_pairs(request.query);
//   protocol::query::append_pairs(params, protocol::query::parse_pairs(utf8::lossy(request.body)));
//   auto action = protocol::find_pair(params, "Action");
//   auto max = protocol::query::get_i32(params, "MaxItems");   // Result<optional<int32_t>>
//   ...
//   return protocol::query::response(kNamespace, "ListTopics", "ListTopicsResult",
//                                    ctx.request_id, writer.take());
//   // errors: protocol::query::error_response(kNamespace, err, ctx.request_id)
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::protocol {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The value of the first pair named `name` (exact, case-sensitive).
std::optional<std::string_view> find_pair(const Pairs& pairs, std::string_view name);

namespace query {

// Splits at "&" (empty pieces dropped), then at the first "=" of each piece
// (no "=": the value is empty), then decodes name and value. Never fails.
Pairs parse_pairs(std::string_view text);
// "%XX" decoded, any other "%" literal, "+" a blank, then lossy UTF-8.
std::string decode_component(std::string_view raw);
void append_pairs(Pairs& into, Pairs more);

std::optional<std::string> get_string(const Pairs& pairs, std::string_view name);
// A pair named `name` or named "{name}." followed by anything.
bool has_member(const Pairs& pairs, std::string_view name);
// Absent: nothing. Present: exactly "true"/"false", else 400
// InvalidParameterValue "Value '{v}' at '{name}' must be true or false".
core::Result<std::optional<bool>> get_bool(const Pairs& pairs, std::string_view name);
// Absent: nothing. Present: an optional sign and digits within range, else
// 400 InvalidParameterValue "Value '{v}' at '{name}' is not a valid i32"
// (or "i64").
core::Result<std::optional<std::int32_t>> get_i32(const Pairs& pairs, std::string_view name);
core::Result<std::optional<std::int64_t>> get_i64(const Pairs& pairs, std::string_view name);
// Absent: nothing. Present: the decoded bytes, else 400 InvalidParameterValue
// "Value at '{name}' is not valid base64".
core::Result<std::optional<std::string>> get_base64(const Pairs& pairs, std::string_view name);

// 400 InvalidParameterValue "Value '{value}' at '{name}' {tail}".
core::AwsError invalid_value_at(std::string_view value, std::string_view name, std::string_view tail);

// "{prefix}.{name}", or `name` without a prefix.
std::string member_key(std::optional<std::string_view> prefix, std::string_view name);

// "<{op}Response xmlns="{ns}">[<{result}>{body}</{result}>]<ResponseMetadata>
// <RequestId>{id}</RequestId></ResponseMetadata></{op}Response>", status
// 200. The body is XML already; namespace, operation and id go in unescaped.
core::Response response(std::string_view xml_namespace, std::string_view operation,
                        std::optional<std::string_view> result_name, std::string_view request_id,
                        std::string_view result_body);
// "<ErrorResponse xmlns="{ns}"><Error><Type>Sender|Receiver</Type><Code>..
// </Code><Message>..</Message></Error><RequestId>{id}</RequestId>
// </ErrorResponse>" with the error's status; `extra` is not written; an
// empty namespace writes no xmlns (an error no service answers). The answer
// keeps `error` in `core::Response::error`.
core::Response error_response(std::string_view xml_namespace, const core::AwsError& error,
                              std::string_view request_id);
// Headers content-type "text/xml" and x-amzn-requestid.
core::Response http_response(std::uint16_t status, std::string_view request_id, std::string body);

}  // namespace query
}  // namespace velk::protocol
