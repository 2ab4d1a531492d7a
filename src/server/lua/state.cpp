#include "server/lua/state.h"

#include <lua.hpp>

namespace velk::server::lua {

void StateCloser::operator()(lua_State* L) const noexcept {
    if (L) lua_close(L);
}

namespace {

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

StatePtr open_state() {
    StatePtr state(luaL_newstate());
    lua_State* L = state.get();
    if (!L) return state;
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
