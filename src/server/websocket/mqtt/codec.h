// MQTT 3.1.1 packets: the client packets the server takes (CONNECT,
// PUBLISH with QoS 0 or 1, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT)
// decoded from the front of a byte buffer, and the packets it sends.
// Pure: no sockets, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::server::websocket::mqtt {

// The largest whole packet taken or sent, fixed header included.
inline constexpr std::size_t MAX_PACKET_SIZE = 1048576;
// The largest topic plus payload of a PUBLISH the server sends.
inline constexpr std::size_t kMaxPublishContent = 1048569;

struct Will {
    std::string topic;
    std::string message;
    std::uint8_t qos = 0;
    bool retain = false;
};

struct ConnectPacket {
    std::string client_id;
    bool clean_session = false;
    std::uint16_t keep_alive = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<Will> will;
};

struct SubscribePacket {
    std::uint16_t packet_id = 0;
    std::vector<std::pair<std::string, std::uint8_t>> filters;
};

struct UnsubscribePacket {
    std::uint16_t packet_id = 0;
    std::vector<std::string> filters;
};

struct PublishPacket {
    std::optional<std::uint16_t> packet_id;  // exactly for QoS 1
};

struct PingReq {};
struct Disconnect {};

using Packet = std::variant<ConnectPacket, PublishPacket, SubscribePacket, UnsubscribePacket, PingReq, Disconnect>;

// UnacceptableProtocolLevel: a CONNECT of another version of MQTT ("MQTT"
// at a level other than 4, or MQTT 3.1's "MQIsdp"), which the server answers
// with CONNACK 1 before it closes (MQTT 3.1.1, 3.1.2.2).
enum class PacketError : std::uint8_t { Malformed, Unsupported, TooLarge, UnacceptableProtocolLevel };

struct NeedMore {};

struct Decoded {
    Packet packet;
    std::size_t length = 0;  // bytes the packet occupies
};

using DecodeOutcome = std::variant<NeedMore, Decoded, PacketError>;

// Looks at the front of `bytes` only.
DecodeOutcome decode_packet(std::string_view bytes);

std::string encode_packet(std::uint8_t first_byte, std::string_view body);
std::string encode_with_packet_id(std::uint8_t first_byte, std::uint16_t packet_id, std::string_view payload);
std::string encode_connack(std::uint8_t return_code);
std::string encode_puback(std::uint16_t packet_id);
std::string encode_suback(std::uint16_t packet_id, const std::vector<std::uint8_t>& return_codes);
std::string encode_unsuback(std::uint16_t packet_id);
std::string encode_pingresp();
// A QoS 0 PUBLISH (first byte 0x30); TooLarge past the limits above.
std::expected<std::string, PacketError> encode_publish(std::string_view topic, std::string_view payload);

bool contains_wildcard(std::string_view topic);

}  // namespace velk::server::websocket::mqtt
