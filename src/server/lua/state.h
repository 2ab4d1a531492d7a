// A Lua 5.4 state as the program opens one.
//
// Every state gets the standard libraries except `debug`, and one loader
// policy: no native code (no `package.loadlib`, an empty `package.cpath`,
// no C searchers) and nothing read from the environment (LUA_PATH,
// LUA_CPATH and LUA_INIT are ignored). `require` then finds Lua source
// files only, on whatever `package.path` the owner of the state sets.
// Its allocator counts what it holds, and the standard functions that can
// run long inside one C call look at the deadline (guard.h), so that runs
// are held to their deadline and memory bound (call.h) inside one C call
// too, finalizers among them.
//
// A state is used by one thread at a time; its owner serialises access.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace velk::server::lua {

struct StateCloser {
    void operator()(lua_State* L) const noexcept;
};
using StatePtr = std::unique_ptr<lua_State, StateCloser>;

// A new state under the policy above; `package.path` is Lua's compiled-in
// default. Null only when Lua cannot allocate.
StatePtr open_state();

// The current `package.path`, and replacing it.
std::string module_path(lua_State* L);
void set_module_path(lua_State* L, std::string_view path);

}  // namespace velk::server::lua
