#include "core/error.h"
#include "core/request.h"
#include "core/sigv4.h"

#include <gtest/gtest.h>

#include <set>

namespace velk::core {
namespace {

TEST(AwsErrorTest, SharedConstructors) {
    struct Case {
        AwsError err;
        std::uint16_t status;
        const char* code;
        const char* message;
        bool sender;
    };
    const Case cases[] = {
        {error::not_implemented("sqs", "Foo"), 501, "NotImplemented", "velk does not implement sqs:Foo yet", false},
        {error::invalid_action("Foo"), 400, "InvalidAction", "Could not find operation Foo for this service", true},
        {error::missing_parameter("QueueUrl"), 400, "MissingParameter", "The request must contain the parameter QueueUrl.",
         true},
        {error::sqlite_error("disk I/O error"), 500, "InternalFailure", "storage error: disk I/O error", false},
        {error::storage_error("UNIQUE constraint failed: t.x"), 500, "InternalFailure",
         "storage error: UNIQUE constraint failed: t.x", false},
        {error::connection_error("unable to open database file"), 500, "InternalFailure",
         "storage connection error: unable to open database file", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.status, c.status) << c.message;
        EXPECT_EQ(c.err.code, c.code);
        EXPECT_EQ(c.err.message, c.message);
        EXPECT_EQ(c.err.sender, c.sender) << c.message;
        EXPECT_TRUE(c.err.extra.empty());
    }
}

TEST(AwsErrorTest, GeneralConstructorsAndTextForms) {
    auto s = AwsError::sender_error(404, "QueueDoesNotExist", "gone");
    EXPECT_TRUE(s.sender);
    EXPECT_EQ(s.status, 404);
    auto r = AwsError::receiver_owned(503, "ServiceUnavailable", std::string("later"));
    EXPECT_FALSE(r.sender);
    EXPECT_TRUE(AwsError::sender_owned(400, "A", "b").sender);
    EXPECT_FALSE(AwsError::receiver(500, "A", "b").sender);

    EXPECT_EQ(error::invalid_action("Foo").display(), "InvalidAction: Could not find operation Foo for this service");
    s.extra.emplace_back("BucketName", "b1");
    EXPECT_EQ(s.debug(),
              "AwsError { status: 404, code: \"QueueDoesNotExist\", message: \"gone\", sender: true, extra: [(\"BucketName\", "
              "\"b1\")] }");
}

TEST(RequestTest, SplitTarget) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"/queue?Action=ListQueues&Version=2012-11-05", "/queue", "Action=ListQueues&Version=2012-11-05"},
        {"/queue", "/queue", ""},
        {"/?", "/", ""},
        {"", "/", ""},
        {"?a=1", "/", "a=1"},
        {"/a?b?c", "/a", "b?c"},
        // Absolute form: scheme and authority are not part of the path.
        {"http://127.0.0.1:5070/velk-api/health", "/velk-api/health", ""},
        {"HTTP://h/q/1?x=http://y/", "/q/1", "x=http://y/"},
        {"http://h:1", "/", ""},
        {"http://h?a=1", "/", "a=1"},
        {"https://user@h/p#frag", "/p#frag", ""},
        // Not absolute form: left as sent.
        {"*", "*", ""},
        {"h/p", "h/p", ""},
    };
    for (const auto& c : cases) {
        auto [path, query] = Request::split_target(c.target);
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(query, c.query) << c.target;
    }
}

TEST(RequestTest, HeaderLookupIsFirstExactMatch) {
    Request req;
    req.headers = {{"host", "a"}, {"x-amz-target", "b"}, {"host", "c"}, {"x-pad", "  v  "}};
    EXPECT_EQ(req.header("host"), "a");
    EXPECT_EQ(req.header("Host"), std::nullopt);
    EXPECT_EQ(req.header("x-pad"), "  v  ");
    EXPECT_EQ(req.header("missing"), std::nullopt);
    Response resp;
    resp.headers = {{"content-type", "text/xml"}};
    EXPECT_EQ(resp.header("content-type"), "text/xml");
    auto copy = req.clone();
    copy.headers[0].second = "z";
    EXPECT_EQ(req.header("host"), "a");
}

TEST(RequestTest, UuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto u = new_uuid_string();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (std::size_t j = 0; j < u.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23)
                EXPECT_EQ(u[j], '-');
            else
                EXPECT_NE(std::string("0123456789abcdef").find(u[j]), std::string::npos) << u;
        }
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SigV4Test, AuthorizationHeader) {
    const std::string cred = "Credential=123456789012/20240101/us-east-1/sqs/aws4_request";
    const std::string sh = "SignedHeaders=host;x-amz-date";
    const std::string sig = "Signature=0123abcdef";
    struct Case {
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        {"AWS4-HMAC-SHA256 " + cred + ", " + sh + ", " + sig, true},
        {"AWS4-HMAC-SHA256 " + sh + ", " + cred + ", " + sig, true},
        {"AWS4-HMAC-SHA256" + cred, true},
        {"AWS4-HMAC-SHA256 \t" + cred + " ,", true},
        {"aws4-hmac-sha256 " + cred, false},
        {"AWS4-HMAC-SHA1 " + cred, false},
        {"AWS4-HMAC-SHA25", false},
        {"", false},
        {"AWS4-HMAC-SHA256 credential=123456789012/20240101/us-east-1/sqs/aws4_request", false},
        {"AWS4-HMAC-SHA256 " + sh + ", " + sig, false},
        // Only the first credential piece counts.
        {"AWS4-HMAC-SHA256 Credential=bad, " + cred, false},
    };
    for (const auto& c : cases) {
        auto scope = sigv4::parse_authorization(c.value);
        ASSERT_EQ(scope.has_value(), c.ok) << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(scope->access_key_id, "123456789012");
        EXPECT_EQ(scope->date, "20240101");
        EXPECT_EQ(scope->region, "us-east-1");
        EXPECT_EQ(scope->service, "sqs");
    }
}

TEST(SigV4Test, BareCredential) {
    struct Case {
        const char* text;
        bool ok;
        const char* key = "";
        const char* date = "";
        const char* region = "";
        const char* service = "";
    };
    const Case cases[] = {
        {"AKID/20240101/eu-west-1/s3/aws4_request", true, "AKID", "20240101", "eu-west-1", "s3"},
        {"123456789012///sqs/aws4_request", true, "123456789012", "", "", "sqs"},
        {"k////aws4_request", true, "k", "", "", ""},
        {"123456789012/20240101/us-east-1/sqs/aws4_request/", false},
        {"123456789012/20240101/us-east-1/sqs", false},
        {"123456789012/20240101/us-east-1/sqs/AWS4_REQUEST", false},
        {"/20240101/us-east-1/sqs/aws4_request", false},
        {"a/b/c/d/e/aws4_request", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto scope = sigv4::parse_credential(c.text);
        ASSERT_EQ(scope.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(scope->access_key_id, c.key);
        EXPECT_EQ(scope->date, c.date);
        EXPECT_EQ(scope->region, c.region);
        EXPECT_EQ(scope->service, c.service);
    }
}

}  // namespace
}  // namespace velk::core
