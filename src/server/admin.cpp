#include "server/admin.h"

#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "server/app_state.h"
#include "server/http_fields.h"
#include "server/http_server.h"
#include "server/stub_services.h"

#include <algorithm>
#include <exception>

namespace velk::server::main {

namespace {

// The host part of a Host header value: without the port, an IPv6 literal
// without its brackets.
std::string host_part(std::string_view value) {
    if (value.starts_with('[')) {
        auto close = value.find(']');
        return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    auto colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
        value = value.substr(0, colon);
    return std::string(value);
}


}  // namespace

std::string own_authority(const AppState& state) {
    std::string host = state.host == "0.0.0.0" || state.host.empty() ? "127.0.0.1" : state.host == "::" ? "[::1]" : state.host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    return host + ":" + std::to_string(state.port);
}

core::Response text_response(std::uint16_t status, std::string body) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "text/plain; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

core::Response inspection_page() {
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "text/html; charset=utf-8"}};
    r.body = std::string(console_page_html());
    return r;
}

core::Response trace_handler(const AppState& state, const core::Request& request) {
    std::optional<std::string> filter;
    for (auto& [name, value] : protocol::query::parse_pairs(request.query))
        if (name == "trace_id") filter = std::move(value);
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = state.trace.listing(filter);
    return r;
}

core::Response unsupported_handler(const AppState& state) {
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = state.unsupported.listing();
    return r;
}

core::Result<void> reset_services(const kit::ServiceRegistry& registry) {
    for (const auto& s : registry.entries()) {
        auto r = s->reset();
        if (!r) return r;
    }
    return {};
}

core::Response reset_handler(const AppState& state) {
    core::Result<void> result;
    try {
        result = reset_services(state.registry);
    } catch (const std::exception& e) {
        return text_response(500, std::string("reset failed: ") + e.what());
    }
    if (!result) return text_response(500, result.error().display());
    state.unsupported.clear();
    return text_response(200, R"({"status":"ok"})");
}

bool is_allowed_host(std::string_view host_header, std::string_view configured_host) {
    std::string host = protocol::ascii_lower(host_part(host_header));
    if (host == "localhost") return true;
    if (!configured_host.empty() && host == protocol::ascii_lower(host_part(configured_host))) return true;
    return HttpServer::is_loopback_address(host);
}

std::optional<core::Response> refuse_foreign_origin(const AppState& state, const core::Request& request) {
    // With two Host or Origin headers, which one a check reads and which one
    // a browser or proxy meant is anyone's guess; such a request is refused.
    if (request.header_count("host") > 1 || request.header_count("origin") > 1)
        return text_response(400, "velk refuses requests to its own endpoints with more than one Host or Origin header\n");
    auto host = request.header("host");
    if (host && !is_allowed_host(*host, state.host))
        return text_response(403, "velk answers its own endpoints only under a loopback host name\n");
    if (auto origin = request.header("origin")) {
        bool own = host && protocol::ascii_lower(*origin) == "http://" + protocol::ascii_lower(*host);
        if (!own)
            return text_response(403, "velk refuses requests to its own endpoints from other web origins\n");
    }
    return std::nullopt;
}

namespace {

// The host and port of an http or https origin, lower-cased; none when the
// value is no such origin.
std::optional<std::string> origin_authority(std::string_view origin) {
    std::string text = protocol::ascii_lower(origin);
    std::string_view rest = text;
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    else if (rest.starts_with("https://")) rest.remove_prefix(8);
    else return std::nullopt;
    // An origin is scheme, host and port only: anything more is no origin.
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = rest.substr(close + 1);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        port = rest.substr(colon);
    }
    if (!port.empty() && (port.size() < 2 || port.front() != ':' ||
                          port.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
        return std::nullopt;
    return std::string(rest);
}

}  // namespace

std::optional<core::Response> refuse_foreign_socket_origin(const AppState& state, const core::Request& request) {
    if (request.header_count("origin") > 1) return text_response(400, "velk refuses WebSocket handshakes with more than one Origin header\n");
    auto origin = request.header("origin");
    if (!origin) return std::nullopt;
    // The Host is not read: a page's own Host may be rebound to this
    // machine, its Origin may not.
    auto authority = origin_authority(*origin);
    if (authority && is_allowed_host(*authority, state.host)) return std::nullopt;
    return text_response(403, "velk refuses requests to its own endpoints from other web origins\n");
}

bool is_loopback_origin(std::string_view origin) {
    auto authority = origin_authority(origin);
    if (!authority) return false;
    std::string host = host_part(*authority);
    return host == "localhost" || HttpServer::is_loopback_address(host);
}

}  // namespace velk::server::main

namespace velk::server::inspection {

core::Response health(const main::AppState& state) {
    // A stand-in answers every call "not implemented"; calling it available
    // would send a client on to calls that cannot work.
    std::vector<std::pair<std::string, std::string_view>> services;
    for (const auto& s : state.registry.entries())
        services.emplace_back(s->name(), is_stand_in(*s) ? "not_implemented" : "available");
    std::sort(services.begin(), services.end());
    std::string body = "{\"services\":{";
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (i) body.push_back(',');
        protocol::json::write_string(body, services[i].first);
        body.push_back(':');
        protocol::json::write_string(body, services[i].second);
    }
    body += "},\"version\":\"0.1.0\"}";
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
}

}  // namespace velk::server::inspection
