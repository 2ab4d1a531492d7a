#include "server/websocket/handler.h"
#include "server/websocket/topics.h"

namespace velk::server::websocket {

namespace {
class NotYet final : public RouteHandler {
public:
    Acceptance accept(const main::AppState&, const Handshake&) override {
        Acceptance a;
        core::Response r;
        r.status = 501;
        r.headers = {{"content-type", "text/plain; charset=utf-8"}};
        r.body = "not implemented yet\n";
        a.refusal = std::move(r);
        return a;
    }
};
}  // namespace

std::shared_ptr<RouteHandler> mqtt_route_handler() {
    static const auto handler = std::make_shared<NotYet>();
    return handler;
}

}  // namespace velk::server::websocket
