#include "protocol/query.h"

#include <gtest/gtest.h>

namespace p = velk::protocol;
namespace q = velk::protocol::query;
using velk::core::AwsError;

TEST(QueryParse, Pairs) {
    struct Case {
        const char* text;
        p::Pairs pairs;
    };
    const Case cases[] = {
        {"Action=Publish&Message=a+b%20c%2Bd", {{"Action", "Publish"}, {"Message", "a b c+d"}}},
        {"x=%zz&y=%4", {{"x", "%zz"}, {"y", "%4"}}},
        {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
        {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
        {"flag&=v&a==b", {{"flag", ""}, {"", "v"}, {"a", "=b"}}},
        {"x=a%26b%3Dc", {{"x", "a&b=c"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"", {}},
        {"&&", {}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"na%6De=v", {{"name", "v"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(q::parse_pairs(c.text), c.pairs) << c.text;
}

TEST(QueryParse, AppendAndLookupsTakeTheFirstMatch) {
    p::Pairs params = q::parse_pairs("Action=A&Name=query");
    q::append_pairs(params, q::parse_pairs("Name=body&Other=o"));
    EXPECT_EQ(params.size(), 4u);
    EXPECT_EQ(p::find_pair(params, "Name"), "query");
    EXPECT_EQ(p::find_pair(params, "name"), std::nullopt);
    EXPECT_EQ(q::get_string(params, "Other"), "o");
    EXPECT_EQ(q::get_string(params, "Missing"), std::nullopt);
}

TEST(QueryParse, HasMember) {
    p::Pairs params = {{"Tags.member.1.Key", "k"}};
    for (const char* yes : {"Tags", "Tags.member", "Tags.member.1", "Tags.member.1.Key"}) {
        EXPECT_TRUE(q::has_member(params, yes)) << yes;
    }
    for (const char* no : {"Tag", "Tags.member.2", "Tags.", "Tags.member.1.Key.x"}) {
        EXPECT_FALSE(q::has_member(params, no)) << no;
    }
}

TEST(QueryGetters, TypedValuesAndErrors) {
    p::Pairs params = {{"Enabled", "True"}, {"On", "true"}, {"Off", "false"}, {"MaxItems", "2147483648"},
                       {"Plus", "+7"},      {"Space", " 7"}, {"Empty", ""},     {"Big", "9223372036854775807"},
                       {"Data", "aGk"},     {"Bad", "a b"}};
    EXPECT_EQ(q::get_bool(params, "On").value(), true);
    EXPECT_EQ(q::get_bool(params, "Off").value(), false);
    EXPECT_EQ(q::get_bool(params, "Absent").value(), std::nullopt);
    auto b = q::get_bool(params, "Enabled");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().status, 400);
    EXPECT_EQ(b.error().code, "InvalidParameterValue");
    EXPECT_EQ(b.error().message, "Value 'True' at 'Enabled' must be true or false");
    EXPECT_TRUE(b.error().sender);

    EXPECT_EQ(q::get_i32(params, "MaxItems").error().message, "Value '2147483648' at 'MaxItems' is not a valid i32");
    EXPECT_EQ(q::get_i32(params, "Plus").value(), 7);
    EXPECT_EQ(q::get_i32(params, "Space").error().message, "Value ' 7' at 'Space' is not a valid i32");
    EXPECT_FALSE(q::get_i32(params, "Empty"));
    EXPECT_EQ(q::get_i32(params, "Absent").value(), std::nullopt);
    EXPECT_EQ(q::get_i64(params, "MaxItems").value(), 2147483648LL);
    EXPECT_EQ(q::get_i64(params, "Big").value(), 9223372036854775807LL);
    EXPECT_EQ(q::get_i64(params, "Empty").error().message, "Value '' at 'Empty' is not a valid i64");

    EXPECT_EQ(q::get_base64(params, "Data").value(), "hi");
    EXPECT_EQ(q::get_base64(params, "Bad").error().message, "Value at 'Bad' is not valid base64");
    EXPECT_EQ(q::get_base64(params, "Absent").value(), std::nullopt);
}

TEST(QueryKeys, MemberKey) {
    EXPECT_EQ(q::member_key("Attributes.entry.1", "key"), "Attributes.entry.1.key");
    EXPECT_EQ(q::member_key(std::nullopt, "key"), "key");
}

TEST(QueryReplies, SuccessDocument) {
    auto r = q::response("N", "ListTopics", "ListTopicsResult", "r1", "<Topics/>");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "text/xml"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"x-amzn-requestid", "r1"}));
    EXPECT_EQ(r.body,
              "<ListTopicsResponse xmlns=\"N\"><ListTopicsResult><Topics/></ListTopicsResult>"
              "<ResponseMetadata><RequestId>r1</RequestId></ResponseMetadata></ListTopicsResponse>");
    EXPECT_EQ(q::response("N", "CreateTopic", "CreateTopicResult", "r", "").body,
              "<CreateTopicResponse xmlns=\"N\"><CreateTopicResult></CreateTopicResult>"
              "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></CreateTopicResponse>");
    EXPECT_EQ(q::response("N", "UpdateSSHPublicKey", std::nullopt, "r", "ignored").body,
              "<UpdateSSHPublicKeyResponse xmlns=\"N\"><ResponseMetadata><RequestId>r</RequestId>"
              "</ResponseMetadata></UpdateSSHPublicKeyResponse>");
}

TEST(QueryReplies, ErrorDocument) {
    AwsError e = AwsError::sender_error(404, "NotFound", "Topic does not exist");
    e.extra.emplace_back("Extra", "not written");
    auto r = q::error_response("N", e, "r1");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers[0].second, "text/xml");
    EXPECT_EQ(r.body,
              "<ErrorResponse xmlns=\"N\"><Error><Type>Sender</Type><Code>NotFound</Code>"
              "<Message>Topic does not exist</Message></Error><RequestId>r1</RequestId></ErrorResponse>");
    AwsError s = AwsError::receiver(500, "InternalFailure", "a < b");
    EXPECT_EQ(q::error_response("N", s, "r2").body,
              "<ErrorResponse xmlns=\"N\"><Error><Type>Receiver</Type><Code>InternalFailure</Code>"
              "<Message>a &lt; b</Message></Error><RequestId>r2</RequestId></ErrorResponse>");
    // No namespace (no service's): no xmlns at all, not an empty one.
    EXPECT_EQ(q::error_response("", s, "r4").body,
              "<ErrorResponse><Error><Type>Receiver</Type><Code>InternalFailure</Code>"
              "<Message>a &lt; b</Message></Error><RequestId>r4</RequestId></ErrorResponse>");
    auto h = q::http_response(418, "r3", "x");
    EXPECT_EQ(h.status, 418);
    EXPECT_EQ(h.body, "x");
}
