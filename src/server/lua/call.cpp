#include "server/lua/call.h"

#include <atomic>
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

// The running deadline of a state lives in the state's extra space (one
// pointer), which coroutines created meanwhile copy.
Deadline*& slot(lua_State* L) { return *static_cast<Deadline**>(lua_getextraspace(L)); }

std::atomic<bool> every_deadline_ended{false};

void deadline_hook(lua_State* L, lua_Debug*) {
    const Deadline* d = slot(L);
    if (!d) return;
    // Acquire: what was done before the end (a run's cut) is seen by the
    // code that learns of the error.
    const bool ended = every_deadline_ended.load(std::memory_order_acquire);
    if (!ended && std::chrono::steady_clock::now() < d->at()) return;
    // No position prefix: callers match the text exactly.
    lua_pushstring(L, ended ? "stopped: the server is shutting down" : d->message());
    lua_error(L);
}

}  // namespace

void end_every_deadline() { every_deadline_ended.store(true, std::memory_order_release); }

Deadline::Deadline(lua_State* L, std::chrono::steady_clock::time_point deadline, const char* message)
    : L_(L), at_(deadline), message_(message), previous_(slot(L)) {
    slot(L) = this;
    lua_sethook(L, deadline_hook, LUA_MASKCOUNT, 1000);
}

Deadline::~Deadline() {
    lua_sethook(L_, nullptr, 0, 0);
    slot(L_) = static_cast<Deadline*>(previous_);
}

}  // namespace velk::server::lua
