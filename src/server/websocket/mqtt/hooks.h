// The setup script's MQTT hooks ("Connect", "Subscribe"): the events they
// receive, and their answers read as CONNACK and SUBACK return codes.
// Blocking: the hook runs in the setup script's Lua state.
#pragma once

#include "server/websocket/mqtt/codec.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::server::main {
struct AppState;
}

namespace velk::server::websocket::mqtt {

using Filters = std::vector<std::pair<std::string, std::uint8_t>>;

// Null when no hook of that name is registered; else the hook's answer, or
// the failure's text.
std::expected<boost::json::value, std::string> hook_context(const main::AppState& state, std::string_view name,
                                                            const boost::json::value& event);

boost::json::value connect_event(const ConnectPacket& connect);
boost::json::value subscriptions_to_json(const Filters& filters);
std::vector<std::uint8_t> default_return_codes(const Filters& filters);
// Whether one element of a Subscribe hook's answer stands, given the
// filter's default code.
bool check_return_code(const boost::json::value& element, std::uint8_t default_code);

// The Connect hook's answer read as a CONNACK return code (0 to 5), and the
// Subscribe hook's as one code per filter. `answer`: as hook_context gives.
std::uint8_t connect_return_code(const std::expected<boost::json::value, std::string>& answer);
std::vector<std::uint8_t> subscribe_return_codes(const std::expected<boost::json::value, std::string>& answer,
                                                 const Filters& filters);

std::uint8_t run_connect_hook(const main::AppState& state, const boost::json::object& request_info,
                              const ConnectPacket& connect);
std::vector<std::uint8_t> run_subscribe_hook(const main::AppState& state, const boost::json::object& request_info,
                                             const ConnectPacket& connect_record, std::uint16_t packet_id,
                                             const Filters& filters);

}  // namespace velk::server::websocket::mqtt
