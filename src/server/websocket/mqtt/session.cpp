// MQTT 3.1.1 over WebSocket on "/mqtt": CONNECT first (vetted by the
// Connect hook), then SUBSCRIBE / UNSUBSCRIBE on the registry entry's
// filters, PUBACK for QoS 1 publishes (which reach nobody), PINGRESP.
// Publishes from IoT Publish arrive through the send queue as ready PUBLISH
// packets. A client silent past one and a half times its keep-alive is
// disconnected; one with keep-alive 0 is pinged as topic sockets are and
// cut when it stops answering. A CONNECT under the ClientId of a connected client
// ends that older session (MQTT 3.1.1, 3.1.2.10 and 3.1.4). No retained
// messages, no will.
#include "server/app_state.h"
#include "server/setup/interceptors.h"
#include "server/websocket/handler.h"
#include "server/websocket/mqtt/codec.h"
#include "server/websocket/mqtt/hooks.h"
#include "server/websocket/topics.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::server::websocket {

namespace {

class MqttSession final : public Session {
public:
    MqttSession(const main::AppState& state, boost::json::object request_info)
        : state_(state), request_info_(std::move(request_info)) {}

    bool may_block() const override {
        auto table = state_.callbacks();
        if (!table) return false;
        return setup::has_hook(table, connect_ ? setup::kSubscribeHook : setup::kConnectHook) ||
               setup::has_hook(table, setup::kSubscribeHook);
    }

    void on_open(Connection& c) override { request_info_["connection_id"] = c.id(); }

    void on_message(Connection& c, InboundMessage m) override {
        if (!m.binary) return end(c);
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
        }
        pending_.append(m.data);
        run_packets(c);
    }

    // The packets of one message can ask for far more answers than the
    // connection has room for: the rest waits, undecoded, for room.
    bool has_backlog() const override { return held_; }
    void on_resume(Connection& c) override { run_packets(c); }

    bool on_queued(Connection&, const OutboundMessage& m) override {
        return m.kind == OutboundMessage::Kind::Binary;
    }

    std::optional<std::chrono::milliseconds> silence_limit() const override {
        if (!connect_) {
            // A deadline from the opening, not a silence: a client dribbling
            // a CONNECT byte by byte does not hold the socket longer.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                opened_ + state_.socket_periods.mqtt_connect - std::chrono::steady_clock::now());
            return std::max(left, std::chrono::milliseconds(0));
        }
        if (connect_->keep_alive == 0) return std::nullopt;
        return std::chrono::milliseconds(connect_->keep_alive * 1500);
    }

    // A client that asked for no keep-alive may go without a word: the
    // pings of the topic sockets find out whether it is still there.
    std::optional<std::chrono::milliseconds> ping_interval() const override {
        if (connect_ && connect_->keep_alive == 0) return state_.socket_periods.topic_ping;
        return std::nullopt;
    }

private:
    void run_packets(Connection& c) {
        held_ = false;
        while (!ended_) {
            if (!c.room()) {
                held_ = offset_ < pending_.size();
                return;
            }
            auto outcome = mqtt::decode_packet(std::string_view(pending_).substr(offset_));
            if (std::holds_alternative<mqtt::NeedMore>(outcome)) {
                pending_.erase(0, offset_);
                offset_ = 0;
                return;
            }
            if (auto* error = std::get_if<mqtt::PacketError>(&outcome)) {
                // Another version of MQTT is told so before the close, so
                // that its client may fall back; a second CONNECT of any
                // kind only ends the connection.
                if (*error == mqtt::PacketError::UnacceptableProtocolLevel && !connect_)
                    answer(c, mqtt::encode_connack(1));
                return end(c);
            }
            auto& decoded = std::get<mqtt::Decoded>(outcome);
            offset_ += decoded.length;
            handle(c, decoded.packet);
        }
    }

    void end(Connection& c) {
        ended_ = true;
        c.close(0);
    }
    void answer(Connection& c, std::string bytes) { c.reply(OutboundMessage::binary(std::move(bytes))); }

    void handle(Connection& c, mqtt::Packet& packet) {
        if (!connect_) {
            auto* connect = std::get_if<mqtt::ConnectPacket>(&packet);
            if (!connect) return end(c);
            // A session that is to be kept needs a name to be kept under
            // (MQTT 3.1.1, 3.1.3-8): identifier rejected.
            if (connect->client_id.empty() && !connect->clean_session) {
                answer(c, mqtt::encode_connack(2));
                return end(c);
            }
            std::uint8_t code = mqtt::run_connect_hook(state_, request_info_, *connect);
            if (code == 0 && !take_client_id(c, connect->client_id)) return end(c);
            answer(c, mqtt::encode_connack(code));
            if (code != 0) return end(c);
            connect_ = std::move(*connect);
            return;
        }
        std::visit(
            [&](auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, mqtt::ConnectPacket> || std::is_same_v<P, mqtt::Disconnect>) {
                    end(c);
                } else if constexpr (std::is_same_v<P, mqtt::PublishPacket>) {
                    if (p.packet_id) answer(c, mqtt::encode_puback(*p.packet_id));
                } else if constexpr (std::is_same_v<P, mqtt::SubscribePacket>) {
                    auto codes = mqtt::run_subscribe_hook(state_, request_info_, *connect_, p.packet_id, p.filters);
                    bool found = state_.connections->with_lock([&](ConnectionRegistry::Map& map) {
                        auto it = map.find(c.id());
                        if (it == map.end()) return false;
                        for (std::size_t i = 0; i < p.filters.size(); ++i)
                            if (codes[i] != 0x80) it->second.filters.insert(p.filters[i].first);
                        return true;
                    });
                    if (!found) return end(c);
                    answer(c, mqtt::encode_suback(p.packet_id, codes));
                } else if constexpr (std::is_same_v<P, mqtt::UnsubscribePacket>) {
                    bool found = state_.connections->with_lock([&](ConnectionRegistry::Map& map) {
                        auto it = map.find(c.id());
                        if (it == map.end()) return false;
                        for (const auto& f : p.filters) it->second.filters.erase(f);
                        return true;
                    });
                    if (!found) return end(c);
                    answer(c, mqtt::encode_unsuback(p.packet_id));
                } else if constexpr (std::is_same_v<P, mqtt::PingReq>) {
                    answer(c, mqtt::encode_pingresp());
                }
            },
            packet);
    }

    // Records the accepted ClientId on this session's entry and ends every
    // other session under it (before this one's CONNACK, so that the older
    // one gets nothing more). False when this entry is gone.
    bool take_client_id(Connection& c, const std::string& client_id) {
        std::vector<std::shared_ptr<Connection>> older;
        bool found = state_.connections->with_lock([&](ConnectionRegistry::Map& map) {
            auto self = map.find(c.id());
            if (self == map.end()) return false;
            self->second.client_id = client_id;
            // An empty ClientId names no one: each such client is its own.
            if (client_id.empty()) return true;
            for (auto& [id, entry] : map) {
                if (id == c.id() || !entry.binary || entry.client_id != client_id || !entry.sender) continue;
                entry.filters.clear();
                entry.client_id.clear();
                older.push_back(entry.sender);
            }
            return true;
        });
        // Closed outside the lock: a close wakes the other socket's task.
        for (auto& o : older) o->close(0);
        return found;
    }

    const main::AppState& state_;
    boost::json::object request_info_;
    std::string pending_;
    std::size_t offset_ = 0;
    std::optional<mqtt::ConnectPacket> connect_;
    bool ended_ = false;
    // Packets wait in `pending_` for room on the connection.
    bool held_ = false;
    const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

// Whether a comma-separated `sec-websocket-protocol` lists "mqtt".
bool offers_mqtt(const core::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name != "sec-websocket-protocol") continue;
        std::string_view rest = value;
        while (true) {
            auto comma = rest.find(',');
            auto item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (item == "mqtt") return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

class MqttRoute final : public RouteHandler {
public:
    Acceptance accept(const main::AppState& state, const Handshake& handshake) override {
        boost::json::object info;
        info["path"] = handshake.request.path;
        info["query"] = handshake.request.query;
        auto headers = headers_to_json(handshake.request.headers);
        headers.as_object().erase("authorization");
        info["headers"] = std::move(headers);
        info["source_ip"] = handshake.peer_address;
        info["source_port"] = handshake.peer_port;
        Acceptance a;
        a.session = std::make_shared<MqttSession>(state, std::move(info));
        if (offers_mqtt(handshake.request)) a.subprotocol = "mqtt";
        a.max_message_bytes = kMqttMaxMessageBytes;
        a.binary = true;
        return a;
    }
};

}  // namespace

std::shared_ptr<RouteHandler> mqtt_route_handler() {
    static const auto handler = std::make_shared<MqttRoute>();
    return handler;
}

}  // namespace velk::server::websocket
