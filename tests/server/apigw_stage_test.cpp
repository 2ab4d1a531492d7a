// The pure parts of WebSocket API connections: values fixed at $connect,
// route selection over JSON paths, events, integration URIs and the
// PostToConnection address.
#include "server/websocket/api_events.h"
#include "server/websocket/api_integration.h"
#include "server/websocket/api_post.h"
#include "server/websocket/handler.h"

#include "protocol/json.h"

#include <gtest/gtest.h>

namespace velk::server::websocket {
namespace {

namespace bj = boost::json;

kit::StageSnapshot stage_snapshot(std::string expression, std::vector<std::string> routes) {
    kit::StageSnapshot s;
    s.api_id = "0000000001";
    s.stage_name = "dev";
    s.route_selection_expression = std::move(expression);
    for (auto& r : routes) s.routes[r] = "i1";
    s.integrations["i1"] = "functions/f/invocations";
    return s;
}

std::string selected(const kit::StageSnapshot& s, std::string_view text) {
    return select_route(s, text).value_or("<none>");
}

TEST(StageRouteSelection, JsonPaths) {
    auto s = stage_snapshot("$request.body.action", {"join", "$default", "7", "null", "true"});
    EXPECT_EQ(selected(s, R"({"action":"join"})"), "join");
    EXPECT_EQ(selected(s, R"({"action":"leave"})"), "$default");
    EXPECT_EQ(selected(s, "not json"), "$default");
    EXPECT_EQ(selected(s, R"({"action":7})"), "7");
    EXPECT_EQ(selected(s, R"({"action":null})"), "null");
    EXPECT_EQ(selected(s, R"({"action":true})"), "true");
    EXPECT_EQ(selected(s, R"(["join"])"), "$default");
    auto no_default = stage_snapshot("$request.body.action", {"join"});
    EXPECT_EQ(selected(no_default, R"({"action":"leave"})"), "<none>");
    EXPECT_EQ(selected(no_default, "x"), "<none>");

    auto nested = stage_snapshot("$request.body.a.b", {"x", "$default"});
    EXPECT_EQ(selected(nested, R"({"a":{"b":"x"}})"), "x");
    EXPECT_EQ(selected(nested, R"({"a":[{"b":"x"}]})"), "$default");
    auto empty_member = stage_snapshot("$request.body.", {"y", "$default"});
    EXPECT_EQ(selected(empty_member, R"({"":"y"})"), "y");
    auto other = stage_snapshot("$request.header.x", {"y", "$default"});
    EXPECT_EQ(selected(other, R"({"x":"y"})"), "$default");
}

TEST(StageRouteSelection, IntegrationOfARoute) {
    auto s = stage_snapshot("$request.body.action", {"join"});
    s.routes["gone"] = "i9";
    EXPECT_EQ(find_route_integration(s, "join"), "functions/f/invocations");
    EXPECT_EQ(find_route_integration(s, "gone"), std::nullopt);
    EXPECT_EQ(find_route_integration(s, "nope"), std::nullopt);
}

TEST(StageConnect, ValuesFromTheHandshake) {
    core::HeaderList h = {{"Host", "127.0.0.1:5070"}, {"X-Test", "a"}, {"x-test", "b"}, {"x-bad", "caf\xc3\xa9"},
                          {"user-agent", "ua"}};
    EXPECT_EQ(protocol::json::write(headers_to_json(h)),
              R"({"host":"127.0.0.1:5070","user-agent":"ua","x-test":"a,b"})");
    EXPECT_EQ(domain_name_of(h), "127.0.0.1:5070");
    EXPECT_EQ(domain_name_of({{"host", ""}}), "");
    EXPECT_EQ(domain_name_of({{"host", "h\x80"}}), "localhost");
    EXPECT_EQ(domain_name_of({}), "localhost");
    EXPECT_EQ(source_ip_of({{"x-forwarded-for", "10.0.0.1 , 10.0.0.2"}}), "10.0.0.1");
    EXPECT_EQ(source_ip_of({{"x-forwarded-for", ""}}), "");
    EXPECT_EQ(source_ip_of({}), "127.0.0.1");
    auto q = query_parameters_of("b=2&a=1&a=3&c=x+y");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"c", "x y"}}));
    EXPECT_EQ(query_text_of(q), "a=3&b=2&c=x%20y");
    EXPECT_EQ(query_text_of({}), "");
}

TEST(StageEvents, ConnectMessageDisconnect) {
    core::Request handshake;
    handshake.query = "a=1";
    handshake.headers = {{"host", "h:1"}, {"user-agent", "ua"}};
    auto c = make_connection_context(stage_snapshot("$request.body.action", {"$default"}), handshake, "cid", 1000);
    auto connect = build_event(c, "$connect", "CONNECT", std::nullopt, 1730882977123);
    const auto& rc = connect.at("requestContext").as_object();
    EXPECT_EQ(rc.at("routeKey"), "$connect");
    EXPECT_EQ(rc.at("eventType"), "CONNECT");
    EXPECT_EQ(rc.at("requestId"), rc.at("extendedRequestId"));
    EXPECT_EQ(rc.at("requestTime"), "06/Nov/2024:08:49:37 +0000");
    EXPECT_EQ(rc.at("requestTimeEpoch").to_number<std::int64_t>(), 1730882977123);
    EXPECT_EQ(rc.at("messageDirection"), "IN");
    EXPECT_FALSE(rc.contains("messageId"));
    EXPECT_EQ(rc.at("stage"), "dev");
    EXPECT_EQ(rc.at("apiId"), "0000000001");
    EXPECT_EQ(rc.at("connectedAt").to_number<std::uint64_t>(), 1000u);
    EXPECT_EQ(rc.at("domainName"), "h:1");
    EXPECT_EQ(rc.at("connectionId"), "cid");
    EXPECT_EQ(protocol::json::write(rc.at("identity")), R"({"sourceIp":"127.0.0.1","userAgent":"ua"})");
    EXPECT_FALSE(connect.contains("body"));
    EXPECT_EQ(connect.at("isBase64Encoded"), false);
    EXPECT_EQ(protocol::json::write(connect.at("queryStringParameters")), R"({"a":"1"})");
    EXPECT_EQ(protocol::json::write(connect.at("multiValueQueryStringParameters")), R"({"a":["1"]})");

    auto text = build_event(c, "$default", "MESSAGE", std::string_view("hi"), 0);
    EXPECT_EQ(text.at("body"), "hi");
    EXPECT_EQ(text.at("isBase64Encoded"), false);
    EXPECT_TRUE(text.at("requestContext").as_object().contains("messageId"));
    auto binary = build_event(c, "$default", "MESSAGE", std::string_view("\xff\x00", 2), 0);
    EXPECT_EQ(binary.at("body"), "/wA=");
    EXPECT_EQ(binary.at("isBase64Encoded"), true);

    core::Request plain;
    auto d = make_connection_context(stage_snapshot("x", {}), plain, "cid", 0);
    auto disconnect = build_event(d, "$disconnect", "DISCONNECT", std::nullopt, -5);
    EXPECT_FALSE(disconnect.contains("multiValueQueryStringParameters"));
    EXPECT_EQ(protocol::json::write(disconnect.at("queryStringParameters")), "{}");
    EXPECT_EQ(disconnect.at("requestContext").at("requestTimeEpoch").to_number<std::int64_t>(), 0);
    EXPECT_EQ(disconnect.at("requestContext").at("identity").at("userAgent"), "");
}

TEST(StageIntegration, FunctionReferences) {
    struct Case {
        std::string_view uri;
        std::optional<std::string> ref;
    } cases[] = {
        {"arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/"
         "arn:aws:lambda:us-east-1:123456789012:function:chat/invocations",
         "arn:aws:lambda:us-east-1:123456789012:function:chat"},
        {"functions/chat/invocations", "chat"},
        {"functions/chat", "chat"},
        {"x/functions/a/functions/b/invocations", "a/"},
        {"x/functions/", ""},
        {"arn:aws:lambda:eu-west-1:123456789012:function:chat", "arn:aws:lambda:eu-west-1:123456789012:function:chat"},
        {"chat", std::nullopt},
        {"arn:aws-cn:lambda:cn-north-1:123456789012:function:chat", std::nullopt},
        {"functions/arn:aws-cn:lambda:cn-north-1:123456789012:function:chat/invocations",
         "arn:aws-cn:lambda:cn-north-1:123456789012:function:chat"},
    };
    for (const auto& c : cases) EXPECT_EQ(function_reference(c.uri), c.ref) << c.uri;

    auto p = function_place("arn:aws-cn:lambda:cn-north-1:210987654321:function:chat", "lambda", "123456789012");
    EXPECT_EQ(p.region, "cn-north-1");
    EXPECT_EQ(p.account_id, "210987654321");
    auto q = function_place("arn:aws:lambda:eu-west-1:1:function:chat:live", "lambda", "123456789012");
    EXPECT_EQ(q.region, "eu-west-1");
    EXPECT_EQ(q.account_id, "1");
    auto other = function_place("arn:aws:sqs:eu-west-1:1:queue:q:x", "lambda", "111111111111");
    EXPECT_EQ(other.region, "us-east-1");
    auto d = function_place("123456789012:function:chat", "lambda", "111111111111");
    EXPECT_EQ(d.region, "us-east-1");
    EXPECT_EQ(d.account_id, "111111111111");
}

std::string target_of(std::string_view path) {
    auto t = post_target(path);
    if (!t) return std::to_string(t.error().status) + " " + t.error().code + " " + t.error().message;
    return t->connection_id + (t->api_id ? " " + *t->api_id + "/" + *t->stage_name : std::string());
}

TEST(StagePost, Addresses) {
    EXPECT_EQ(target_of("/dev/@connections/abc"), "abc");
    EXPECT_EQ(target_of("/api1/dev/@connections/abc"), "abc api1/dev");
    EXPECT_EQ(target_of("/a/b/c/@connections/x"), "x a/b");
    EXPECT_EQ(target_of("/@connections/x/@connections/y"), "y @connections/x");
    EXPECT_EQ(target_of("/dev/@connections/a%2Fb"), "a/b");
    EXPECT_EQ(target_of("/dev/@connections/"), "400 BadRequestException Invalid connection ID");
    EXPECT_EQ(target_of("/dev/@connections/a/b"), "400 BadRequestException Invalid connection ID");
    EXPECT_EQ(target_of("/dev/connections/a").substr(0, 17), "400 InvalidAction");
    EXPECT_FALSE(check_post_body(std::string(131072, 'a')));
    auto big = check_post_body(std::string(131073, 'a'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->message, "Message exceeds 128 KiB");
    EXPECT_EQ(gone().status, 410);
    EXPECT_EQ(queue_full().code, "LimitExceededException");
}

}  // namespace
}  // namespace velk::server::websocket
