// What a WebSocket API connection works from and the events its Lambda
// integrations receive: the values fixed at $connect, the route a message
// selects by the API's route selection expression, and the CONNECT, MESSAGE
// and DISCONNECT events. Pure: no socket, no lock, no service.
#pragma once

#include "core/request.h"
#include "kit/websocket_apis.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velk::server::websocket {

// What $connect hands the connection task; owned by the connection.
struct ConnectionContext {
    kit::StageSnapshot snapshot;
    std::string connection_id;
    std::string domain_name;
    std::string source_ip;
    boost::json::object headers_object;  // `headers_to_json` of the handshake (handler.h)
    std::map<std::string, std::string> query_parameters;
    std::string query_text;
    std::uint64_t connected_at = 0;  // epoch milliseconds
};

// The handshake's query as name -> value (decoded; the last of a repeated
// name wins), and that map written back as a query ("a=3&b=2", bytes other
// than A-Z a-z 0-9 - . _ ~ as %XX).
std::map<std::string, std::string> query_parameters_of(std::string_view query);
std::string query_text_of(const std::map<std::string, std::string>& parameters);

// The first host header when it is printable ASCII, else "localhost".
std::string domain_name_of(const core::HeaderList& headers);
// The first x-forwarded-for entry when the header is printable ASCII, else
// "127.0.0.1".
std::string source_ip_of(const core::HeaderList& headers);

// The connection's context made at $connect (everything but the snapshot's
// own reading, which the caller gives).
ConnectionContext make_connection_context(kit::StageSnapshot snapshot, const core::Request& handshake,
                                          std::string connection_id, std::uint64_t connected_at);

// The route key a text message selects: the member the expression
// "$request.body.a.b" names when it is a route, else "$default" when that
// is a route, else none.
std::optional<std::string> select_route(const kit::StageSnapshot& snapshot, std::string_view text);

// The integration URI behind a route key; none when the route or its
// integration is gone.
std::optional<std::string> find_route_integration(const kit::StageSnapshot& snapshot,
                                                  std::string_view route_key);

// The event an integration receives. `event_type` is "CONNECT", "MESSAGE" or
// "DISCONNECT"; `body` is the message's bytes (MESSAGE only); `now_ms` the
// clock's reading.
boost::json::object build_event(const ConnectionContext& connection, std::string_view route_key,
                                std::string_view event_type, std::optional<std::string_view> body,
                                std::int64_t now_ms);

}  // namespace velk::server::websocket
