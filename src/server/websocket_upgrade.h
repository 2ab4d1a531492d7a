// The one place where WebSocket upgrade requests leave the HTTP layer
// (server-private: Beast types). The routes that carry WebSockets ("/mqtt",
// "/velk-api/ws", "/velk-api/iot/ws" and the API stage paths "/{api_id}",
// "/{api_id}/{stage_name}") hand an upgrade request here together with the
// connection's stream; whatever happens to the connection afterwards is this
// side's business. The WebSocket front ends fill this in; until then an
// upgrade is refused with 501 and the connection closed.
#pragma once

#include "server/app_state.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

namespace velk::server::websocket {

boost::asio::awaitable<void> handle_upgrade(std::shared_ptr<main::AppState> state, RouteMatch route,
                                            boost::beast::tcp_stream& stream,
                                            boost::beast::http::request<boost::beast::http::string_body>&& request);

// Closes every live WebSocket connection at shutdown.
void close_all(const std::shared_ptr<main::AppState>& state);

}  // namespace velk::server::websocket
