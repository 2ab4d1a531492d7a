#include "server/websocket_upgrade.h"

#include "server/app_state.h"
#include "server/websocket/handler.h"
#include "server/websocket/registry.h"
#include "server/websocket/topics.h"

namespace velk::server::websocket {

namespace {

// Stage paths while no API front end is installed: no API exists.
class NoApis final : public RouteHandler {
public:
    Acceptance accept(const main::AppState&, const Handshake&) override {
        Acceptance a;
        core::Response r;
        r.status = 404;
        r.headers = {{"content-type", "text/plain; charset=utf-8"}};
        r.body = "Unknown WebSocket API or stage";
        a.refusal = std::move(r);
        return a;
    }
};

}  // namespace

std::shared_ptr<RouteHandler> route_handler(const main::AppState& state, RouteId route) {
    switch (route) {
        case RouteId::StageApi:
        case RouteId::StageApiStage: {
            if (state.stage_handler) return state.stage_handler;
            static const auto none = std::make_shared<NoApis>();
            return none;
        }
        case RouteId::Mqtt:
            return mqtt_route_handler();
        case RouteId::TopicSocket:
        case RouteId::IotTopicSocket:
            return topic_route_handler();
        default:
            return nullptr;
    }
}

void close_all(const std::shared_ptr<main::AppState>& state) {
    if (state && state->connections) state->connections->close_all();
}

}  // namespace velk::server::websocket
