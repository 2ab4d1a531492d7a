// The front ends the server serves itself on the AWS port, ahead of any
// service: the HTTP routes gateway ("/velk-http", gateway/), IoT publishing
// and the WebSocket `@connections` API. The WebSocket upgrade hand-off lives in
// websocket_upgrade.h.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "server/gateway/routes.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server::setup {
// The runtime-callback table the setup script fills (interceptors, hooks);
// server/setup/interceptors.h runs them.
class InterceptorTable;
}  // namespace velk::server::setup

namespace velk::server::websocket {
class ConnectionRegistry;
std::optional<core::AwsError> iot_publish(ConnectionRegistry& registry, const core::Request& request);
std::optional<core::AwsError> post_to_connection(ConnectionRegistry& registry, const core::Request& request);
}  // namespace velk::server::websocket

namespace velk::server {
// Whether `path` contains "/@connections/".
bool path_has_connections_segment(std::string_view path);
}  // namespace velk::server

namespace velk::server::main {
struct AppState;
struct Peer;
}  // namespace velk::server::main

namespace velk::server {

// A front end the server serves itself on the AWS port: the dispatcher asks
// the table, in order, which one takes a request, and hands the request to
// it in place of any service. The dispatcher names none of them.
struct FrontEnd {
    // Whether it takes the request; `named` is the service name the request
    // gives (its credential scope, else its host's first label).
    bool (*takes)(const std::optional<std::string>& named, const core::Request& request) = nullptr;
    // The service whose signed calls it takes; a request signed for any
    // other is that service's call, whatever its path (a path-style S3
    // request on a bucket "velk-http"), and never reaches `takes`.
    std::string_view signed_for = {};
    // The service and operation its calls are traced with; an empty service:
    // its calls are not traced.
    std::string_view trace_service = {};
    std::optional<std::string> (*operation)(const core::Request& request) = nullptr;
    // Whether the operation above names the request for the interceptors
    // too, in place of what a service would read of it: the request is none
    // of any service's.
    bool names_request = false;
    // Whether what it answers decides itself which web pages it serves (the
    // HTTP routes' functions set their own CORS headers); otherwise a
    // request from a page of another site is refused before it runs.
    bool answers_web_origins = false;
    // The path under which its pages may have a service worker (the HTTP
    // routes' "/velk-http/"): a worker's script is served only under it,
    // and an answer's `Service-Worker-Allowed` is kept only when it names a
    // path under it, so that no worker answers the console, the API or an
    // object. Empty: it serves no worker's script.
    std::string_view worker_scope = {};
    core::Response (*answer)(const main::AppState& state, const core::RequestContext& context,
                             const core::Request& request, const main::Peer& peer) = nullptr;
};

// The first front end that takes the request; none. `signed_for`: the
// service the request is signed for (its credential scope); none: unsigned.
const FrontEnd* find_front_end(const std::optional<std::string>& named, std::optional<std::string_view> signed_for,
                               const core::Request& request);

// Whether `name` is the service name a front end's calls are traced with: a
// service registered under it would share the front end's name in the trace
// and, where the front end takes requests by that name, never be reached.
bool is_front_end_service_name(std::string_view name);

// The front ends, one source each (frontend_<name>.cpp), in the order the
// table in frontends.cpp asks them.
const FrontEnd& http_route_front_end();
const FrontEnd& iot_publish_front_end();
const FrontEnd& post_to_connection_front_end();

// What a front end that answers with at most an error sends: the error in
// JSON, else 200 with no body.
core::Response error_or_empty_ok(const std::optional<core::AwsError>& error, const core::RequestContext& context);

}  // namespace velk::server
