#include "server/websocket/topics.h"

#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "server/app_state.h"
#include "server/websocket/handler.h"
#include "server/websocket/mqtt/codec.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace velk::server::websocket {

namespace {

constexpr std::size_t kMaxTopicBytes = 256;

core::AwsError invalid_request(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidRequestException", std::move(message));
}

// The levels of a topic or filter: the pieces between '/', empty ones kept.
class Levels {
public:
    explicit Levels(std::string_view text) : rest_(text) {}
    bool next(std::string_view& level) {
        if (done_) return false;
        auto slash = rest_.find('/');
        level = rest_.substr(0, slash);
        if (slash == std::string_view::npos) done_ = true;
        else rest_.remove_prefix(slash + 1);
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

std::string reply_error(std::string_view message) {
    boost::json::object o;
    o["message"] = message;
    o["type"] = "error";
    return protocol::json::write(o);
}

std::string reply_topic(std::string_view type, std::string_view topic) {
    boost::json::object o;
    o["topic"] = topic;
    o["type"] = type;
    return protocol::json::write(o);
}

// The JSON text topic sockets receive for one publish.
std::string publish_json(std::string_view topic, int qos, std::string_view body) {
    std::string out;
    out.reserve(body.size() + topic.size() + 96);
    out += R"({"payload":{"data":)";
    bool text = protocol::utf8::is_valid(body);
    if (text) protocol::json::write_string(out, body);
    else protocol::json::write_string(out, protocol::base64::encode(body));
    out += text ? R"(,"encoding":"utf-8"},"qos":)" : R"(,"encoding":"base64"},"qos":)";
    out += qos == 1 ? "1" : "0";
    out += R"(,"topic":)";
    protocol::json::write_string(out, topic);
    out += R"(,"type":"message"})";
    return out;
}

class TopicSession final : public Session {
public:
    TopicSession(std::shared_ptr<ConnectionRegistry> registry, std::chrono::milliseconds ping)
        : registry_(std::move(registry)), ping_(ping) {}
    bool may_block() const override { return false; }
    // A subscriber may only listen: the pings find out whether it is there.
    std::optional<std::chrono::milliseconds> ping_interval() const override { return ping_; }
    void on_open(Connection& c) override {
        boost::json::object o;
        o["connectionId"] = c.id();
        o["type"] = "ready";
        send_json(c, o);
    }
    void on_message(Connection& c, InboundMessage m) override {
        if (m.binary) {
            c.reply(OutboundMessage::text(reply_error("Send subscription commands as JSON text")));
            return;
        }
        c.reply(OutboundMessage::text(parse_topic_command(m.data, *registry_, c.id())));
    }

private:
    std::shared_ptr<ConnectionRegistry> registry_;
    std::chrono::milliseconds ping_;
};

class TopicRoute final : public RouteHandler {
public:
    Acceptance accept(const main::AppState& state, const Handshake&) override;
};

}  // namespace

bool valid_topic_name(std::string_view topic) {
    return !topic.empty() && topic.size() <= kMaxTopicBytes && topic.find_first_of(std::string_view("\0#+", 3)) ==
                                                                    std::string_view::npos;
}

bool valid_topic_filter(std::string_view filter) {
    if (filter.empty() || filter.size() > kMaxTopicBytes || filter.find('\0') != std::string_view::npos) return false;
    Levels levels(filter);
    std::string_view level;
    bool after_hash = false;
    while (levels.next(level)) {
        if (after_hash) return false;
        if (level == "#") after_hash = true;
        else if (level != "+" && level.find_first_of("+#") != std::string_view::npos) return false;
    }
    return true;
}

bool topic_matches(std::string_view filter, std::string_view topic) {
    if (!topic.empty() && topic.front() == '$' && (filter.empty() || filter.front() != '$')) return false;
    Levels f(filter), t(topic);
    std::string_view fl, tl;
    for (;;) {
        if (!f.next(fl)) return !t.next(tl);
        if (fl == "#") return true;
        if (!t.next(tl)) return false;
        if (fl != "+" && fl != tl) return false;
    }
}

void publish_to_subscribers(ConnectionRegistry::Map& map, std::string_view topic,
                            const std::shared_ptr<const std::string>& json_text,
                            const std::shared_ptr<const std::string>& packet,
                            std::vector<std::shared_ptr<Connection>>& to_wake) {
    std::vector<ConnectionRegistry::Map::iterator> closed;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto& entry = it->second;
        if (!entry.sender) continue;
        for (const auto& filter : entry.filters) {
            if (!topic_matches(filter, topic)) continue;
            auto message = entry.binary ? OutboundMessage::binary(packet) : OutboundMessage::text(json_text);
            bool wake_due = false;
            if (entry.sender->send_unwoken(std::move(message), wake_due) == SendOutcome::Closed) closed.push_back(it);
            if (wake_due) to_wake.push_back(entry.sender);
            break;
        }
    }
    for (auto it : closed) map.erase(it);
}

std::optional<core::AwsError> iot_publish(ConnectionRegistry& registry, const core::Request& request) {
    constexpr std::string_view prefix = "/topics/";
    if (!request.path.starts_with(prefix)) return invalid_request("Publish requires a topic");
    std::string topic = protocol::url::percent_decode(std::string_view(request.path).substr(prefix.size()));
    if (!valid_topic_name(topic)) return invalid_request("Invalid MQTT topic name");
    auto params = protocol::query::parse_pairs(request.query);
    int qos = 0;
    if (auto q = protocol::find_pair(params, "qos")) {
        if (*q == "1") qos = 1;
        else if (*q != "0") return invalid_request("qos must be 0 or 1");
    }
    if (auto r = protocol::find_pair(params, "retain")) {
        if (*r == "true") return invalid_request("Retained messages are not supported");
        if (*r != "false") return invalid_request("retain must be true or false");
    }
    auto packet = mqtt::encode_publish(topic, request.body);
    if (!packet) return invalid_request("Publish exceeds the local MQTT packet size limit");
    auto json = std::make_shared<const std::string>(publish_json(topic, qos, request.body));
    auto bytes = std::make_shared<const std::string>(std::move(*packet));
    // Waking a writer posts to its thread: done after the lock, so that the
    // lock is held only for the pushes.
    std::vector<std::shared_ptr<Connection>> to_wake;
    registry.with_lock(
        [&](ConnectionRegistry::Map& map) { publish_to_subscribers(map, topic, json, bytes, to_wake); });
    for (const auto& sender : to_wake) sender->wake();
    return std::nullopt;
}

std::string parse_topic_command(std::string_view command, ConnectionRegistry& registry,
                                const std::string& connection_id) {
    auto parsed = protocol::json::parse(command);
    if (!parsed) return reply_error("Expected a JSON object");
    const auto* object = parsed->if_object();
    const boost::json::value* action = object ? object->if_contains("action") : nullptr;
    if (!action || !action->is_string()) return reply_error("Missing string field: action");
    const boost::json::value* topic = object->if_contains("topic");
    if (!topic || !topic->is_string()) return reply_error("Missing string field: topic");
    std::string filter(topic->get_string());
    if (!valid_topic_filter(filter)) return reply_error("Invalid topic filter");
    std::string_view verb = action->get_string();
    return registry.with_lock([&](ConnectionRegistry::Map& map) {
        auto it = map.find(connection_id);
        if (it == map.end()) return reply_error("WebSocket connection expired");
        if (verb == "subscribe") {
            it->second.filters.insert(filter);
            return reply_topic("subscribed", filter);
        }
        if (verb == "unsubscribe") {
            it->second.filters.erase(filter);
            return reply_topic("unsubscribed", filter);
        }
        return reply_error("action must be subscribe or unsubscribe");
    });
}

Acceptance TopicRoute::accept(const main::AppState& state, const Handshake&) {
    Acceptance a;
    a.session = std::make_shared<TopicSession>(state.connections, state.socket_periods.topic_ping);
    return a;
}

std::shared_ptr<RouteHandler> topic_route_handler() {
    static const auto handler = std::make_shared<TopicRoute>();
    return handler;
}

}  // namespace velk::server::websocket
