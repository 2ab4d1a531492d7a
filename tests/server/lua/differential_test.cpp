// The functions velk puts in place of the standard ones answer as stock Lua
// 5.4 does, results and error texts alike: one script, run by Debian's
// `lua5.4` and by a velk state, generates tens of thousands of pattern
// cases (find, match, gmatch, gsub, every class and set form, malformed
// patterns among them) and the library cases whose errors name a function
// or an argument, and prints one line per case; the two outputs must be
// the same, line for line.
#include "server/lua/call.h"
#include "server/lua/state.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace velk::server::lua {
namespace {

constexpr const char* kScript = R"~~~(
local out = {}
local function show(v)
  local t = type(v)
  if t == "string" then return string.format("%q", v) end
  if t == "number" then return math.type(v) .. ":" .. tostring(v) end
  if t == "table" or t == "function" or t == "userdata" or t == "thread" then return t end
  return tostring(v)
end
local function record(name, f)
  local r = table.pack(pcall(f))
  local parts = {name, r[1] and "ok" or "error"}
  for i = 2, r.n do parts[#parts + 1] = show(r[i]) end
  out[#out + 1] = table.concat(parts, " ")
end

-- Fixed cases: what stock Lua names in its errors, and the classes and sets
-- whose reading is easy to get wrong.
local fixed = {
  [[return string.find("a\0b", "%z")]],
  [[return string.find("a\0b", "%Z+")]],
  [[return string.match("x]%", "[a-%%]+")]],
  [[return string.match("]", "[a-%%]")]],
  [[return string.match("%", "[a-%%]")]],
  [[return string.match("a-z", "[a-]+")]],
  [[return string.match("\0\1b", "[%z]+")]],
  [[return string.find()]],
  [[return string.find("x")]],
  [[return string.find("x", {})]],
  [[return string.find("x", "x", "a")]],
  [[return string.find("x", "x", 1.5)]],
  [[return string.find(io.stdout, "x")]],
  [[return ("x"):find({})]],
  [[return ("x"):gsub()]],
  [[return ("x"):rep()]],
  [[local f = string.gsub return f("x")]],
  [[local f = string.find return f(nil, "x")]],
  [[return pcall(string.gsub)]],
  [[return pcall(string.find, "x", "x", "y")]],
  [[return pcall(string.rep, "x", {})]],
  [[return pcall(table.sort, {3, 1, 2}, function() return true end)]],
  [[return pcall(table.move, {}, 1)]],
  [[return pcall(setmetatable, 1, {})]],
  [[return string.gsub("x", "x")]],
  [[return string.gsub("x", "x", true)]],
  [[return string.gsub("x", "x", nil, "z")]],
  [[return string.gsub("x", "x", "y", "z")]],
  [[return string.gsub("x", "x", "y", 1.5)]],
  [[return string.gsub("abc", "%w", "%0%0")]],
  [[return string.gsub("abc", "(%w)", "%1%2")]],
  [[return string.gsub("abc", "()", "%1")]],
  [[return string.gsub("abc", "b", "%")]],
  [[return string.gsub("abc", "b", "%x")]],
  [[return string.gsub("abc", "%w", {a = 1, b = true})]],
  [[return string.gsub("abc", "%w", {a = {}})]],
  [[return string.gsub("abc", "%w", function(c) return c == "b" and {} end)]],
  [[return string.gmatch()]],
  [[return string.gmatch("x", {})]],
  [[return string.rep("x", -1)]],
  [[return string.rep("x", 1e10)]],
  [[return string.rep("x", 2^62)]],
  [[return string.rep("x", 3, {})]],
  [[return string.rep("x", "y")]],
  [[return string.rep("x", 2.5)]],
  [[return string.rep(1, 2, 3)]],
  [[return string.rep("ab", 3, ", ")]],
  [[return table.sort({3, 1, 2}, function(a, b) return true end)]],
  [[return table.sort({1, "x", 2, 3})]],
  [[return table.sort(1)]],
  [[return table.sort({1, 2}, 3)]],
  [[local t = {5, 2, 8, 1, 9, 3} table.sort(t) return table.concat(t, ",")]],
  [[local t = {} for i = 1, 300 do t[i] = {k = (i * 37) % 11, i = i} end
    table.sort(t, function(a, b) return a.k < b.k end)
    local r = {} for i = 1, #t do r[i] = t[i].i end return table.concat(r, ",")]],
  [[local t = {} for i = 1, 1000 do t[i] = (i * 7919) % 1013 end table.sort(t, function(a, b) return a > b end)
    return table.concat(t, ",")]],
  [[return table.concat(table.move({1, 2, 3}, 1, 3, 2), ",")]],
  [[return table.concat(table.move({1, 2, 3, 4, 5}, 2, 5, 1), ",")]],
  [[return table.concat(table.move({1, 2, 3}, 1, 3, 1, {}), ",")]],
  [[return table.move({}, 1, math.maxinteger, 2)]],
  [[return table.move({}, -1, math.maxinteger, 1)]],
  [[return table.move(1, 1, 1, 1)]],
  [[return table.move({}, 1, 2)]],
  [[return table.move({}, 1, 2, 3, 4)]],
  [[return table.insert({}, 1, 2, 3)]],
  [[return table.insert({}, 5, 1)]],
  [[return table.insert(nil, 1)]],
  [[return table.insert({}, "x", 1)]],
  [[local t = {1, 2, 3} table.insert(t, 2, "x") return table.concat(t, ",")]],
  [[return table.remove({}, 5)]],
  [[local t = {1, 2, 3} return table.remove(t, 1), table.concat(t, ",")]],
  [[local t = {1, 2, 3} return table.remove(t), table.remove(t, #t + 1), #t]],
  [[local p = setmetatable({}, {__index = function(_, k) return k * 2 end, __newindex = rawset, __len = function() return 3 end})
    return table.remove(p, 1), rawget(p, 1), rawget(p, 2)]],
  [[return setmetatable(1, {})]],
  [[return setmetatable({}, 1)]],
  [[return setmetatable({})]],
  [[return setmetatable(setmetatable({}, {__metatable = 1}), {})]],
  [[local mt = {} return getmetatable(setmetatable({}, mt)) == mt]],
  [[return io.popen("true", "rw")]],
  [[return io.popen()]],
  [[return os.execute()]],
  [[return os.execute("exit 3")]],
  [[return os.execute({})]],
  [[local f = io.popen("echo hi") return f:read("a"), f:close()]],
  [[local f = io.popen("exit 2") return f:read("a"), f:close()]],
  [[return io.type(io.popen("true"))]],
}
for i, src in ipairs(fixed) do
  record("fixed" .. i, function() return assert(load(src, "=case"))() end)
end

-- Generated pattern cases, the same in both (math.random of one library).
math.randomseed(20261231)
local R = math.random
local function pick(t) return t[R(#t)] end
local atoms = {"a", "b", "c", ".", "%a", "%A", "%d", "%D", "%z", "%Z", "%w", "%W", "%s", "%S", "%p", "%P",
  "%l", "%L", "%u", "%U", "%x", "%X", "%c", "%C", "%g", "%G", "%%", "%.", "%]", "%-", "%(", "%0", "%y",
  "[ab]", "[^a]", "[a-c]", "[a-%%]", "[%a%d]", "[]]", "[^]]", "[a-]", "[-a]", "[%z]", "[%]a]", "[^%s]",
  "[\0-a]", "\0", "-", "]", "^", "$", "%b()", "%bab", "%b", "%f[%w]", "%f[%W]", "%f[a]", "%f[^a]", "%f",
  "(", ")", "()", "%1", "%2", "[", "[^", "%", "x", "(a)", "(%w+)", "(.-)", "((a)b)"}
local quantifiers = {"", "", "", "*", "+", "-", "?"}
local letters = {"a", "b", "c", "(", ")", "%", "-", "]", "[", "\0", " ", "1", "Z", "x", ".", "^", "$"}
local function subject()
  local n = R(0, 10)
  local t = {}
  for i = 1, n do t[i] = pick(letters) end
  return table.concat(t)
end
local function pattern()
  local t = {}
  if R(5) == 1 then t[#t + 1] = "^" end
  for i = 1, R(1, 4) do t[#t + 1] = pick(atoms) .. pick(quantifiers) end
  if R(6) == 1 then t[#t + 1] = "$" end
  return table.concat(t)
end
local replacements = {"", "<%0>", "%1", "%%", "%2-%1", "x%", "%x", "=",
  function(...) return select("#", ...) .. ":" .. table.concat({...}, ",") end,
  function(c) if c == "a" then return false end return 1 end,
  {a = "A", b = false, ["("] = 2, [1] = "one"}}
for i = 1, 6000 do
  local s, p = subject(), pattern()
  local init = R(-12, 12)
  record("find" .. i, function() return string.find(s, p) end)
  record("findi" .. i, function() return string.find(s, p, init) end)
  record("match" .. i, function() return string.match(s, p, init) end)
  record("gmatch" .. i, function()
    local r, n = {}, 0
    for a, b in string.gmatch(s, p) do
      n = n + 1
      r[#r + 1] = show(a) .. "/" .. show(b)
      if n > 20 then break end
    end
    return table.concat(r, " ")
  end)
  local repl = pick(replacements)
  record("gsub" .. i, function() return string.gsub(s, p, repl) end)
  record("gsubn" .. i, function() return string.gsub(s, p, repl, R(-1, 3)) end)
end
return table.concat(out, "\n") .. "\n"
)~~~";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string temporary_file(const std::string& text) {
    char path[] = "/tmp/velk-lua-differential-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return {};
    ::close(fd);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The script's output from `lua5.4`, loaded under the same chunk name as
// in velk's state, so that error positions read the same.
std::string stock_output(const std::string& script_path) {
    const std::string runner = temporary_file(
        "local f = assert(io.open(arg[1], 'rb')) local s = f:read('a') f:close() "
        "io.write(assert(load(s, '=differential'))())\n");
    std::string command = "lua5.4 " + runner + " " + script_path;
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 65536> buffer;
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) text.append(buffer.data(), n);
        ::pclose(pipe);
    }
    ::unlink(runner.c_str());
    return text;
}

TEST(LuaDifferential, VelksStateAnswersAsDebiansLua) {
    const std::string path = temporary_file(kScript);
    ASSERT_FALSE(path.empty());
    const std::string stock = stock_output(path);
    ::unlink(path.c_str());
    ASSERT_FALSE(stock.empty()) << "Debian's lua5.4 gave nothing: is it installed (scripts/setup)?";

    auto state = open_state();
    lua_State* L = state.get();
    std::string velk;
    {
        Deadline deadline(L, std::chrono::steady_clock::now() + std::chrono::minutes(2), "took too long");
        ASSERT_EQ(luaL_loadbuffer(L, kScript, std::strlen(kScript), "=differential"), LUA_OK);
        auto ran = pcall(L, 0, 1);
        ASSERT_TRUE(ran) << ran.error();
        velk = value_text(L, -1);
        lua_pop(L, 1);
    }
    const auto want = lines_of(stock), got = lines_of(velk);
    EXPECT_GT(want.size(), 30000u);
    ASSERT_EQ(got.size(), want.size());
    int shown = 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (got[i] == want[i]) continue;
        ++differing;
        if (shown++ < 20) ADD_FAILURE() << "stock: " << want[i] << "\nvelk:  " << got[i];
    }
    EXPECT_EQ(differing, 0u) << "of " << want.size() << " cases";
}

}  // namespace
}  // namespace velk::server::lua
