#include "server/router.h"

#include "kit/row.h"
#include "server/catalogue.h"

#include <gtest/gtest.h>

namespace velk::server {
namespace {

using Kind = RouteMatch::Kind;

struct Case {
    const char* method;
    const char* path;
    Kind kind;
    RouteId route;
    const char* allow;
};

TEST(Router, MatchesTheRouteTable) {
    const Case cases[] = {
        {"GET", "/velk-api", Kind::Handler, RouteId::InspectionPage, ""},
        {"GET", "/velk-api/", Kind::Handler, RouteId::InspectionPage, ""},
        {"GET", "/velk-api/health", Kind::Handler, RouteId::Health, ""},
        {"HEAD", "/velk-api/health", Kind::Handler, RouteId::Health, ""},
        {"POST", "/velk-api/health", Kind::MethodNotAllowed, RouteId::Health, "GET, HEAD"},
        {"PUT", "/velk-api/reset", Kind::MethodNotAllowed, RouteId::Reset, "POST"},
        {"GET", "/velk-api/reset", Kind::MethodNotAllowed, RouteId::Reset, "POST"},
        {"POST", "/velk-api/reset", Kind::Handler, RouteId::Reset, ""},
        {"POST", "/rezu-api/reset", Kind::Handler, RouteId::Reset, ""},
        {"GET", "/velk-api/trace", Kind::Handler, RouteId::Trace, ""},
        {"GET", "/velk-api/unsupported", Kind::Handler, RouteId::Unsupported, ""},
        // The server keeps no route of a service's own paths: API Gateway's
        // control plane is a stage's path shape like any other, or the AWS
        // fallback.
        {"GET", "/v2/apis", Kind::Handler, RouteId::StageApiStage, ""},
        {"DELETE", "/v2/apis/abc", Kind::Fallback, RouteId{}, ""},
        {"GET", "/my-bucket", Kind::Handler, RouteId::StageApi, ""},
        {"GET", "/my-bucket/key", Kind::Handler, RouteId::StageApiStage, ""},
        {"PUT", "/my-bucket", Kind::Fallback, RouteId::StageApi, ""},
        {"POST", "/my-bucket/key", Kind::Fallback, RouteId::StageApiStage, ""},
        {"GET", "/", Kind::Fallback, RouteId{}, ""},
        {"POST", "/", Kind::Fallback, RouteId{}, ""},
        {"GET", "/velk-api/lambda/invocations", Kind::Fallback, RouteId{}, ""},
        {"GET", "/velk-api/health/", Kind::Fallback, RouteId{}, ""},
        {"GET", "/a/b/c", Kind::Fallback, RouteId{}, ""},
        {"GET", "//x", Kind::Fallback, RouteId{}, ""},
        {"GET", "/velk-api/resources/sqs/queues", Kind::Handler, RouteId::CollectionRows, ""},
        {"GET", "/velk-api/resources//queues", Kind::Fallback, RouteId{}, ""},
        {"POST", "/velk-api/dynamodb/query", Kind::Handler, RouteId::Console, ""},
        {"GET", "/velk-api/dynamodb/query", Kind::MethodNotAllowed, RouteId::Console, "POST"},
        {"GET", "/velk-api/s3/object", Kind::Handler, RouteId::Console, ""},
        {"HEAD", "/velk-api/sqs/messages", Kind::Handler, RouteId::Console, ""},
        {"POST", "/velk-api/sns/sms-messages", Kind::MethodNotAllowed, RouteId::Console, "GET, HEAD"},
        // A claimed console route is the owning service's, through the dispatcher.
        {"GET", "/velk-api/s3/notifications", Kind::Fallback, RouteId{}, ""},
        {"DELETE", "/velk-api/s3/notifications", Kind::Fallback, RouteId{}, ""},
        {"GET", "/mqtt", Kind::Handler, RouteId::Mqtt, ""},
        {"PUT", "/mqtt", Kind::MethodNotAllowed, RouteId::Mqtt, "GET, HEAD"},
        {"GET", "/velk-http/orders", Kind::Handler, RouteId::StageApiStage, ""},
        {"POST", "/velk-http/orders", Kind::Fallback, RouteId::StageApiStage, ""},
        // A browser's icon request is the server's; other methods may be
        // S3 calls for a bucket of that name.
        {"GET", "/favicon.ico", Kind::Handler, RouteId::Favicon, ""},
        {"HEAD", "/favicon.ico", Kind::Handler, RouteId::Favicon, ""},
        {"PUT", "/favicon.ico", Kind::Fallback, RouteId::Favicon, ""},
        {"GET", "/favicon.ico/key", Kind::Handler, RouteId::StageApiStage, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto m = match_route(c.method, c.path, Catalogue::linked(), std::nullopt);
        EXPECT_EQ(m.kind, c.kind);
        if (c.kind != Kind::Fallback || m.route != RouteId{}) {
            EXPECT_EQ(m.route, c.route);
        }
        EXPECT_EQ(m.allow, c.allow);
    }
}

TEST(Router, LiteralRoutesWinOverCaptures) {
    // "/velk-api/trace" also fits "/{api_id}/{stage_name}".
    const auto& catalogue = Catalogue::linked();
    EXPECT_EQ(match_route("GET", "/velk-api/trace", catalogue, std::nullopt).route, RouteId::Trace);
    EXPECT_EQ(match_route("POST", "/velk-api/reset", catalogue, std::nullopt).route, RouteId::Reset);
    EXPECT_EQ(match_route("GET", "/mqtt", catalogue, std::nullopt).route, RouteId::Mqtt);
}

TEST(Router, ConsoleRoutesComeFromTheRows) {
    const auto& catalogue = Catalogue::linked();
    auto m = match_route("GET", "/velk-api/s3/object", catalogue, std::nullopt);
    ASSERT_EQ(m.route, RouteId::Console);
    ASSERT_NE(m.row, nullptr);
    EXPECT_EQ(m.row, catalogue.find("s3"));
    ASSERT_NE(m.console, nullptr);
    EXPECT_EQ(m.console->path, "/velk-api/s3/object");
    EXPECT_EQ(m.console->serve, kit::ConsoleServe::handler);

    // A catalogue without that row has no such route.
    constexpr kit::ServiceRow other{.name = "other", .rank = 1};
    EXPECT_EQ(match_route("GET", "/velk-api/s3/object", Catalogue({&other}), std::nullopt).kind, Kind::Fallback);
    EXPECT_EQ(match_route("GET", "/velk-api/health", Catalogue({&other}), std::nullopt).route, RouteId::Health);
}

TEST(Router, CapturesHandTheirSegments) {
    auto m = match_route("GET", "/velk-api/resources/sqs/queues", Catalogue::linked(), std::nullopt);
    ASSERT_EQ(m.captures.size(), 2u);
    EXPECT_EQ(m.captures[0], (std::pair<std::string, std::string>{"service", "sqs"}));
    EXPECT_EQ(m.captures[1], (std::pair<std::string, std::string>{"table", "queues"}));
}

// A call signed for a service is that service's, whatever its path: a
// path-style S3 request on a bucket named like one of the server's own
// prefixes, on a key named like its endpoints, reaches S3. Only a socket's
// handshake signed for the service the socket serves keeps its route.
TEST(Router, SignedCallsGoToTheirService) {
    struct Signed {
        const char* method;
        const char* path;
        const char* service;
        Kind kind;
        RouteId route;
    };
    const Signed cases[] = {
        {"POST", "/velk-api/reset", "s3", Kind::Fallback, RouteId{}},
        {"POST", "/rezu-api/reset", "s3", Kind::Fallback, RouteId{}},
        {"PUT", "/velk-api", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/health", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/trace", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/resources", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/s3/object", "s3", Kind::Fallback, RouteId{}},
        {"POST", "/velk-api/dynamodb/query", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/ws", "s3", Kind::Fallback, RouteId{}},
        {"PUT", "/mqtt", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/mqtt", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/favicon.ico", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-http/orders", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/my-bucket", "s3", Kind::Fallback, RouteId{}},
        {"GET", "/velk-api/health", "sqs", Kind::Fallback, RouteId{}},
        // The sockets AWS's clients sign their handshake for.
        {"GET", "/mqtt", "iotdevicegateway", Kind::Handler, RouteId::Mqtt},
        {"GET", "/prod", "execute-api", Kind::Handler, RouteId::StageApi},
        {"GET", "/api/prod", "execute-api", Kind::Handler, RouteId::StageApiStage},
        {"GET", "/velk-api/health", "execute-api", Kind::Fallback, RouteId{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " signed for " + c.service);
        auto m = match_route(c.method, c.path, Catalogue::linked(), std::string_view(c.service));
        EXPECT_EQ(m.kind, c.kind);
        if (c.kind == Kind::Handler) {
            EXPECT_EQ(m.route, c.route);
        }
        EXPECT_FALSE(m.admin);
        EXPECT_TRUE(m.allow.empty());
    }
    // Unsigned, the same paths are the server's, its guard included.
    auto reset = match_route("POST", "/velk-api/reset", Catalogue::linked(), std::nullopt);
    EXPECT_EQ(reset.kind, Kind::Handler);
    EXPECT_EQ(reset.route, RouteId::Reset);
    EXPECT_TRUE(reset.admin);
    EXPECT_TRUE(match_route("GET", "/velk-api/lambda/invocations", Catalogue::linked(), std::nullopt).admin);
    EXPECT_FALSE(match_route("GET", "/mqtt", Catalogue::linked(), std::nullopt).admin);
}

TEST(Router, AdminPaths) {
    EXPECT_TRUE(is_admin_path("/velk-api"));
    EXPECT_TRUE(is_admin_path("/velk-api/reset"));
    EXPECT_TRUE(is_admin_path("/rezu-api/reset"));
    EXPECT_FALSE(is_admin_path("/velk-apix"));
    EXPECT_FALSE(is_admin_path("/"));
    EXPECT_FALSE(is_admin_path("/velk-http/x"));
}

}  // namespace
}  // namespace velk::server
