#include "server/unsupported.h"

#include <gtest/gtest.h>

namespace velk::server::unsupported {
namespace {

using C = Classification;

TEST(Unsupported, ClassifyErrorCode) {
    struct Case {
        const char* code;
        const char* message;
        std::optional<C> want;
    } cases[] = {
        {"InvalidAction", "", C{"unknown_operation", {}}},
        {"com.amazonaws.sqs#InvalidAction", "", C{"unknown_operation", {}}},
        {"InvalidAction:extra", "", C{"unknown_operation", {}}},
        {"UnknownOperationException", "x", C{"unknown_operation", {}}},
        {"ResourceNotFoundException", "Unknown operation", C{"unknown_operation", {}}},
        {"ResourceNotFoundException", "Function not found", std::nullopt},
        {"NotImplemented", "velk does not implement sqs:ListDeadLetterSourceQueues yet",
         C{"not_implemented", "ListDeadLetterSourceQueues"}},
        {"NotImplementedException", "velk does not implement lambda: yet", C{"not_implemented", ""}},
        {"NotImplemented", "velk does not implement nothing yet", C{"not_implemented", {}}},
        {"NotImplemented", "not ours", C{"not_implemented", {}}},
        {"ValidationException", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " / " + c.message);
        EXPECT_EQ(classify_error_code(c.code, c.message), c.want);
    }
}

TEST(Unsupported, ClassifyReply) {
    core::Response ok{{}, R"({"__type":"InvalidAction"})", 200};
    EXPECT_FALSE(classify_reply(ok));
    core::Response json{{}, R"({"__type":"com.amazonaws.sqs#InvalidAction","message":"x"})", 400};
    EXPECT_EQ(classify_reply(json), (C{"unknown_operation", {}}));
    core::Response validation{{}, R"({"__type":"ValidationException"})", 400};
    EXPECT_FALSE(classify_reply(validation));
    core::Response lambda{{{"X-Amzn-ErrorType", "ResourceNotFoundException"}},
                          R"({"Type":"User","message":"Unknown operation"})", 404};
    EXPECT_EQ(classify_reply(lambda), (C{"unknown_operation", {}}));
    core::Response lambda_missing{{{"x-amzn-errortype", "ResourceNotFoundException"}},
                                  R"({"Type":"User","message":"Function not found"})", 404};
    EXPECT_FALSE(classify_reply(lambda_missing));
    core::Response xml{{},
                       "<ErrorResponse><Error><Code>NotImplemented</Code><Message>velk does not implement sns:FooBar "
                       "yet</Message></Error></ErrorResponse>",
                       501};
    EXPECT_EQ(classify_reply(xml), (C{"not_implemented", "FooBar"}));
    core::Response binary{{}, "\xff\xfe<Code>NotImplemented</Code>", 501};
    EXPECT_FALSE(classify_reply(binary));
}

TEST(Unsupported, ReplyErrorCode) {
    EXPECT_EQ(reply_error_code({{{"X-Amzn-ErrorType", "ValidationException:extra"}}, "", 400}),
              "ValidationException");
    EXPECT_EQ(reply_error_code({{}, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist"})", 400}), "QueueDoesNotExist");
    EXPECT_EQ(reply_error_code({{}, R"({"code":"Lower","Code":"Upper"})", 400}), "Lower");
    EXPECT_EQ(reply_error_code({{}, R"({"__type":5,"code":"x"})", 400}), std::nullopt);
    EXPECT_EQ(reply_error_code({{}, "<Error><Code>NoSuchKey</Code></Error>", 404}), "NoSuchKey");
    EXPECT_EQ(reply_error_code({{}, "<a:Error xmlns:a=\"u\"><a:Code>Pfx</a:Code></a:Error>", 404}), "Pfx");
    EXPECT_EQ(reply_error_code({{}, "<Error><Code></Code></Error>", 404}), std::nullopt);
    EXPECT_EQ(reply_error_code({{}, "", 204}), std::nullopt);
    EXPECT_EQ(reply_error_code({{}, "plain text", 500}), std::nullopt);
}

TEST(Unsupported, XmlElementTextIsAPlainSearch) {
    EXPECT_EQ(xml_element_text("<a><Code>X</Code></a>", "Code"), "X");
    EXPECT_EQ(xml_element_text("<Code a=\"1\">X</Code>", "Code"), std::nullopt);
    EXPECT_EQ(xml_element_text("<Code>X", "Code"), std::nullopt);
}

TEST(Unsupported, CallRecordKeepsTheRequestAndTheGivenOperation) {
    core::RequestContext ctx{"123456789012", "eu-west-1", "rid", "http://x", std::nullopt};
    core::Request r;
    r.method = "POST";
    r.path = "/q";
    // The dispatcher names the operation; the record does not read it again.
    r.headers = {{"x-amz-target", "AmazonSQS.FooBar"}};
    auto c = call_record("sqs", r, ctx, "unroutable", "Given");
    EXPECT_EQ(c.operation, "Given");
    EXPECT_EQ(c.service, "sqs");
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.path, "/q");
    EXPECT_EQ(c.account_id, "123456789012");
    EXPECT_EQ(c.region, "eu-west-1");
    EXPECT_EQ(c.reason, "unroutable");
    EXPECT_EQ(call_record(std::nullopt, r, ctx, "x", std::nullopt).operation, std::nullopt);
}

TEST(Unsupported, NormalizedCode) {
    EXPECT_EQ(normalized_code("com.amazonaws.sqs#InvalidAction"), "InvalidAction");
    EXPECT_EQ(normalized_code("ValidationException:http://internal"), "ValidationException");
    EXPECT_EQ(normalized_code("a#b#C:x#y"), "C");
    EXPECT_EQ(normalized_code("Plain"), "Plain");
}

TEST(Unsupported, LogCountsOrdersAndCaps) {
    UnsupportedLog log;
    auto call = [](std::optional<std::string> service, std::string path) {
        return UnsupportedCall{std::move(service), "Op", "POST", std::move(path), "1", "r", "unroutable"};
    };
    log.record(call("sqs", "/b"));
    log.record(call(std::nullopt, "/z"));
    log.record(call("sqs", "/a"));
    log.record(call("sqs", "/a"));
    EXPECT_EQ(log.listing(),
              R"({"calls":[)"
              R"({"account_id":"1","count":1,"method":"POST","operation":"Op","path":"/z","reason":"unroutable","region":"r","service":null},)"
              R"({"account_id":"1","count":2,"method":"POST","operation":"Op","path":"/a","reason":"unroutable","region":"r","service":"sqs"},)"
              R"({"account_id":"1","count":1,"method":"POST","operation":"Op","path":"/b","reason":"unroutable","region":"r","service":"sqs"})"
              R"(],"dropped_calls":0})");

    log.clear();
    EXPECT_EQ(log.listing(), R"({"calls":[],"dropped_calls":0})");
    for (int i = 0; i < 1000; ++i) log.record(call("s", "/" + std::to_string(i)));
    log.record(call("s", "/new"));
    log.record(call("s", "/0"));
    auto text = log.listing();
    EXPECT_NE(text.find(R"("dropped_calls":1})"), std::string::npos);
    EXPECT_EQ(text.find("/new"), std::string::npos);
    EXPECT_NE(text.find(R"("count":2,"method":"POST","operation":"Op","path":"/0")"), std::string::npos);
}

}  // namespace
}  // namespace velk::server::unsupported
