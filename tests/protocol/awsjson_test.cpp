#include "protocol/awsjson.h"

#include "protocol/json.h"
#include "protocol/scalars.h"
#include "support/json_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bj = boost::json;
namespace pj = velk::protocol::json;
using velk::core::AwsError;
using velk::test_support::js;

namespace {

const char* kPrefix = "Start of structure or map found where not expected: ";

}  // namespace

TEST(AwsJsonReplies, ResponseHeadersAndCanonicalBody) {
    bj::object out;
    out["b"] = 1;
    out["a"] = true;
    auto r = pj::response("1.1", "r1", out);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "application/x-amz-json-1.1"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"x-amzn-requestid", "r1"}));
    EXPECT_EQ(r.body, R"({"a":true,"b":1})");
    EXPECT_EQ(pj::response("1.0", "r", bj::object()).body, "{}");
}

TEST(AwsJsonReplies, ErrorWithQueryErrorFlag) {
    AwsError e = AwsError::sender_error(400, "InvalidAction", "Could not find operation Foo for this service");
    auto r = pj::error_response("1.0", e, "r1", true);
    EXPECT_EQ(r.status, 400);
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "application/x-amz-json-1.0"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"x-amzn-requestid", "r1"}));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"x-amzn-query-error", "InvalidAction;Sender"}));
    EXPECT_EQ(r.body, R"({"__type":"InvalidAction","message":"Could not find operation Foo for this service"})");

    auto plain = pj::error_response("1.0", e, "r1", false);
    EXPECT_EQ(plain.headers.size(), 2u);
    EXPECT_EQ(plain.body, r.body);

    AwsError server = AwsError::receiver(501, "NotImplemented", "velk does not implement sqs:Foo yet");
    auto s = pj::error_response("1.0", server, "r2", true);
    EXPECT_EQ(s.status, 501);
    EXPECT_EQ(s.headers[2].second, "NotImplemented;Receiver");
}

TEST(AwsJsonReplies, ErrorExtraMembers) {
    struct Case {
        const char* name;
        const char* value;
        const char* body;
    };
    const Case cases[] = {
        {"CancellationReasons", R"([{"Code":"None"},{"Code":"ConditionalCheckFailed"}])",
         R"({"CancellationReasons":[{"Code":"None"},{"Code":"ConditionalCheckFailed"}],"__type":"C","message":"m"})"},
        {"CancellationReasons", "{oops", R"({"CancellationReasons":"{oops","__type":"C","message":"m"})"},
        {"CancellationReasons", "", R"({"CancellationReasons":"","__type":"C","message":"m"})"},
        {"Item", " [1]", R"({"Item":" [1]","__type":"C","message":"m"})"},
        {"Item", "[1] \n", R"({"Item":[1],"__type":"C","message":"m"})"},
        // Byte order: upper-case letters sort before "_", lower-case after "m".
        {"Zed", "z", R"({"Zed":"z","__type":"C","message":"m"})"},
        {"zed", "z", R"({"__type":"C","message":"m","zed":"z"})"},
        {"Alpha", "a", R"({"Alpha":"a","__type":"C","message":"m"})"},
        {"message", "replaced", R"({"__type":"C","message":"replaced"})"},
    };
    for (const Case& c : cases) {
        AwsError e = AwsError::sender_error(400, "C", "m");
        e.extra.emplace_back(c.name, c.value);
        EXPECT_EQ(pj::error_response("1.0", e, "r", false).body, c.body) << c.name << "=" << c.value;
    }
}

TEST(AwsJsonReplies, ErrorMessageIsEscapedAsStandardJson) {
    AwsError e = AwsError::sender_error(400, "C", std::string("a\0b\"\xCC\x81", 6));
    EXPECT_EQ(pj::error_response("1.0", e, "r", false).body, "{\"__type\":\"C\",\"message\":\"a\\u0000b\\\"\xCC\x81\"}");
}

TEST(AwsJsonReaders, AcceptAndRefuse) {
    EXPECT_EQ(pj::read_i32(js("2147483647"), "Limit").value(), 2147483647);
    EXPECT_EQ(pj::read_i32(js("-2147483648"), "Limit").value(), -2147483648LL);
    for (const char* bad : {"2147483648", "-2147483649", "5.0", "\"5\"", "true", "null"}) {
        auto r = pj::read_i32(js(bad), "Limit");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, std::string(kPrefix) + "Limit must be an integer");
        EXPECT_EQ(r.error().code, "SerializationException");
        EXPECT_EQ(r.error().status, 400);
        EXPECT_TRUE(r.error().sender);
    }
    EXPECT_EQ(pj::read_i64(js("9223372036854775807"), "n").value(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(pj::read_i64(js("-9223372036854775808"), "n").value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(pj::read_i64(js("9223372036854775808"), "n"));
    EXPECT_FALSE(pj::read_i64(js("1.5"), "n"));
    EXPECT_EQ(pj::read_f64(js("3"), "n").value(), 3.0);
    EXPECT_EQ(pj::read_f64(js("-3"), "n").value(), -3.0);
    EXPECT_EQ(pj::read_f64(js("\"3\""), "n").error().message, std::string(kPrefix) + "n must be a number");
    EXPECT_EQ(pj::read_bool(js("false"), "b").value(), false);
    EXPECT_EQ(pj::read_bool(js("0"), "b").error().message, std::string(kPrefix) + "b must be a boolean");
    EXPECT_EQ(pj::read_string(js("\"x\""), "s").value(), "x");
    EXPECT_EQ(pj::read_string(js("1"), "s").error().message, std::string(kPrefix) + "s must be a string");
}

TEST(AwsJsonReaders, Blobs) {
    EXPECT_EQ(pj::read_blob(js("\"aGk=\""), "B").value(), "hi");
    EXPECT_EQ(pj::read_blob(js("\"aGk\""), "B").value(), "hi");
    for (const char* bad : {"\"aG k=\"", "1"}) {
        auto r = pj::read_blob(js(bad), "B");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, std::string(kPrefix) + "B must be a base64 string");
    }
}

TEST(AwsJsonReaders, ExpectObjectNamesTheRequestBody) {
    auto r = pj::expect_object(js("[]"), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string(kPrefix) + "request body must be an object");
    EXPECT_EQ(pj::expect_object(js("1"), "Entries.2").error().message,
              std::string(kPrefix) + "Entries.2 must be an object");
    EXPECT_TRUE(pj::expect_object(js("{}"), ""));
}

TEST(AwsJsonReaders, EpochSeconds) {
    EXPECT_EQ(pj::read_epoch_seconds(js("1700000000.5"), "T").value(), 1700000000);
    EXPECT_EQ(pj::read_epoch_seconds(js("-1.9"), "T").value(), -1);
    EXPECT_EQ(pj::read_epoch_seconds(js("1e300"), "T").value(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(pj::read_epoch_seconds(js("-1e300"), "T").value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(pj::read_epoch_seconds(js("18446744073709551615"), "T").value(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(pj::read_epoch_seconds(js("\"1\""), "T").error().message, std::string(kPrefix) + "T must be a number");
}

TEST(AwsJsonBuilders, Values) {
    EXPECT_TRUE(pj::number_value(std::nan("")).is_null());
    EXPECT_TRUE(pj::number_value(-std::numeric_limits<double>::infinity()).is_null());
    EXPECT_EQ(pj::value_to_text(pj::number_value(2.5)), "2.5");
    EXPECT_EQ(pj::value_to_text(pj::number_value(1.0)), "1.0");
    EXPECT_EQ(pj::value_to_text(pj::blob_value("hi")), "\"aGk=\"");
    // Every length modulo three, bytes of every value: the same text as encode.
    std::string bytes;
    for (int k = 0; k < 300; ++k) {
        bytes.push_back(static_cast<char>(k * 7 + 3));
        ASSERT_EQ(pj::blob_value(bytes), boost::json::value(velk::protocol::base64::encode(bytes))) << k;
    }
    EXPECT_EQ(pj::blob_value(std::string_view()), boost::json::value(""));
    EXPECT_EQ(pj::value_to_text(pj::string_value("a\"b")), R"("a\"b")");
    EXPECT_EQ(pj::copy_value(js("[1]")), js("[1]"));
    EXPECT_EQ(pj::clone_value(js("{}")).value(), js("{}"));
}
