#include "server/websocket/handler.h"
#include "server/websocket/mqtt/codec.h"
#include "server/websocket/registry.h"
#include "server/websocket/topics.h"

#include "protocol/json.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace velk::server::websocket {
namespace {

TEST(WebSocketTopics, TopicMatches) {
    struct Case {
        const char* filter;
        const char* topic;
        bool want;
    } cases[] = {
        {"a/+", "a/b", true},   {"a/+", "a/", true},        {"a/+", "a", false},     {"a/+", "a/b/c", false},
        {"a/#", "a", true},     {"a/#", "a/b", true},       {"a/#", "a/b/c", true},  {"#", "x/y", true},
        {"#", "$SYS/x", false}, {"+/x", "$SYS/x", false},   {"$SYS/#", "$SYS/x", true}, {"a/b", "a/b", true},
        {"a/b", "a/B", false},  {"a//b", "a//b", true},     {"+", "", true},         {"a", "a/b", false},
        {"/a", "/a", true},     {"+/a", "/a", true},        {"a/+/c", "a/b/c", true}, {"#", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(topic_matches(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
}

TEST(WebSocketTopics, ValidFiltersAndNames) {
    for (const char* f : {"+", "#", "a//b", "/a", "a/", "a/+/b", "a/#", "$SYS/#"}) EXPECT_TRUE(valid_topic_filter(f)) << f;
    for (std::string f : {std::string("a/#/b"), std::string("a+"), std::string("a#"), std::string(""),
                          std::string(257, 'a'), std::string("a\0b", 3), std::string("#/a")})
        EXPECT_FALSE(valid_topic_filter(f)) << f;
    EXPECT_TRUE(valid_topic_filter(std::string(256, 'a')));
    EXPECT_TRUE(valid_topic_name("a/b"));
    EXPECT_TRUE(valid_topic_name(std::string(256, 'a')));
    for (std::string t : {std::string(""), std::string(257, 'a'), std::string("a/#"), std::string("a+"),
                          std::string("a\0", 2)})
        EXPECT_FALSE(valid_topic_name(t)) << t;
}

struct Client {
    std::shared_ptr<Connection> connection;
    std::string id;
};

Client add(ConnectionRegistry& registry, std::string id, std::set<std::string> filters, bool binary = false) {
    auto c = std::make_shared<Connection>(id);
    ConnectionEntry e;
    e.sender = c;
    e.filters = std::move(filters);
    e.binary = binary;
    registry.register_connection(id, std::move(e));
    return {c, id};
}

core::Request publish_request(std::string path, std::string query = {}, std::string body = {}) {
    core::Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    return r;
}

TEST(WebSocketTopics, PublishRefusals) {
    ConnectionRegistry registry;
    struct Case {
        std::string path, query;
        const char* message;
    } cases[] = {
        {"/topic/a", "", "Publish requires a topic"},
        {"/topics/", "", "Invalid MQTT topic name"},
        {"/topics/a%23", "", "Invalid MQTT topic name"},
        {"/topics/a+b", "", "Invalid MQTT topic name"},
        {"/topics/" + std::string(257, 'a'), "", "Invalid MQTT topic name"},
        {"/topics/a", "qos=2", "qos must be 0 or 1"},
        {"/topics/a", "qos=01", "qos must be 0 or 1"},
        {"/topics/a", "qos=", "qos must be 0 or 1"},
        {"/topics/a", "retain=true", "Retained messages are not supported"},
        {"/topics/a", "retain=TRUE", "retain must be true or false"},
    };
    for (const auto& c : cases) {
        auto e = iot_publish(registry, publish_request(c.path, c.query));
        ASSERT_TRUE(e) << c.path << "?" << c.query;
        EXPECT_EQ(e->status, 400);
        EXPECT_EQ(e->code, "InvalidRequestException");
        EXPECT_EQ(e->message, c.message) << c.path << "?" << c.query;
        EXPECT_TRUE(e->sender);
    }
    EXPECT_FALSE(iot_publish(registry, publish_request("/topics/a", "retain=false&qos=1")));
    EXPECT_FALSE(iot_publish(registry, publish_request("/topics/a", "qos=1&qos=7")));  // the first counts
    // topic plus body at the encoder's limit, then one byte over.
    EXPECT_FALSE(iot_publish(registry, publish_request("/topics/a", "", std::string(1048568, 'x'))));
    auto big = iot_publish(registry, publish_request("/topics/a", "", std::string(1048569, 'x')));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->message, "Publish exceeds the local MQTT packet size limit");
}

TEST(WebSocketTopics, DeliveryOncePerEntryInEachForm) {
    ConnectionRegistry registry;
    auto text = add(registry, "t", {"a/#", "a/b"});
    auto mqtt = add(registry, "m", {"+/b"}, true);
    auto other = add(registry, "o", {"x"});
    auto api = add(registry, "api", {});
    ASSERT_FALSE(iot_publish(registry, publish_request("/topics/a%2Fb", "qos=1", "hi")));
    auto t = text.connection->drain(true);
    ASSERT_EQ(t.queued.size(), 1u);
    EXPECT_EQ(t.queued[0].kind, OutboundMessage::Kind::Text);
    EXPECT_EQ(t.queued[0].bytes(),
              R"({"payload":{"data":"hi","encoding":"utf-8"},"qos":1,"topic":"a/b","type":"message"})");
    auto m = mqtt.connection->drain(true);
    ASSERT_EQ(m.queued.size(), 1u);
    EXPECT_EQ(m.queued[0].kind, OutboundMessage::Kind::Binary);
    EXPECT_EQ(m.queued[0].bytes(), *mqtt::encode_publish("a/b", "hi"));
    EXPECT_TRUE(other.connection->drain(true).queued.empty());
    EXPECT_TRUE(api.connection->drain(true).queued.empty());

    // Bytes that are not UTF-8 reach text clients as base64, MQTT raw.
    ASSERT_FALSE(iot_publish(registry, publish_request("/topics/a/b", "", std::string("\xff\x00", 2))));
    EXPECT_EQ(text.connection->drain(true).queued[0].bytes(),
              R"({"payload":{"data":"/wA=","encoding":"base64"},"qos":0,"topic":"a/b","type":"message"})");
    EXPECT_EQ(mqtt.connection->drain(true).queued[0].bytes(), *mqtt::encode_publish("a/b", std::string("\xff\x00", 2)));
}

TEST(WebSocketTopics, OnePublishIsOneSharedBuffer) {
    ConnectionRegistry registry;
    std::vector<Client> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(add(registry, "c" + std::to_string(i), {"#"}));
    ASSERT_FALSE(iot_publish(registry, publish_request("/topics/t", "", std::string(100000, 'x'))));
    auto first = clients[0].connection->drain(true).queued.at(0).data;
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_EQ(clients[i].connection->drain(true).queued.at(0).data.get(), first.get());
}

TEST(WebSocketTopics, FullQueuesMissAndClosedEntriesGo) {
    ConnectionRegistry registry;
    auto slow = add(registry, "slow", {"t"});
    auto gone = add(registry, "gone", {"t"});
    gone.connection->mark_ended();
    for (std::size_t i = 0; i < kSendQueueCapacity + 5; ++i)
        ASSERT_FALSE(iot_publish(registry, publish_request("/topics/t", "", std::to_string(i))));
    EXPECT_EQ(slow.connection->queued(), kSendQueueCapacity);
    EXPECT_TRUE(registry.find("slow"));
    EXPECT_FALSE(registry.find("gone"));
}

TEST(WebSocketTopics, Commands) {
    ConnectionRegistry registry;
    auto c = add(registry, "me", {});
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"not json", R"({"message":"Expected a JSON object","type":"error"})"},
        {"[1]", R"({"message":"Missing string field: action","type":"error"})"},
        {R"({"action":1,"topic":"a"})", R"({"message":"Missing string field: action","type":"error"})"},
        {R"({"action":"subscribe"})", R"({"message":"Missing string field: topic","type":"error"})"},
        {R"({"action":"subscribe","topic":"a/#/b"})", R"({"message":"Invalid topic filter","type":"error"})"},
        {R"({"action":"Subscribe","topic":"a"})", R"({"message":"action must be subscribe or unsubscribe","type":"error"})"},
        {R"({"action":"subscribe","topic":"a/+","x":1})", R"({"topic":"a/+","type":"subscribed"})"},
        {R"({"action":"subscribe","topic":"a/+"})", R"({"topic":"a/+","type":"subscribed"})"},
        {R"({"action":"unsubscribe","topic":"zzz"})", R"({"topic":"zzz","type":"unsubscribed"})"},
    };
    for (const auto& k : cases) EXPECT_EQ(parse_topic_command(k.command, registry, "me"), k.reply) << k.command;
    EXPECT_EQ(registry.with_lock([](ConnectionRegistry::Map& m) { return m.at("me").filters; }),
              (std::set<std::string>{"a/+"}));
    EXPECT_EQ(parse_topic_command(R"({"action":"unsubscribe","topic":"a/+"})", registry, "me"),
              R"({"topic":"a/+","type":"unsubscribed"})");
    EXPECT_TRUE(registry.with_lock([](ConnectionRegistry::Map& m) { return m.at("me").filters.empty(); }));
    EXPECT_EQ(parse_topic_command(R"({"action":"subscribe","topic":"a"})", registry, "other"),
              R"({"message":"WebSocket connection expired","type":"error"})");
}

TEST(WebSocketConnection, QueueOfOneHundredTwentyEight) {
    Connection c("id");
    int wakes = 0;
    c.set_waker([&] { ++wakes; });
    for (std::size_t i = 0; i < kSendQueueCapacity; ++i)
        ASSERT_EQ(c.send(OutboundMessage::text(std::to_string(i))), SendOutcome::Sent);
    EXPECT_EQ(c.send(OutboundMessage::text("x")), SendOutcome::Full);
    EXPECT_EQ(wakes, 1);  // one wake for the batch
    EXPECT_EQ(c.reply(OutboundMessage::binary("r")), SendOutcome::Sent);
    auto d = c.drain(true);
    ASSERT_EQ(d.replies.size(), 1u);
    ASSERT_EQ(d.queued.size(), kSendQueueCapacity);
    EXPECT_EQ(d.queued.front().bytes(), "0");
    EXPECT_EQ(d.queued.back().bytes(), "127");
    EXPECT_FALSE(d.close);
    // Drained is not sent: the room comes back as the writes end.
    EXPECT_EQ(c.send(OutboundMessage::text("x")), SendOutcome::Full);
    for (const auto& m : d.replies) c.written(m, true);
    for (const auto& m : d.queued) c.written(m, false);
    // Paused: replies only, the queue waits.
    c.send(OutboundMessage::text("q"));
    EXPECT_TRUE(c.drain(false).queued.empty());
    EXPECT_EQ(c.queued(), 1u);
    c.close(4000, "bye");
    EXPECT_EQ(c.send(OutboundMessage::text("late")), SendOutcome::Closed);
    auto closing = c.drain(true);
    EXPECT_TRUE(closing.close);
    EXPECT_EQ(closing.close_code, 4000);
    EXPECT_TRUE(closing.queued.empty());
    EXPECT_FALSE(c.drain(true).close);  // taken once
}

// What a client has not taken is bounded in messages and in bytes, replies
// and pushes alike; pushes are refused at the bound, replies are not (the
// reader stops instead), and the room comes back as writes end or the
// connection ends.
TEST(WebSocketConnection, UnsentBoundOfMessagesAndBytes) {
    auto shared = std::make_shared<SendMemory>();
    {
        Connection c("id", shared);
        for (std::size_t i = 0; i + 1 < kSendQueueCapacity; ++i)
            ASSERT_EQ(c.reply(OutboundMessage::text("r")), SendOutcome::Sent);
        EXPECT_TRUE(c.room());
        EXPECT_EQ(c.send(OutboundMessage::text("p")), SendOutcome::Sent);
        EXPECT_FALSE(c.room());
        EXPECT_EQ(c.send(OutboundMessage::text("p")), SendOutcome::Full);
        EXPECT_EQ(c.reply(OutboundMessage::text("r")), SendOutcome::Sent);
        EXPECT_EQ(c.unsent_messages(), kSendQueueCapacity + 1);
        auto d = c.drain(true);
        EXPECT_FALSE(c.room());
        EXPECT_EQ(c.unsent_replies(), kSendQueueCapacity);
        for (std::size_t i = 0; i < 2; ++i) c.written(d.replies[i], true);
        EXPECT_EQ(c.unsent_replies(), kSendQueueCapacity - 2);
        EXPECT_TRUE(c.room());
        EXPECT_EQ(shared->in_use(), c.unsent_bytes());
    }
    EXPECT_EQ(shared->in_use(), 0u);

    Connection c("id", shared);
    const auto big = std::make_shared<const std::string>(kSendQueueBytes / 2, 'b');
    EXPECT_EQ(c.send(OutboundMessage::binary(big)), SendOutcome::Sent);
    EXPECT_EQ(c.send(OutboundMessage::binary(big)), SendOutcome::Sent);
    EXPECT_EQ(c.unsent_bytes(), kSendQueueBytes);
    EXPECT_FALSE(c.room());
    EXPECT_EQ(c.send(OutboundMessage::text("p")), SendOutcome::Full);
    auto d = c.drain(true);
    c.written(d.queued[0], false);
    EXPECT_TRUE(c.room());
    EXPECT_EQ(c.peak_unsent_bytes(), kSendQueueBytes);
    c.mark_ended();
    EXPECT_EQ(c.unsent_bytes(), 0u);
    EXPECT_EQ(shared->in_use(), 0u);
    c.written(d.queued[1], false);  // after the end: nothing more to give back
    EXPECT_EQ(shared->in_use(), 0u);
}

// While all connections together hold the shared budget, each holds no more
// than its allowance; one that gives back what it holds has room again.
TEST(WebSocketConnection, SharedBudgetHoldsEachToItsAllowance) {
    auto shared = std::make_shared<SendMemory>(4 * kSendAllowance);
    const auto mib = std::make_shared<const std::string>(kSendAllowance, 'm');
    Connection hog("hog", shared), small("small", shared);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(hog.send(OutboundMessage::binary(mib)), SendOutcome::Sent);
    EXPECT_TRUE(shared->spent());
    EXPECT_FALSE(hog.room());
    EXPECT_TRUE(small.room());
    EXPECT_EQ(small.send(OutboundMessage::binary(mib)), SendOutcome::Sent);
    EXPECT_FALSE(small.room());
    auto d = small.drain(true);
    small.written(d.queued[0], false);
    EXPECT_TRUE(small.room());
    // Closing drops what was queued, and its room with it.
    hog.close(1000);
    EXPECT_EQ(hog.drain(true).queued.size(), 0u);
    EXPECT_EQ(shared->in_use(), 0u);
}

// A connection held to its allowance asks to be woken when the budget is
// given back: the give that ends its being spent wakes every one that asked,
// once; one that asks when it is not spent is woken at once.
TEST(WebSocketConnection, BudgetGivenBackWakesThoseWaiting) {
    auto shared = std::make_shared<SendMemory>(4 * kSendAllowance);
    const auto mib = std::make_shared<const std::string>(kSendAllowance, 'm');
    Connection hog("hog", shared), held("held", shared);
    int woken = 0;
    shared->wake_when_given([&] { ++woken; });
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(shared->waiting(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(hog.send(OutboundMessage::binary(mib)), SendOutcome::Sent);
    ASSERT_EQ(held.send(OutboundMessage::binary(mib)), SendOutcome::Sent);
    ASSERT_EQ(held.send(OutboundMessage::text("x")), SendOutcome::Full);
    int held_woken = 0;
    shared->wake_when_given([&] { ++held_woken; });
    shared->wake_when_given([&] { ++held_woken; });
    EXPECT_EQ(held_woken, 0);
    EXPECT_EQ(shared->waiting(), 2u);
    auto d = hog.drain(true);
    hog.written(d.queued[0], false);
    EXPECT_EQ(held_woken, 2);
    EXPECT_EQ(shared->waiting(), 0u);
    EXPECT_TRUE(held.room());
    // Given back further while not spent: nothing more is called.
    hog.written(d.queued[1], false);
    EXPECT_EQ(held_woken, 2);
    hog.mark_ended();
    held.mark_ended();
    EXPECT_EQ(shared->in_use(), 0u);
}

TEST(WebSocketRegistry, ReplaceRemoveAndCloseAll) {
    ConnectionRegistry registry;
    auto a = add(registry, "x", {});
    auto b = add(registry, "x", {"t"});
    EXPECT_TRUE(a.connection->closed());  // replaced
    EXPECT_EQ(registry.find("x"), b.connection);
    EXPECT_EQ(registry.size(), 1u);
    registry.unregister_connection("x");
    EXPECT_TRUE(b.connection->closed());
    EXPECT_EQ(enqueue_to_connection(*b.connection, OutboundMessage::text("m")), SendOutcome::Closed);
    EXPECT_FALSE(registry.find("x"));
    registry.unregister_connection("x");  // absent: nothing happens
    auto c = add(registry, "c", {});
    auto d = add(registry, "d", {});
    registry.close_all();
    EXPECT_TRUE(c.connection->closed());
    EXPECT_TRUE(d.connection->closed());
    EXPECT_EQ(c.connection->drain(true).close_code, 1001);
}

TEST(WebSocketHandshake, Check) {
    auto req = [](core::HeaderList h, std::string method = "GET") {
        core::Request r;
        r.method = std::move(method);
        r.path = "/mqtt";
        r.headers = std::move(h);
        return r;
    };
    core::HeaderList good = {{"connection", "keep-alive, Upgrade"},
                             {"upgrade", "WebSocket"},
                             {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                             {"sec-websocket-version", "13"}};
    EXPECT_TRUE(is_handshake(req(good), 1, 1));
    EXPECT_TRUE(is_handshake(req(good), 1, 0));
    EXPECT_FALSE(is_handshake(req(good), 2, 0));
    EXPECT_FALSE(is_handshake(req(good, "HEAD"), 1, 1));
    for (std::size_t drop = 0; drop < good.size(); ++drop) {
        auto h = good;
        h.erase(h.begin() + static_cast<long>(drop));
        EXPECT_FALSE(is_handshake(req(h), 1, 1)) << drop;
    }
    auto v = good;
    v[3].second = "8";
    EXPECT_FALSE(is_handshake(req(v), 1, 1));
    auto k = good;
    k[0].second = "keep-alive";
    EXPECT_FALSE(is_handshake(req(k), 1, 1));
    // "upgrade" anywhere in `connection`; `upgrade` is websocket and nothing else.
    auto any = good;
    any[0].second = "Upgraded";
    EXPECT_TRUE(is_handshake(req(any), 1, 1));
    auto listed = good;
    listed[1].second = "websocket, h2c";
    EXPECT_FALSE(is_handshake(req(listed), 1, 1));
}

// RFC 6455: the key is the base64 of 16 bytes, exactly as an encoder writes it.
TEST(WebSocketHandshake, KeyIsTheBase64OfSixteenBytes) {
    for (const char* key : {"dGhlIHNhbXBsZSBub25jZQ==", " dGhlIHNhbXBsZSBub25jZQ== ", "AAAAAAAAAAAAAAAAAAAAAA=="})
        EXPECT_TRUE(valid_websocket_key(key)) << key;
    for (const char* key : {"", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===",
                            "dGhlIHNhbXBsZSBub25jZR==", "eHh4eHh4eHh4eHh4eHh4eHg=", "eHh4eHh4eHh4eHh4eHh4",
                            "!!!!!!!!!!!!!!!!!!!!!!==", "dGhlIHNhbXBs ZSBub25jZQ=="})
        EXPECT_FALSE(valid_websocket_key(key)) << key;
}

TEST(WebSocketHandshake, UndecodableStageRequests) {
    using Captures = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Captures captures;
        std::string_view query;
        const char* refused;  // a word of the refusal, or null
    };
    const Case cases[] = {
        {"plain", {{"api_id", "abc"}, {"stage_name", "dev"}}, "a=1&b", nullptr},
        {"encoded UTF-8", {{"api_id", "caf%C3%A9"}}, "n=%C3%A9+x&%E2%82%AC=1", nullptr},
        {"literal percent", {{"api_id", "100%"}}, "a=%zz&b=%", nullptr},
        {"empty query pieces", {{"api_id", "a"}}, "&&=&a=", nullptr},
        {"bad api id", {{"api_id", "a%FF"}}, "", "path segment"},
        {"bad stage", {{"api_id", "a"}, {"stage_name", "%C3"}}, "", "path segment"},
        {"overlong", {{"api_id", "%C0%AF"}}, "", "path segment"},
        {"bad name", {{"api_id", "a"}}, "%FF=1", "query"},
        {"bad value", {{"api_id", "a"}}, "a=1&b=%ED%A0%80", "query"},
        {"bad bare name", {{"api_id", "a"}}, "x&%FE", "query"},
    };
    for (const auto& c : cases) {
        auto why = undecodable_stage_request(c.captures, c.query);
        if (!c.refused) {
            EXPECT_FALSE(why) << c.name;
        } else {
            ASSERT_TRUE(why) << c.name;
            EXPECT_NE(why->find(c.refused), std::string::npos) << c.name << ": " << *why;
        }
    }
}

TEST(WebSocketHandshake, HeadersToJson) {
    core::HeaderList h = {{"x-a", "1"}, {"X-B", "two"}, {"x-a", "3"}, {"bad", "caf\xc3\xa9"}, {"tab", "a\tb"}};
    EXPECT_EQ(protocol::json::write(headers_to_json(h)), R"({"tab":"a\tb","x-a":"1,3","x-b":"two"})");
}

}  // namespace
}  // namespace velk::server::websocket
