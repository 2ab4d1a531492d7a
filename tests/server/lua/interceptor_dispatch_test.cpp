#include "server/app_state.h"
#include "server/dispatcher.h"
#include "server/setup/interceptors.h"

#include "server/lua/call.h"
#include "server/lua/convert.h"

#include <gtest/gtest.h>

#include <lua.hpp>

namespace velk::server::main {
namespace {

// A service that counts what reaches it.
class CountingQueueService : public kit::Service {
public:
    std::string_view name() const override { return "sqs"; }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&,
                                        const kit::Call&) override {
        ++handled;
        return core::Response{{{"content-type", "application/x-amz-json-1.0"}}, R"({"from":"service"})", 200};
    }
    core::Result<void> reset() override { return {}; }
    // Every call's row answers at once (`kit::Operation::quick`).
    kit::Call resolve(const core::Request&) const override {
        kit::Call call;
        call.quick = quick;
        return call;
    }
    int handled = 0;
    bool quick = false;
};

struct InterceptedDispatch : ::testing::Test {
    std::shared_ptr<setup::SetupState> setup_state = std::make_shared<setup::SetupState>();
    std::shared_ptr<setup::InterceptorTable> table = std::make_shared<setup::InterceptorTable>();
    std::shared_ptr<CountingQueueService> sqs = std::make_shared<CountingQueueService>();
    AppState state;

    InterceptedDispatch() {
        state.registry.add(sqs);
        setup_state->lua = lua::open_state();
        lua_State* L = setup_state->lua.get();
        lua_newtable(L);
        lua::push_null(L);
        lua_setfield(L, -2, "null");
        setup::install_callback_registration(L, -1, setup_state, table);
        lua_setglobal(L, "velk");
        const char* script = R"(
            velk.intercept_request("sqs", "SendMessage", function(req, ctx)
                if req.input.MessageBody == "pass" then return nil end
                if req.input.MessageBody == "broken" then return {status = 200} end
                return {status = 200, body = '{"from":"lua","region":"' .. ctx.region .. '"}',
                        headers = {["content-type"] = "application/x-amz-json-1.0"}}
            end)
        )";
        EXPECT_EQ(luaL_loadstring(L, script), LUA_OK);
        EXPECT_TRUE(lua::pcall(L, 0, 0));
        state.set_callbacks(table);
    }

    static core::Request send(std::string operation, std::string body) {
        core::Request r;
        r.method = "POST";
        r.path = "/";
        r.headers = {{"authorization", "AWS4-HMAC-SHA256 Credential=AKID/20240101/eu-west-1/sqs/aws4_request, "
                                       "SignedHeaders=host, Signature=0"},
                     {"host", "127.0.0.1:5070"},
                     {"x-amz-target", "AmazonSQS." + operation}};
        r.body = std::move(body);
        return r;
    }
};

TEST_F(InterceptedDispatch, AnInterceptorAnswersInPlaceOfTheService) {
    auto r = dispatch_request(state, send("SendMessage", R"({"MessageBody":"hi"})"), {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"from":"lua","region":"eu-west-1"})");
    EXPECT_EQ(sqs->handled, 0);
    auto trace = state.trace.listing(std::nullopt);
    EXPECT_NE(trace.find(R"("operation":"SendMessage")"), std::string::npos) << trace;
    EXPECT_NE(trace.find(R"("outcome":"success")"), std::string::npos) << trace;
}

// The script's function runs Lua, which may wait for the setup state: an
// intercepted call goes to the pool even where its row answers at once.
TEST_F(InterceptedDispatch, AnInterceptedCallIsNeverAnsweredAtOnce) {
    sqs->quick = true;
    auto intercepted = send("SendMessage", R"({"MessageBody":"hi"})");
    EXPECT_FALSE(answers_at_once(state, resolve_route(state, intercepted)));
    auto other = send("GetQueueUrl", R"({"QueueName":"q"})");
    EXPECT_TRUE(answers_at_once(state, resolve_route(state, other)));
    sqs->quick = false;
    EXPECT_FALSE(answers_at_once(state, resolve_route(state, other)));
}

TEST_F(InterceptedDispatch, APassThroughAndOtherOperationsReachTheService) {
    auto passed = dispatch_request(state, send("SendMessage", R"({"MessageBody":"pass"})"), {});
    EXPECT_EQ(passed.body, R"({"from":"service"})");
    auto other = dispatch_request(state, send("ReceiveMessage", "{}"), {});
    EXPECT_EQ(other.body, R"({"from":"service"})");
    EXPECT_EQ(sqs->handled, 2);
}

// In the service's own error form (here SQS's awsJson 1.0), as its client
// reads the service's errors.
TEST_F(InterceptedDispatch, AnInterceptorErrorIsInTheServicesErrorFormAndTracedAsError) {
    auto r = dispatch_request(state, send("SendMessage", R"({"MessageBody":"broken"})"), {});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"__type":"InternalFailure","message":"Lua interceptor requires a string body"})");
    EXPECT_EQ(r.header("content-type"), "application/x-amz-json-1.0");
    EXPECT_TRUE(r.header("x-amzn-requestid"));
    EXPECT_EQ(sqs->handled, 0);
    auto trace = state.trace.listing(std::nullopt);
    EXPECT_NE(trace.find(R"("outcome":"error")"), std::string::npos) << trace;
    EXPECT_NE(trace.find(R"("error_code":"InternalFailure")"), std::string::npos) << trace;
    // The next intercepted request is answered as usual.
    EXPECT_EQ(dispatch_request(state, send("SendMessage", R"({"MessageBody":"hi"})"), {}).status, 200);
}

}  // namespace
}  // namespace velk::server::main
