#include "core/sigv4.h"

#include <gtest/gtest.h>

namespace velk::core::sigv4 {
namespace {

TEST(Sigv4, PresignedQueryCredential) {
    struct Case {
        const char* query;
        std::optional<std::string> service;
    } cases[] = {
        {"X-Amz-Credential=AKID%2F20240101%2Fus-west-2%2Fs3%2Faws4_request", "s3"},
        {"a=b&X-Amz-Credential=AKID%2f20240101%2fus-west-2%2fs3%2faws4_request&x=y", "s3"},
        {"X-Amz-Credential=AKID/20240101/us-west-2/sqs/aws4_request", "sqs"},
        {"x-amz-credential=AKID%2F20240101%2Fus-west-2%2Fs3%2Faws4_request", std::nullopt},
        {"X-Amz-Credential=AKID%2F20240101%2Fus-west-2%2Fs3", std::nullopt},
        {"X-Amz-Credential=%2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto scope = parse_presigned_query(c.query);
        EXPECT_EQ(scope ? std::optional<std::string>(scope->service) : std::nullopt, c.service);
        if (scope) {
            EXPECT_EQ(scope->access_key_id, "AKID");
        }
    }
}

TEST(Sigv4, RequestScopePrefersTheAuthorizationHeader) {
    Request r;
    r.headers = {{"authorization",
                  "AWS4-HMAC-SHA256 Credential=KEY/20240101/eu-west-1/sqs/aws4_request, SignedHeaders=host"}};
    r.query = "X-Amz-Credential=AKID%2F20240101%2Fus-west-2%2Fs3%2Faws4_request";
    EXPECT_EQ(request_scope(r)->service, "sqs");
    r.headers = {{"authorization", "Bearer x"}};
    EXPECT_EQ(request_scope(r)->service, "s3");
}

}  // namespace
}  // namespace velk::core::sigv4
