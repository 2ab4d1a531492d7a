#include "server/lua/state.h"

#include "server/lua/guard.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>

namespace velk::server::lua {

void StateCloser::operator()(lua_State* L) const noexcept {
    if (!L) return;
    void* guard = nullptr;
    lua_getallocf(L, &guard);
    end_finalizers_at_once(L);
    lua_close(L);
    delete static_cast<Guard*>(guard);
}

Guard& guard_of(lua_State* L) {
    void* guard = nullptr;
    lua_getallocf(L, &guard);
    return *static_cast<Guard*>(guard);
}

namespace {

// Counts what the state holds. Only growth can be refused (past the limit,
// or once the run's deadline has passed); a free or a shrink always
// succeeds, as Lua needs.
void* counting_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept {
    auto* g = static_cast<Guard*>(ud);
    // Without a block, `osize` is the kind of object, not a size.
    const std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        g->used -= old;
        return nullptr;
    }
    if (nsize > old) {
        const std::size_t growth = nsize - old;
        if (growth > g->room()) {
            g->refused_memory = true;
            return nullptr;
        }
        // The clock is read for large blocks and every 1024th small one: a
        // run that only allocates (a concatenation in a C loop) still ends.
        if (g->timed && (growth >= 65536 || (++g->ticks & 1023) == 0) && g->passed()) return nullptr;
    }
    void* block = std::realloc(ptr, nsize);
    if (!block) return nullptr;
    g->used = g->used - old + nsize;
    return block;
}

int panic(lua_State* L) {
    // Every call into Lua is protected; an error with no handler is a
    // fault of ours.
    std::fprintf(stderr, "unprotected Lua error: %s\n", lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?");
    std::fflush(stderr);
    std::abort();
}

void ignore_warning(void*, const char*, int) {}

void open_library(lua_State* L, const char* name, lua_CFunction open) {
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
}

// Leaves `require` with the preload and Lua-source searchers only.
void drop_native_loaders(lua_State* L) {
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_getfield(L, -1, "searchers");
    // Searchers 3 and 4 are the C and all-in-one C loaders.
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
    lua_pushnil(L);
    lua_rawseti(L, -2, 3);
    lua_pop(L, 2);
}

}  // namespace

void install_bounded_library(lua_State* L) {
    install_bounded_strings(L);
    install_bounded_tables(L);
    install_bounded_finalizers(L);
    install_bounded_commands(L);
}

StatePtr open_state() {
    auto* guard = new Guard;
    StatePtr state(lua_newstate(counting_alloc, guard));
    lua_State* L = state.get();
    if (!L) {
        delete guard;
        return state;
    }
    lua_atpanic(L, panic);
    lua_setwarnf(L, ignore_warning, nullptr);
    install_deadline_hook(L);
    // luaopen_package reads LUA_PATH and LUA_CPATH unless this is set.
    lua_pushboolean(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, "LUA_NOENV");
    open_library(L, LUA_GNAME, luaopen_base);
    open_library(L, LUA_LOADLIBNAME, luaopen_package);
    open_library(L, LUA_COLIBNAME, luaopen_coroutine);
    open_library(L, LUA_TABLIBNAME, luaopen_table);
    open_library(L, LUA_IOLIBNAME, luaopen_io);
    open_library(L, LUA_OSLIBNAME, luaopen_os);
    open_library(L, LUA_STRLIBNAME, luaopen_string);
    open_library(L, LUA_MATHLIBNAME, luaopen_math);
    open_library(L, LUA_UTF8LIBNAME, luaopen_utf8);
    drop_native_loaders(L);
    install_bounded_library(L);
    return state;
}

std::string module_path(lua_State* L) {
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "path");
    std::size_t n = 0;
    const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
    std::string path = s ? std::string(s, n) : std::string();
    lua_pop(L, 2);
    return path;
}

void set_module_path(lua_State* L, std::string_view path) {
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushlstring(L, path.data(), path.size());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
}

}  // namespace velk::server::lua
