// Finalizers (`__gc`) held to the run's deadline.
//
// Lua runs a finalizer with the debug hooks of its thread turned off, so a
// `__gc` that loops would never meet the deadline hook, and the state would
// be lost to it (at the next collection, or at its close). A coroutine has
// hooks of its own: velk's `setmetatable` puts, in place of a metatable's
// `__gc` function, one that runs it in a fresh coroutine with the deadline
// hook, under the deadline of the run in force (or a bound of its own when
// none is, as between runs). Its errors end the finalizer as they would
// have; Lua turns them into a warning, which velk's states drop.
//
// What this cannot reach: a `__gc` put into a metatable after it was set
// on an object; that runs as Lua runs it.
#include "server/lua/call.h"
#include "server/lua/guard.h"

#include <lua.hpp>

#include <chrono>

namespace velk::server::lua {

namespace {

constexpr auto kOwnBound = std::chrono::seconds(1);

// Runs the finalizer (upvalue 1) on the object (argument 1) in a coroutine.
int finalize_in_coroutine(lua_State* L) {
    lua_State* co = lua_newthread(L);
    install_deadline_hook(co);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 2);
    int status;
    {
        // No Lua error crosses this scope: lua_resume catches the
        // coroutine's.
        Guard& g = guard_of(L);
        if (g.timed) {
            int results = 0;
            status = lua_resume(co, L, 1, &results);
        } else {
            Deadline own(L, std::chrono::steady_clock::now() + kOwnBound, "finalizer timed out");
            install_deadline_hook(co);
            int results = 0;
            status = lua_resume(co, L, 1, &results);
        }
    }
    if (status == LUA_OK || status == LUA_YIELD) return 0;
    // Lua drops a finalizer's error: the run it interrupted meets the
    // deadline at its next instruction instead.
    if (guard_of(L).passed()) install_deadline_hook(L, true);
    lua_xmove(co, L, 1);
    return lua_error(L);
}

// Lua's setmetatable, which puts the finalizer of a metatable that has one
// into a coroutine first (once per metatable).
int set_metatable(lua_State* L) {
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    if (t == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) == LUA_TFUNCTION && lua_tocfunction(L, -1) != finalize_in_coroutine) {
            lua_pushcclosure(L, finalize_in_coroutine, 1);
            lua_pushliteral(L, "__gc");
            lua_insert(L, -2);
            lua_rawset(L, 2);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_setmetatable(L, 1);
    return 1;
}

}  // namespace

void install_bounded_finalizers(lua_State* L) {
    lua_pushcfunction(L, set_metatable);
    lua_setglobal(L, "setmetatable");
}

void end_finalizers_at_once(lua_State* L) {
    Guard& g = guard_of(L);
    g.timed = true;
    g.at = std::chrono::steady_clock::time_point::min();
    g.message = "finalizer timed out";
    g.expired = true;
    install_deadline_hook(L);
}

}  // namespace velk::server::lua
