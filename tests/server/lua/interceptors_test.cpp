#include "server/setup/interceptors.h"

#include "protocol/json.h"
#include "server/lua/call.h"
#include "server/lua/convert.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velk::server::setup {
namespace {

// A function the test scripts can call that fails inside C++.
int faulting_cxx_function(lua_State* L) {
    return lua::trampoline(L, []() -> std::expected<int, std::string> { throw std::runtime_error("cxx fault"); });
}

// A setup state as the script host leaves it: a `velk` global with the null
// sentinel and the registration functions, and the registry they fill.
struct InterceptorFixture : ::testing::Test {
    std::shared_ptr<SetupState> state = std::make_shared<SetupState>();
    std::shared_ptr<InterceptorTable> table = std::make_shared<InterceptorTable>();

    InterceptorFixture() {
        state->lua = lua::open_state();
        lua_State* L = state->lua.get();
        lua_newtable(L);
        lua::push_null(L);
        lua_setfield(L, -2, "null");
        install_callback_registration(L, -1, state, table);
        lua_setglobal(L, "velk");
        lua_register(L, "cxx_fault", faulting_cxx_function);
    }

    std::expected<void, std::string> script(const std::string& source) {
        lua_State* L = state->lua.get();
        if (luaL_loadstring(L, source.c_str()) != LUA_OK) {
            std::string e = lua::value_text(L, -1);
            lua_pop(L, 1);
            return std::unexpected(e);
        }
        return lua::pcall(L, 0, 0);
    }

    static core::Request sqs_request(std::string body = R"({"QueueName":"q1"})") {
        core::Request r;
        r.method = "POST";
        r.path = "/";
        r.headers = {{"host", "localhost:5070"}, {"x-amz-target", "AmazonSQS.CreateQueue"}};
        r.body = std::move(body);
        return r;
    }

    static core::RequestContext context() {
        core::RequestContext c;
        c.account_id = "123456789012";
        c.region = "eu-west-1";
        c.request_id = "req-1";
        return c;
    }

    std::optional<core::Result<core::Response>> intercept(const std::string& service, const std::string& operation,
                                                          const core::Request& request = sqs_request()) {
        return run_interceptor(table, service, operation, context(), request);
    }

    // The registered interceptor's error message; "" when it answered or
    // passed.
    std::string failure(const std::string& service, const std::string& operation) {
        auto r = intercept(service, operation);
        if (!r || r->has_value()) return "";
        EXPECT_EQ(r->error().status, 500);
        EXPECT_EQ(r->error().code, "InternalFailure");
        return r->error().message;
    }
};

TEST_F(InterceptorFixture, AnInterceptorAnswersWithWhatItSawOfTheRequest) {
    ASSERT_TRUE(script(R"(
        velk.intercept_request("sqs", "CreateQueue", function(req, ctx)
            return {
                status = 201,
                body = table.concat({req.service, req.operation, req.method, req.path, req.query,
                                     req.headers["x-amz-target"], req.body, req.input.QueueName,
                                     ctx.account_id, ctx.region, ctx.request_id}, "|"),
                headers = {["x-b"] = "2", ["content-type"] = "text/plain", ["x-a"] = "1"},
            }
        end)
    )"));
    auto r = intercept("sqs", "CreateQueue");
    ASSERT_TRUE(r && *r) << (r ? r->error().message : "passed");
    EXPECT_EQ((*r)->status, 201);
    EXPECT_EQ((*r)->body,
              R"(sqs|CreateQueue|POST|/||AmazonSQS.CreateQueue|{"QueueName":"q1"}|q1|123456789012|eu-west-1|req-1)");
    core::HeaderList sorted = {{"content-type", "text/plain"}, {"x-a", "1"}, {"x-b", "2"}};
    EXPECT_EQ((*r)->headers, sorted);
}

TEST_F(InterceptorFixture, NilNothingAndNullLetTheRequestThrough) {
    ASSERT_TRUE(script(R"(
        velk.intercept_request("sqs", "Nil", function() return nil end)
        velk.intercept_request("sqs", "Nothing", function() end)
        velk.intercept_request("sqs", "Null", function() return velk.null end)
    )"));
    for (const char* op : {"Nil", "Nothing", "Null"}) {
        EXPECT_TRUE(has_interceptor(table, "sqs", std::string(op))) << op;
        EXPECT_FALSE(intercept("sqs", op).has_value()) << op;
    }
    // Unregistered keys, other letter case, no operation, no table.
    EXPECT_FALSE(has_interceptor(table, "SQS", std::string("Nil")));
    EXPECT_FALSE(has_interceptor(table, "sqs", std::string("nil")));
    EXPECT_FALSE(has_interceptor(table, "sqs", std::nullopt));
    EXPECT_FALSE(has_interceptor(nullptr, "sqs", std::string("Nil")));
    EXPECT_FALSE(run_interceptor(table, "sqs", std::nullopt, context(), sqs_request()).has_value());
    EXPECT_FALSE(run_interceptor(nullptr, "sqs", std::string("Nil"), context(), sqs_request()).has_value());
}

TEST_F(InterceptorFixture, AnswersAreCheckedStatusThenBodyThenHeaders) {
    struct Case {
        const char* answer;  // Lua expression
        const char* error;   // "" when it answers
    };
    const char* status = "Lua interceptor requires status between 100 and 599";
    const char* body = "Lua interceptor requires a string body";
    const char* values = "Lua response header values must be strings";
    const char* headers = "Lua response headers must be a table";
    const Case cases[] = {
        {R"({status = 99, body = ""})", status},
        {R"({status = 600, body = ""})", status},
        {R"({status = -200, body = ""})", status},
        {R"({status = "200", body = ""})", status},
        {R"({status = 200.5, body = ""})", status},
        {R"({status = 2e2, body = ""})", status},
        {R"({body = ""})", status},
        {R"("answer")", status},
        {R"(200)", status},
        {R"(true)", status},
        {R"({status = 99})", status},  // the status is judged first
        {R"({status = 200})", body},
        {R"({status = 200, body = 5})", body},
        {R"({status = 200, body = {}, headers = 5})", body},
        {R"({status = 200, body = "", headers = {a = 1}})", values},
        {R"({status = 200, body = "", headers = {a = "1", b = true}})", values},
        {R"({status = 200, body = "", headers = {"a", "b"}})", headers},
        {R"({status = 200, body = "", headers = "a: b"})", headers},
        {R"({status = 204, body = ""})", ""},
        {R"({status = 100, body = "", headers = {}})", ""},
        {R"({status = 599, body = "x", headers = velk.null})", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(script(std::string("velk.intercept_request('s', 'op', function() return ") + c.answer +
                           " end)"));
        EXPECT_EQ(failure("s", "op"), c.error) << c.answer;
    }
    ASSERT_TRUE(script(R"(velk.intercept_request('s', 'op', function() return {status = 204, body = ""} end))"));
    auto r = intercept("s", "op");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->status, 204);
    EXPECT_EQ((*r)->body, "");
    EXPECT_TRUE((*r)->headers.empty());
}

TEST_F(InterceptorFixture, LuaErrorsAndUnconvertibleResultsAreInternalFailures) {
    ASSERT_TRUE(script(R"(
        velk.intercept_request("s", "raise", function() error("no such luck", 0) end)
        velk.intercept_request("s", "function", function() return {status = 200, body = "", f = print} end)
        velk.intercept_request("s", "cxx", function() return cxx_fault() end)
        velk.intercept_request("s", "fine", function() return {status = 200, body = "fine"} end)
    )"));
    EXPECT_EQ(failure("s", "raise"), "no such luck");
    EXPECT_EQ(failure("s", "function"), "unsupported value type `function`");
    // A fault in C++ under the callback is an answer, and the state stays usable.
    EXPECT_NE(failure("s", "cxx").find("cxx fault"), std::string::npos);
    auto r = intercept("s", "fine");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body, "fine");
}

TEST_F(InterceptorFixture, ALoopingInterceptorTimesOutAndTheNextCallbackRuns) {
    ASSERT_TRUE(script(R"(
        velk.intercept_request("s", "loop", function() while true do end end)
        velk.intercept_request("s", "fine", function() return {status = 200, body = "fine"} end)
    )"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure("s", "loop"), "Lua callback timed out");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    auto r = intercept("s", "fine");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body, "fine");
}

TEST_F(InterceptorFixture, CredentialsNeverReachTheScript) {
    core::Request r = sqs_request("not json \xff");
    r.method = "GET";
    r.path = "/q%20x";
    r.query = "a=1&X-Amz-Signature=abc&X-Amz-Credential=AKID%2F20240101&X-Amz-Security-Token=tok&"
              "x-amz-signature=lower&X%2DAmz%2DCredential=enc&b=2&X-Amz-Date=20240101T000000Z";
    r.headers = {{"authorization", "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=s"},
                 {"Authorization", "Basic abc"},
                 {"x-amz-security-token", "session"},
                 {"X-Amz-Security-Token", "session2"},
                 {"x-amz-date", "20240101T000000Z"},
                 {"x-dup", "first"},
                 {"x-dup", "last"}};
    auto object = interceptor_request_object("s3", "GetObject", r);
    EXPECT_EQ(protocol::json::write(object),
              R"({"body":"not json �","headers":{"x-amz-date":"20240101T000000Z","x-dup":"last"},)"
              R"("input":null,"method":"GET","operation":"GetObject",)"
              R"("path":"/q%20x","query":"a=1&b=2&X-Amz-Date=20240101T000000Z","service":"s3"})");

    // The same as the script sees it.
    ASSERT_TRUE(script(R"(
        velk.intercept_request("s3", "GetObject", function(req)
            local names = {}
            for name in pairs(req.headers) do names[#names + 1] = name end
            table.sort(names)
            local input = req.input == velk.null and "null" or "?"
            return {status = 200, body = table.concat(names, ",") .. "|" .. req.query .. "|" .. input}
        end)
    )"));
    auto answer = run_interceptor(table, "s3", std::string("GetObject"), context(), r);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->body, "x-amz-date,x-dup|a=1&b=2&X-Amz-Date=20240101T000000Z|null");

    // A query without credentials is handed over as it came.
    core::Request plain = sqs_request("");
    plain.query = "a=1&&b=%41";
    auto plain_object = interceptor_request_object("s", "o", plain);
    EXPECT_EQ(plain_object.at("query"), "a=1&&b=%41");
    EXPECT_TRUE(plain_object.at("input").is_null());
}

TEST_F(InterceptorFixture, SetupCallsInsideACallbackAreRefused) {
    ASSERT_TRUE(script(R"(
        velk.intercept_request("s", "register", function()
            velk.intercept_request("s", "other", function() end)
        end)
        velk.mqtt.on_connect(function() velk.mqtt.on_subscribe(function() end) end)
    )"));
    EXPECT_NE(failure("s", "register").find("Velk setup APIs cannot be called from runtime callbacks"),
              std::string::npos);
    EXPECT_FALSE(has_interceptor(table, "s", std::string("other")));
    auto hook = call_runtime_hook(table, kConnectHook, nullptr, nullptr);
    ASSERT_FALSE(hook);
    EXPECT_NE(hook.error().find("Velk setup APIs cannot be called from runtime callbacks"), std::string::npos);
    EXPECT_FALSE(has_hook(table, kSubscribeHook));
    // The script body itself may still register.
    ASSERT_TRUE(script(R"(velk.intercept_request("s", "other", function() end))"));
    EXPECT_TRUE(has_interceptor(table, "s", std::string("other")));
}

TEST_F(InterceptorFixture, RegisteringAgainReplacesAndReleasesTheEarlierFunction) {
    ASSERT_TRUE(script(R"(
        released = setmetatable({}, {__mode = "v"})
        local first = function() return {status = 200, body = "first"} end
        released.first = first
        velk.intercept_request("s", "op", first)
        velk.intercept_request("s", "op", function() return {status = 200, body = "second"} end)
        first = nil
        collectgarbage()
        collectgarbage()
        assert(released.first == nil, "the replaced function is still referenced")
    )")) << "";
    auto r = intercept("s", "op");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body, "second");
    EXPECT_EQ(table->callbacks.size(), 1u);
}

TEST_F(InterceptorFixture, ArgumentsAreConvertedAndCheckedBeforeTheGuard) {
    // A number stands for its text.
    ASSERT_TRUE(script(R"(velk.intercept_request(42, 7, function() return {status = 200, body = ""} end))"));
    EXPECT_TRUE(has_interceptor(table, "42", std::string("7")));
    struct Case {
        const char* call;
        const char* expected;
    };
    const Case cases[] = {
        {R"(velk.intercept_request("s", "op", "not a function"))", "bad argument #3"},
        {R"(velk.intercept_request("s", nil, function() end))", "bad argument #2"},
        {R"(velk.intercept_request())", "bad argument #1"},
        {R"(velk.mqtt.on_connect(5))", "bad argument #1"},
        {R"(velk.mqtt.on_subscribe())", "bad argument #1"},
    };
    for (const auto& c : cases) {
        auto r = script(c.call);
        ASSERT_FALSE(r) << c.call;
        EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    }
}

TEST_F(InterceptorFixture, HooksAnswerWithTheirFirstResult) {
    EXPECT_FALSE(has_hook(table, kConnectHook));
    auto none = call_runtime_hook(table, kConnectHook, nullptr, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    auto no_table = call_runtime_hook(nullptr, kConnectHook, nullptr, nullptr);
    ASSERT_TRUE(no_table);
    EXPECT_TRUE(no_table->is_null());

    ASSERT_TRUE(script(R"(
        velk.mqtt.on_connect(function(event, ctx)
            return {return_code = event.connect.client_id == "bad" and 5 or 0, op = ctx.operation}
        end)
        velk.mqtt.on_subscribe(function(event)
            local codes = velk.null
            if #event.filters > 0 then codes = {} end
            for i, f in ipairs(event.filters) do codes[i] = f.qos end
            return {return_codes = codes}
        end)
        velk.intercept_request("Connect", "Connect", function() return {status = 200, body = ""} end)
    )"));
    EXPECT_TRUE(has_hook(table, kConnectHook));
    EXPECT_TRUE(has_hook(table, kSubscribeHook));
    EXPECT_FALSE(has_hook(table, "connect"));
    auto context = *protocol::json::parse(R"({"operation":"Connect","transport":"mqtt"})");
    auto ok = call_runtime_hook(table, kConnectHook, *protocol::json::parse(R"({"connect":{"client_id":"c1"}})"),
                                context);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(protocol::json::write(*ok), R"({"op":"Connect","return_code":0})");
    auto bad = call_runtime_hook(table, kConnectHook, *protocol::json::parse(R"({"connect":{"client_id":"bad"}})"),
                                 context);
    ASSERT_TRUE(bad);
    EXPECT_EQ(protocol::json::write(*bad), R"({"op":"Connect","return_code":5})");
    auto sub = call_runtime_hook(table, kSubscribeHook,
                                 *protocol::json::parse(R"({"filters":[{"qos":1,"topic":"a"},{"qos":0,"topic":"b"}]})"),
                                 nullptr);
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_EQ(protocol::json::write(*sub), R"({"return_codes":[1,0]})");
}

TEST_F(InterceptorFixture, AFailingOrLoopingHookGivesItsErrorText) {
    ASSERT_TRUE(script(R"(
        velk.mqtt.on_connect(function() error("refused", 0) end)
        velk.mqtt.on_subscribe(function() while true do end end)
    )"));
    auto refused = call_runtime_hook(table, kConnectHook, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused");
    auto slow = call_runtime_hook(table, kSubscribeHook, nullptr, nullptr);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "Lua callback timed out");
}

TEST_F(InterceptorFixture, CallbacksFromManyThreadsRunOneAtATime) {
    ASSERT_TRUE(script(R"(
        count = 0
        velk.intercept_request("s", "count", function(req)
            local before = count
            for i = 1, 200 do local x = {i} end
            count = before + 1
            return {status = 200, body = tostring(count)}
        end)
    )"));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto r = intercept("s", "count");
                if (r && *r && (*r)->status == 200) ++answered;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 400);
    ASSERT_TRUE(script("assert(count == 400, tostring(count))"));
}

}  // namespace
}  // namespace velk::server::setup
