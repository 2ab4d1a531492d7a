#include "server/gateway/proxy.h"

#include "core/clock.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "server/gateway/function_call.h"
#include "server/http_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <utility>

namespace velk::server::gateway {

namespace bj = boost::json;

namespace {

bool textual_media_type(const core::Request& request) {
    std::string_view type = request.header("content-type").value_or("text/plain");
    type = type.substr(0, type.find(';'));
    std::string lower = protocol::ascii_lower(type);
    return lower.starts_with("text/") || lower == "application/json" || lower == "application/xml" ||
           lower == "application/x-www-form-urlencoded" || lower.ends_with("+json") || lower.ends_with("+xml");
}

// Standard base64 with its "=" padding, nothing tolerated.
std::optional<std::string> strict_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto pad = text.find('=');
    if (pad != std::string_view::npos) {
        if (text.size() - pad > 2) return std::nullopt;
        for (auto i = pad; i < text.size(); ++i)
            if (text[i] != '=') return std::nullopt;
    }
    return protocol::base64::decode(text);
}

void join_into(bj::object& obj, std::string_view name, std::string_view value) {
    if (auto* existing = obj.if_contains(name)) {
        std::string joined(existing->get_string());
        joined += ',';
        joined += value;
        *existing = joined;
    } else {
        obj[name] = value;
    }
}

// A field too large to be sent over either HTTP version makes the answer a
// malformed one: sent without it, the client would take the answer as whole.
bool field_fits(std::string_view name, std::string_view value) {
    if (name.size() <= largest_field_part && value.size() <= largest_field_part) return true;
    spdlog::warn("function's answer has a header field {} of {} bytes, more than the {} a field's name or value "
                 "may have; answered 502",
                 name.substr(0, 64), std::max(name.size(), value.size()), largest_field_part);
    return false;
}

// Fields that each fit but together take more of an HTTP/2 header block than
// a route's answer may: HTTP/2 could not send them, so neither version does,
// and one function answer has one status whatever the client speaks. The log
// names what adds up: the name whose fields take the most of the block, with
// their number (5,000 cookies), or the one field that takes it.
bool fields_fit_a_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::size_t block = 0;
    for (const auto& f : fields) block += header_block_bytes(f.first, f.second);
    if (block <= route_answer_header_room) return true;
    struct Share {
        std::size_t count = 0;
        std::size_t bytes = 0;
        std::size_t largest = 0;
        std::size_t largest_value = 0;
    };
    std::map<std::string, Share> shares;
    for (const auto& f : fields) {
        auto& share = shares[protocol::ascii_lower(std::string_view(f.first).substr(0, 64))];
        ++share.count;
        share.bytes += header_block_bytes(f.first, f.second);
        share.largest = std::max({share.largest, f.first.size(), f.second.size()});
        share.largest_value = std::max(share.largest_value, f.second.size());
    }
    auto most = std::max_element(shares.begin(), shares.end(),
                                 [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
    const auto& [name, share] = *most;
    std::string what = share.count == 1 ? fmt::format("a header field {} of {} bytes takes", name, share.largest)
                                        : fmt::format("{} header fields {} (values of at most {} bytes) take",
                                                      share.count, name, share.largest_value);
    spdlog::warn("function's answer has {} {} bytes of an HTTP/2 header block, more than the {} an "
                 "answer's may: {} {} of them; answered 502",
                 fields.size() == 1 ? std::string("one header field that takes")
                                    : fmt::format("{} header fields that take", fields.size()),
                 block, route_answer_header_room, what, share.bytes);
    return false;
}

}  // namespace

std::string route_path_of(std::string_view request_path) {
    std::string_view rest = request_path.substr(std::min<std::size_t>(request_path.size(), 10));
    return rest.empty() ? std::string("/") : std::string(rest);
}

std::string request_time_text(std::int64_t epoch_ms) {
    // "Thu, 01 Jan 1970 00:00:00 GMT": its second to fifth pieces.
    auto date = protocol::timestamp::format_http_date(epoch_ms / 1000);
    auto pieces = protocol::split(date, ' ');
    if (pieces.size() < 5) return date;
    std::string out;
    out.append(pieces[1]).append("/").append(pieces[2]).append("/").append(pieces[3]).append(":");
    out.append(pieces[4]).append(" +0000");
    return out;
}

bj::value build_proxy_event(const core::Request& request, const core::RequestContext& context,
                            const HttpRoute& route, std::string_view route_path, const PathParameters& parameters,
                            std::string_view source_ip, std::string_view protocol_text, std::int64_t epoch_ms) {
    bj::object event;
    std::string route_key = route.method + " " + route.path;

    bj::object headers;
    bj::array cookies;
    for (const auto& [name, value] : request.headers) {
        std::string lower = protocol::ascii_lower(name);
        if (lower == "cookie") {
            for (auto piece : protocol::split(value, ';')) cookies.emplace_back(protocol::utf8::trim(piece));
            continue;
        }
        join_into(headers, lower, value);
    }
    if (!cookies.empty()) event["cookies"] = std::move(cookies);
    event["headers"] = std::move(headers);

    bj::object query;
    for (auto piece : protocol::split(request.query, '&')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string name = protocol::query::decode_component(piece.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : protocol::query::decode_component(piece.substr(eq + 1));
        join_into(query, name, value);
    }
    if (!query.empty()) event["queryStringParameters"] = std::move(query);

    if (!parameters.empty()) {
        bj::object params;
        for (const auto& [k, v] : parameters) params[k] = v;
        event["pathParameters"] = std::move(params);
    }

    bool as_text = textual_media_type(request) && protocol::utf8::is_valid(request.body);
    event["isBase64Encoded"] = !as_text;
    if (!request.body.empty()) event["body"] = as_text ? request.body : protocol::base64::encode(request.body);

    event["rawPath"] = route_path;
    event["rawQueryString"] = request.query;
    event["routeKey"] = route_key;
    event["version"] = "2.0";

    bj::object http;
    http["method"] = request.method;
    http["path"] = route_path;
    http["protocol"] = protocol_text;
    http["sourceIp"] = source_ip;
    http["userAgent"] = request.header("user-agent").value_or("");

    std::int64_t ms = std::max<std::int64_t>(epoch_ms, 0);
    bj::object rc;
    rc["accountId"] = context.account_id;
    rc["apiId"] = "local";
    rc["domainName"] = request.header("host").value_or("localhost");
    rc["domainPrefix"] = "local";
    rc["http"] = std::move(http);
    rc["requestId"] = context.request_id;
    rc["routeKey"] = route_key;
    rc["stage"] = "$default";
    rc["time"] = request_time_text(ms);
    rc["timeEpoch"] = ms;
    event["requestContext"] = std::move(rc);
    return event;
}

std::optional<core::Response> map_proxy_result(std::string_view result) {
    auto parsed = protocol::json::parse(result);
    if (!parsed) return std::nullopt;
    const bj::object* obj = parsed->if_object();
    if (!obj || !obj->contains("statusCode")) {
        core::Response r;
        r.headers = {{"content-type", "application/json"}};
        r.body = parsed->is_string() ? std::string(parsed->get_string()) : protocol::json::write(*parsed);
        return r;
    }
    const bj::value& code = obj->at("statusCode");
    // Only a final status may be sent: an interim one (1xx) would go out as
    // a provisional answer and leave the client waiting for the real one.
    if (!code.is_uint64() || code.get_uint64() < 200 || code.get_uint64() > 599) return std::nullopt;

    core::Response r;
    r.status = static_cast<std::uint16_t>(code.get_uint64());
    if (const auto* h = obj->if_contains("headers")) {
        if (!h->is_object()) return std::nullopt;
        std::vector<std::pair<std::string_view, const bj::value*>> sorted;
        for (const auto& [k, v] : h->get_object()) sorted.emplace_back(k, &v);
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // The fields that belong to the connection the function's answer
        // came on, and those its Connection field names, go no further:
        // the client's connection is velk's.
        std::vector<std::string_view> hop_by_hop;
        for (const auto& [name, value] : sorted) {
            if (!value->is_string() || !valid_header_name(name) || !valid_header_value(value->get_string()))
                return std::nullopt;
            if (!field_fits(name, value->get_string())) return std::nullopt;
            if (protocol::ascii_iequals(name, "connection"))
                for (auto option : protocol::split(value->get_string(), ','))
                    hop_by_hop.push_back(protocol::utf8::trim(option));
        }
        for (const auto& [name, value] : sorted) {
            if (connection_specific_field(name)) continue;
            if (std::any_of(hop_by_hop.begin(), hop_by_hop.end(),
                            [&](std::string_view h) { return protocol::ascii_iequals(h, name); }))
                continue;
            r.headers.emplace_back(std::string(name), std::string(value->get_string()));
        }
    }
    if (const auto* c = obj->if_contains("cookies")) {
        if (!c->is_array()) return std::nullopt;
        for (const auto& cookie : c->get_array()) {
            if (!cookie.is_string() || !valid_header_value(cookie.get_string())) return std::nullopt;
            if (!field_fits("set-cookie", cookie.get_string())) return std::nullopt;
            r.headers.emplace_back("set-cookie", std::string(cookie.get_string()));
        }
    }
    if (!fields_fit_a_block(r.headers)) return std::nullopt;
    std::string_view body;
    if (const auto* b = obj->if_contains("body")) {
        if (!b->is_string()) return std::nullopt;
        body = b->get_string();
    }
    bool base64 = false;
    if (const auto* e = obj->if_contains("isBase64Encoded")) {
        if (!e->is_bool()) return std::nullopt;
        base64 = e->get_bool();
    }
    if (base64) {
        auto bytes = strict_base64(body);
        if (!bytes) return std::nullopt;
        r.body = std::move(*bytes);
    } else {
        r.body = std::string(body);
    }
    return r;
}

core::Response json_error_response(std::uint16_t status, std::string_view message) {
    bj::object obj;
    obj["message"] = message;
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = protocol::json::write(obj);
    return r;
}

core::Response invoke_http_route(const std::vector<HttpRoute>& routes, kit::Service& functions,
                                 const core::Request& request, const core::RequestContext& context,
                                 std::string_view source_ip, std::string_view protocol_text) {
    std::string route_path = route_path_of(request.path);
    auto selected = select_route(routes, request.method, route_path);
    if (!selected) return json_error_response(404, "Not Found");
    const HttpRoute& route = *selected->route;

    core::RequestContext ctx = context;
    ctx.region = route.region;
    if (route.function.starts_with("arn:")) {
        auto parts = protocol::split(route.function, ':');
        if (parts.size() >= 7) {
            ctx.region = std::string(parts[3]);
            ctx.account_id = std::string(parts[4]);
        }
    }
    auto event = build_proxy_event(request, ctx, route, route_path, selected->parameters, source_ip, protocol_text,
                                   core::clock::now_ms());
    auto answer = invoke_function(functions, ctx, route.function, protocol::json::write(event));
    // The function's own error payload is not passed on.
    if (!answer || answer->status != 200 || answer->function_error)
        return json_error_response(502, "Internal Server Error");
    auto mapped = map_proxy_result(answer->payload);
    if (!mapped) return json_error_response(502, "Internal Server Error");
    return std::move(*mapped);
}

}  // namespace velk::server::gateway
