#include "protocol/json.h"

#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace velk::protocol::json {
namespace {

std::string json_text(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

TEST(JsonWriterUtf8, InvalidBytesAreReplacedNeverCopied) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"/a\xff\xfe", "\"/a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                         // valid two-byte
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // valid three and four
        {"\xc3", "\"\xEF\xBF\xBD\""},                               // truncated
        {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},               // overlong
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"q\"\xff\n", "\"q\\\"\xEF\xBF\xBD\\n\""},                  // escapes still apply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto text = json_text(c.in);
        EXPECT_EQ(text, c.want);
        EXPECT_TRUE(parse(text)) << text;
    }
}

TEST(JsonWriterUtf8, AppendsAfterWhatIsThere) {
    std::string out = "[1,";
    write_string(out, "\xff");
    EXPECT_EQ(out, "[1,\"\xEF\xBF\xBD\"");
}

TEST(JsonWriterUtf8, KeysAndValuesOfDocumentsToo) {
    boost::json::object o;
    o["\xfe"] = "\xff";
    auto text = write(o);
    EXPECT_EQ(text, "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}");
    EXPECT_TRUE(parse(text));
}

// The writer copies runs of plain text a word at a time: every case below is
// placed at each offset within a word, with plain text on either side, so
// that the byte that stops a run falls at every position of a word, at its
// edges and across two words.
TEST(JsonWriterRuns, EscapesAtEveryOffsetOfAWord) {
    struct Case {
        std::string in;
        std::string want;  // without the quotes
    } cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"\x0b", "\\u000b"},
        {" /\x7f~!", " /\x7f~!"},                         // plain: space, slash, DEL
        {"\xc3\xa9", "\xc3\xa9"},                         // two-byte UTF-8
        {"\xe2\x82\xac", "\xe2\x82\xac"},                 // three-byte
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // four-byte
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // the largest of each
        {"\xc3\xa9\"\xe2\x82\xac\n", "\xc3\xa9\\\"\xe2\x82\xac\\n"},
        {"\xff", "\xEF\xBF\xBD"},                         // invalid: replaced, escapes still apply
        {"\xc3", "\xEF\xBF\xBD"},                         // truncated
        {"\xe2\x82", "\xEF\xBF\xBD"},
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\x80", "\xEF\xBF\xBD"},                         // lone continuation
        {"\"\xfe\\", "\\\"\xEF\xBF\xBD\\\\"},
    };
    for (const auto& c : cases) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
                std::string pad_before(before, 'a'), pad_after(after, 'z');
                SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " after " << before << " plain bytes, before "
                                                << after);
                EXPECT_EQ(json_text(pad_before + c.in + pad_after), "\"" + pad_before + c.want + pad_after + "\"");
            }
        }
    }
}

// What the writer gives, one byte at a time: the text's own bytes when it
// is UTF-8 (else its lossy form), with the JSON escapes.
std::string reference_text(std::string_view s) {
    std::string text = utf8::lossy(s);
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

// Random strings drawn mostly from plain text with the bytes that stop a run
// mixed in (a fixed seed: the same strings on every run).
TEST(JsonWriterRuns, SameAsOneByteAtATime) {
    std::mt19937 rng(20261218);
    const std::string pieces[] = {"a", "Zz09+/=", "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x82",
                                  "\x80", "\xed\xa0\x80", "abcdefgh", "ABCDEFGHIJKLMNOP"};
    const std::size_t plain = 3;  // the first pieces are drawn more often: long plain runs
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        const int count = static_cast<int>(rng() % 40);
        for (int k = 0; k < count; ++k) {
            std::size_t pick = rng() % 4 == 0 ? rng() % std::size(pieces) : rng() % plain;
            s += pieces[pick];
        }
        ASSERT_EQ(json_text(s), reference_text(s)) << "round " << round;
    }
}

}  // namespace
}  // namespace velk::protocol::json
