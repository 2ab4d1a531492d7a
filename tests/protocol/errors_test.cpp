#include "protocol/errors.h"

#include "protocol/awsjson.h"
#include "protocol/query.h"
#include "protocol/scalars.h"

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
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidThing</Code>"
         "<Message>bad &lt;thing&gt; &amp; &quot;more&quot;</Message><RequestId>rid</RequestId>"
         "<HostId>velk</HostId></Error>"},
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
    EXPECT_EQ(rest.body, R"({"Type":"Service","message":"later"})");
    EXPECT_EQ(rest.status, 503);
    EXPECT_NE(error_response(aws_query, "ns", err, "r4").body.find("<Type>Receiver</Type>"), std::string::npos);
}

TEST(ErrorResponse, RestXmlCarriesTheErrorsExtraFieldsInOrder) {
    auto err = core::AwsError::sender_error(416, "InvalidRange", "The requested range is not satisfiable");
    err.extra = {{"ActualObjectSize", "0"}, {"RangeRequested", "bytes=0-65535<"}};
    auto r = error_response(rest_xml, "", err, "rid");
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidRange</Code>"
              "<Message>The requested range is not satisfiable</Message><ActualObjectSize>0</ActualObjectSize>"
              "<RangeRequested>bytes=0-65535&lt;</RangeRequested><RequestId>rid</RequestId><HostId>velk</HostId>"
              "</Error>");
    EXPECT_EQ(header(r, "x-amz-request-id"), "rid");
    EXPECT_EQ(header(r, "x-amz-id-2"), "velk");
    EXPECT_EQ(r.body, rest_xml_error(err, "rid").body);
}

TEST(ErrorResponse, RestJsonHeadersComeInAFixedOrder) {
    auto r = rest_json_error(core::AwsError::sender_error(404, "ResourceNotFoundException", "gone"), "r1");
    using H = std::pair<std::string, std::string>;
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (H{"content-type", "application/json"}));
    EXPECT_EQ(r.headers[1], (H{"x-amzn-errortype", "ResourceNotFoundException"}));
    EXPECT_EQ(r.headers[2], (H{"x-amzn-requestid", "r1"}));
    EXPECT_EQ(r.body, R"({"Type":"User","message":"gone"})");
}

// The message-only form: the code in a header of its own spelling, no
// request id, and no header at all for an error that names no code.
TEST(ErrorResponse, RestJsonMessageFormCarriesTheCodeOnlyInItsHeader) {
    using H = std::pair<std::string, std::string>;
    auto err = core::AwsError::sender_error(409, "ConflictException", "Stage \"dev\" exists");
    auto r = rest_json_error(err, "r1", RestJsonErrorBody::message);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.headers, (std::vector<H>{{"content-type", "application/json"}, {"x-amzn-ErrorType", "ConflictException"}}));
    EXPECT_EQ(r.body, R"({"message":"Stage \"dev\" exists"})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, err);

    auto bare = rest_json_error(core::AwsError::sender_error(405, "", "Method not allowed"), "r2",
                                RestJsonErrorBody::message);
    EXPECT_EQ(bare.status, 405);
    EXPECT_EQ(bare.headers, (std::vector<H>{{"content-type", "application/json"}}));
    EXPECT_EQ(bare.body, R"({"message":"Method not allowed"})");
    EXPECT_FALSE(bare.error);
}

// The server's own JSON error: the awsJson document under
// "application/json".
TEST(ErrorResponse, JsonErrorUsesStandardEscaping) {
    auto r = json_error(core::AwsError::sender_error(400, "Bad\"Code", std::string("line\nnul\0x\u0301", 12)),
                        "rid");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-amzn-requestid"), "rid");
    EXPECT_EQ(r.body, "{\"__type\":\"Bad\\\"Code\",\"message\":\"line\\nnul\\u0000x\u0301\"}");
    using H = std::pair<std::string, std::string>;
    EXPECT_EQ(r.headers, (std::vector<H>{{"content-type", "application/json"}, {"x-amzn-requestid", "rid"}}));
}

// Every quoted request value is UTF-8 that an XML document may hold, as the
// JSON writer would write it; valid text is quoted as it is.
TEST(Quotable, KeepsValidTextAndWritesTheRestAsReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain 'text' <b>", "plain 'text' <b>"},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"caf\xE9\xC0\xAF", "caf\uFFFD\uFFFD\uFFFD"},
        {"\xFF", "\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"a\x01" "b\x1F", "a\uFFFD" "b\uFFFD"},
        {std::string("a\0b", 3), "a\uFFFDb"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
    };
    for (const auto& [value, quoted] : cases) EXPECT_EQ(quotable(value), quoted) << value;
    EXPECT_EQ(invalid_value_message("x-amz-acl", "\xE9"), "Invalid value '\uFFFD' for x-amz-acl");
}

// Each XML error document is UTF-8 whatever bytes its message or fields
// were given; the JSON ones too.
TEST(ErrorResponse, EveryFormIsUtf8WhateverBytesItQuotes) {
    auto err = core::AwsError::sender_error(400, "InvalidArgument", "Invalid value 'caf\xE9' for X");
    err.extra.emplace_back("ArgumentValue", "caf\xE9");
    for (auto protocol : {aws_json_1_0, aws_json_1_1, aws_query, rest_xml, rest_json}) {
        auto r = error_response(protocol, "urn:n", err, "rid");
        EXPECT_TRUE(utf8::is_valid(r.body)) << r.body;
        EXPECT_NE(r.body.find("caf\uFFFD"), std::string::npos) << r.body;
    }
    // A control character a message quotes, which an XML document may not
    // hold even as a reference, whichever service made the message.
    auto named = core::AwsError::sender_error(404, "NoSuchEntity", "Group a\x01" "b not found");
    for (auto protocol : {aws_query, rest_xml}) {
        auto r = error_response(protocol, "urn:n", named, "rid");
        EXPECT_EQ(r.body.find("&#1;"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("<Message>Group a\uFFFDb not found</Message>"), std::string::npos) << r.body;
    }
}

// An S3 error document's fields name what the request named (a key, an
// upload id) and write what XML cannot hold as U+FFFD, as its message does,
// never as a reference: boto3 and the aws CLI read the document with expat,
// which refuses one, and would lose the error's code.
TEST(ErrorResponse, RestXmlFieldsWriteWhatXmlCannotHoldAsReplacement) {
    auto err = core::AwsError::sender_error(404, "NoSuchKey", "The specified key does not exist: k\x01");
    err.extra.emplace_back("Key", "k\x01\uFFFE");
    err.extra.emplace_back("StorageClassRequested", "s\uFFFF");
    err.extra.emplace_back("UploadId", "u\x1B");
    auto r = rest_xml_error(err, "rid");
    EXPECT_NE(r.body.find("<Message>The specified key does not exist: k\uFFFD</Message><Key>k\uFFFD\uFFFD</Key>"
                          "<StorageClassRequested>s\uFFFD</StorageClassRequested><UploadId>u\uFFFD</UploadId>"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("&#x"), std::string::npos) << r.body;
}

// The per-protocol renderers that services call directly keep the error too,
// so the server's log of unsupported calls reads it instead of the body.
TEST(ErrorResponse, DirectRenderersKeepTheirError) {
    auto err = core::AwsError::sender_error(400, "AWS.SimpleQueueService.NonExistentQueue", "gone");
    const core::Response answers[] = {
        json::error_response("1.0", err, "r", true),
        json::error_response("1.1", err, "r", false),
        query::error_response("urn:n", err, "r"),
        rest_json_error(err, "r"),
        rest_xml_error(err, "r"),
    };
    for (const auto& a : answers) {
        ASSERT_TRUE(a.error) << a.body;
        EXPECT_EQ(*a.error, err);
    }
    EXPECT_EQ(header(answers[0], "x-amzn-query-error"), "AWS.SimpleQueueService.NonExistentQueue;Sender");
}

}  // namespace
}  // namespace velk::protocol
