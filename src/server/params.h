// Reading the awsQuery "Action" of a request the way the dispatcher and the
// unsupported-call log name operations: the query string's parameters, then,
// for a form body ("application/x-www-form-urlencoded", case-sensitive
// prefix), the body's; the first "Action" wins.
#pragma once

#include "core/request.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::server {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding of one component: "+" is a blank, "%XX" a byte (a "%" not
// followed by two hex digits stays), then invalid UTF-8 is replaced by
// U+FFFD.
std::string decode_component(std::string_view text);

// Splits at "&", drops empty pieces, splits each at its first "=".
Pairs parse_pairs(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The query's pairs followed by the form body's.
Pairs request_params(const core::Request& request);

// The first non-empty "Action" of `request_params`.
std::optional<std::string> action_parameter(const core::Request& request);

// The text after the last "." of `x-amz-target` (the whole value without a
// "."); `found` tells whether the header was present at all.
struct TargetOperation {
    bool found = false;
    std::optional<std::string> operation;
};
TargetOperation target_operation(const core::Request& request);

}  // namespace velk::server
