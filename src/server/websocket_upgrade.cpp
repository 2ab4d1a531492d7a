#include "server/websocket_upgrade.h"

namespace velk::server::websocket {

core::Response answer_upgrade(const main::AppState&, const RouteMatch&, const core::Request&) {
    core::Response r;
    r.status = 501;
    r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"connection", "close"}};
    r.body = "velk does not implement WebSocket connections yet\n";
    return r;
}

void close_all(const std::shared_ptr<main::AppState>&) {}

}  // namespace velk::server::websocket
