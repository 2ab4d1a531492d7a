// The WebSocket `@connections` API: a POST signed for "execute-api" on a
// path with an "/@connections/" segment, handed to the connection registry
// (websocket/api_handler.h).
#include "server/app_state.h"
#include "server/frontends.h"
#include "server/websocket/api_handler.h"

namespace velk::server {

bool path_has_connections_segment(std::string_view path) {
    return path.find("/@connections/") != std::string_view::npos;
}

namespace {

bool takes_post_to_connection(const std::optional<std::string>& name, const core::Request& request) {
    return name && *name == "execute-api" && request.method == "POST" && path_has_connections_segment(request.path);
}

std::optional<std::string> post_to_connection_operation(const core::Request&) { return "PostToConnection"; }

core::Response answer_post_to_connection(const main::AppState& state, const core::RequestContext& context,
                                         const core::Request& request, const main::Peer&) {
    return error_or_empty_ok(websocket::post_to_connection(*state.connections, request), context);
}

}  // namespace

const FrontEnd& post_to_connection_front_end() {
    static constexpr FrontEnd front_end{.takes = &takes_post_to_connection,
        .signed_for = "execute-api",
                                        .trace_service = "execute-api",
                                        .operation = &post_to_connection_operation,
                                        .answer = &answer_post_to_connection};
    return front_end;
}

}  // namespace velk::server
