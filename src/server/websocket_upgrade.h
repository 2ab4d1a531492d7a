// The one place where WebSocket upgrade requests leave the HTTP layer. The
// routes that carry WebSockets ("/mqtt", "/velk-api/ws", "/velk-api/iot/ws"
// and the API stage paths "/{api_id}", "/{api_id}/{stage_name}") name the
// handler that takes an upgraded connection here; the HTTP layer checks the
// handshake, asks the handler (on the blocking pool), answers 101 and
// serves the socket (server/websocket/handler.h).
//
// Free of Beast and Asio.
#pragma once

#include "server/router.h"

#include <memory>

namespace velk::server::main {
struct AppState;
}

namespace velk::server::websocket {

class RouteHandler;

// The handler of a WebSocket route; none for a route that carries none.
// The stage paths' handler is the one start-up set in the state; without
// one every API handshake is answered 404.
std::shared_ptr<RouteHandler> route_handler(const main::AppState& state, RouteId route);

// Closes every live WebSocket connection at shutdown.
void close_all(const std::shared_ptr<main::AppState>& state);

}  // namespace velk::server::websocket
