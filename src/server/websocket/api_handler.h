// The route handler of the WebSocket API stage paths ("/{api_id}" and
// "/{api_id}/{stage_name}"): $connect decides on the handshake; a taken
// connection is greeted with its ready message, each message runs its
// route's integration, and $disconnect runs once the socket has ended.
// Start-up installs it in the state (`AppState::stage_handler`).
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <memory>
#include <optional>

namespace velk::server::websocket {

class RouteHandler;
class ConnectionRegistry;

std::shared_ptr<RouteHandler> make_stage_handler();

// PostToConnection: one message to the live client the path names (of the
// path's API and stage, when it names them). Errors in the order of their
// checks: InvalidAction, 400 "Invalid connection ID", 413, 410 (no such
// client, or of another API or stage), 429 (its send queue is full), 410
// (its queue has closed; the entry goes).
std::optional<core::AwsError> post_to_connection(ConnectionRegistry& registry, const core::Request& request);

}  // namespace velk::server::websocket
