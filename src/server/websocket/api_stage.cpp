#include "server/websocket/api_stage.h"

#include "core/clock.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

namespace velk::server::websocket {

namespace bj = boost::json;

namespace {

core::Response text_answer(std::uint16_t status, std::string_view body) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "text/plain; charset=utf-8"}};
    r.body = std::string(body);
    return r;
}

}  // namespace

core::Response unknown_stage() { return text_answer(404, "Unknown WebSocket API or stage"); }
core::Response connect_failed() { return text_answer(502, "WebSocket connect integration failed"); }

std::variant<ConnectionContext, core::Response> connect(const IntegrationDeps& deps, const kit::WebSocketApis* apis,
                                                        std::string_view api_id, std::string_view stage_name,
                                                        const core::Request& handshake) {
    auto snapshot = apis ? apis->find_websocket_api(api_id, stage_name) : std::nullopt;
    if (!snapshot) return unknown_stage();
    auto connected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(core::clock::now_ms(), 0));
    auto connection = make_connection_context(std::move(*snapshot), handshake, core::new_uuid_string(), connected_at);
    if (auto uri = find_route_integration(connection.snapshot, "$connect")) {
        auto event = build_event(connection, "$connect", "CONNECT", std::nullopt, core::clock::now_ms());
        if (auto answer = invoke_integration(deps, *uri, event); !answer) {
            spdlog::warn("API Gateway $connect integration failed reason=\"{}\"", answer.error());
            return connect_failed();
        }
    }
    return connection;
}

std::string ready_message(const ConnectionContext& connection) {
    bj::object o;
    o["connectionId"] = connection.connection_id;
    o["type"] = "ready";
    return protocol::json::write(o);
}

std::optional<Reply> handle_message(const IntegrationDeps& deps, const ConnectionContext& connection, bool binary,
                                    std::string_view bytes) {
    std::optional<std::string> route;
    if (binary) {
        if (connection.snapshot.routes.contains("$default")) route = "$default";
    } else {
        route = select_route(connection.snapshot, bytes);
    }
    if (!route) return std::nullopt;
    auto uri = find_route_integration(connection.snapshot, *route);
    if (!uri) return std::nullopt;
    auto event = build_event(connection, *route, "MESSAGE", bytes, core::clock::now_ms());
    auto answer = invoke_integration(deps, *uri, event);
    if (!connection.snapshot.response_routes.contains(*route) || !answer) return std::nullopt;
    Reply reply;
    reply.binary = !protocol::utf8::is_valid(*answer);
    reply.bytes = std::move(*answer);
    return reply;
}

void disconnect(const IntegrationDeps& deps, const ConnectionContext& connection) {
    auto uri = find_route_integration(connection.snapshot, "$disconnect");
    if (!uri) return;
    auto event = build_event(connection, "$disconnect", "DISCONNECT", std::nullopt, core::clock::now_ms());
    (void)invoke_integration(deps, *uri, event);
}

}  // namespace velk::server::websocket
