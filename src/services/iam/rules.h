// The checks IAM actions share, and the IAM error values: paths, tags (the
// entity rule and the managed-policy rule), role session durations, policy
// documents.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::iam::model {
struct Tag;
}

namespace velk::iam {

// ---- errors -----------------------------------------------------------------------------

core::AwsError validation_error(std::string message);
// 409 EntityAlreadyExists "{kind} with name {name} already exists."
core::AwsError entity_already_exists(std::string_view kind, std::string_view name);
// 404 NoSuchEntity "The {kind} with name {name} cannot be found."
core::AwsError no_such_entity(std::string_view kind, std::string_view name);
core::AwsError no_such_entity_message(std::string message);
core::AwsError delete_conflict(std::string_view message);
core::AwsError limit_exceeded(std::string_view message);

// ---- rules ------------------------------------------------------------------------------

// Absent or empty: "/"; otherwise the first and last characters must be "/".
core::Result<std::string> validate_path(const std::optional<std::string>& path);

// The entity tag rule: keys distinct under full Unicode lower-casing, keys of
// 1 to 128 characters, values of at most 256, and `counted` plus the list at
// most 50.
core::Result<void> validate_tags(std::size_t counted, std::span<const model::Tag> tags);

// 3600 to 43200 inclusive.
core::Result<void> validate_max_session_duration(std::int32_t seconds);

// One JSON object, white space around it allowed; else 400
// MalformedPolicyDocument "Syntax errors in policy.".
core::Result<void> check_policy_document(std::string_view text);

// Managed-policy tag keys: at most 50, each 1 to 128 characters of letters,
// numbers, white space and "_.:/=+-@"; `prefix` leads every message
// (UntagPolicy's "tagKeys: ").
core::Result<void> validate_policy_tag_keys(std::span<const std::string> keys, std::string_view prefix);
// Managed-policy tag values: at most 256 characters.
core::Result<void> validate_policy_tag_values(std::span<const model::Tag> tags);

// Characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);
// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);
// ASCII letters folded: what SQLite's NOCASE compares.
bool equal_nocase(std::string_view a, std::string_view b);

}  // namespace velk::iam
