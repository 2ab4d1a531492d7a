// A state's runs end at their deadline and memory bound wherever they are:
// in Lua code, in a pattern match, a string.rep, a concatenation or a sort;
// and velk's own pattern functions answer as the standard ones do.
#include "server/lua/call.h"
#include "server/lua/state.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace velk::server::lua {
namespace {

using Clock = std::chrono::steady_clock;

// Every result of `chunk` as text, joined by "|", or "error: {text}".
std::string results(lua_State* L, const std::string& chunk) {
    int base = lua_gettop(L);
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK) {
        std::string e = "syntax: " + value_text(L, -1);
        lua_settop(L, base);
        return e;
    }
    auto r = pcall(L, 0, LUA_MULTRET);
    if (!r) return "error: " + r.error();
    std::string out;
    for (int i = base + 1; i <= lua_gettop(L); ++i) {
        if (i > base + 1) out += "|";
        out += lua_type(L, i) == LUA_TNUMBER && lua_isinteger(L, i) ? "i" + value_text(L, i) : value_text(L, i);
    }
    lua_settop(L, base);
    return out;
}

struct StdState {
    lua_State* L = luaL_newstate();
    StdState() { luaL_openlibs(L); }
    ~StdState() { lua_close(L); }
};

// The standard library's answer to every case is velk's too, errors with
// their texts and the caller's position in front.
TEST(LuaPatterns, AnswerAsTheStandardFunctions) {
    const std::vector<std::string> cases = {
        R"~(return string.find("hello world", "o w"))~",
        R"~(return string.find("hello world", "o", 6))~",
        R"~(return string.find("hello", "l+"))~",
        R"~(return string.find("hello", "", 10))~",
        R"~(return string.find("hello", "", 6))~",
        R"~(return string.find("hello", "xyz", -2))~",
        R"~(return string.find("a.b", ".", 1, true))~",
        R"~(return string.find("key = value", "(%w+)%s*=%s*(%w+)"))~",
        R"~(return string.find("  x", "^%s*()"))~",
        R"~(return string.find("abc", "^b"))~",
        R"~(return string.find("abc", "c$"))~",
        R"~(return string.find("a$c", "$c"))~",
        R"~(return string.match("THE (quick) fox", "%((%a+)%)"))~",
        R"~(return string.match("f(a(b)c)d", "%b()"))~",
        R"~(return string.match("THE quick", "%f[%a]%a+", 4))~",
        R"~(return string.match("hello hello", "(h%a+) %1"))~",
        R"~(return string.match("2024-01-05", "(%d+)-(%d+)-(%d+)"))~",
        R"~(return string.match("aaa", "a-b"))~",
        R"~(return string.match("aaab", "a-b"))~",
        R"~(return string.match("x=1, y=2", "[^,]+$"))~",
        R"~(return string.match("[]x", "[]]"))~",
        R"~(return string.match("a-z", "[a%-z]+"))~",
        R"~(return string.match("abc123", "[%a]*()"))~",
        R"~(return string.match("ab?", "ab?%?"))~",
        R"~(return string.match("\255\0\1", "[\0-\1]+"))~",
        R"~(return string.match("hello", ".-(l+)(.*)"))~",
        R"~(return ("x"):rep(3, ","), ("ab"):rep(0), ("ab"):rep(2))~",
        R"~(return string.gsub("hello world", "o", "0"))~",
        R"~(return string.gsub("hello world", "(%w+)", "<%1>"))~",
        R"~(return string.gsub("hello world", "%w+", "%0 %0", 1))~",
        R"~(return string.gsub("abc", "", "-"))~",
        R"~(return string.gsub("abc", "^", ">"))~",
        R"~(return string.gsub("hello", "l", {l = "L"}))~",
        R"~(return string.gsub("$name is $age", "%$(%w+)", {name = "x", age = 3}))~",
        R"~(return string.gsub("abc", "%w", function(c) return c:upper() .. "." end))~",
        R"~(return string.gsub("abc", "%w", function(c) if c == "b" then return false end return "#" end))~",
        R"~(return string.gsub("a,b,,c", ",", "%%"))~",
        R"~(return string.gsub("x", "x", "%2"))~",
        R"~(return string.gsub("x", "x", "%"))~",
        R"~(return string.gsub("x", "x", true))~",
        R"~(return string.gsub("x", "x", function() return {} end))~",
        R"~(local t = {} for k, v in string.gmatch("a=1, b=2", "(%w+)=(%w+)") do t[#t+1] = k .. v end return table.concat(t, ";"))~",
        R"~(local t = {} for w in string.gmatch("one two  three", "%a+") do t[#t+1] = w end return table.concat(t, ";"))~",
        R"~(local t = {} for w in string.gmatch("abc", "") do t[#t+1] = "[" .. w .. "]" end return table.concat(t))~",
        R"~(local t = {} for p in string.gmatch("abc", "()") do t[#t+1] = p end return table.concat(t, ","))~",
        R"~(local t = {} for w in string.gmatch("^a^b", "^%a") do t[#t+1] = w end return table.concat(t, ","))~",
        R"~(local t = {} for w in string.gmatch("abcabc", "b", 3) do t[#t+1] = w end return #t)~",
        R"~(return string.find("x", "%"))~",
        R"~(return string.find("x", "[a"))~",
        R"~(return string.find("x", "(x"))~",
        R"~(return string.find("x", "x)"))~",
        R"~(return string.find("x", "%1"))~",
        R"~(return string.find("x", "%f"))~",
        R"~(return string.find("x", "%b"))~",
        R"~(return string.find(12345, 3))~",
        R"~(return string.find({}, "x"))~",
        R"~(return ("%d"):find("%%d"))~",
        R"~(local s = "x" return s:match("(x)"), s:gsub("x", "y"))~",
    };
    StdState standard;
    auto velk = open_state();
    for (const auto& c : cases) EXPECT_EQ(results(velk.get(), c), results(standard.L, c)) << c;
}

struct Bounded : ::testing::Test {
    StatePtr state = open_state();
    lua_State* L = state.get();

    // Runs `chunk` under a deadline `ms` from now: its error (or "ok"), and
    // how long it took.
    std::pair<std::string, Clock::duration> timed(const std::string& chunk, int ms) {
        auto began = Clock::now();
        Deadline d(L, began + std::chrono::milliseconds(ms), "took too long");
        std::string out = results(L, chunk);
        return {out, Clock::now() - began};
    }

    // Runs `chunk` with `bytes` more to allocate: its error (or results),
    // and whether an allocation was refused for the bound.
    std::pair<std::string, bool> within(const std::string& chunk, std::size_t bytes) {
        MemoryBound bound(L, bytes);
        std::string out = results(L, chunk);
        return {out, bound.out_of_memory()};
    }
};

// Each of these would run for ages (or for ever) inside one C call or in a
// loop that catches the error; each ends with the deadline's message, well
// within ten times its time, and the state runs the next chunk as usual.
TEST_F(Bounded, EveryLongRunEndsAtItsDeadline) {
    const std::vector<std::string> cases = {
        R"~(return string.find(string.rep("a", 40), string.rep("a*", 30) .. "b"))~",
        R"~(return string.match(string.rep("a", 40), string.rep("a*", 30) .. "b"))~",
        R"~(return string.gsub(string.rep("a", 40), string.rep("a*", 30) .. "b", ""))~",
        R"~(for w in string.gmatch(string.rep("a", 40), string.rep("a*", 30) .. "b") do end)~",
        R"~(while true do end)~",
        R"~(while true do pcall(function() while true do end end) end)~",
        R"~(while true do pcall(string.find, string.rep("a", 40), string.rep("a*", 30) .. "b") end)~",
    };
    for (const auto& c : cases) {
        auto [out, took] = timed(c, 200);
        EXPECT_EQ(out, "error: took too long") << c;
        EXPECT_LT(took, std::chrono::seconds(2)) << c;
        EXPECT_EQ(results(L, "return ('ab'):find('b')"), "i2|i2") << "after " << c;
    }
}

// Loops of the table library and of finalizers that no hook reaches in
// stock Lua: each ends at the deadline, and the state answers the next
// chunk at once.
TEST_F(Bounded, TableLoopsFinalizersAndReplacementsEndAtTheDeadline) {
    const std::vector<std::string> cases = {
        R"~(table.move({}, 1, 1e12, 2))~",
        R"~(table.move({}, 1, 1e12, 2, {}))~",
        R"~(table.insert(setmetatable({}, {__len = function() return 1e12 end}), 1, "x"))~",
        R"~(table.remove(setmetatable({}, {__len = function() return 1e12 end}), 1))~",
        R"~(setmetatable({}, {__gc = function() while true do end end}) collectgarbage())~",
        R"~(local mt = {__gc = function() local t = {} while true do t[1] = {} end end}
            for i = 1, 3 do setmetatable({}, mt) end collectgarbage() while true do end)~",
        R"~(return string.gsub(string.rep("a", 1 << 16), "", function() while true do end end))~",
        R"~(return string.gsub(string.rep("a", 1 << 16), ".", setmetatable({}, {__index = function() while true do end end})))~",
    };
    for (const auto& c : cases) {
        auto [out, took] = timed(c, 200);
        EXPECT_EQ(out, "error: took too long") << c;
        EXPECT_LT(took, std::chrono::seconds(2)) << c;
        auto [next, next_took] = timed("return ('ab'):find('b')", 1000);
        EXPECT_EQ(next, "i2|i2") << "after " << c;
        EXPECT_LT(next_took, std::chrono::milliseconds(500)) << "after " << c;
    }
}

// A looping finalizer left for the state's close ends there too, and one
// that runs when no deadline is in force has a bound of its own.
TEST(BoundedFinalizers, ALoopingFinalizerNeitherHoldsTheCloseNorTheNextRun) {
    auto began = Clock::now();
    {
        auto state = open_state();
        EXPECT_EQ(results(state.get(), "setmetatable({}, {__gc = function() while true do end end})"), "");
    }
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
    auto state = open_state();
    lua_State* L = state.get();
    EXPECT_EQ(results(L, "setmetatable({}, {__gc = function() while true do end end})"), "");
    began = Clock::now();
    lua_gc(L, LUA_GCCOLLECT);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
    // A finalizer that ends is run as Lua runs it, once.
    EXPECT_EQ(results(L, "n = 0 setmetatable({}, {__gc = function() n = n + 1 end}) collectgarbage() collectgarbage() "
                         "return n"),
              "i1");
}

// A replacement past the memory bound fails with "not enough memory", and
// what it built is given back at the next collection.
TEST_F(Bounded, AReplacementPastTheBoundGivesItsMemoryBack) {
    lua_gc(L, LUA_GCCOLLECT);
    const std::size_t before = memory_in_use(L);
    const std::vector<std::string> cases = {
        R"~(return #string.gsub(("a"):rep(10000), ".+", ("%0"):rep(100000)))~",
        R"~(local s = ("x"):rep(24 << 20) return #string.gsub(s, "x", "yy"))~",
    };
    for (const auto& c : cases) {
        for (int run = 0; run < 5; ++run) {
            auto [out, refused] = within(c, std::size_t{32} << 20);
            EXPECT_EQ(out, "error: not enough memory") << c;
            EXPECT_TRUE(refused) << c;
            lua_gc(L, LUA_GCCOLLECT);
            EXPECT_LT(memory_in_use(L), before + (std::size_t{1} << 20)) << c << " run " << run;
        }
    }
    // An anchored replacement that matches nothing hands back the subject
    // itself: no copy of it is made.
    ASSERT_EQ(results(L, "big = ('x'):rep(24 << 20)"), "");
    MemoryBound bound(L, std::size_t{1} << 20);
    EXPECT_EQ(results(L, "local r, n = string.gsub(big, '^y', 'z') return r == big, n"), "true|i0");
    EXPECT_FALSE(bound.out_of_memory());
}

// A sort of a large table given no comparison runs no Lua instructions;
// velk's comparison looks at the deadline.
TEST_F(Bounded, ALargeSortEndsOnceTheDeadlineHasPassed) {
    ASSERT_EQ(results(L, "big = {} for i = 1, 200000 do big[i] = (i * 7919) % 200000 end"), "");
    auto [out, took] = timed("table.sort(big)", 0);
    EXPECT_EQ(out, "error: took too long");
    EXPECT_EQ(results(L, "table.sort(big) return big[1], big[200000]"), "i0|i199999");
    EXPECT_EQ(results(L, "local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) return t[1]"), "i3");
}

// Past its bound every allocation fails with Lua's "not enough memory",
// the bound says so, and the state holds about what it held before once
// the garbage is collected; the next run has its own bound.
TEST_F(Bounded, MemoryPastTheBoundFailsTheRunAndNothingElse) {
    const std::vector<std::string> cases = {
        R"~(local s = "x" for i = 1, 40 do s = s .. s end return #s)~",
        R"~(return #string.rep("x", 1 << 30))~",
        R"~(return #string.rep("abc", 1 << 26, ","))~",
        R"~(local t = {} for i = 1, 1e9 do t[i] = i end)~",
        R"~(local t = {} for i = 1, 1e9 do t[#t + 1] = "x" .. i end return table.concat(t))~",
        R"~(return #string.gsub(string.rep("x", 1 << 20), "x", string.rep("y", 64)))~",
    };
    lua_gc(L, LUA_GCCOLLECT);
    const std::size_t before = memory_in_use(L);
    for (const auto& c : cases) {
        auto [out, refused] = within(c, std::size_t{32} << 20);
        EXPECT_EQ(out, "error: not enough memory") << c;
        EXPECT_TRUE(refused) << c;
        lua_gc(L, LUA_GCCOLLECT);
        EXPECT_LT(memory_in_use(L), before + (std::size_t{8} << 20)) << c;
        EXPECT_EQ(results(L, "return #string.rep('x', 1 << 20)"), "i1048576") << "after " << c;
    }
    // Nothing to allocate, nothing refused: an empty repetition is at once.
    MemoryBound bound(L, 1024);
    EXPECT_EQ(results(L, "return #string.rep('', 1 << 50), #string.rep('', 1 << 50, '')"), "i0|i0");
    EXPECT_FALSE(bound.out_of_memory());
}

// A replacement function's error reaches the caller as the value it raised.
TEST_F(Bounded, AReplacementFunctionsErrorIsKept) {
    EXPECT_EQ(results(L, "local ok, e = pcall(string.gsub, 'x', 'x', function() error({code = 7}) end) return e.code"),
              "i7");
    EXPECT_EQ(results(L, "return string.gsub('x', 'x', setmetatable({}, {__index = function(_, k) return k .. '!' end}))"),
              "x!|i1");
}

}  // namespace
}  // namespace velk::server::lua
