// The server's own endpoints: the inspection page, health, the trace and
// unsupported-call listings, the reset of every service; and the check that
// keeps other web origins away from them.
//
// Each handler builds a whole answer; the HTTP layer decides where it runs
// (the reset and the listings run on the blocking pool).
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace velk::kit {
class ServiceRegistry;
}

namespace velk::server::main {

struct AppState;

// The inspection console's page (console_page.html, built into the program),
// the same bytes at "/velk-api" and "/velk-api/".
std::string_view console_page_html();
core::Response inspection_page();
core::Response trace_handler(const AppState& state, const core::Request& request);
core::Response unsupported_handler(const AppState& state);
// Resets every service in registration order, stopping at the first failure.
core::Result<void> reset_services(const kit::ServiceRegistry& registry);
core::Response reset_handler(const AppState& state);

// The server's own address as a client on this machine reaches it, "host:port"
// ("127.0.0.1:5070"; a wildcard `--host` is reached through the loopback):
// the authority of the requests and URLs the console makes up.
std::string own_authority(const AppState& state);

// A plain-text answer ("text/plain; charset=utf-8").
core::Response text_response(std::uint16_t status, std::string body);

// The admin endpoints answer only the server's own web origin. A request
// whose Host is not loopback, "localhost" or the configured host (DNS
// rebinding), or whose Origin is present and is not "http://" + its Host
// (another web page), is refused with 403; one with more than one Host or
// more than one Origin header with 400; nothing means it may pass.
std::optional<core::Response> refuse_foreign_origin(const AppState& state, const core::Request& request);

// The guard of every WebSocket opening handshake ("/mqtt", the topic
// sockets, the API stage paths), by Origin alone: absent (a program, under
// any Host), or an http(s) origin on a loopback address, "localhost" or the
// configured host, of any port, so that a web app served from this machine
// may connect while a page of any other site may not (403). More than one
// Origin header: 400.
std::optional<core::Response> refuse_foreign_socket_origin(const AppState& state, const core::Request& request);

// Whether an Origin header value is an http or https origin whose host is
// loopback or "localhost", on any port.
bool is_loopback_origin(std::string_view origin);

// Whether a Host header value names this machine's loopback interface,
// "localhost" or `configured_host`.
bool is_allowed_host(std::string_view host_header, std::string_view configured_host);

}  // namespace velk::server::main

namespace velk::server::inspection {
// GET "/velk-api/health": {"services":{name:"available",...},"version":"0.1.0"}.
core::Response health(const main::AppState& state);
}  // namespace velk::server::inspection
