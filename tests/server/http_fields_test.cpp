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

// The Host forms that make a request bad: the minor version, how many Host
// fields and the first one's value in, the refusal out.
TEST(HttpFields, HostForms) {
    struct Case {
        unsigned minor;
        std::size_t hosts;
        std::string_view host;
        bool bad;
    } cases[] = {
        {1, 1, "127.0.0.1:5070", false}, {1, 0, "", true},  {1, 1, "", true},  {1, 2, "127.0.0.1", true},
        {0, 0, "", false},               {0, 1, "", false}, {0, 2, "a", true}, {0, 1, "velk", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_form_error(c.minor, c.hosts, c.host).has_value(), c.bad)
            << c.minor << " " << c.hosts << " " << c.host;
}

TEST(HttpFields, AbsoluteFormAuthority) {
    EXPECT_EQ(absolute_form_authority("http://evil.example:5070/velk-api/health"), "evil.example:5070");
    EXPECT_EQ(absolute_form_authority("HTTP://127.0.0.1?x"), "127.0.0.1");
    EXPECT_EQ(absolute_form_authority("http://[::1]:5070"), "[::1]:5070");
    EXPECT_EQ(absolute_form_authority("http://user:pw@velk:1/x"), "velk:1");
    EXPECT_EQ(absolute_form_authority("http:///x"), "");
    EXPECT_FALSE(absolute_form_authority("/velk-api/health"));
    EXPECT_FALSE(absolute_form_authority("*"));
    EXPECT_FALSE(absolute_form_authority("127.0.0.1:5070"));
    EXPECT_FALSE(absolute_form_authority(""));
}

}  // namespace
}  // namespace velk::server
