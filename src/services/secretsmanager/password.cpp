// GetRandomPassword.
#include "services/secretsmanager/password.h"

#include "core/request.h"
#include "services/secretsmanager/secrets.h"

#include <array>
#include <utility>
#include <vector>

namespace velk::secretsmanager::secrets {

namespace {

// Random words taken from a per-thread buffer, so that a long password costs
// a few calls to the source rather than one per character.
std::uint32_t random_word() {
    thread_local std::array<std::uint32_t, 64> buffer;
    thread_local std::size_t next = buffer.size();
    if (next == buffer.size()) {
        core::random_bytes(buffer.data(), sizeof buffer);
        next = 0;
    }
    const std::uint32_t w = buffer[next];
    buffer[next++] = 0;  // a spent word is not kept
    return w;
}

std::string class_chars(char first, char last, std::string_view excluded) {
    std::string out;
    for (char c = first; c <= last; ++c)
        if (excluded.find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

std::string punctuation(std::string_view excluded) {
    std::string out;
    for (int c = 33; c <= 126; ++c) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && excluded.find(static_cast<char>(c)) == std::string_view::npos) out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::uint32_t uniform_below(std::uint32_t bound) {
    // Words at or above the largest multiple of `bound` are redrawn, so every
    // remainder is equally likely.
    const std::uint64_t span = std::uint64_t{1} << 32;
    const std::uint64_t limit = span - span % bound;
    for (;;) {
        const std::uint32_t w = random_word();
        if (w < limit) return static_cast<std::uint32_t>(w % bound);
    }
}

core::Result<std::string> make_password(const PasswordRules& rules) {
    if (rules.length < 1 || rules.length > 4096)
        return core::fail(invalid_parameter("Password length must be between 1 and 4096."));
    const std::string_view excluded = rules.exclude_characters;
    std::vector<std::string> classes;
    auto add = [&](bool wanted, std::string chars) {
        if (wanted && !chars.empty()) classes.push_back(std::move(chars));
    };
    add(!rules.exclude_lowercase, class_chars('a', 'z', excluded));
    add(!rules.exclude_uppercase, class_chars('A', 'Z', excluded));
    add(!rules.exclude_numbers, class_chars('0', '9', excluded));
    add(!rules.exclude_punctuation, punctuation(excluded));
    add(rules.include_space, std::string(" "));
    std::string alphabet;
    for (const auto& c : classes) alphabet += c;
    if (alphabet.empty()) return core::fail(invalid_parameter("No characters available to generate a password."));

    const auto length = static_cast<std::size_t>(rules.length);
    const auto n = static_cast<std::uint32_t>(alphabet.size());
    std::string password(length, '\0');
    for (auto& c : password) c = alphabet[uniform_below(n)];
    if (rules.require_each_included_type && length >= classes.size()) {
        for (std::size_t j = 0; j < classes.size(); ++j)
            password[j] = classes[j][uniform_below(static_cast<std::uint32_t>(classes[j].size()))];
        for (std::size_t i = length - 1; i > 0; --i)
            std::swap(password[i], password[uniform_below(static_cast<std::uint32_t>(i + 1))]);
    }
    return password;
}

core::Result<model::GetRandomPasswordResponse> get_random_password(Service&, const core::RequestContext&,
                                                                   model::GetRandomPasswordRequest req) {
    PasswordRules rules;
    rules.length = req.password_length.value_or(32);
    rules.exclude_characters = req.exclude_characters.value_or("");
    rules.exclude_lowercase = req.exclude_lowercase.value_or(false);
    rules.exclude_uppercase = req.exclude_uppercase.value_or(false);
    rules.exclude_numbers = req.exclude_numbers.value_or(false);
    rules.exclude_punctuation = req.exclude_punctuation.value_or(false);
    rules.include_space = req.include_space.value_or(false);
    rules.require_each_included_type = req.require_each_included_type.value_or(true);
    auto password = VELK_TRY(make_password(rules));
    return model::GetRandomPasswordResponse{.random_password = std::move(password)};
}

}  // namespace velk::secretsmanager::secrets
