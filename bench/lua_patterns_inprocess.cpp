// velk's pattern functions against the standard library's, in one process
// at the same moment: the same chunks of typical interceptor and handler
// work (finds, captures, gsub, gmatch) run in a standard state and in a
// state as velk opens it, and the ratio of their times is printed.
//
//   bench_lua_patterns_inprocess [--rounds 200000]
#include "flags.h"

#include "server/lua/call.h"
#include "server/lua/state.h"

#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kWork = R"~(
local rounds = ...
local line = "GET /orders/12345?expand=items&limit=10 HTTP/1.1"
local header = "Content-Type: application/json; charset=utf-8"
local n = 0
for i = 1, rounds do
  local method, path = line:match("^(%u+) (%S+)")
  local id = path:match("/orders/(%d+)")
  if header:find("json", 1, true) then n = n + 1 end
  if header:lower():find("^content%-type:%s*application/") then n = n + 1 end
  local q = path:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end)
  for k, v in path:gmatch("([%w_]+)=([%w_]+)") do n = n + #k + #v end
  local trimmed = ("  " .. id .. "  "):match("^%s*(.-)%s*$")
  n = n + #trimmed + #q + #method
end
return n
)~";

double seconds_for(lua_State* L, long rounds) {
    if (luaL_loadstring(L, kWork) != LUA_OK) {
        std::fprintf(stderr, "load: %s\n", lua_tostring(L, -1));
        std::exit(1);
    }
    lua_pushinteger(L, rounds);
    auto began = Clock::now();
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        std::fprintf(stderr, "run: %s\n", lua_tostring(L, -1));
        std::exit(1);
    }
    double took = std::chrono::duration<double>(Clock::now() - began).count();
    lua_pop(L, 1);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200000;
    velk::bench::parse_flags(argc, argv, {velk::bench::flag("--rounds", rounds)},
                             [] { std::fprintf(stderr, "usage: bench_lua_patterns_inprocess [--rounds N]\n"); });
    lua_State* standard = luaL_newstate();
    luaL_openlibs(standard);
    auto velk_state = velk::server::lua::open_state();
    // Alternating, three times each: the better of each is kept.
    double best_standard = 1e9, best_velk = 1e9;
    for (int i = 0; i < 3; ++i) {
        best_standard = std::min(best_standard, seconds_for(standard, rounds));
        velk::server::lua::Deadline deadline(velk_state.get(), Clock::now() + std::chrono::hours(1), "timed out");
        best_velk = std::min(best_velk, seconds_for(velk_state.get(), rounds));
    }
    lua_close(standard);
    std::printf("rounds=%d standard=%.3fs velk=%.3fs ratio=%.2f\n", rounds, best_standard, best_velk,
                best_velk / best_standard);
    return 0;
}
