#include "server/websocket/mqtt/hooks.h"

#include "protocol/json.h"

#include <gtest/gtest.h>

namespace velk::server::websocket::mqtt {
namespace {

std::expected<boost::json::value, std::string> answer_of(std::string_view json) {
    return *protocol::json::parse(json);
}

TEST(MqttHooks, ConnectAnswers) {
    struct Case {
        const char* answer;
        int code;
    } cases[] = {
        {"null", 0},
        {R"({"return_code":0})", 0},
        {R"({"return_code":5})", 5},
        {R"({"return_code":6})", 3},
        {R"({"return_code":-1})", 3},
        {R"({"return_code":2.5})", 3},
        {R"({"return_code":2.0})", 3},
        {R"({"return_code":"1"})", 3},
        {"true", 3},
        {"{}", 3},
        {"[]", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_return_code(answer_of(c.answer)), c.code) << c.answer;
    EXPECT_EQ(connect_return_code(std::unexpected(std::string("boom"))), 3);
}

TEST(MqttHooks, SubscribeAnswers) {
    Filters filters = {{"a/b", 1}, {"c", 2}};
    EXPECT_EQ(default_return_codes(filters), (std::vector<std::uint8_t>{1, 0x80}));
    EXPECT_EQ(default_return_codes({{"a/#/b", 0}, {"#", 0}}), (std::vector<std::uint8_t>{0x80, 0}));
    using Codes = std::vector<std::uint8_t>;
    struct Case {
        const char* answer;
        Codes codes;
    } cases[] = {
        {"null", {1, 0x80}},
        {R"({"return_codes":[0,128]})", {0, 0x80}},
        {R"({"return_codes":[128,128]})", {0x80, 0x80}},
        {R"({"return_codes":[1,128]})", {1, 0x80}},
        {R"({"return_codes":[1,1]})", {0x80, 0x80}},    // more than the refused filter's default
        {R"({"return_codes":[2,128]})", {0x80, 0x80}},  // more than asked
        {R"({"return_codes":[0]})", {0x80, 0x80}},
        {R"({"return_codes":[0,128,0]})", {0x80, 0x80}},
        {R"({"return_codes":"0,128"})", {0x80, 0x80}},
        {R"({"return_codes":[-1,128]})", {0x80, 0x80}},
        {R"({"return_codes":[0.0,128]})", {0x80, 0x80}},
        {R"({"return_codes":[null,128]})", {0x80, 0x80}},
        {"{}", {0x80, 0x80}},
        {"7", {0x80, 0x80}},
    };
    for (const auto& c : cases) EXPECT_EQ(subscribe_return_codes(answer_of(c.answer), filters), c.codes) << c.answer;
    EXPECT_EQ(subscribe_return_codes(std::unexpected(std::string("Lua callback timed out")), filters),
              (Codes{0x80, 0x80}));
}

TEST(MqttHooks, ConnectEvent) {
    ConnectPacket c;
    c.client_id = "dev";
    c.clean_session = true;
    c.keep_alive = 30;
    c.username = "u";
    c.password = "pw";
    EXPECT_EQ(protocol::json::write(connect_event(c)),
              R"({"clean_session":true,"client_id":"dev","keep_alive":30,"password":"pw",)"
              R"("password_base64":"cHc=","protocol_version":4,"username":"u","will":null})");
    c.password = std::string("\xff", 1);
    c.username.reset();
    c.will = Will{"w/t", "bye", 1, true};
    EXPECT_EQ(protocol::json::write(connect_event(c)),
              R"({"clean_session":true,"client_id":"dev","keep_alive":30,"password":null,)"
              R"("password_base64":"/w==","protocol_version":4,"username":null,)"
              R"("will":{"payload_base64":"Ynll","qos":1,"retain":true,"topic":"w/t"}})");
    c.password.reset();
    auto none = connect_event(c);
    EXPECT_TRUE(none.as_object().at("password").is_null());
    EXPECT_TRUE(none.as_object().at("password_base64").is_null());
    EXPECT_EQ(protocol::json::write(subscriptions_to_json({{"a", 0}, {"c", 2}})),
              R"([{"qos":0,"topic":"a"},{"qos":2,"topic":"c"}])");
}

}  // namespace
}  // namespace velk::server::websocket::mqtt
