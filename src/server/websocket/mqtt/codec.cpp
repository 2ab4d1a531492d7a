#include "server/websocket/mqtt/codec.h"

#include "protocol/scalars.h"

namespace velk::server::websocket::mqtt {

namespace {

// A reader over a packet's body; every length is checked against what is
// left before it is used.
struct Cursor {
    std::string_view rest;

    std::optional<std::uint16_t> u16() {
        if (rest.size() < 2) return std::nullopt;
        auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(rest[0]) << 8) |
                                            static_cast<unsigned char>(rest[1]));
        rest.remove_prefix(2);
        return v;
    }
    std::optional<std::string_view> bytes() {
        auto n = u16();
        if (!n || rest.size() < *n) return std::nullopt;
        auto v = rest.substr(0, *n);
        rest.remove_prefix(*n);
        return v;
    }
    // A UTF-8 string without U+0000.
    std::optional<std::string_view> string() {
        auto v = bytes();
        if (!v || v->find('\0') != std::string_view::npos || !protocol::utf8::is_valid(*v)) return std::nullopt;
        return v;
    }
    std::optional<std::uint16_t> packet_id() {
        auto v = u16();
        if (!v || *v == 0) return std::nullopt;
        return v;
    }
};

DecodeOutcome decode_connect(std::string_view body) {
    Cursor c{body};
    if (c.rest.size() < 2) return PacketError::Malformed;
    std::size_t name_len = (static_cast<unsigned char>(c.rest[0]) << 8) | static_cast<unsigned char>(c.rest[1]);
    if (c.rest.size() < 2 + name_len) return PacketError::Malformed;
    std::string_view name = c.rest.substr(2, name_len);
    // MQTT 3.1 named its protocol "MQIsdp"; a client of it, or of another
    // level of "MQTT", is told so (CONNACK 1) and may fall back to 3.1.1.
    bool mqtt = name == "MQTT";
    if (!mqtt && name != "MQIsdp") return PacketError::Unsupported;
    c.rest.remove_prefix(2 + name_len);
    if (c.rest.empty()) return PacketError::Malformed;
    if (!mqtt || static_cast<unsigned char>(c.rest[0]) != 4) return PacketError::UnacceptableProtocolLevel;
    c.rest.remove_prefix(1);
    if (c.rest.empty()) return PacketError::Malformed;
    auto flags = static_cast<unsigned char>(c.rest[0]);
    c.rest.remove_prefix(1);
    bool will_flag = flags & 0x04;
    std::uint8_t will_qos = (flags >> 3) & 0x03;
    bool will_retain = flags & 0x20;
    if ((flags & 0x01) || (!will_flag && (will_qos != 0 || will_retain)) || will_qos == 3)
        return PacketError::Malformed;
    ConnectPacket p;
    p.clean_session = flags & 0x02;
    auto keep = c.u16();
    if (!keep) return PacketError::Malformed;
    p.keep_alive = *keep;
    auto id = c.string();
    if (!id) return PacketError::Malformed;
    p.client_id = std::string(*id);
    if (will_flag) {
        auto topic = c.string();
        if (!topic) return PacketError::Malformed;
        auto message = c.bytes();
        if (!message) return PacketError::Malformed;
        p.will = Will{std::string(*topic), std::string(*message), will_qos, will_retain};
    }
    if (flags & 0x80) {
        auto user = c.string();
        if (!user) return PacketError::Malformed;
        p.username = std::string(*user);
    }
    if (flags & 0x40) {
        auto password = c.bytes();
        if (!password) return PacketError::Malformed;
        p.password = std::string(*password);
    }
    if (!c.rest.empty()) return PacketError::Malformed;
    return Decoded{std::move(p), 0};
}

DecodeOutcome decode_publish(std::uint8_t first, std::string_view body) {
    Cursor c{body};
    auto topic = c.string();
    if (!topic || topic->empty() || contains_wildcard(*topic)) return PacketError::Malformed;
    PublishPacket p;
    if (((first >> 1) & 0x03) == 1) {
        auto id = c.packet_id();
        if (!id) return PacketError::Malformed;
        p.packet_id = *id;
    }
    return Decoded{p, 0};
}

DecodeOutcome decode_subscribe(std::string_view body) {
    Cursor c{body};
    auto id = c.packet_id();
    if (!id) return PacketError::Malformed;
    SubscribePacket p;
    p.packet_id = *id;
    while (!c.rest.empty()) {
        auto filter = c.string();
        if (!filter || c.rest.empty()) return PacketError::Malformed;
        auto qos = static_cast<unsigned char>(c.rest[0]);
        c.rest.remove_prefix(1);
        if (qos > 2) return PacketError::Malformed;
        p.filters.emplace_back(std::string(*filter), qos);
    }
    if (p.filters.empty()) return PacketError::Malformed;
    return Decoded{std::move(p), 0};
}

DecodeOutcome decode_unsubscribe(std::string_view body) {
    Cursor c{body};
    auto id = c.packet_id();
    if (!id) return PacketError::Malformed;
    UnsubscribePacket p;
    p.packet_id = *id;
    while (!c.rest.empty()) {
        auto filter = c.string();
        if (!filter) return PacketError::Malformed;
        p.filters.emplace_back(*filter);
    }
    if (p.filters.empty()) return PacketError::Malformed;
    return Decoded{std::move(p), 0};
}

void append_length(std::string& out, std::size_t n) {
    do {
        auto b = static_cast<unsigned char>(n % 128);
        n /= 128;
        if (n > 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (n > 0);
}

void append_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

bool contains_wildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

DecodeOutcome decode_packet(std::string_view bytes) {
    if (bytes.size() < 2) return NeedMore{};
    std::size_t remaining = 0;
    std::size_t length_bytes = 0;
    for (;;) {
        if (1 + length_bytes >= bytes.size()) return NeedMore{};
        auto b = static_cast<unsigned char>(bytes[1 + length_bytes]);
        remaining |= static_cast<std::size_t>(b & 0x7f) << (7 * length_bytes);
        ++length_bytes;
        if (!(b & 0x80)) break;
        if (length_bytes == 4) return PacketError::Malformed;
    }
    std::size_t total = 1 + length_bytes + remaining;
    if (total > MAX_PACKET_SIZE) return PacketError::TooLarge;
    if (total > bytes.size()) return NeedMore{};
    auto first = static_cast<std::uint8_t>(bytes[0]);
    std::string_view body = bytes.substr(1 + length_bytes, remaining);
    DecodeOutcome out = PacketError::Unsupported;
    if (first == 0x10) {
        out = decode_connect(body);
    } else if ((first & 0xf0) == 0x30) {
        std::uint8_t qos = (first >> 1) & 0x03;
        out = qos > 1 ? DecodeOutcome(PacketError::Unsupported) : decode_publish(first, body);
    } else if (first == 0x82) {
        out = decode_subscribe(body);
    } else if (first == 0xa2) {
        out = decode_unsubscribe(body);
    } else if (first == 0xc0) {
        out = remaining == 0 ? DecodeOutcome(Decoded{PingReq{}, 0}) : DecodeOutcome(PacketError::Malformed);
    } else if (first == 0xe0) {
        out = remaining == 0 ? DecodeOutcome(Decoded{Disconnect{}, 0}) : DecodeOutcome(PacketError::Malformed);
    }
    if (auto* d = std::get_if<Decoded>(&out)) d->length = total;
    return out;
}

std::string encode_packet(std::uint8_t first_byte, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 5);
    out.push_back(static_cast<char>(first_byte));
    append_length(out, body.size());
    out.append(body);
    return out;
}

std::string encode_with_packet_id(std::uint8_t first_byte, std::uint16_t packet_id, std::string_view payload) {
    std::string body;
    body.reserve(2 + payload.size());
    append_u16(body, packet_id);
    body.append(payload);
    return encode_packet(first_byte, body);
}

std::string encode_connack(std::uint8_t return_code) {
    return std::string{'\x20', '\x02', '\x00', static_cast<char>(return_code)};
}

std::string encode_puback(std::uint16_t packet_id) { return encode_with_packet_id(0x40, packet_id, {}); }

std::string encode_suback(std::uint16_t packet_id, const std::vector<std::uint8_t>& return_codes) {
    std::string codes(return_codes.begin(), return_codes.end());
    return encode_with_packet_id(0x90, packet_id, codes);
}

std::string encode_unsuback(std::uint16_t packet_id) { return encode_with_packet_id(0xb0, packet_id, {}); }

std::string encode_pingresp() { return std::string{'\xd0', '\x00'}; }

std::expected<std::string, PacketError> encode_publish(std::string_view topic, std::string_view payload) {
    if (topic.size() > 65535 || topic.size() + payload.size() > kMaxPublishContent)
        return std::unexpected(PacketError::TooLarge);
    std::size_t remaining = 2 + topic.size() + payload.size();
    std::string out;
    out.reserve(remaining + 5);
    out.push_back('\x30');
    append_length(out, remaining);
    append_u16(out, static_cast<std::uint16_t>(topic.size()));
    out.append(topic);
    out.append(payload);
    return out;
}

}  // namespace velk::server::websocket::mqtt
