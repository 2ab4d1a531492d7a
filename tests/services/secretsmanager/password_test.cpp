// Generated passwords: lengths, exclusions, required classes and the
// uniformity of the characters drawn.
#include "services/secretsmanager/password.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

using velk::secretsmanager::secrets::make_password;
using velk::secretsmanager::secrets::PasswordRules;
using velk::secretsmanager::secrets::uniform_below;

namespace {

bool is_punct(char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string password_of(const PasswordRules& rules) {
    auto p = make_password(rules);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : std::string();
}

// Pearson's statistic of `counts` against equal expectations.
double chi_square(const std::vector<double>& counts) {
    double total = 0;
    for (double c : counts) total += c;
    const double expected = total / static_cast<double>(counts.size());
    double x = 0;
    for (double c : counts) x += (c - expected) * (c - expected) / expected;
    return x;
}

}  // namespace

TEST(Password, LengthsAndErrors) {
    struct Case {
        std::int64_t length;
        bool ok;
    } cases[] = {{0, false}, {-1, false}, {4097, false}, {1, true}, {3, true}, {32, true}, {4096, true}};
    for (const auto& c : cases) {
        PasswordRules rules;
        rules.length = c.length;
        auto p = make_password(rules);
        ASSERT_EQ(p.has_value(), c.ok) << c.length;
        if (c.ok) {
            EXPECT_EQ(p->size(), static_cast<std::size_t>(c.length));
        } else {
            EXPECT_EQ(p.error().message, "Password length must be between 1 and 4096.");
        }
    }
    PasswordRules none;
    none.exclude_lowercase = none.exclude_uppercase = none.exclude_numbers = none.exclude_punctuation = true;
    auto empty = make_password(none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "InvalidParameterException");
    EXPECT_EQ(empty.error().message, "No characters available to generate a password.");
    none.include_space = true;
    none.exclude_characters = " ";
    EXPECT_EQ(password_of(none), std::string(32, ' '));
}

TEST(Password, ExclusionsAndRequiredClasses) {
    struct Case {
        PasswordRules rules;
        bool (*forbidden)(char);
        std::vector<bool (*)(char)> required;
    };
    auto rules = [](auto edit) {
        PasswordRules r;
        r.length = 12;
        edit(r);
        return r;
    };
    std::vector<Case> cases = {
        {rules([](PasswordRules&) {}), [](char c) { return c == ' '; }, {is_lower, is_upper, is_digit, is_punct}},
        {rules([](PasswordRules& r) { r.exclude_characters = "0123456789"; }), is_digit, {is_lower, is_upper, is_punct}},
        {rules([](PasswordRules& r) { r.exclude_punctuation = true; r.exclude_uppercase = true; }),
         [](char c) { return is_punct(c) || is_upper(c); }, {is_lower, is_digit}},
        {rules([](PasswordRules& r) { r.exclude_characters = "abcdefghijklmnopqrstuvwxyzA!"; }),
         [](char c) { return is_lower(c) || c == 'A' || c == '!'; }, {is_upper, is_digit, is_punct}},
        {rules([](PasswordRules& r) { r.include_space = true; r.exclude_characters = " "; }), [](char) { return false; },
         {is_lower, is_upper, is_digit, is_punct, [](char c) { return c == ' '; }}},
        {rules([](PasswordRules& r) { r.length = 4; }), [](char) { return false; }, {is_lower, is_upper, is_digit, is_punct}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (int round = 0; round < 200; ++round) {
            const std::string p = password_of(cases[i].rules);
            ASSERT_EQ(p.size(), static_cast<std::size_t>(cases[i].rules.length));
            for (char c : p) ASSERT_FALSE(cases[i].forbidden(c)) << "case " << i << ": " << p;
            for (auto has : cases[i].required)
                ASSERT_TRUE(std::any_of(p.begin(), p.end(), has)) << "case " << i << ": " << p;
        }
    }
}

TEST(Password, CharactersAreUniform) {
    // 94 characters, drawn 200,000 times without required classes. Chi-square
    // with 93 degrees of freedom passes 173 once in a million runs; a
    // byte reduced modulo 94 would give thousands.
    PasswordRules rules;
    rules.length = 4000;
    rules.require_each_included_type = false;
    std::array<double, 128> counts{};
    for (int i = 0; i < 50; ++i)
        for (char c : password_of(rules)) counts[static_cast<unsigned char>(c)] += 1;
    std::vector<double> used;
    for (int c = 33; c <= 126; ++c) used.push_back(counts[c]);
    EXPECT_EQ(counts[' '], 0);
    EXPECT_LT(chi_square(used), 173.0);
}

TEST(Password, RequiredCharactersLandAnywhere) {
    // With four classes in a password of four, each position holds each
    // class equally often: the shuffle does not favour the first positions.
    PasswordRules rules;
    rules.length = 4;
    std::vector<double> lower_at(4, 0);
    for (int i = 0; i < 20000; ++i) {
        const std::string p = password_of(rules);
        for (std::size_t j = 0; j < 4; ++j)
            if (is_lower(p[j])) lower_at[j] += 1;
    }
    // Three degrees of freedom: 30.7 at one in a million.
    EXPECT_LT(chi_square(lower_at), 30.7);
}

TEST(Password, UniformBelowHasNoModuloBias) {
    // 3 does not divide 2^32; a biased reduction would still pass this at
    // this size, but a broken rejection loop (always 0, out of range) fails.
    std::vector<double> counts(3, 0);
    for (int i = 0; i < 30000; ++i) {
        const auto v = uniform_below(3);
        ASSERT_LT(v, 3u);
        counts[v] += 1;
    }
    EXPECT_LT(chi_square(counts), 27.6);  // two degrees of freedom, one in a million
    EXPECT_EQ(uniform_below(1), 0u);
}
