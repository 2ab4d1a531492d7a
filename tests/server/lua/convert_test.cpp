#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/lua/state.h"
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace velk::server::lua {
namespace {

struct LuaFixture : ::testing::Test {
    StatePtr state = open_state();
    lua_State* L = state.get();

    // Runs `chunk` (which returns one value) and gives that value as JSON text.
    std::expected<std::string, std::string> eval_to_json(const std::string& chunk) {
        if (luaL_loadstring(L, chunk.c_str()) != LUA_OK) return std::unexpected(value_text(L, -1));
        if (auto r = pcall(L, 0, 1); !r) return std::unexpected(r.error());
        auto v = to_json(L, -1);
        lua_pop(L, 1);
        if (!v) return std::unexpected(v.error());
        return protocol::json::write(*v);
    }

    // Pushes `json` into Lua as the global `v`, runs `chunk` and gives its
    // first result as text.
    std::string with_value(const std::string& json, const std::string& chunk) {
        auto parsed = protocol::json::parse(json);
        EXPECT_TRUE(parsed) << json;
        auto pushed = push_json(L, *parsed);
        EXPECT_TRUE(pushed) << (pushed ? "" : pushed.error());
        lua_setglobal(L, "v");
        push_null(L);
        lua_setglobal(L, "null");
        EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), LUA_OK);
        auto r = pcall(L, 0, 1);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        std::string text = value_text(L, -1);
        lua_pop(L, 1);
        return text;
    }
};

TEST_F(LuaFixture, LuaValuesBecomeJson) {
    struct Case {
        const char* chunk;
        const char* json;
    } cases[] = {
        {"return nil", "null"},
        {"return true", "true"},
        {"return 42", "42"},
        {"return -7", "-7"},
        {"return 1.5", "1.5"},
        {"return 'x'", "\"x\""},
        {"return {}", "{}"},
        {"return {1, 'a', false}", "[1,\"a\",false]"},
        {"return {b = 1, a = {2}}", "{\"a\":[2],\"b\":1}"},
        {"return setmetatable({}, getmetatable(arr))", "[]"},
        {"return {0/0, math.huge}", "[null,null]"},
    };
    // An array from JSON lends its marker to the check above.
    ASSERT_TRUE(push_json(L, boost::json::array{}));
    lua_setglobal(L, "arr");
    for (const auto& c : cases) {
        auto r = eval_to_json(c.chunk);
        ASSERT_TRUE(r) << c.chunk << ": " << r.error();
        EXPECT_EQ(*r, c.json) << c.chunk;
    }
}

TEST_F(LuaFixture, UnconvertibleValuesAreRefused) {
    struct Case {
        const char* chunk;
        const char* error;
    } cases[] = {
        {"return print", "unsupported value type `function`"},
        {"return {f = print}", "unsupported value type `function`"},
        {"return coroutine.create(function() end)", "unsupported value type `thread`"},
        {"return io.stdout", "unsupported value type `userdata`"},
        {"local t = {} t.self = t return t", "recursion limit exceeded"},
        {"return {[true] = 1}", "unsupported table key type `boolean`"},
    };
    for (const auto& c : cases) {
        auto r = eval_to_json(c.chunk);
        ASSERT_FALSE(r) << c.chunk;
        EXPECT_EQ(r.error(), c.error) << c.chunk;
    }
}

TEST_F(LuaFixture, JsonValuesReachLuaWithNullAndArraysKept) {
    EXPECT_EQ(with_value("null", "return v == null and v ~= nil"), "true");
    EXPECT_EQ(with_value("{\"a\":null}", "return v.a == null"), "true");
    EXPECT_EQ(with_value("9223372036854775807", "return math.type(v)"), "integer");
    EXPECT_EQ(with_value("18446744073709551615", "return math.type(v)"), "float");
    EXPECT_EQ(with_value("2.5", "return v * 2"), "5.0");
    EXPECT_EQ(with_value("[1,[2,3]]", "return v[2][2]"), "3");
    // An empty JSON array converts back to an empty array, not {}.
    ASSERT_TRUE(push_json(L, *protocol::json::parse("{\"xs\":[],\"o\":{}}")));
    auto back = to_json(L, -1);
    lua_pop(L, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(protocol::json::write(*back), "{\"o\":{},\"xs\":[]}");
}

TEST_F(LuaFixture, NestingStopsAtTheLimit) {
    auto nested = [](int levels) {
        boost::json::value v = boost::json::array{};
        for (int i = 1; i < levels; ++i) v = boost::json::array{v};
        return v;
    };
    ASSERT_TRUE(push_json(L, nested(kMaxDepth)));
    lua_pop(L, 1);
    auto deeper = push_json(L, nested(kMaxDepth + 1));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), "recursion limit exceeded");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaFixture, NoNativeModulesAndNoEnvironmentPaths) {
    EXPECT_EQ(with_value("null", "return package.loadlib == nil and package.cpath == '' and #package.searchers"),
              "2");
    EXPECT_EQ(with_value("null", "return debug == nil"), "true");
    set_module_path(L, "/nowhere/?.lua");
    EXPECT_EQ(module_path(L), "/nowhere/?.lua");
}

TEST_F(LuaFixture, DeadlineStopsALoopWithItsMessage) {
    ASSERT_EQ(luaL_loadstring(L, "while true do end"), LUA_OK);
    Deadline d(L, std::chrono::steady_clock::now() + std::chrono::milliseconds(50), "took too long");
    auto r = pcall(L, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "took too long");
}

// Ending every deadline is for good and for the whole process, so it is
// checked in a child process of its own: a loop under a deadline an hour
// away ends with the stop's message, whether the end comes before the loop
// begins or while it runs.
TEST_F(LuaFixture, EndingEveryDeadlineStopsALoopUnderAFarOne) {
    EXPECT_EXIT(
        {
            if (luaL_loadstring(L, "while true do end") != LUA_OK) std::_Exit(2);
            Deadline d(L, std::chrono::steady_clock::now() + std::chrono::hours(1), "took too long");
            std::thread ender([] { end_every_deadline(); });
            auto r = pcall(L, 0, 0);
            ender.join();
            std::_Exit(!r && r.error() == "stopped: the server is shutting down" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

int failing_function(lua_State* L) {
    return trampoline(L, [&]() -> std::expected<int, std::string> {
        std::string owned(64, 'x');  // must be destroyed before the Lua error unwinds
        if (lua_toboolean(L, 1)) throw std::runtime_error("fault of ours");
        return std::unexpected("refused: " + owned.substr(0, 3));
    });
}

TEST_F(LuaFixture, TrampolineTurnsFailuresIntoLuaErrors) {
    lua_register(L, "f", failing_function);
    EXPECT_EQ(with_value("null", "local ok, e = pcall(f, false) return e"), "refused: xxx");
    EXPECT_EQ(with_value("null", "local ok, e = pcall(f, true) return e"), "fault of ours");
}

}  // namespace
}  // namespace velk::server::lua
