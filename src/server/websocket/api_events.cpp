#include "server/websocket/api_events.h"

#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "server/gateway/proxy.h"
#include "server/websocket/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace velk::server::websocket {

namespace bj = boost::json;

namespace {

bool printable(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::optional<std::string_view> first_header(const core::HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (protocol::ascii_lower(k) == name) return std::string_view(v);
    return std::nullopt;
}

void encode_into(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

}  // namespace

std::map<std::string, std::string> query_parameters_of(std::string_view query) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : protocol::query::parse_pairs(query)) out[k] = v;
    return out;
}

std::string query_text_of(const std::map<std::string, std::string>& parameters) {
    std::string out;
    for (const auto& [k, v] : parameters) {
        if (!out.empty()) out += '&';
        encode_into(out, k);
        out += '=';
        encode_into(out, v);
    }
    return out;
}

std::string domain_name_of(const core::HeaderList& headers) {
    auto host = first_header(headers, "host");
    return host && printable(*host) ? std::string(*host) : std::string("localhost");
}

std::string source_ip_of(const core::HeaderList& headers) {
    auto forwarded = first_header(headers, "x-forwarded-for");
    if (!forwarded || !printable(*forwarded)) return "127.0.0.1";
    auto first = forwarded->substr(0, forwarded->find(','));
    auto b = first.find_first_not_of(" \t");
    if (b == std::string_view::npos) return "";
    auto e = first.find_last_not_of(" \t");
    return std::string(first.substr(b, e - b + 1));
}

ConnectionContext make_connection_context(kit::StageSnapshot snapshot, const core::Request& handshake,
                                          std::string connection_id, std::uint64_t connected_at) {
    ConnectionContext c;
    c.snapshot = std::move(snapshot);
    c.connection_id = std::move(connection_id);
    c.connected_at = connected_at;
    c.headers_object = headers_to_json(handshake.headers).as_object();
    c.query_parameters = query_parameters_of(handshake.query);
    c.query_text = query_text_of(c.query_parameters);
    c.domain_name = domain_name_of(handshake.headers);
    c.source_ip = source_ip_of(handshake.headers);
    return c;
}

std::optional<std::string> select_route(const kit::StageSnapshot& snapshot, std::string_view text) {
    constexpr std::string_view prefix = "$request.body.";
    const std::string& expression = snapshot.route_selection_expression;
    if (expression.size() > 13 && expression.starts_with(prefix)) {
        if (auto parsed = protocol::json::parse(text)) {
            const bj::value* at = &*parsed;
            for (auto piece : protocol::split(std::string_view(expression).substr(prefix.size()), '.')) {
                const auto* obj = at ? at->if_object() : nullptr;
                at = obj ? obj->if_contains(piece) : nullptr;
            }
            if (at) {
                std::string candidate = at->is_string() ? std::string(at->get_string()) : protocol::json::write(*at);
                if (snapshot.routes.contains(candidate)) return candidate;
            }
        }
    }
    if (snapshot.routes.contains("$default")) return std::string("$default");
    return std::nullopt;
}

std::optional<std::string> find_route_integration(const kit::StageSnapshot& snapshot,
                                                  std::string_view route_key) {
    auto route = snapshot.routes.find(std::string(route_key));
    if (route == snapshot.routes.end()) return std::nullopt;
    auto integration = snapshot.integrations.find(route->second);
    if (integration == snapshot.integrations.end()) return std::nullopt;
    return integration->second;
}

bj::object build_event(const ConnectionContext& connection, std::string_view route_key, std::string_view event_type,
                       std::optional<std::string_view> body, std::int64_t now_ms) {
    std::int64_t ms = std::max<std::int64_t>(now_ms, 0);
    std::string request_id = core::new_uuid_string();
    bj::object event;
    event["headers"] = connection.headers_object;
    bj::object query;
    for (const auto& [k, v] : connection.query_parameters) query[k] = v;
    if (!connection.query_text.empty()) {
        bj::object multi;
        for (const auto& [k, v] : connection.query_parameters) multi[k] = bj::array{bj::value(v)};
        event["multiValueQueryStringParameters"] = std::move(multi);
    }
    event["queryStringParameters"] = std::move(query);
    bool base64 = false;
    if (body) {
        base64 = !protocol::utf8::is_valid(*body);
        event["body"] = base64 ? protocol::base64::encode(*body) : std::string(*body);
    }
    event["isBase64Encoded"] = base64;

    bj::object identity;
    identity["sourceIp"] = connection.source_ip;
    const auto* agent = connection.headers_object.if_contains("user-agent");
    identity["userAgent"] = agent && agent->is_string() ? agent->get_string() : bj::string();

    bj::object rc;
    rc["routeKey"] = route_key;
    rc["eventType"] = event_type;
    rc["extendedRequestId"] = request_id;
    rc["requestId"] = request_id;
    rc["requestTime"] = gateway::request_time_text(ms);
    rc["requestTimeEpoch"] = ms;
    rc["messageDirection"] = "IN";
    if (event_type == "MESSAGE") rc["messageId"] = core::new_uuid_string();
    rc["stage"] = connection.snapshot.stage_name;
    rc["apiId"] = connection.snapshot.api_id;
    rc["connectedAt"] = connection.connected_at;
    rc["domainName"] = connection.domain_name;
    rc["connectionId"] = connection.connection_id;
    rc["identity"] = std::move(identity);
    event["requestContext"] = std::move(rc);
    return event;
}

}  // namespace velk::server::websocket
