// AWS's documented bounds on what a stack request stores: refused at the
// call, before anything is looked up or stored, in AWS's own wording.
#include "services/cloudformation/handlers.h"

#include "protocol/errors.h"

#include <fmt/format.h>

#include <string_view>

namespace velk::cloudformation {

namespace {

// What a refusal quotes of a value: itself, or for a long one its start, so
// that an answer never carries megabytes back.
constexpr std::size_t kQuoted = 1024;
constexpr std::size_t kQuotedStart = 64;

std::string quoted_value(std::string_view value) {
    if (value.size() <= kQuoted) return fmt::format("Value '{}' ", protocol::quotable(value));
    std::size_t cut = kQuotedStart;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("Value '{}...' ", protocol::quotable(value.substr(0, cut)));
}

core::AwsError constraint(std::string_view value_text, std::string_view at, std::string_view rule) {
    return validation_error(
        fmt::format("1 validation error detected: {}at '{}' failed to satisfy constraint: Member must {}", value_text,
                    at, rule));
}

// Characters, as AWS counts them for tags: UTF-8 code points.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

core::Result<void> at_most(std::string_view at, std::string_view value, std::size_t length, std::size_t max) {
    if (length <= max) return {};
    return core::fail(constraint(quoted_value(value), at, fmt::format("have length less than or equal to {}", max)));
}

core::Result<void> list_at_most(std::string_view at, std::size_t size, std::size_t max) {
    if (size <= max) return {};
    return core::fail(constraint("Value ", at, fmt::format("have length less than or equal to {}", max)));
}

}  // namespace

core::Result<void> check_stack_inputs(const std::vector<gen::Parameter>& parameters, const std::vector<gen::Tag>& tags) {
    VELK_TRY(list_at_most("parameters", parameters.size(), kMaxParameters));
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const auto& value = parameters[i].parameter_value;
        if (!value) continue;
        VELK_TRY(at_most(fmt::format("parameters.{}.member.parameterValue", i + 1), *value, value->size(),
                         kMaxParameterValueBytes));
    }
    VELK_TRY(list_at_most("tags", tags.size(), kMaxStackTags));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto& t = tags[i];
        const std::size_t key_length = characters(t.key);
        const std::string key_at = fmt::format("tags.{}.member.key", i + 1);
        if (key_length < 1)
            return core::fail(constraint(quoted_value(t.key), key_at, "have length greater than or equal to 1"));
        VELK_TRY(at_most(key_at, t.key, key_length, kMaxTagKeyCharacters));
        // A stack tag's value, unlike a resource tag's in most services, has
        // at least one character.
        const std::string value_at = fmt::format("tags.{}.member.value", i + 1);
        if (t.value.empty())
            return core::fail(constraint(quoted_value(t.value), value_at, "have length greater than or equal to 1"));
        VELK_TRY(at_most(value_at, t.value, characters(t.value), kMaxTagValueCharacters));
    }
    return {};
}

core::Result<void> check_member_length(std::string_view at, std::string_view value, std::size_t max) {
    return at_most(at, value, value.size(), max);
}

core::Result<void> check_given_length(std::string_view at, const std::optional<std::string>& value,
                                      std::size_t max) {
    if (!value) return {};
    return check_member_length(at, std::string_view(*value), max);
}

}  // namespace velk::cloudformation
