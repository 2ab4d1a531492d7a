// The server's own route table and how a request path finds its route.
// Besides its own routes, the server serves the console endpoints the
// catalogue's rows declare (kit/row.h), as one generic route kind; a row's
// claimed console routes are not routes here (they reach the dispatcher).
//
// Routes whose segments are all literal win over routes with captures; a
// capture ("{name}") matches exactly one non-empty segment; a trailing "/"
// makes a different path. GET routes also answer HEAD. A path no route
// matches goes to the AWS dispatcher (the fallback), as does every method
// other than GET and HEAD on the two WebSocket stage paths and on
// "/favicon.ico".
//
// A request signed for a service (its credential scope,
// `main::credential_scope`) is a call of that service, whatever its path: it
// takes a route of the server's only where the route serves calls signed for
// that service (a stage's socket "execute-api", MQTT "iotdevicegateway"),
// and goes to the fallback everywhere else. So a path-style S3 request on a
// bucket named "velk-api", "rezu-api", "mqtt" or "favicon.ico" is S3's, its
// keys "health" and "reset" too, while unsigned callers (browsers, curl,
// WebSocket clients) find the server's routes as they are. Pure and
// immutable; safe to share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::kit {
struct ConsoleRoute;
struct ServiceRow;
}  // namespace velk::kit

namespace velk::server {

class Catalogue;

enum class RouteId {
    InspectionPage,
    Resources,
    CollectionRows,
    Health,
    Mqtt,
    TopicSocket,
    IotTopicSocket,
    StageApi,
    StageApiStage,
    Trace,
    Unsupported,
    Reset,
    Favicon,
    Console,  // a console endpoint of a catalogue row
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
    // RouteId::Console: the endpoint and the row that declares it.
    const kit::ServiceRow* row = nullptr;
    const kit::ConsoleRoute* console = nullptr;
    // Whether the request is for the server's own admin surface
    // (`is_admin_path`), which other web origins must not reach: never a
    // call signed for a service, which that service's rules guard.
    bool admin = false;
};

// `signed_for`: the service the request is signed for; none: it is unsigned.
RouteMatch match_route(std::string_view method, std::string_view path, const Catalogue& catalogue,
                       std::optional<std::string_view> signed_for);

// Whether `path` belongs to the server's own admin surface ("/velk-api",
// "/velk-api/...", "/rezu-api", "/rezu-api/...").
bool is_admin_path(std::string_view path);

}  // namespace velk::server
