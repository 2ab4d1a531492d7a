#include "protocol/scalars.h"

#include <gtest/gtest.h>

#include <limits>

namespace p = velk::protocol;

namespace {
const std::string kReplacement = "\xEF\xBF\xBD";
}

TEST(Base64, Encode) {
    EXPECT_EQ(p::base64::encode("hi"), "aGk=");
    EXPECT_EQ(p::base64::encode("h"), "aA==");
    EXPECT_EQ(p::base64::encode("abc"), "YWJj");
    EXPECT_EQ(p::base64::encode(""), "");
    EXPECT_EQ(p::base64::encode(std::string("\x00\xff\xfe\x3e\x3f", 5)), "AP/+Pj8=");
}

TEST(Base64, DecodeIsTolerantAtTheEndAndStrictInside) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"aGk=", "hi"}, {"aGk", "hi"}, {"aGk==", "hi"}, {"aGk====", "hi"},
        {"YWJjZ", "abc"},  // a lone final character is dropped
        {"aGl=", "hi"},    // non-zero leftover bits are not checked
        {"", ""}, {"=", ""}, {"===", ""},
        {"AP/+Pj8=", std::string("\x00\xff\xfe\x3e\x3f", 5)},
        {"aG k=", std::nullopt}, {"a=Gk", std::nullopt}, {"aGk-", std::nullopt}, {"aGk_", std::nullopt},
        {"aGk=\n", std::nullopt}, {"aGk\x80", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(p::base64::decode(c.in), c.out) << c.in;
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(p::base64::decode(p::base64::encode(all)), all);
}

// Texts decoded four characters a step and the rest one by one: every
// length round-trips, and a wrong character anywhere is refused.
TEST(Base64, EveryLengthAndEveryPositionOfAFault) {
    std::string bytes;
    for (int n = 0; n <= 64; ++n) {
        EXPECT_EQ(p::base64::decode(p::base64::encode(bytes)), bytes) << n;
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
    const std::string text = p::base64::encode(bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (char bad : {'-', '_', ' ', '\x80', '\0'}) {
            std::string t = text;
            t[i] = bad;
            EXPECT_FALSE(p::base64::decode(t)) << i << " " << static_cast<int>(bad);
        }
    }
}

TEST(Base64, CanonicalDecodingRefusesWhatNoEncoderWrites) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""}, {"aGk=", "hi"}, {"YWJj", "abc"}, {"aA==", "h"},
        {"aGk", std::nullopt},      // not a multiple of four
        {"aGl=", std::nullopt},     // unused bits set
        {"aB==", std::nullopt},     // unused bits set
        {"a===", std::nullopt},     // three "="
        {"aG=k", std::nullopt},     // "=" inside
        {"aGk-", std::nullopt},     // outside the alphabet
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(p::base64::decode_canonical(in), out) << in;
}

TEST(Url, PercentAndFormDecoding) {
    struct Case {
        const char* in;
        std::string percent;
        std::string form;
    };
    const Case cases[] = {
        {"a%20b", "a b", "a b"},
        {"a+b", "a+b", "a b"},
        {"a+b%2Bc", "a+b+c", "a b+c"},
        {"100%", "100%", "100%"},
        {"%4", "%4", "%4"},
        {"%zz", "%zz", "%zz"},
        {"%%41", "%A", "%A"},
        {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
        {"%FF", kReplacement, kReplacement},
        {"%F0%9F%98", kReplacement, kReplacement},  // one replacement for a truncated sequence
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p::url::percent_decode(c.in), c.percent) << c.in;
        EXPECT_EQ(p::url::form_decode(c.in), c.form) << c.in;
    }
}

TEST(Url, PercentEncodingKeepsOnlyTheUnreservedAndDecodesBackExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c/d", "a%20b%2Bc%2Fd"},
        {"50%25 off", "50%2525%20off"},
        {"{\"k\":[1]}", "%7B%22k%22%3A%5B1%5D%7D"},
        {"\xC3\xA9\xE2\x98\x83", "%C3%A9%E2%98%83"},
        {std::string("\0\x7F", 2), "%00%7F"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(p::url::percent_encode(in), want) << in;
        EXPECT_EQ(p::url::percent_decode(want), in) << want;
    }
}

TEST(Url, ExactPercentDecodingRefusesWhatIsNotUtf8) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a%20b+c", "a b+c"},
        {"100%", "100%"},
        {"%C3%A9", "\xC3\xA9"},
        {"%EF%BF%BD", kReplacement},  // the replacement character sent as itself
        {"", ""},
        {"k%ff%fe", std::nullopt},
        {"k%fe%ff", std::nullopt},
        {"%C3", std::nullopt},
        {"%C0%AF", std::nullopt},
        {"%ED%A0%80", std::nullopt},
        {"\xFF", std::nullopt},  // raw bytes too
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(p::url::percent_decode_exact(in), want) << in;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
    EXPECT_EQ(p::utf8::lossy("plain"), "plain");
    EXPECT_EQ(p::utf8::lossy("a\x80" "b"), "a" + kReplacement + "b");
    EXPECT_EQ(p::utf8::lossy("\xE2\x82"), kReplacement);                      // truncated: one
    EXPECT_EQ(p::utf8::lossy("\xC0\xAF"), kReplacement + kReplacement);      // overlong lead: each byte
    EXPECT_EQ(p::utf8::lossy("\xED\xA0\x80"), kReplacement + kReplacement + kReplacement);  // surrogate
    EXPECT_EQ(p::utf8::lossy("\xF4\x90\x80\x80"), kReplacement + kReplacement + kReplacement + kReplacement);
    EXPECT_TRUE(p::utf8::is_valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_FALSE(p::utf8::is_valid("\xC3"));
}

// Code points as lossy reads the bytes: each maximal invalid subpart is one
// U+FFFD.
TEST(Utf8, CodePoints) {
    EXPECT_EQ(p::utf8::code_points(""), U"");
    EXPECT_EQ(p::utf8::code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(p::utf8::code_points("a\x80" "b\xE2\x82"), U"a\uFFFDb\uFFFD");
    EXPECT_EQ(p::utf8::code_points("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(p::utf8::trim(" \t\n\v\f\r x y \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "x y");
    EXPECT_EQ(p::utf8::trim("\xC2\x85" "a\xE1\x9A\x80"), "a");
    EXPECT_EQ(p::utf8::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
    EXPECT_EQ(p::utf8::trim("   "), "");
    EXPECT_EQ(p::utf8::trim("a\xC3\xA9"), "a\xC3\xA9");
    EXPECT_EQ(p::utf8::trim("\xA0"), "\xA0");  // a stray continuation byte is not white space
}

TEST(Scalars, Integers) {
    EXPECT_EQ(p::parse_i32(" 42\n"), 42);
    EXPECT_EQ(p::parse_i32("+7"), 7);
    EXPECT_EQ(p::parse_i32("-05"), -5);
    EXPECT_EQ(p::parse_i32("\xC2\xA0" "8\xE3\x80\x80"), 8);
    EXPECT_EQ(p::parse_i32("2147483647"), 2147483647);
    EXPECT_EQ(p::parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    for (const char* bad : {"", "-", "+", "4 2", "0x10", "2147483648", "-2147483649", "1.0", "\xEF\xBC\x91"}) {
        EXPECT_EQ(p::parse_i32(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(p::parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(p::parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(p::parse_i64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(p::parse_i64("00000000000000000000000001"), 1);
    EXPECT_EQ(p::parse_i32_exact(" 7"), std::nullopt);
    EXPECT_EQ(p::parse_i32_exact("+7"), 7);
}

TEST(Scalars, BooleansAndFormatting) {
    EXPECT_EQ(p::parse_bool(" true "), true);
    EXPECT_EQ(p::parse_bool("false"), false);
    for (const char* bad : {"TRUE", "True", "1", "", "yes"}) EXPECT_EQ(p::parse_bool(bad), std::nullopt) << bad;
    EXPECT_EQ(p::format_i64(-12), "-12");
    EXPECT_EQ(p::format_i32(std::numeric_limits<std::int32_t>::min()), "-2147483648");
    EXPECT_EQ(p::format_bool(false), "false");
    EXPECT_EQ(p::format_bool(true), "true");
}

TEST(TextHelpers, AsciiLowerAndSplit) {
    EXPECT_EQ(velk::protocol::ascii_lower("X-Amz-Meta-ÄB"), "x-amz-meta-Äb");
    struct Case {
        std::string_view text;
        char sep;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {"arn:aws:sqs:us-east-1:123:q", ':', {"arn", "aws", "sqs", "us-east-1", "123", "q"}},
        {"a::b", ':', {"a", "", "b"}},
        {"", '/', {""}},
        {"a/", '/', {"a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(velk::protocol::split(c.text, c.sep), c.pieces) << c.text;
}
