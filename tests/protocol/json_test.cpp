#include "protocol/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace bj = boost::json;
using velk::protocol::json::parse;
using velk::protocol::json::write;

namespace {

bj::value ok(std::string_view text) {
    auto r = parse(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
    return r ? *r : bj::value();
}

std::string err(std::string_view text) {
    auto r = parse(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error();
}

std::string nest(int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
}

}  // namespace

TEST(JsonParse, ScalarsKeepTheirKind) {
    EXPECT_TRUE(ok("null").is_null());
    EXPECT_EQ(ok("true"), bj::value(true));
    EXPECT_EQ(ok("false"), bj::value(false));
    EXPECT_TRUE(ok("5").is_uint64());
    EXPECT_EQ(ok("5").get_uint64(), 5u);
    EXPECT_TRUE(ok("-5").is_int64());
    EXPECT_EQ(ok("-5").get_int64(), -5);
    EXPECT_TRUE(ok("5.0").is_double());
    EXPECT_TRUE(ok("5e0").is_double());
    EXPECT_EQ(ok("18446744073709551615").get_uint64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ok("-9223372036854775808").get_int64(), std::numeric_limits<std::int64_t>::min());
    // Integers beyond 64 bits become doubles.
    EXPECT_TRUE(ok("18446744073709551616").is_double());
    EXPECT_DOUBLE_EQ(ok("18446744073709551616").get_double(), 18446744073709551616.0);
    EXPECT_TRUE(ok("-9223372036854775809").is_double());
    EXPECT_EQ(ok("\"a\\u00e9\\ud83d\\ude00/\\/\"").get_string(), "a\xC3\xA9\xF0\x9F\x98\x80//");
}

TEST(JsonParse, DoublesAreCorrectlyRounded) {
    EXPECT_EQ(ok("0.1").get_double(), 0.1);
    EXPECT_EQ(ok("1.7976931348623157e308").get_double(), std::numeric_limits<double>::max());
    EXPECT_EQ(ok("2.2250738585072014E-308").get_double(), 2.2250738585072014e-308);
    EXPECT_EQ(ok("-1.5e-3").get_double(), -0.0015);
    // Underflow is zero, not an error.
    EXPECT_EQ(ok("1e-400").get_double(), 0.0);
    bj::value neg = ok("-1e-400");
    EXPECT_TRUE(std::signbit(neg.get_double()));
    EXPECT_EQ(ok("0.0000e999999999").get_double(), 0.0);
}

TEST(JsonParse, ObjectsKeepTheLastOfRepeatedKeys) {
    bj::value v = ok(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.get_object().size(), 2u);
    EXPECT_EQ(v.at("a").get_uint64(), 3u);
}

TEST(JsonParse, WhiteSpaceIsOnlyTheFourJsonCharacters) {
    EXPECT_TRUE(parse(" \t\r\n{} \n\r\t").has_value());
    EXPECT_NE(err("{}\v").find("trailing characters"), std::string::npos);
    EXPECT_NE(err("\f{}").find("expected value"), std::string::npos);
}

TEST(JsonParse, ErrorTextsWithPositions) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trve", "expected ident at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 1"},
        {"[-1e400]", "number out of range at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 10"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"{\n  \"a\": tru,\n}", "expected ident at line 2 column 11"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(err(c.text), c.message) << "input: " << c.text;
    }
}

TEST(JsonParse, Utf8IsValidatedInsideStrings) {
    const char* good[] = {"\"\xC3\xA9\"", "\"\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\"", "\"\xF4\x8F\xBF\xBF\""};
    for (const char* g : good) EXPECT_TRUE(parse(g).has_value()) << g;
    const char* bad[] = {
        "\"\xC0\xAF\"",          // overlong
        "\"\xE0\x80\xAF\"",      // overlong
        "\"\xED\xA0\x80\"",      // encoded surrogate
        "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
        "\"\xC3\"",              // truncated
        "\"\xE2\x82\"",          // truncated
        "\"\x80\"",              // lone continuation
        "\"\xF8\x88\x80\x80\x80\"",
    };
    for (const char* b : bad) {
        auto r = parse(b);
        ASSERT_FALSE(r.has_value()) << b;
        EXPECT_EQ(r.error().rfind("invalid unicode code point at line 1 column 2", 0), 0u) << r.error();
    }
}

// Strings are read eight bytes a step where they are plain: whatever ends
// or breaks a run (an escape, the closing quote, UTF-8, a control
// character, bad UTF-8) is found at every offset of a long string.
TEST(JsonParse, LongStringsMeetEveryKindOfByteAtEveryOffset) {
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Kind {
        std::string raw;                  // as written in the JSON text
        std::optional<std::string> read;  // the string's bytes; none: refused
    } kinds[] = {
        {"\\\"", "\""},
        {"\\n", "\n"},
        {"\\u00e9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\x01", std::nullopt},
        {"\x80", std::nullopt},
    };
    for (const Kind& k : kinds) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = "\"" + plain.substr(0, at) + k.raw + plain.substr(at) + "\"";
            auto r = parse(text);
            if (!k.read) {
                EXPECT_FALSE(r.has_value()) << at << " " << text;
                continue;
            }
            ASSERT_TRUE(r.has_value()) << at << " " << text << " " << r.error();
            EXPECT_EQ(std::string(r->as_string()), plain.substr(0, at) + *k.read + plain.substr(at)) << at;
        }
    }
    EXPECT_EQ(err("\"" + plain + plain), "EOF while parsing a string at line 1 column 73");
}

TEST(JsonParse, NestingLimitCountsDownFrom128) {
    EXPECT_TRUE(parse(nest(127, '[', ']')).has_value());
    EXPECT_EQ(err(nest(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse(objects).has_value());
    std::string deeper;
    for (int i = 0; i < 128; ++i) deeper += "{\"a\":";
    deeper += "1" + std::string(128, '}');
    EXPECT_NE(err(deeper).find("recursion limit exceeded"), std::string::npos);
    // Siblings do not add up: the budget is returned when a level closes.
    std::string wide = "[" + nest(126, '[', ']') + "," + nest(126, '[', ']') + "]";
    EXPECT_TRUE(parse(wide).has_value());
    // A hostile depth does not overflow the stack.
    EXPECT_NE(err(std::string(1000000, '[')).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonWrite, CanonicalForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"{ \"b\" : 1 , \"a\" : true }", R"({"a":true,"b":1})"},
        {"[ 1 , -2 , 3.5 , null ]", "[1,-2,3.5,null]"},
        {"5.0", "5.0"},
        {"0.0", "0.0"},
        {"-0.0", "-0.0"},
        {"1e2", "100.0"},
        {"1e21", "1e+21"},
        {"0.1", "0.1"},
        {"1.5e-7", "1.5e-07"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({"z":{"y":[{"b":2,"a":1}]},"Z":0,"_":1})", R"({"Z":0,"_":1,"z":{"y":[{"a":1,"b":2}]}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(write(ok(c.in)), c.out) << c.in;
}

TEST(JsonWrite, KeysSortInByteOrderNotCollation) {
    bj::object o;
    o["\xC3\xA9"] = 1;  // é (0xC3) sorts after every ASCII key
    o["b"] = 2;
    o["B"] = 3;
    o["a"] = 4;
    o["b"] = 5;  // assigning again keeps one member with the last value
    EXPECT_EQ(write(o), "{\"B\":3,\"a\":4,\"b\":5,\"\xC3\xA9\":1}");
}

TEST(JsonWrite, StringEscaping) {
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
    EXPECT_EQ(write(bj::value(bj::string(all_controls))),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
              "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
              "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
    EXPECT_EQ(write(bj::value("a\"b\\c/d\x7F\xC3\xA9\xCC\x81")), "\"a\\\"b\\\\c/d\x7F\xC3\xA9\xCC\x81\"");
}

TEST(JsonWrite, NonFiniteDoublesBecomeNull) {
    EXPECT_EQ(write(bj::value(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(write(bj::value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonRoundTrip, DoublesReadBackExactly) {
    const double values[] = {0.1, 1.0 / 3.0, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5, 1e15, 1e16, 1e22};
    for (double d : values) {
        std::string text = write(bj::value(d));
        bj::value back = ok(text);
        ASSERT_TRUE(back.is_double()) << text;
        EXPECT_EQ(back.get_double(), d) << text;
    }
}

TEST(JsonRoundTrip, TextSurvivesParseAndWrite) {
    const char* text = R"({"a":[1,2,{"b":null,"c":"\u0001\n\"x\""}],"d":-1,"e":2.5,"f":false})";
    EXPECT_EQ(write(ok(text)), R"({"a":[1,2,{"b":null,"c":"\u0001\n\"x\""}],"d":-1,"e":2.5,"f":false})");
}
