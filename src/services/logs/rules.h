// The pure rules of the Logs service: names, retention periods, paging
// tokens, tags text, group ARNs, the message pattern of FilterLogEvents and
// what a Lambda log delivery is made of (function ARN, stream name, lines).
// No storage, no clock: every function is a plain function of its arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::logs::rules {

// A group's tags, ordered by key in ascending byte order.
using Tags = std::map<std::string, std::string>;

// The only log group class there is; it is reported, never stored.
inline constexpr std::string_view kStandardClass = "STANDARD";
inline constexpr std::int32_t kDescribeLogGroupsMaxLimit = 50;
inline constexpr std::int32_t kFilterLogEventsMaxLimit = 10000;

// 1 to 512 bytes of UTF-8 without a NUL character.
bool valid_group_name(std::string_view name);

// One of the periods CloudWatch Logs offers (1, 3, 5, ... 3653 days).
bool allowed_retention(std::int32_t days);

// A paging token: an optional '+', then one or more decimal digits and
// nothing else, within 64 bits (leading zeros allowed). None otherwise.
std::optional<std::uint64_t> parse_page_token(std::string_view token);

// The compact JSON object text of a tag map, keys in byte order, "{}" for
// none.
std::string tags_text(const Tags& tags);
// The tags a stored text holds; a text that is not a JSON object of strings
// counts as no tags.
Tags parse_tags_text(std::string_view text);

// "arn:aws:logs:{region}:{account}:log-group:{name}:*".
std::string group_arn(std::string_view region, std::string_view account_id, std::string_view name);

// The text FilterLogEvents looks for in messages: the pattern with every
// double quote removed from its start and its end. Empty: no message filter.
std::string_view message_pattern(std::string_view filter_pattern);

// What a Lambda function ARN gives a log delivery.
struct FunctionArn {
    std::string_view region;
    std::string_view account_id;
    std::string_view function_name;  // a qualifier, when given, included
};
// "arn:{partition}:lambda:{region}:{account}:function:{name}"; none when the
// text has another form.
std::optional<FunctionArn> parse_function_arn(std::string_view arn);

// "YYYY/MM/DD/[$LATEST]{request id}", the UTC date of `now_ms`.
std::string lambda_stream_name(std::int64_t now_ms, std::string_view request_id);

// The lines of a Lambda run's output: cut at each '\n', which goes with one
// '\r' right before it. No empty last line after a final '\n'; an empty text
// has no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velk::logs::rules
