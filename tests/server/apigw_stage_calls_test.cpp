// WebSocket API integration calls against a scripted function service: the
// outcome table, the invocation's context and input, $connect's refusals,
// route responses and $disconnect.
#include "services/apigatewayv2/service.h"
#include "server/websocket/api_stage.h"

#include "kit/function_invocations.h"
#include "kit/service.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velk::server::websocket {
namespace {

namespace bj = boost::json;

// Answers every run with what the test scripted, and keeps what it got (the
// run's input written as Invoke's members, which the assertions read).
class ScriptedFunctions final : public kit::Service, public kit::FunctionInvocations {
public:
    struct Seen {
        core::RequestContext context;
        bj::value input;
    };
    core::Result<kit::FunctionAnswer> next = kit::FunctionAnswer{.status = 200, .payload = "\"ok\""};
    std::vector<Seen> seen;

    // The name function ARNs carry as their service.
    std::string_view name() const override { return "lambda"; }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&, const kit::Call&) override {
        return core::Response{};
    }
    core::Result<void> reset() override { return {}; }
    core::Result<kit::FunctionAnswer> invoke_now(const core::RequestContext& ctx, std::string_view function,
                                                 std::string_view event, bool log_tail) override {
        bj::object input{{"FunctionName", function}, {"Payload", protocol::base64::encode(event)}};
        if (log_tail) input["LogType"] = "Tail";
        seen.push_back({ctx, std::move(input)});
        return next;
    }

    std::string event_of(std::size_t i) const {
        auto payload = protocol::base64::decode(seen.at(i).input.at("Payload").as_string());
        return payload.value_or("");
    }
};

kit::FunctionAnswer answer(std::uint16_t status, std::string payload = "", bool function_error = false) {
    return {.status = status, .function_error = function_error, .payload = std::move(payload)};
}

class StageCalls : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedFunctions> functions = std::make_shared<ScriptedFunctions>();
    kit::ServiceRegistry registry;
    kit::ServiceRegistry empty;
    IntegrationDeps deps{registry, "123456789012", "http://127.0.0.1:4566"};
    apigatewayv2::ApiGatewayService gateway;

    void SetUp() override { registry.add(functions); }

    // An API with stage "dev" (auto-deployed), one integration and `routes`
    // (route key -> whether it has a route response).
    std::string make_api(std::vector<std::pair<std::string, bool>> routes, std::string uri = "functions/f/invocations") {
        auto call = [&](std::string method, std::string path, std::string body) {
            core::Request req;
            req.method = std::move(method);
            req.path = std::move(path);
            req.body = std::move(body);
            auto r = *gateway.handle(core::RequestContext{}, req);
            EXPECT_LT(r.status, 300) << r.body;
            return *protocol::json::parse(r.body);
        };
        auto api = std::string(call("POST", "/v2/apis",
                                    R"({"name":"a","protocolType":"WEBSOCKET","routeSelectionExpression":"$request.body.action"})")
                                   .at("apiId")
                                   .as_string());
        auto base = "/v2/apis/" + api;
        auto integ = std::string(
            call("POST", base + "/integrations", R"({"integrationUri":")" + uri + "\"}").at("integrationId").as_string());
        for (auto& [key, response] : routes) {
            auto route = call("POST", base + "/routes",
                              R"({"routeKey":")" + key + R"(","target":"integrations/)" + integ + "\"}");
            if (response)
                call("POST", base + "/routes/" + std::string(route.at("routeId").as_string()) + "/routeresponses",
                     R"({"routeResponseKey":"$default"})");
        }
        call("POST", base + "/stages", R"({"stageName":"dev","autoDeploy":true})");
        return api;
    }
};

TEST_F(StageCalls, OutcomeTable) {
    bj::value event = bj::object{{"a", 1}};
    struct Case {
        core::Result<kit::FunctionAnswer> out;
        std::string want;
    } cases[] = {
        {answer(200, "{\"x\":1}"), "ok:{\"x\":1}"},
        {answer(399, "1"), "ok:1"},
        {answer(400), "fail:Lambda integration failed"},
        {answer(200, "", true), "fail:Lambda integration failed"},
        {core::fail(core::AwsError::sender_error(404, "ResourceNotFoundException", "Function not found")),
         "fail:ResourceNotFoundException: Function not found"},
    };
    for (auto& c : cases) {
        functions->next = c.out;
        auto r = invoke_integration(deps, "functions/f/invocations", event);
        EXPECT_EQ(r ? "ok:" + *r : "fail:" + r.error(), c.want);
    }
    EXPECT_EQ(invoke_integration(deps, "chat", event).error(), "unsupported API Gateway integration URI");
    IntegrationDeps none{empty, "123456789012", "http://x"};
    EXPECT_EQ(invoke_integration(none, "chat", event).error(), "unsupported API Gateway integration URI");
    EXPECT_EQ(invoke_integration(none, "functions/f", event).error(), "Lambda service is unavailable");
}

TEST_F(StageCalls, InvocationNamesTheFunctionByMember) {
    bj::value event = bj::object{{"b", "x"}};
    auto r = invoke_integration(
        deps, "arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/arn:aws:lambda:eu-west-1:210987654321:function:chat/invocations",
        event);
    ASSERT_TRUE(r);
    const auto& seen = functions->seen.back();
    EXPECT_EQ(seen.context.region, "eu-west-1");
    EXPECT_EQ(seen.context.account_id, "210987654321");
    EXPECT_EQ(seen.context.endpoint, "http://127.0.0.1:4566");
    EXPECT_EQ(seen.context.request_id.size(), 36u);
    EXPECT_EQ(seen.input.at("FunctionName"), "arn:aws:lambda:eu-west-1:210987654321:function:chat");
    EXPECT_EQ(seen.input.at("LogType"), "Tail");
    EXPECT_EQ(functions->event_of(0), R"({"b":"x"})");
    // A reference that would be a path elsewhere stays one member.
    ASSERT_TRUE(invoke_integration(deps, "functions/../../x?y/invocations", event));
    EXPECT_EQ(functions->seen.back().input.at("FunctionName"), "../../x?y");
    EXPECT_EQ(functions->seen.back().context.region, "us-east-1");
    EXPECT_EQ(functions->seen.back().context.account_id, "123456789012");
}

TEST_F(StageCalls, ConnectRefusals) {
    core::Request handshake;
    handshake.headers = {{"host", "h"}};
    auto none = connect(deps, &gateway, "nope", "dev", handshake);
    ASSERT_TRUE(std::holds_alternative<core::Response>(none));
    EXPECT_EQ(std::get<core::Response>(none).status, 404);
    EXPECT_EQ(std::get<core::Response>(none).body, "Unknown WebSocket API or stage");

    auto plain = make_api({{"$default", false}});
    auto ok = connect(deps, &gateway, plain, "dev", handshake);
    ASSERT_TRUE(std::holds_alternative<ConnectionContext>(ok));
    EXPECT_TRUE(functions->seen.empty());  // no $connect route, no call
    EXPECT_EQ(connect(deps, &gateway, plain, "$default", handshake).index(), 1u);

    auto guarded = make_api({{"$connect", false}});
    functions->next = answer(200, "", true);
    auto refused = connect(deps, &gateway, guarded, "dev", handshake);
    ASSERT_TRUE(std::holds_alternative<core::Response>(refused));
    EXPECT_EQ(std::get<core::Response>(refused).status, 502);
    EXPECT_EQ(std::get<core::Response>(refused).body, "WebSocket connect integration failed");
    auto event = *protocol::json::parse(functions->event_of(0));
    EXPECT_EQ(event.at("requestContext").at("eventType"), "CONNECT");
    // A payload that asks for refusal still connects.
    functions->next = answer(200, R"({"statusCode":401})");
    auto accepted = connect(deps, &gateway, guarded, "dev", handshake);
    ASSERT_TRUE(std::holds_alternative<ConnectionContext>(accepted));
    auto& c = std::get<ConnectionContext>(accepted);
    EXPECT_EQ(ready_message(c), R"({"connectionId":")" + c.connection_id + R"(","type":"ready"})");
}

TEST_F(StageCalls, MessagesAndRouteResponses) {
    auto api = make_api({{"join", true}, {"$default", false}, {"$disconnect", false}});
    core::Request handshake;
    auto c = std::get<ConnectionContext>(connect(deps, &gateway, api, "dev", handshake));

    functions->next = answer(200, "{\"joined\":true}");
    auto reply = handle_message(deps, c, false, R"({"action":"join"})");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->binary);
    EXPECT_EQ(reply->bytes, R"({"joined":true})");
    auto event = *protocol::json::parse(functions->event_of(0));
    EXPECT_EQ(event.at("requestContext").at("routeKey"), "join");
    EXPECT_EQ(event.at("body"), R"({"action":"join"})");

    // $default has no route response: the call runs, nothing comes back.
    EXPECT_FALSE(handle_message(deps, c, false, "plain text"));
    EXPECT_EQ(functions->seen.size(), 2u);
    EXPECT_FALSE(handle_message(deps, c, true, std::string_view("\xff", 1)));
    auto binary_event = *protocol::json::parse(functions->event_of(2));
    EXPECT_EQ(binary_event.at("isBase64Encoded"), true);
    EXPECT_EQ(binary_event.at("requestContext").at("routeKey"), "$default");

    functions->next = answer(200, "\xff\x01");
    reply = handle_message(deps, c, false, R"({"action":"join"})");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->binary);
    functions->next = answer(500);
    EXPECT_FALSE(handle_message(deps, c, false, R"({"action":"join"})"));

    auto calls = functions->seen.size();
    disconnect(deps, c);
    ASSERT_EQ(functions->seen.size(), calls + 1);
    auto bye = *protocol::json::parse(functions->event_of(calls));
    EXPECT_EQ(bye.at("requestContext").at("eventType"), "DISCONNECT");
    EXPECT_FALSE(bye.as_object().contains("body"));

    // Without a $default route a binary frame reaches nothing.
    auto only_join = make_api({{"join", true}});
    auto d = std::get<ConnectionContext>(connect(deps, &gateway, only_join, "dev", handshake));
    calls = functions->seen.size();
    EXPECT_FALSE(handle_message(deps, d, true, "x"));
    EXPECT_FALSE(handle_message(deps, d, false, R"({"action":"leave"})"));
    disconnect(deps, d);
    EXPECT_EQ(functions->seen.size(), calls);
}

}  // namespace
}  // namespace velk::server::websocket
