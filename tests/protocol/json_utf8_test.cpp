#include "protocol/json.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velk::protocol::json
