#include "services/dynamodb/number.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::dynamodb::number {
namespace {

std::string hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

struct ParseCase {
    std::string text;
    std::string canonical;  // empty: expect `error`
    NumberError error = NumberError::Invalid;
};

TEST(DynamoNumber, ParsesAndCanonicalizes) {
    const std::string nines38(38, '9');
    const ParseCase cases[] = {
        {"00012.3400", "12.34"},
        {"+5", "5"},
        {"5.", "5"},
        {".5", "0.5"},
        {"-.5", "-0.5"},
        {"1E+3", "1000"},
        {"1e-3", "0.001"},
        {"1e03", "1000"},
        {"-0", "0"},
        {"0.000", "0"},
        {"0e999999", "0"},
        {"1" + std::string(39, '0'), "1" + std::string(39, '0')},
        {nines38, nines38},
        {nines38 + "0", nines38 + "0"},
        {"1E-130", "0." + std::string(129, '0') + "1"},
        {"9.9999999999999999999999999999999999999E+125", nines38 + std::string(88, '0')},
        {nines38 + "1", "", NumberError::TooManyDigits},
        {"1E-131", "", NumberError::OutOfRange},
        {"1E+126", "", NumberError::OutOfRange},
        {"", ""},
        {" 1", ""},
        {"1 ", ""},
        {"1_000", ""},
        {"NaN", ""},
        {"Infinity", ""},
        {"-INF", ""},
        {"1inf2", ""},
        {"0x1A", ""},
        {"1.2.3", ""},
        {"1e", ""},
        {"1e+", ""},
        {"1e5e3", ""},
        {"e5", ""},
        {"--1", ""},
        {"+-1", ""},
        {".", ""},
        {"-", ""},
        {"1e170141183460469231731687303715884105728", ""},  // beyond 128 bits
        {"1e-9223372036854775809", ""},                       // scale beyond 64 bits
    };
    for (const auto& c : cases) {
        auto d = parse_number(c.text);
        if (c.canonical.empty()) {
            ASSERT_FALSE(d.has_value()) << c.text;
            EXPECT_EQ(d.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(d.has_value()) << c.text;
            EXPECT_EQ(canonical_text(*d), c.canonical) << c.text;
            // The canonical text parses back to the same value.
            EXPECT_EQ(*parse_number(canonical_text(*d)), *d) << c.text;
        }
    }
}

TEST(DynamoNumber, ErrorMessages) {
    EXPECT_EQ(number_error_message(NumberError::Invalid, "x"), "The parameter cannot be converted to a numeric value: x");
    EXPECT_EQ(number_error_message(NumberError::TooManyDigits, "x"),
              "Attempting to store more than 38 significant digits in a Number");
    EXPECT_EQ(number_error_message(NumberError::OutOfRange, "x"),
              "Number overflow. Attempting to store a number with magnitude larger than supported range");
}

TEST(DynamoNumber, KeyBytesMatchTheWorkedExamples) {
    const std::pair<std::string, std::string> cases[] = {
        {"0", "01"},
        {"-0", "01"},
        {"1", "02 00 00 03 E8 31 00"},
        {"10", "02 00 00 03 E9 31 00"},
        {"1.50", "02 00 00 03 E8 31 35 00"},
        {"123.45", "02 00 00 03 EA 31 32 33 34 35 00"},
        {"0.5", "02 00 00 03 E7 35 00"},
        {"1e-3", "02 00 00 03 E5 31 00"},
        {"1E+125", "02 00 00 04 65 31 00"},
        {"1e-130", "02 00 00 03 66 31 00"},
        {"-1", "00 FF FF FC 17 CE FF"},
        {"-10", "00 FF FF FC 16 CE FF"},
        {"-123.45", "00 FF FF FC 15 CE CD CC CB CA FF"},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(hex(key_bytes(*parse_number(text))), bytes) << text;
}

TEST(DynamoNumber, KeyBytesAndComparisonFollowNumericOrder) {
    const char* ascending[] = {"-1E+125", "-10", "-1.5", "-1", "-0.001", "0", "1e-130", "0.5", "1", "1.5", "10", "12", "1E+125"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = *parse_number(ascending[i]);
        auto b = *parse_number(ascending[i + 1]);
        EXPECT_LT(key_bytes(a), key_bytes(b)) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare(a, b) < 0) << ascending[i];
        EXPECT_TRUE(compare(b, a) > 0) << ascending[i];
    }
    EXPECT_EQ(key_bytes(*parse_number("100")), key_bytes(*parse_number("1E2")));
    EXPECT_TRUE(compare(*parse_number("1.0"), *parse_number("1")) == 0);
}

TEST(DynamoNumber, ExactArithmetic) {
    struct Case {
        const char* a;
        const char* b;
        bool sub;
        const char* result;
    } cases[] = {
        {"0.1", "0.2", false, "0.3"},
        {"1.5", "1.5", false, "3"},
        {"10", "0.5", true, "9.5"},
        {"-1", "1", false, "0"},
    };
    for (const auto& c : cases) {
        auto r = c.sub ? subtract(*parse_number(c.a), *parse_number(c.b)) : add(*parse_number(c.a), *parse_number(c.b));
        EXPECT_EQ(canonical_text(r), c.result) << c.a << (c.sub ? " - " : " + ") << c.b;
    }
    // 1E+125 - (-9E+125) = 1E+126, beyond the range once re-checked.
    auto big = subtract(*parse_number("1E+125"), *parse_number("-9E+125"));
    EXPECT_EQ(parse_number(canonical_text(big)).error(), NumberError::OutOfRange);
    // 1E+125 + 1E-130 is exact (256 digits) and too precise to store.
    auto precise = add(*parse_number("1E+125"), *parse_number("1E-130"));
    EXPECT_EQ(canonical_text(precise).size(), 126u + 1 + 130);
    EXPECT_EQ(parse_number(canonical_text(precise)).error(), NumberError::TooManyDigits);
}

}  // namespace
}  // namespace velk::dynamodb::number
