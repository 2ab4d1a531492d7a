#include "server/websocket/handler.h"

#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace velk::server::websocket {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_handshake(const core::Request& request, unsigned http_major, unsigned http_minor) {
    (void)http_minor;
    if (http_major != 1 || request.method != "GET") return false;
    bool connection_upgrade = false, upgrade_websocket = false, has_key = false, version_13 = false;
    for (const auto& [name, value] : request.headers) {
        if (name == "connection" && protocol::utf8::is_valid(value) &&
            protocol::ascii_lower(value).find("upgrade") != std::string::npos)
            connection_upgrade = true;
        else if (name == "upgrade" && core::ascii_iequals(trim(value), "websocket")) upgrade_websocket = true;
        else if (name == "sec-websocket-key") has_key = true;
        else if (name == "sec-websocket-version") version_13 = trim(value) == "13";
    }
    return connection_upgrade && upgrade_websocket && has_key && version_13;
}

bool valid_websocket_key(std::string_view value) {
    auto key = trim(value);
    if (key.size() != protocol::base64::encoded_size(16)) return false;
    auto bytes = protocol::base64::decode_canonical(key);
    return bytes && bytes->size() == 16;
}

std::optional<std::string> undecodable_stage_request(
    const std::vector<std::pair<std::string, std::string>>& captures, std::string_view query) {
    for (const auto& [name, raw] : captures)
        if (!protocol::url::percent_decode_exact(raw)) return "invalid path segment: not UTF-8 once decoded\n";
    // Form decoding turns "+" into a blank, which changes nothing about
    // whether the bytes are UTF-8.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        bool sound = protocol::url::percent_decode_exact(pair.substr(0, eq)).has_value() &&
                     (eq == std::string_view::npos || protocol::url::percent_decode_exact(pair.substr(eq + 1)));
        if (!sound) return "invalid query string: not UTF-8 once decoded\n";
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

boost::json::value headers_to_json(const core::HeaderList& headers) {
    boost::json::object out;
    for (const auto& [name, value] : headers) {
        bool visible = true;
        for (unsigned char c : value)
            if (c != '\t' && (c < 0x20 || c > 0x7e)) visible = false;
        if (!visible) continue;
        std::string key = protocol::ascii_lower(name);
        if (auto* existing = out.if_contains(key)) {
            auto& s = existing->as_string();
            s.append(",");
            s.append(value);
        } else {
            out.emplace(key, value);
        }
    }
    return out;
}

SendOutcome send_json(Connection& connection, const boost::json::value& value) {
    return connection.reply(OutboundMessage::text(protocol::json::write(value)));
}

}  // namespace velk::server::websocket
