#include "services/iam/rules.h"

#include "protocol/errors.h"
#include "protocol/json.h"
#include "services/iam/generated_shapes.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>

namespace velk::iam {

core::AwsError validation_error(std::string message) {
    return core::AwsError::sender_owned(400, "ValidationError", std::move(message));
}
core::AwsError entity_already_exists(std::string_view kind, std::string_view name) {
    return core::AwsError::sender_owned(409, "EntityAlreadyExists", fmt::format("{} with name {} already exists.", kind, name));
}
core::AwsError no_such_entity(std::string_view kind, std::string_view name) {
    return no_such_entity_message(fmt::format("The {} with name {} cannot be found.", kind, name));
}
core::AwsError no_such_entity_message(std::string message) {
    return core::AwsError::sender_owned(404, "NoSuchEntity", std::move(message));
}
core::AwsError delete_conflict(std::string_view message) {
    return core::AwsError::sender_error(409, "DeleteConflict", message);
}
core::AwsError limit_exceeded(std::string_view message) {
    return core::AwsError::sender_error(409, "LimitExceeded", message);
}

core::Result<std::string> validate_path(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::string("/");
    if (path->front() != '/' || path->back() != '/')
        return core::fail(validation_error(
            "The specified value for path is invalid. It must begin and end with / and contain only alphanumeric "
            "characters and/or / characters."));
    return *path;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

core::Result<void> validate_tags(std::size_t counted, std::span<const model::Tag> tags) {
    std::set<std::string> seen;
    for (const model::Tag& t : tags) {
        if (!seen.insert(unicode_lower(t.key)).second)
            return core::fail(validation_error("Duplicate tag keys found. Please note that Tag keys are case insensitive."));
        const std::size_t key_len = char_count(t.key);
        if (key_len < 1 || key_len > 128)
            return core::fail(validation_error(fmt::format(
                "1 validation error detected: Value '{}' at 'tags.1.member.key' failed to satisfy constraint: Member "
                "must have length less than or equal to 128",
                protocol::quotable(t.key))));
        if (char_count(t.value) > 256)
            return core::fail(validation_error(fmt::format(
                "1 validation error detected: Value '{}' at 'tags.1.member.value' failed to satisfy constraint: "
                "Member must have length less than or equal to 256",
                protocol::quotable(t.value))));
    }
    if (counted + tags.size() > 50) return core::fail(limit_exceeded("Maximum number of tags exceeded"));
    return {};
}

core::Result<void> validate_max_session_duration(std::int32_t seconds) {
    if (seconds >= 3600 && seconds <= 43200) return {};
    return core::fail(validation_error(fmt::format(
        "1 validation error detected: Value '{}' at 'maxSessionDuration' failed to satisfy constraint: Member must "
        "have value greater than or equal to 3600",
        seconds)));
}

core::Result<void> check_policy_document(std::string_view text) {
    auto v = protocol::json::parse(text);
    if (!v || !v->is_object())
        return core::fail(core::AwsError::sender_error(400, "MalformedPolicyDocument", "Syntax errors in policy."));
    return {};
}

namespace {

bool allowed_key_char(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
    const auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
    return c < 0x80 && std::string_view("_.:/=+-@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool key_chars_allowed(std::string_view key) {
    const auto* s = reinterpret_cast<const uint8_t*>(key.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(key.size());
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0 || !allowed_key_char(c)) return false;
    }
    return true;
}

}  // namespace

core::Result<void> validate_policy_tag_keys(std::span<const std::string> keys, std::string_view prefix) {
    auto fault = [&](std::string_view message) {
        return core::fail(validation_error(fmt::format("{}{}", prefix, message)));
    };
    if (keys.size() > 50) return fault("failed to satisfy constraint: Member must have length less than or equal to 50.");
    for (const std::string& key : keys) {
        const std::size_t len = char_count(key);
        if (len < 1 || len > 128) return fault("Member must have length less than or equal to 128.");
        if (!key_chars_allowed(key))
            return fault("Member must satisfy regular expression pattern: [\\p{L}\\p{Z}\\p{N}_.:/=+\\-@]+");
    }
    return {};
}

core::Result<void> validate_policy_tag_values(std::span<const model::Tag> tags) {
    for (const model::Tag& t : tags)
        if (char_count(t.value) > 256)
            return core::fail(validation_error("Member must have length less than or equal to 256."));
    return {};
}

}  // namespace velk::iam
