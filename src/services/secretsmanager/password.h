// Random passwords from the character classes a GetRandomPassword request
// chooses. Every draw comes from the cryptographic random source and is
// uniform (rejection sampling, no modulo bias); when each class is required,
// one character of each is drawn and a Fisher-Yates shuffle over fresh draws
// places them.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::secretsmanager::secrets {

struct PasswordRules {
    std::int64_t length = 32;
    std::string exclude_characters;
    bool exclude_lowercase = false;
    bool exclude_uppercase = false;
    bool exclude_numbers = false;
    bool exclude_punctuation = false;
    bool include_space = false;
    bool require_each_included_type = true;
};

// InvalidParameterException for a length outside 1..4096 or an empty
// alphabet.
core::Result<std::string> make_password(const PasswordRules& rules);

// A uniform draw from 0..bound-1 (bound >= 1) out of the random source.
std::uint32_t uniform_below(std::uint32_t bound);

}  // namespace velk::secretsmanager::secrets
