#include "server/lua/call.h"

#include "server/lua/guard.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdio>
#include <cstring>

namespace velk::server::lua {

std::string value_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING:
        case LUA_TNUMBER: {
            // lua_tolstring turns a number into a string in place; work on a copy.
            lua_pushvalue(L, index);
            std::size_t n = 0;
            const char* s = lua_tolstring(L, -1, &n);
            std::string text(s, n);
            lua_pop(L, 1);
            return text;
        }
        case LUA_TNIL:
            return "nil";
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) ? "true" : "false";
        default: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%s: %p", luaL_typename(L, index), lua_topointer(L, index));
            return buffer;
        }
    }
}

std::expected<void, std::string> pcall(lua_State* L, int nargs, int nresults) {
    if (lua_pcall(L, nargs, nresults, 0) == LUA_OK) return {};
    std::string text = value_text(L, -1);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
}

int pcall_keep_error(lua_State* L, int nargs, int nresults) { return lua_pcall(L, nargs, nresults, 0); }

namespace {

std::atomic<bool> every_deadline_ended{false};

constexpr int kHookCount = 1000;

void deadline_hook(lua_State* L, lua_Debug*) {
    Guard& g = guard_of(L);
    if (!g.passed()) return;
    // From now on at every instruction: Lua code that catches the error
    // (a pcall in a loop) meets it again before it can do anything else.
    install_deadline_hook(L, true);
    // No position prefix: callers match the text exactly.
    lua_pushstring(L, g.expired_text());
    lua_error(L);
}

}  // namespace

bool Guard::passed() {
    if (!timed) return false;
    if (expired) return true;
    // Acquire: what was done before the end (a run's cut) is seen by the
    // code that learns of the error.
    if (every_deadline_ended.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= at)
        expired = true;
    return expired;
}

const char* Guard::expired_text() const {
    return every_deadline_ended.load(std::memory_order_acquire) ? "stopped: the server is shutting down" : message;
}

void install_deadline_hook(lua_State* L, bool every_instruction) {
    lua_sethook(L, deadline_hook, LUA_MASKCOUNT, every_instruction ? 1 : kHookCount);
}

void check_deadline(lua_State* L, std::uint32_t& steps, std::uint32_t mask) {
    if ((++steps & mask) != 0) return;
    Guard& g = guard_of(L);
    if (!g.passed()) return;
    lua_pushstring(L, g.expired_text());
    lua_error(L);
}

void end_every_deadline() { every_deadline_ended.store(true, std::memory_order_release); }

Deadline::Deadline(lua_State* L, std::chrono::steady_clock::time_point deadline, const char* message) : L_(L) {
    Guard& g = guard_of(L);
    previous_timed_ = g.timed;
    previous_at_ = g.at;
    previous_message_ = g.message;
    previous_expired_ = g.expired;
    // An inner deadline never outlasts the one around it.
    if (g.timed && g.at < deadline) deadline = g.at;
    g.timed = true;
    g.at = deadline;
    g.message = message;
    g.expired = false;
    install_deadline_hook(L);
}

Deadline::~Deadline() {
    Guard& g = guard_of(L_);
    g.timed = previous_timed_;
    g.at = previous_at_;
    g.message = previous_message_;
    g.expired = previous_expired_;
    install_deadline_hook(L_);
}

bool Deadline::reached() const { return guard_of(L_).expired; }

const char* Deadline::text() const { return guard_of(L_).expired_text(); }

MemoryBound::MemoryBound(lua_State* L, std::size_t extra, bool absolute) : L_(L) {
    Guard& g = guard_of(L);
    previous_limit_ = g.limit;
    previous_refused_ = g.refused_memory;
    std::size_t base = absolute ? 0 : g.used;
    std::size_t limit = extra > std::numeric_limits<std::size_t>::max() - base ? std::numeric_limits<std::size_t>::max()
                                                                               : base + extra;
    g.limit = std::min(limit, previous_limit_);
    g.refused_memory = false;
}

MemoryBound::~MemoryBound() {
    Guard& g = guard_of(L_);
    g.limit = previous_limit_;
    g.refused_memory = previous_refused_;
}

bool MemoryBound::out_of_memory() const { return guard_of(L_).refused_memory; }

std::size_t memory_in_use(lua_State* L) { return guard_of(L).used; }

}  // namespace velk::server::lua
