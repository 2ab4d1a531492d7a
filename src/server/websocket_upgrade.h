// The one place where WebSocket upgrade requests leave the HTTP layer. The
// routes that carry WebSockets ("/mqtt", "/velk-api/ws", "/velk-api/iot/ws"
// and the API stage paths "/{api_id}", "/{api_id}/{stage_name}") hand an
// upgrade request here; the HTTP layer writes the answer. The WebSocket front
// ends fill this in; until then an upgrade is refused with 501 and the
// connection closed.
//
// Free of Beast and Asio: the HTTP layer keeps the connection and its bytes.
#pragma once

#include "core/request.h"
#include "server/router.h"

#include <memory>

namespace velk::server::main {
struct AppState;
}

namespace velk::server::websocket {

// The answer to an upgrade request on one of those routes: 501, text/plain,
// with "connection: close", so that the HTTP layer ends the connection after
// writing it.
core::Response answer_upgrade(const main::AppState& state, const RouteMatch& route, const core::Request& request);

// Closes every live WebSocket connection at shutdown.
void close_all(const std::shared_ptr<main::AppState>& state);

}  // namespace velk::server::websocket
