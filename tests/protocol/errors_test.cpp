#include "protocol/errors.h"

#include <gtest/gtest.h>

namespace velk::protocol {
namespace {

using enum WireProtocol;

std::string header(const core::Response& r, std::string_view name) {
    auto h = r.header(name);
    return h ? std::string(*h) : std::string("<none>");
}

TEST(ErrorResponse, EachProtocolRendersItsOwnForm) {
    auto err = core::AwsError::sender_error(400, "InvalidThing", "bad <thing> & \"more\"");
    struct Case {
        WireProtocol protocol;
        const char* content_type;
        const char* body;
    } cases[] = {
        {aws_json_1_0, "application/x-amz-json-1.0",
         R"({"__type":"InvalidThing","message":"bad <thing> & \"more\""})"},
        {aws_json_1_1, "application/x-amz-json-1.1",
         R"({"__type":"InvalidThing","message":"bad <thing> & \"more\""})"},
        {aws_query, "text/xml",
         "<ErrorResponse xmlns=\"https://ns.example/\"><Error><Type>Sender</Type><Code>InvalidThing</Code>"
         "<Message>bad &lt;thing&gt; &amp; &quot;more&quot;</Message></Error><RequestId>rid</RequestId>"
         "</ErrorResponse>"},
        {rest_xml, "application/xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InvalidThing</Code>"
         "<Message>bad &lt;thing&gt; &amp; &quot;more&quot;</Message><RequestId>rid</RequestId></Error>"},
        {rest_json, "application/json", R"({"Type":"User","message":"bad <thing> & \"more\""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(wire_protocol_name(c.protocol)));
        auto r = error_response(c.protocol, "https://ns.example/", err, "rid");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(header(r, "content-type"), c.content_type);
        EXPECT_EQ(r.body, c.body);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, err);
    }
}

TEST(ErrorResponse, RequestIdAndFaultSideTravelAsEachProtocolExpects) {
    auto err = core::AwsError::receiver(503, "ServiceUnavailable", "later");
    EXPECT_EQ(header(error_response(aws_json_1_0, "", err, "r1"), "x-amzn-requestid"), "r1");
    EXPECT_EQ(header(error_response(aws_json_1_0, "", err, "r1"), "x-amzn-query-error"), "<none>");
    EXPECT_EQ(header(error_response(rest_xml, "", err, "r2"), "x-amz-request-id"), "r2");
    auto rest = error_response(rest_json, "", err, "r3");
    EXPECT_EQ(header(rest, "x-amzn-errortype"), "ServiceUnavailable");
    EXPECT_EQ(rest.body, R"({"Type":"Server","message":"later"})");
    EXPECT_EQ(rest.status, 503);
    EXPECT_NE(error_response(aws_query, "ns", err, "r4").body.find("<Type>Receiver</Type>"), std::string::npos);
}

TEST(ErrorResponse, RestXmlCarriesTheErrorsExtraFields) {
    auto err = core::AwsError::sender_error(404, "NoSuchKey", "The specified key does not exist.");
    err.extra = {{"Key", "a/b"}};
    EXPECT_EQ(error_response(rest_xml, "", err, "rid").body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
              "<Message>The specified key does not exist.</Message><Key>a/b</Key><RequestId>rid</RequestId></Error>");
}

}  // namespace
}  // namespace velk::protocol
