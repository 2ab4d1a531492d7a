// The pure rules: names, periods, tokens, tags text, patterns, Lambda ARNs,
// stream names and line splitting.
#include "services/logs/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace velk::logs;

TEST(LogsRules, GroupNamesAreOneTo512BytesWithoutNul) {
    struct Case {
        std::string name;
        bool ok;
    };
    std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string two_hundred_euros;
    for (int i = 0; i < 200; ++i) two_hundred_euros += euro;
    const Case cases[] = {
        {"a", true},
        {std::string(512, 'x'), true},
        {"", false},
        {std::string(513, 'x'), false},
        {two_hundred_euros, false},  // 200 characters, 600 bytes
        {std::string("a\0b", 3), false},
        {"/aws/lambda/fn", true},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::valid_group_name(c.name), c.ok) << c.name.size();
}

TEST(LogsRules, RetentionPeriodsAreTheClosedSet) {
    for (int d : {1, 3, 5, 7, 14, 30, 60, 90, 120, 150, 180, 365, 400, 545, 731, 1096, 1827, 2192, 2557, 2922, 3288, 3653})
        EXPECT_TRUE(rules::allowed_retention(d)) << d;
    for (int d : {0, -1, 2, 366, 3650, 4000}) EXPECT_FALSE(rules::allowed_retention(d)) << d;
}

TEST(LogsRules, PageTokensAreUnsignedDecimalPositions) {
    struct Case {
        std::string token;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"50", 50},
        {"+50", 50},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"5a", std::nullopt},
        {" 50", std::nullopt},
        {"1.5", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::parse_page_token(c.token), c.value) << c.token;
}

TEST(LogsRules, TagsTextIsCompactSortedJsonAndUnreadableTextIsNoTags) {
    EXPECT_EQ(rules::tags_text({}), "{}");
    EXPECT_EQ(rules::tags_text({{"b", "2"}, {"a", "1"}, {"B", "q\"x"}}), R"({"B":"q\"x","a":"1","b":"2"})");
    EXPECT_EQ(rules::parse_tags_text(R"({"a":"1","b":"2"})"), (rules::Tags{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(rules::parse_tags_text("not json").empty());
    EXPECT_TRUE(rules::parse_tags_text(R"({"a":1})").empty());
    EXPECT_TRUE(rules::parse_tags_text("[]").empty());
}

TEST(LogsRules, MessagePatternDropsOuterQuotesOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ERROR", "ERROR"},      {"\"ERROR\"", "ERROR"}, {"\"\"\"ERROR\"", "ERROR"}, {"\"\"\"", ""},
        {"", ""},                {"a\"b", "a\"b"},       {"ERROR WARN", "ERROR WARN"}, {"{ $.x = 1 }", "{ $.x = 1 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::message_pattern(c.in), c.out) << c.in;
}

TEST(LogsRules, FunctionArnsGiveRegionAccountAndName) {
    struct Case {
        std::string arn;
        bool ok;
        std::string region, account, name;
    };
    const Case cases[] = {
        {"arn:aws:lambda:us-east-1:123456789012:function:my-fn", true, "us-east-1", "123456789012", "my-fn"},
        {"arn:aws:lambda:us-east-1:123456789012:function:my-fn:prod", true, "us-east-1", "123456789012", "my-fn:prod"},
        {"arn:aws-cn:lambda:cn-north-1:1:function:f", true, "cn-north-1", "1", "f"},
        {"arn:aws:lambda:r:a:function:", true, "r", "a", ""},
        {"arn:aws:lambda:us-east-1:123456789012:function", false, "", "", ""},
        {"arn:aws:sqs:us-east-1:123456789012:function:f", false, "", "", ""},
        {"xrn:aws:lambda:us-east-1:123456789012:function:f", false, "", "", ""},
        {"arn:aws:lambda:us-east-1", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto got = rules::parse_function_arn(c.arn);
        ASSERT_EQ(got.has_value(), c.ok) << c.arn;
        if (!got) continue;
        EXPECT_EQ(got->region, c.region);
        EXPECT_EQ(got->account_id, c.account);
        EXPECT_EQ(got->function_name, c.name);
    }
}

TEST(LogsRules, StreamNameIsTheUtcDateAndRequestId) {
    // 2025-03-09T23:59:59.999Z
    EXPECT_EQ(rules::lambda_stream_name(1741564799999, "r"), "2025/03/09/[$LATEST]r");
    EXPECT_EQ(rules::lambda_stream_name(1741564800000, "r"), "2025/03/10/[$LATEST]r");
    EXPECT_EQ(rules::lambda_stream_name(0, "id-1"), "1970/01/01/[$LATEST]id-1");
}

TEST(LogsRules, LinesSplitAtLineFeedsWithOneCarriageReturn) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string text;
        V lines;
    };
    const Case cases[] = {
        {"a\nb\n", V{"a", "b"}},
        {"a\r\nb", V{"a", "b"}},
        {"a\rb", V{"a\rb"}},
        {"x\r", V{"x\r"}},
        {"\n\n", V{"", ""}},
        {"", V{}},
        {"a\r\r\n", V{"a\r"}},
        {"a\n\nb", V{"a", "", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::split_lines(c.text), c.lines) << c.text;
}
