#include "server/lua/call.h"
#include "server/setup/runtime.h"
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <future>
#include <thread>

namespace velk::server::setup {
namespace {

int guarded_setup_function(lua_State* L) {
    return lua::trampoline(L, [&]() -> std::expected<int, std::string> {
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        lua_pushliteral(L, "created");
        return 1;
    });
}

struct CallbackFixture : ::testing::Test {
    std::shared_ptr<SetupState> state = std::make_shared<SetupState>();

    CallbackFixture() {
        state->lua = lua::open_state();
        lua_register(state->lua.get(), "setup_function", guarded_setup_function);
    }

    std::shared_ptr<RegisteredCallback> function(const char* source) {
        lua_State* L = state->lua.get();
        EXPECT_EQ(luaL_loadstring(L, source), LUA_OK);
        EXPECT_TRUE(lua::pcall(L, 0, 1));
        return std::make_shared<RegisteredCallback>(state, L);
    }
};

TEST_F(CallbackFixture, ArgumentsAndResultCrossAsJson) {
    auto f = function("return function(req, ctx) return {seen = req.a, who = ctx.id, none = req.n} end");
    auto r = f->call(*protocol::json::parse(R"({"a":[1],"n":null})"), *protocol::json::parse(R"({"id":"x"})"),
                     std::chrono::seconds(1));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(protocol::json::write(*r), R"({"none":null,"seen":[1],"who":"x"})");
}

TEST_F(CallbackFixture, SetupFunctionsRefuseInsideCallbacksOnly) {
    auto f = function("return function() return setup_function() end");
    auto r = f->call(nullptr, nullptr, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Velk setup APIs cannot be called from runtime callbacks"), std::string::npos);
    // The flag is down again once the callback is over.
    lua_State* L = state->lua.get();
    ASSERT_EQ(luaL_loadstring(L, "return setup_function()"), LUA_OK);
    ASSERT_TRUE(lua::pcall(L, 0, 1));
    EXPECT_EQ(lua::value_text(L, -1), "created");
    lua_pop(L, 1);
}

TEST_F(CallbackFixture, ALoopingCallbackTimesOutAndTheNextRuns) {
    auto slow = function("return function() while true do end end");
    auto r = slow->call(nullptr, nullptr, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTimedOut);
    auto fine = function("return function() return 1 end");
    auto ok = fine->call(nullptr, nullptr, std::chrono::seconds(1));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(protocol::json::write(*ok), "1");
}

TEST_F(CallbackFixture, WaitingForABusyStateIsBoundedByTheDeadline) {
    auto f = function("return function() return 1 end");
    std::unique_lock held(state->call_lock);
    auto start = std::chrono::steady_clock::now();
    auto r = f->call(nullptr, nullptr, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(CallbackFixture, ResultThatDoesNotConvertIsTheError) {
    auto f = function("return function() return {print} end");
    auto r = f->call(nullptr, nullptr, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsupported value type `function`");
}

TEST(InterceptorTableTest, KeysOfDifferentKindsNeverCollideAndReplaceReleases) {
    auto state = std::make_shared<SetupState>();
    state->lua = lua::open_state();
    lua_State* L = state->lua.get();
    InterceptorTable table;
    EXPECT_TRUE(table.empty());
    lua_pushcfunction(L, [](lua_State*) { return 0; });
    table.insert(InterceptorKey{"sqs", "Connect"}, std::make_shared<RegisteredCallback>(state, L));
    EXPECT_EQ(table.find(HookKey{"Connect"}), nullptr);
    EXPECT_NE(table.find(InterceptorKey{"sqs", "Connect"}), nullptr);
    EXPECT_EQ(table.find(InterceptorKey{"SQS", "Connect"}), nullptr);
    lua_pushcfunction(L, [](lua_State*) { return 0; });
    auto second = std::make_shared<RegisteredCallback>(state, L);
    table.insert(InterceptorKey{"sqs", "Connect"}, second);
    EXPECT_EQ(table.find(InterceptorKey{"sqs", "Connect"}), second);
}

}  // namespace
}  // namespace velk::server::setup
