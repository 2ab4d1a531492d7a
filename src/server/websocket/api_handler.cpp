#include "server/websocket/api_handler.h"

#include "protocol/scalars.h"
#include "server/app_state.h"
#include "server/websocket/api_post.h"
#include "server/websocket/api_stage.h"
#include "server/websocket/handler.h"
#include "server/websocket/registry.h"

namespace velk::server::websocket {

namespace {

IntegrationDeps deps_of(const main::AppState& state) {
    return IntegrationDeps{state.registry, state.account_id, state.own_endpoint};
}

// One connection of a WebSocket API; its hooks run one at a time on the
// blocking pool, so an integration call holds back the connection's other
// frames and its send queue, never another connection.
class StageSession final : public Session {
public:
    StageSession(const main::AppState& state, ConnectionContext connection)
        : state_(state), connection_(std::move(connection)) {}

    void on_open(Connection& connection) override {
        if (connection.reply(OutboundMessage::text(ready_message(connection_))) != SendOutcome::Sent)
            greeted_ = false;
    }

    void on_message(Connection& connection, InboundMessage message) override {
        auto reply = handle_message(deps_of(state_), connection_, message.binary, message.data);
        if (!reply) return;
        connection.reply(reply->binary ? OutboundMessage::binary(std::move(reply->bytes))
                                       : OutboundMessage::text(std::move(reply->bytes)));
    }

    // API Gateway closes a connection idle for ten minutes (by default) with
    // 1001, going away.
    std::optional<std::chrono::milliseconds> silence_limit() const override { return state_.socket_periods.stage_idle; }
    std::uint16_t silence_close_code() const override { return 1001; }

    void on_close(Connection&) override {
        // A client that never got its ready message never was connected.
        if (greeted_) disconnect(deps_of(state_), connection_);
    }

private:
    const main::AppState& state_;
    const ConnectionContext connection_;
    bool greeted_ = true;
};

std::string capture(const Handshake& handshake, std::string_view name) {
    for (const auto& [k, v] : handshake.captures)
        if (k == name) return protocol::url::percent_decode(v);
    return {};
}

class StageHandler final : public RouteHandler {
public:
    Acceptance accept(const main::AppState& state, const Handshake& handshake) override {
        std::string api_id = capture(handshake, "api_id");
        bool has_stage = false;
        for (const auto& [k, v] : handshake.captures) has_stage = has_stage || k == "stage_name";
        std::string stage = has_stage ? capture(handshake, "stage_name") : std::string("$default");
        Acceptance a;
        auto apis = kit::find_implementation<kit::WebSocketApis>(state.registry);
        auto outcome = connect(deps_of(state), apis.get(), api_id, stage, handshake.request);
        if (auto* refusal = std::get_if<core::Response>(&outcome)) {
            a.refusal = std::move(*refusal);
            return a;
        }
        auto& connection = std::get<ConnectionContext>(outcome);
        a.connection_id = connection.connection_id;
        a.api = std::make_pair(connection.snapshot.api_id, connection.snapshot.stage_name);
        a.session = std::make_shared<StageSession>(state, std::move(connection));
        return a;
    }
};

}  // namespace

std::shared_ptr<RouteHandler> make_stage_handler() { return std::make_shared<StageHandler>(); }

std::optional<core::AwsError> post_to_connection(ConnectionRegistry& registry, const core::Request& request) {
    auto target = post_target(request.path);
    if (!target) return std::move(target.error());
    if (auto too_large = check_post_body(request.body)) return too_large;
    auto message = protocol::utf8::is_valid(request.body) ? OutboundMessage::text(request.body)
                                                          : OutboundMessage::binary(request.body);
    return registry.with_lock([&](ConnectionRegistry::Map& map) -> std::optional<core::AwsError> {
        auto it = map.find(target->connection_id);
        if (it == map.end()) return gone();
        const auto& entry = it->second;
        if (target->api_id && (!entry.api || entry.api->first != *target->api_id ||
                                entry.api->second != *target->stage_name))
            return gone();
        switch (enqueue_to_connection(*entry.sender, std::move(message))) {
            case SendOutcome::Sent:
                return std::nullopt;
            case SendOutcome::Full:
                return queue_full();
            case SendOutcome::Closed:
                entry.sender->close();
                map.erase(it);
                return gone();
        }
        return std::nullopt;
    });
}

}  // namespace velk::server::websocket
