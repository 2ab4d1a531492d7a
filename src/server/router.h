// The server's own route table and how a request path finds its route.
//
// Routes whose segments are all literal win over routes with captures; a
// capture ("{name}") matches exactly one non-empty segment; a trailing "/"
// makes a different path. GET routes also answer HEAD. A path no route
// matches goes to the AWS dispatcher (the fallback), as does every method
// other than GET and HEAD on the two WebSocket stage paths. Pure and
// immutable; safe to share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::server {

enum class RouteId {
    InspectionPage,
    Resources,
    SqsMessages,
    SnsSmsMessages,
    CollectionRows,
    DynamodbQuery,
    S3Object,
    Health,
    Mqtt,
    TopicSocket,
    IotTopicSocket,
    ApisRoot,
    ApisItem,
    StageApi,
    StageApiStage,
    Trace,
    Unsupported,
    Reset,
};

struct RouteMatch {
    enum class Kind {
        Handler,           // run the route's handler
        MethodNotAllowed,  // 405 with `allow`
        Fallback,          // the AWS dispatcher
    };
    Kind kind = Kind::Fallback;
    RouteId route{};
    std::string allow;
    std::vector<std::pair<std::string, std::string>> captures;
};

RouteMatch match_route(std::string_view method, std::string_view path);

// Whether `path` belongs to the server's own admin surface ("/velk-api",
// "/velk-api/...", "/rezu-api", "/rezu-api/..."), which other web origins
// must not reach.
bool is_admin_path(std::string_view path);

}  // namespace velk::server
