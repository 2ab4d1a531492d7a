// How the HTTP front hands an upgraded connection to whoever owns its route.
//
// The front checks the opening handshake; the route's handler then decides,
// off the I/O thread, whether to take it (`accept`, which may block: a
// $connect integration). A taken connection is answered 101, registered in
// the connection registry under its id, and served by one task of the
// front that reads frames and writes the send queue; it calls the session's
// hooks one at a time, in order. While a hook that may block runs, the task
// reads nothing more and writes nothing from the send queue (replies and
// queued messages wait), as a client's own task would. Nor does it read
// while the connection has no room for more unsent messages: a client is
// read no faster than it reads its answers. One that stays so past the idle
// timeout, while a write to it goes nowhere, is closed with 1008.
#pragma once

#include "core/request.h"
#include "server/websocket/connection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::json {
class value;
}

namespace velk::server::main {
struct AppState;
}

namespace velk::server::websocket {

// The largest message taken from a client by default, and on "/mqtt".
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMqttMaxMessageBytes = 1024u * 1024;

// The opening handshake as the route's handler sees it.
struct Handshake {
    // Method, path, query and headers (names in lower case); no body.
    core::Request request;
    // The route's path captures ("api_id", "stage_name").
    std::vector<std::pair<std::string, std::string>> captures;
    std::string peer_address;
    std::uint16_t peer_port = 0;
};

// What a handler does with one taken connection. Hooks run one at a time,
// in the order of the client's messages.
class Session {
public:
    virtual ~Session() = default;
    // Whether the next hook may block (then it runs on the blocking pool,
    // else on the I/O thread, where it must not wait).
    virtual bool may_block() const { return true; }
    // After the 101 and the registration, before any message.
    virtual void on_open(Connection& connection) { (void)connection; }
    virtual void on_message(Connection& connection, InboundMessage message) = 0;
    // Whether the last hook stopped short for want of room on the connection
    // (`Connection::room`), leaving part of what the client sent unhandled:
    // the task then waits for room and calls `on_resume`, before it reads
    // anything more.
    virtual bool has_backlog() const { return false; }
    virtual void on_resume(Connection& connection) { (void)connection; }
    // A message taken from the send queue, on the I/O thread just before it
    // is written: false ends the connection instead (an MQTT client cannot
    // take text).
    virtual bool on_queued(Connection& connection, const OutboundMessage& message) {
        (void)connection;
        (void)message;
        return true;
    }
    // After the socket ended (pushes now answer Closed), before the entry
    // is removed.
    virtual void on_close(Connection& connection) { (void)connection; }
    // How long the client may now stay silent (no message) before the
    // connection ends with a close frame without a status code; none: as
    // long as it likes. Asked after each hook.
    virtual std::optional<std::chrono::milliseconds> silence_limit() const { return std::nullopt; }
    // The status code of the close that ends a silent client; 0: none.
    virtual std::uint16_t silence_close_code() const { return 0; }
    // Set: the client is now pinged once it has been silent (sent nothing,
    // a pong included, and taken nothing) for a period, and cut once it has
    // been for two (a dead peer goes within two periods of its last word);
    // none: it is not pinged. Asked after each hook.
    virtual std::optional<std::chrono::milliseconds> ping_interval() const { return std::nullopt; }
};

struct Acceptance {
    // Set: the handshake is refused with this answer and no session runs.
    std::optional<core::Response> refusal;
    std::shared_ptr<Session> session;
    // The registry key; empty: a new random version-4 UUID.
    std::string connection_id;
    // Echoed in the 101 as `sec-websocket-protocol` when not empty.
    std::string subprotocol;
    std::size_t max_message_bytes = kMaxMessageBytes;
    // The registry entry's fields.
    std::optional<std::pair<std::string, std::string>> api;
    bool binary = false;
};

class RouteHandler {
public:
    virtual ~RouteHandler() = default;
    // Runs on the blocking pool; may block.
    virtual Acceptance accept(const main::AppState& state, const Handshake& handshake) = 0;
};

// Whether the request is a WebSocket opening handshake: an HTTP/1.x GET,
// a `connection` holding "upgrade" anywhere (letter case ignored), `upgrade`
// equal to websocket (letter case ignored), a `sec-websocket-key`, and
// `sec-websocket-version` exactly 13. `http_minor` is the minor version of
// an HTTP/1 request.
bool is_handshake(const core::Request& request, unsigned http_major, unsigned http_minor);

// Whether a `sec-websocket-key` value (blanks around it aside) is the
// base64 of 16 bytes, as RFC 6455 asks of every client's handshake.
bool valid_websocket_key(std::string_view value);

// Why a handshake on a stage path is refused with a 400 before any API is
// looked up: a path capture or a query name or value whose percent-decoding
// is not UTF-8. The text is the answer's body; nothing when it is sound.
std::optional<std::string> undecodable_stage_request(
    const std::vector<std::pair<std::string, std::string>>& captures, std::string_view query);

// One member per header name (lower case); values of a repeated name
// joined with ","; a value with a byte outside tab and 0x20-0x7E left out.
boost::json::value headers_to_json(const core::HeaderList& headers);

// The value's compact JSON text (members in ascending order), sent as one
// Text reply of the connection's own task.
SendOutcome send_json(Connection& connection, const boost::json::value& value);

}  // namespace velk::server::websocket
