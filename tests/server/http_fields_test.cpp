#include "server/http_fields.h"

#include <gtest/gtest.h>

namespace velk::server {
namespace {

TEST(HttpFields, HeaderNames) {
    EXPECT_TRUE(valid_header_name("x-amz-meta-a"));
    EXPECT_TRUE(valid_header_name("Content-Type"));
    EXPECT_TRUE(valid_header_name("a!#$%&'*+-.^_`|~9"));
    EXPECT_FALSE(valid_header_name(""));
    EXPECT_FALSE(valid_header_name("bad name"));
    EXPECT_FALSE(valid_header_name("bad:name"));
    EXPECT_FALSE(valid_header_name("bad\r\nname"));
    EXPECT_FALSE(valid_header_name("caf\xc3\xa9"));
}

TEST(HttpFields, OutgoingValues) {
    EXPECT_TRUE(valid_header_value(""));
    EXPECT_TRUE(valid_header_value("text/plain; charset=utf-8"));
    EXPECT_TRUE(valid_header_value("a\tb"));
    EXPECT_TRUE(valid_header_value("caf\xc3\xa9"));
    EXPECT_FALSE(valid_header_value("a\r\nInjected: yes"));
    EXPECT_FALSE(valid_header_value("a\nb"));
    EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(valid_header_value("a\x7f"));
}

TEST(HttpFields, IncomingValuesAreVisibleAscii) {
    EXPECT_TRUE(visible_ascii_value("AWS4-HMAC-SHA256 Credential=x"));
    EXPECT_TRUE(visible_ascii_value("a\tb ~"));
    EXPECT_FALSE(visible_ascii_value("caf\xc3\xa9"));
    EXPECT_FALSE(visible_ascii_value("a\x7f"));
    EXPECT_FALSE(visible_ascii_value("a\x01"));
}

TEST(HttpFields, ExpectContinue) {
    EXPECT_TRUE(is_100_continue("100-continue"));
    EXPECT_TRUE(is_100_continue("100-Continue"));
    EXPECT_FALSE(is_100_continue("100-continue "));
    EXPECT_FALSE(is_100_continue(""));
}

}  // namespace
}  // namespace velk::server
