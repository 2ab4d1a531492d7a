#include "kit/constraints.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit = velk::kit;

// The character-class patterns of the service models, read as the models'
// Java patterns read them: "\w" and "\d" ASCII, "\uXXXX" a code point (the
// models write U+10000 as "\u10000").
TEST(Constraints, RepeatedClassPatterns) {
    struct Case {
        const char* pattern;
        std::string value;
        std::optional<bool> matches;
    };
    const char* xml_chars = "[\\u0009\\u000A\\u000D\\u0020-\\u007E\\u0085\\u00A0-\\uD7FF\\uE000-\\uFFFD\\u10000-\\u10FFFF]+";
    const Case cases[] = {
        {"[\\w+=,.@-]+", "alice_B-2+=,.@", true},
        {"[\\w+=,.@-]+", "a b", false},
        {"[\\w+=,.@-]+", "a\x01", false},
        {"[\\w+=,.@-]+", "\xC3\xA9", false},
        {"[\\w+=,.@-]+", "", false},
        {"[\\w+=,.@-]*", "", true},
        {"[\\w+=,.@:\\/-]*", "a/b:c", true},
        {"[\\d]*", "123", true},
        {"[\\d]*", "12a", false},
        {xml_chars, "arn:aws:iam::1:role/\xC3\xA9\t", true},
        {xml_chars, "arn\x01", false},
        {xml_chars, "arn\uFFFE", false},
        {xml_chars, "arn\uFFFF", false},
        {xml_chars, "arn\U0001F600", true},
        {"^[a-z0-9]([a-z0-9]|-(?!-)){1,61}[a-z0-9]$", "abc", std::nullopt},
        {"[\\p{L}\\p{Z}]+", "abc", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kit::matches_pattern(c.pattern, c.value), c.matches) << c.pattern << " " << c.value;
}

TEST(Constraints, FirstBrokenConstraintIsTheValidationError) {
    constexpr kit::ParameterConstraint table[] = {
        {"CreateUser", "Path", 1, 512, ""},
        {"CreateUser", "UserName", 1, 64, "[\\w+=,.@-]+"},
        {"GetUser", "UserName", 1, 128, "[\\w+=,.@-]+"},
    };
    velk::protocol::Pairs params{{"UserName", "u\x01x"}};
    auto e = kit::check_constraints(table, "CreateUser", params);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().status, 400);
    EXPECT_EQ(e.error().code, "ValidationError");
    EXPECT_TRUE(e.error().sender);
    EXPECT_EQ(e.error().message,
              "1 validation error detected: Value 'u\uFFFDx' at 'userName' failed to satisfy constraint: Member must "
              "satisfy regular expression pattern: [\\w+=,.@-]+");
    params = {{"UserName", std::string(65, 'a')}};
    EXPECT_EQ(kit::check_constraints(table, "CreateUser", params).error().message,
              "1 validation error detected: Value '" + std::string(65, 'a') +
                  "' at 'userName' failed to satisfy constraint: Member must have length less than or equal to 64");
    EXPECT_TRUE(kit::check_constraints(table, "GetUser", params));
    params = {{"UserName", ""}};
    EXPECT_EQ(kit::check_constraints(table, "GetUser", params).error().message,
              "1 validation error detected: Value '' at 'userName' failed to satisfy constraint: Member must have "
              "length greater than or equal to 1");
    // Absent parameters and other operations break nothing; the first pair
    // of a name is the one checked.
    params = {{"UserName", "ok"}, {"UserName", "bad name"}};
    EXPECT_TRUE(kit::check_constraints(table, "CreateUser", params));
    EXPECT_TRUE(kit::check_constraints(table, "CreateUser", velk::protocol::Pairs{}));
    EXPECT_EQ(kit::check_constraints(table, "CreateUser", boost::json::value{{"UserName", "a b"}, {"Path", "/"}}).error().code,
              "ValidationError");
    EXPECT_TRUE(kit::check_constraints(table, "CreateUser", boost::json::value{{"UserName", 7}}));
    params = {{"UserName", "bad name"}};
    EXPECT_TRUE(kit::check_constraints(table, "DeleteUser", params));
}

// A rule of a parameter that names a stored thing refuses only a value under
// which nothing is stored; a rule where a name is made always refuses.
TEST(Constraints, ARuleOnAStoredNameRefusesOnlyANameThatMatchesNothing) {
    constexpr kit::ParameterConstraint table[] = {
        {"CreateUser", "UserName", 1, 64, "[\\w+=,.@-]+"},
        {"RemoveUserFromGroup", "GroupName", 1, 128, "[\\w+=,.@-]+", true},
        {"RemoveUserFromGroup", "UserName", 1, 128, "[\\w+=,.@-]+", true},
    };
    std::vector<std::string> asked;
    const kit::StoredName stored = [&](std::string_view operation, std::string_view parameter, std::string_view value) {
        asked.push_back(std::string(operation) + " " + std::string(parameter) + " " + std::string(value));
        return value == "old name" || value == std::string(130, 'r');
    };
    const velk::protocol::Pairs both{{"GroupName", "old name"}, {"UserName", std::string(130, 'r')}};
    EXPECT_TRUE(kit::check_constraints(table, "RemoveUserFromGroup", both, stored));
    EXPECT_EQ(asked, (std::vector<std::string>{"RemoveUserFromGroup GroupName old name",
                                               "RemoveUserFromGroup UserName " + std::string(130, 'r')}));
    EXPECT_TRUE(kit::check_constraints(table, "RemoveUserFromGroup",
                                       boost::json::value{{"GroupName", "old name"}, {"UserName", "ok"}}, stored));
    // A value the rule takes is never looked up.
    asked.clear();
    EXPECT_TRUE(kit::check_constraints(table, "RemoveUserFromGroup", velk::protocol::Pairs{{"UserName", "ok"}}, stored));
    EXPECT_TRUE(asked.empty());
    // A name that matches nothing is refused as before, the first in table order.
    auto e = kit::check_constraints(table, "RemoveUserFromGroup",
                                    velk::protocol::Pairs{{"GroupName", "new name"}, {"UserName", "old name"}}, stored);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message,
              "1 validation error detected: Value 'new name' at 'groupName' failed to satisfy constraint: Member "
              "must satisfy regular expression pattern: [\\w+=,.@-]+");
    // Where a name is made, a stored one is refused too; without a lookup, every rule refuses.
    EXPECT_FALSE(kit::check_constraints(table, "CreateUser", velk::protocol::Pairs{{"UserName", "old name"}}, stored));
    EXPECT_FALSE(kit::check_constraints(table, "RemoveUserFromGroup", both));
}
