#include "server/frontends.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velk::server {
namespace {

core::Request front_end_request(std::string method, std::string path) {
    core::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

// Which front end takes which request, told apart by the service its calls
// are traced with (the HTTP routes gateway traces none); none: the request
// goes on to the services.
TEST(FrontEnds, EachRequestGoesToTheFrontEndThatTakesIt) {
    struct Case {
        std::optional<std::string> named;
        std::string method;
        std::string path;
        std::optional<std::string_view> front_end;
    } cases[] = {
        {std::nullopt, "GET", "/velk-http", ""},
        {"sqs", "POST", "/velk-http/orders", ""},
        {std::nullopt, "GET", "/velk-httpx", std::nullopt},
        {"iotdata", "POST", "/topics/a/b", "iotdata"},
        {"iotdata", "GET", "/topics/a/b", std::nullopt},
        {"sqs", "POST", "/topics/a/b", std::nullopt},
        // API Gateway v2's control plane is a service the dispatcher finds.
        {std::nullopt, "GET", "/v2/apis", std::nullopt},
        {"apigateway", "DELETE", "/v2/apis/0000000001", std::nullopt},
        {"execute-api", "POST", "/prod/@connections/abc", "execute-api"},
        {"execute-api", "GET", "/prod/@connections/abc", std::nullopt},
        {"lambda", "POST", "/prod/@connections/abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const FrontEnd* f = find_front_end(c.named, std::nullopt, front_end_request(c.method, c.path));
        ASSERT_EQ(f != nullptr, c.front_end.has_value());
        if (f) {
            EXPECT_EQ(f->trace_service, *c.front_end);
        }
    }
}

// A call signed for a service is taken only by the front end that serves
// that service's signed calls: a path-style S3 request on a bucket
// "velk-http" is S3's.
TEST(FrontEnds, ASignedCallIsTakenOnlyForTheServiceItIsSignedFor) {
    struct Case {
        std::string signed_for;
        std::string method;
        std::string path;
        std::optional<std::string_view> front_end;
    } cases[] = {
        {"s3", "PUT", "/velk-http", std::nullopt},
        {"s3", "GET", "/velk-http/health", std::nullopt},
        {"sqs", "POST", "/velk-http/orders", std::nullopt},
        {"execute-api", "GET", "/velk-http/orders", ""},
        {"iotdata", "POST", "/topics/a/b", "iotdata"},
        {"s3", "POST", "/topics/a/b", std::nullopt},
        {"execute-api", "POST", "/prod/@connections/abc", "execute-api"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signed_for + " " + c.method + " " + c.path);
        const FrontEnd* f = find_front_end(c.signed_for, c.signed_for, front_end_request(c.method, c.path));
        ASSERT_EQ(f != nullptr, c.front_end.has_value());
        if (f) {
            EXPECT_EQ(f->trace_service, *c.front_end);
        }
    }
}

TEST(FrontEnds, TheirServiceNamesAreTheOnesTheyTraceWith) {
    for (auto name : {"iotdata", "execute-api"}) EXPECT_TRUE(is_front_end_service_name(name)) << name;
    for (auto name : {"", "sqs", "apigateway", "apigatewayv2", "velk-http"}) EXPECT_FALSE(is_front_end_service_name(name)) << name;
}

}  // namespace
}  // namespace velk::server
