// The life of one WebSocket API connection, apart from its socket: $connect
// (which API stage, the connection's identity, the $connect integration
// that may refuse it), each message the client sends (its route, the
// integration call, the route response's reply) and $disconnect. The
// WebSocket layer drives these from the connection's own task; each call
// may block for a whole function run, so it runs on the blocking pool, and
// the calls of one connection never overlap.
#pragma once

#include "core/request.h"
#include "kit/websocket_apis.h"
#include "server/websocket/api_events.h"
#include "server/websocket/api_integration.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk::server::websocket {

// The text/plain answers of a refused handshake: 404 "Unknown WebSocket API
// or stage" and 502 "WebSocket connect integration failed".
core::Response unknown_stage();
core::Response connect_failed();

// $connect for a handshake on `api_id` and `stage_name`: the connection's
// context, or the answer that refuses the handshake. A failed $connect
// integration is logged as a warning with its reason; its payload, whatever
// it says, does not refuse.
// `apis` is the service holding the APIs; none: every stage is unknown.
std::variant<ConnectionContext, core::Response> connect(const IntegrationDeps& deps, const kit::WebSocketApis* apis,
                                                        std::string_view api_id, std::string_view stage_name,
                                                        const core::Request& handshake);

// {"connectionId": id, "type": "ready"}: the first message a client gets.
std::string ready_message(const ConnectionContext& connection);

// What a message's route response sends back: the integration's answer, as
// text when it is UTF-8.
struct Reply {
    bool binary = false;
    std::string bytes;
};

// One message from the client (a text or binary frame's bytes): the route it
// selects runs its integration; a route with a route response gives the
// answer to send. No route, no integration or a failed call: nothing.
std::optional<Reply> handle_message(const IntegrationDeps& deps, const ConnectionContext& connection, bool binary,
                                    std::string_view bytes);

// $disconnect's integration, if the stage has one; its outcome is dropped.
void disconnect(const IntegrationDeps& deps, const ConnectionContext& connection);

}  // namespace velk::server::websocket
