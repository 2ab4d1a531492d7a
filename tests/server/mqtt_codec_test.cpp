#include "server/websocket/mqtt/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

namespace velk::server::websocket::mqtt {
namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string str(std::string_view s) {
    std::string out = bytes({static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xff)});
    out.append(s);
    return out;
}

// A CONNECT with the given flags byte and payload after keep-alive 60.
std::string connect_packet(int flags, std::string_view payload, std::string_view name = "MQTT", int level = 4) {
    std::string body = str(name) + bytes({level, flags, 0, 60}) + std::string(payload);
    return encode_packet(0x10, body);
}

const char* kind(const DecodeOutcome& o) {
    if (std::holds_alternative<NeedMore>(o)) return "NeedMore";
    if (auto* e = std::get_if<PacketError>(&o)) {
        switch (*e) {
            case PacketError::Malformed: return "Malformed";
            case PacketError::Unsupported: return "Unsupported";
            case PacketError::UnacceptableProtocolLevel: return "UnacceptableProtocolLevel";
            case PacketError::TooLarge: return "TooLarge";
        }
    }
    return "Packet";
}

TEST(MqttCodec, OutcomeOfEachInput) {
    struct Case {
        const char* name;
        std::string input;
        const char* want;
    } cases[] = {
        {"one byte", bytes({0xc0}), "NeedMore"},
        {"empty", "", "NeedMore"},
        {"pingreq", bytes({0xc0, 0}), "Packet"},
        {"pingreq with a body", bytes({0xc0, 1, 0}), "Malformed"},
        {"disconnect", bytes({0xe0, 0}), "Packet"},
        {"disconnect with a body", bytes({0xe0, 1, 0}), "Malformed"},
        {"length byte continued, nothing after", bytes({0x30, 0x80}), "NeedMore"},
        {"five length bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}), "Malformed"},
        {"declared too large", bytes({0x30, 0xff, 0xff, 0xff, 0x7f}), "TooLarge"},
        {"body not all here", bytes({0x30, 5, 0, 1, 'a'}), "NeedMore"},
        {"publish qos 2", bytes({0x34, 5}) + str("a") + bytes({0, 1}), "Unsupported"},
        {"publish qos 3", bytes({0x36, 5}) + str("a") + bytes({0, 1}), "Unsupported"},
        {"publish empty topic", bytes({0x30, 2, 0, 0}), "Malformed"},
        {"publish wildcard topic", encode_packet(0x30, str("a/+/b")), "Malformed"},
        {"publish hash topic", encode_packet(0x30, str("a/#")), "Malformed"},
        {"publish qos 1 id 0", encode_packet(0x32, str("a") + bytes({0, 0})), "Malformed"},
        {"publish qos 1 no id", encode_packet(0x32, str("a")), "Malformed"},
        {"publish qos 0 empty payload", encode_packet(0x30, str("a")), "Packet"},
        {"publish dup retain ignored", encode_packet(0x39, str("a") + "x"), "Packet"},
        {"publish topic with NUL", encode_packet(0x30, str(std::string_view("a\0b", 3))), "Malformed"},
        {"publish topic not UTF-8", encode_packet(0x30, str("\xff")), "Malformed"},
        {"client puback", bytes({0x40, 2, 0, 1}), "Unsupported"},
        {"pubrec", bytes({0x50, 2, 0, 1}), "Unsupported"},
        {"connack", bytes({0x20, 2, 0, 0}), "Unsupported"},
        {"subscribe wrong flags", encode_packet(0x80, bytes({0, 1}) + str("a") + bytes({0})), "Unsupported"},
        {"subscribe qos 2", encode_packet(0x82, bytes({0, 1}) + str("a") + bytes({2})), "Packet"},
        {"subscribe qos 3", encode_packet(0x82, bytes({0, 1}) + str("a") + bytes({3})), "Malformed"},
        {"subscribe qos 0x41", encode_packet(0x82, bytes({0, 1}) + str("a") + bytes({0x41})), "Malformed"},
        {"subscribe no entries", encode_packet(0x82, bytes({0, 1})), "Malformed"},
        {"subscribe filter without qos", encode_packet(0x82, bytes({0, 1}) + str("a")), "Malformed"},
        {"subscribe empty filter", encode_packet(0x82, bytes({0, 1}) + str("") + bytes({0})), "Packet"},
        {"subscribe id 0", encode_packet(0x82, bytes({0, 0}) + str("a") + bytes({0})), "Malformed"},
        {"unsubscribe", encode_packet(0xa2, bytes({0, 1}) + str("a")), "Packet"},
        {"unsubscribe none", encode_packet(0xa2, bytes({0, 1})), "Malformed"},
        {"unsubscribe one stray byte", encode_packet(0xa2, bytes({0, 1}) + str("a") + bytes({0})), "Malformed"},
        {"unsubscribe wrong flags", encode_packet(0xa0, bytes({0, 1}) + str("a")), "Unsupported"},
        {"connect", connect_packet(0x02, str("id")), "Packet"},
        {"connect empty client id", connect_packet(0x02, str("")), "Packet"},
        {"connect mqtt 3.1", connect_packet(0x02, str("id"), "MQIsdp", 3), "UnacceptableProtocolLevel"},
        {"connect level 3", connect_packet(0x02, str("id"), "MQTT", 3), "UnacceptableProtocolLevel"},
        {"connect level 5", connect_packet(0x02, str("id"), "MQTT", 5), "UnacceptableProtocolLevel"},
        {"connect other protocol", connect_packet(0x02, str("id"), "AMQP", 4), "Unsupported"},
        {"connect mqtt 3.1 without a level", encode_packet(0x10, str("MQIsdp")), "Malformed"},
        {"connect reserved flag", connect_packet(0x03, str("id")), "Malformed"},
        {"connect will retain without will", connect_packet(0x20, str("id")), "Malformed"},
        {"connect will qos without will", connect_packet(0x08, str("id")), "Malformed"},
        {"connect will qos 3", connect_packet(0x1c, str("id") + str("t") + str("m")), "Malformed"},
        {"connect trailing byte", connect_packet(0x02, str("id") + "x"), "Malformed"},
        {"connect password without user", connect_packet(0x40, str("id") + str("pw")), "Packet"},
        {"connect user missing", connect_packet(0x80, str("id")), "Malformed"},
        {"connect flags wrong", encode_packet(0x11, str("MQTT") + bytes({4, 2, 0, 60}) + str("id")), "Unsupported"},
        {"connect short", encode_packet(0x10, bytes({0})), "Malformed"},
        {"connect name cut", encode_packet(0x10, bytes({0, 4}) + "MQ"), "Malformed"},
        {"connect nothing after name", encode_packet(0x10, str("MQTT")), "Malformed"},
        {"connect no flags", encode_packet(0x10, str("MQTT") + bytes({4})), "Malformed"},
        {"connect no keep alive", encode_packet(0x10, str("MQTT") + bytes({4, 2, 0})), "Malformed"},
    };
    for (const auto& c : cases) EXPECT_STREQ(kind(decode_packet(c.input)), c.want) << c.name;
}

TEST(MqttCodec, ConnectFields) {
    auto packet = connect_packet(0xc0 | 0x04 | 0x08 | 0x20 | 0x02,
                                 str("client") + str("will/t") + str("bye") + str("user") + str(std::string_view("\xff\x00pw", 4)));
    auto out = decode_packet(packet);
    auto& d = std::get<Decoded>(out);
    EXPECT_EQ(d.length, packet.size());
    auto& c = std::get<ConnectPacket>(d.packet);
    EXPECT_EQ(c.client_id, "client");
    EXPECT_TRUE(c.clean_session);
    EXPECT_EQ(c.keep_alive, 60);
    EXPECT_EQ(c.username, "user");
    EXPECT_EQ(c.password, std::string("\xff\x00pw", 4));
    ASSERT_TRUE(c.will);
    EXPECT_EQ(c.will->topic, "will/t");
    EXPECT_EQ(c.will->message, "bye");
    EXPECT_EQ(c.will->qos, 1);
    EXPECT_TRUE(c.will->retain);

    auto bare = std::get<ConnectPacket>(std::get<Decoded>(decode_packet(connect_packet(0x40, str("") + str("p")))).packet);
    EXPECT_EQ(bare.client_id, "");
    EXPECT_FALSE(bare.username);
    EXPECT_EQ(bare.password, "p");
    EXPECT_FALSE(bare.will);
}

TEST(MqttCodec, TwoPacketsInOneBuffer) {
    std::string buf = bytes({0xc0, 0}) + encode_packet(0x32, str("a/b") + bytes({0, 7}) + "payload");
    auto first = std::get<Decoded>(decode_packet(buf));
    EXPECT_TRUE(std::holds_alternative<PingReq>(first.packet));
    EXPECT_EQ(first.length, 2u);
    auto second = std::get<Decoded>(decode_packet(std::string_view(buf).substr(first.length)));
    EXPECT_EQ(std::get<PublishPacket>(second.packet).packet_id, 7);
    EXPECT_EQ(second.length, buf.size() - 2);
}

TEST(MqttCodec, SubscribeAndUnsubscribeFields) {
    auto s = std::get<SubscribePacket>(
        std::get<Decoded>(decode_packet(encode_packet(0x82, bytes({0, 9}) + str("a/#") + bytes({1}) + str("b") +
                                                                 bytes({2}))))
            .packet);
    EXPECT_EQ(s.packet_id, 9);
    ASSERT_EQ(s.filters.size(), 2u);
    EXPECT_EQ(s.filters[0], (std::pair<std::string, std::uint8_t>{"a/#", 1}));
    EXPECT_EQ(s.filters[1], (std::pair<std::string, std::uint8_t>{"b", 2}));
    auto u = std::get<UnsubscribePacket>(
        std::get<Decoded>(decode_packet(encode_packet(0xa2, bytes({1, 2}) + str("x") + str("y")))).packet);
    EXPECT_EQ(u.packet_id, 0x0102);
    EXPECT_EQ(u.filters, (std::vector<std::string>{"x", "y"}));
}

TEST(MqttCodec, PacketSizeLimit) {
    // 1 + 4 length bytes + remaining = 1,048,576 exactly.
    std::size_t remaining = MAX_PACKET_SIZE - 1 - 3;
    std::string body = str("t") + std::string(remaining - 3, 'x');
    auto packet = encode_packet(0x30, body);
    ASSERT_EQ(packet.size(), MAX_PACKET_SIZE);
    EXPECT_STREQ(kind(decode_packet(packet)), "Packet");
    auto over = encode_packet(0x30, body + "x");
    EXPECT_STREQ(kind(decode_packet(over)), "TooLarge");
    // Refused from its header alone, before the body arrives.
    EXPECT_STREQ(kind(decode_packet(over.substr(0, 5))), "TooLarge");
    EXPECT_STREQ(kind(decode_packet(packet.substr(0, packet.size() - 1))), "NeedMore");
}

TEST(MqttCodec, ServerPacketsByteForByte) {
    EXPECT_EQ(encode_connack(0), bytes({0x20, 2, 0, 0}));
    EXPECT_EQ(encode_connack(5), bytes({0x20, 2, 0, 5}));
    EXPECT_EQ(encode_puback(7), bytes({0x40, 2, 0, 7}));
    EXPECT_EQ(encode_suback(10, {0, 1, 128}), bytes({0x90, 5, 0, 0x0a, 0, 1, 0x80}));
    EXPECT_EQ(encode_unsuback(0x1234), bytes({0xb0, 2, 0x12, 0x34}));
    EXPECT_EQ(encode_pingresp(), bytes({0xd0, 0}));
    EXPECT_EQ(*encode_publish("a/b", "hi"), bytes({0x30, 7, 0, 3, 'a', '/', 'b', 'h', 'i'}));
    EXPECT_EQ(encode_packet(0x30, std::string(127, 'x')).substr(0, 2), bytes({0x30, 0x7f}));
    EXPECT_EQ(encode_packet(0x30, std::string(128, 'x')).substr(0, 3), bytes({0x30, 0x80, 0x01}));
    EXPECT_EQ(encode_packet(0x30, std::string(16383, 'x')).substr(0, 3), bytes({0x30, 0xff, 0x7f}));
    EXPECT_EQ(encode_packet(0x30, std::string(16384, 'x')).substr(0, 4), bytes({0x30, 0x80, 0x80, 0x01}));
    EXPECT_EQ(encode_packet(0xc0, ""), bytes({0xc0, 0}));
}

TEST(MqttCodec, PublishEncoderLimits) {
    EXPECT_FALSE(encode_publish(std::string(65536, 't'), ""));
    auto biggest = encode_publish("abcde", std::string(1048564, 'p'));
    ASSERT_TRUE(biggest);
    EXPECT_EQ(biggest->size(), 1048575u);
    EXPECT_EQ(biggest->substr(0, 4), bytes({0x30, 0xfb, 0xff, 0x3f}));
    EXPECT_FALSE(encode_publish("abcde", std::string(1048565, 'p')));
}

// Random and mutated input never makes the decoder read outside its buffer
// (the sanitizer build checks that) and every outcome is consistent.
TEST(MqttCodec, FuzzedInput) {
    std::mt19937 rng(38);
    std::vector<std::string> seeds = {
        connect_packet(0xc6 | 0x08, str("c") + str("w") + str("m") + str("u") + str("p")),
        encode_packet(0x82, bytes({0, 1}) + str("a/#") + bytes({1})),
        encode_packet(0xa2, bytes({0, 1}) + str("a")),
        encode_packet(0x32, str("t") + bytes({0, 1}) + "body"),
        bytes({0xc0, 0}),
    };
    for (int round = 0; round < 200000; ++round) {
        std::string input;
        if (round % 4 == 0) {
            input.resize(rng() % 40);
            for (auto& ch : input) ch = static_cast<char>(rng());
        } else {
            input = seeds[rng() % seeds.size()];
            int flips = 1 + rng() % 4;
            for (int i = 0; i < flips; ++i) {
                switch (rng() % 3) {
                    case 0: input[rng() % input.size()] = static_cast<char>(rng()); break;
                    case 1: input.resize(rng() % (input.size() + 1)); break;
                    default: input.insert(rng() % (input.size() + 1), 1, static_cast<char>(rng())); break;
                }
                if (input.empty()) input = "\x10";
            }
        }
        // Copied to an exact-size heap buffer so an overread is caught.
        auto heap = std::make_unique<char[]>(input.size());
        std::copy(input.begin(), input.end(), heap.get());
        auto out = decode_packet(std::string_view(heap.get(), input.size()));
        if (auto* d = std::get_if<Decoded>(&out)) {
            ASSERT_LE(d->length, input.size());
            ASSERT_GE(d->length, 2u);
        }
    }
}

}  // namespace
}  // namespace velk::server::websocket::mqtt
