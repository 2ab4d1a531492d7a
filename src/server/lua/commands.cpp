// os.execute and io.popen, which hand a command to the shell: Lua 5.4's
// own (the same checks, results and error texts), run once every
// descriptor the process holds is close-on-exec. A command started in the
// background (`os.execute("sleep 60 &")`) outlives the run, and would
// otherwise hold the server's port and its clients' connections, and the
// descriptors of libraries that open theirs without the flag.
// Written as C: a Lua error longjmps through these frames.
#include "server/lua/guard.h"

#include "core/platform.h"

#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velk::server::lua {

namespace {

int os_execute(lua_State* L) {
    const char* cmd = luaL_optstring(L, 1, nullptr);
    core::platform::keep_all_from_children();
    errno = 0;
    int stat = std::system(cmd);
    if (cmd != nullptr) return luaL_execresult(L, stat);
    lua_pushboolean(L, stat);  // whether there is a shell
    return 1;
}

int io_pclose(lua_State* L) {
    auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    errno = 0;
    return luaL_execresult(L, ::pclose(p->f));
}

int io_popen(lua_State* L) {
    const char* filename = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    auto* p = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
    p->closef = nullptr;  // a file not yet opened
    luaL_setmetatable(L, LUA_FILEHANDLE);
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    core::platform::keep_all_from_children();
    std::fflush(nullptr);
    p->f = ::popen(filename, mode);
    p->closef = &io_pclose;
    return p->f == nullptr ? luaL_fileresult(L, 0, filename) : 1;
}

void set_function(lua_State* L, const char* library, const char* name, lua_CFunction f) {
    lua_getglobal(L, library);
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, f);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

}  // namespace

void install_bounded_commands(lua_State* L) {
    set_function(L, LUA_OSLIBNAME, "execute", os_execute);
    set_function(L, LUA_IOLIBNAME, "popen", io_popen);
}

}  // namespace velk::server::lua
