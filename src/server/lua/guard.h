// What bounds one Lua state while code runs in it: the live bytes its
// allocator counts against a limit, and the deadline of the run. It lives in
// the allocator's user data, so every coroutine of the state and every C
// function velk installs in it reaches the same one (`guard_of`).
//
// Written and read only by the thread that holds the state, except the
// process-wide end of every deadline, which is an atomic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

struct lua_State;

namespace velk::server::lua {

struct Guard {
    std::size_t used = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    // Set when a growth was refused for the limit, cleared by a new bound.
    bool refused_memory = false;

    bool timed = false;  // a deadline is in force
    std::chrono::steady_clock::time_point at{};
    const char* message = "";
    // Set once the deadline was seen passed (by the hook, the allocator or
    // a C function's own check); from then on every check fails at once.
    bool expired = false;
    std::uint32_t ticks = 0;

    // What may still be allocated under the limit.
    std::size_t room() const { return used < limit ? limit - used : 0; }

    // Whether the running deadline has passed (or every deadline ended);
    // looks at the clock.
    bool passed();
    // The text the expired run fails with.
    const char* expired_text() const;
};

Guard& guard_of(lua_State* L);

// Installs the instruction-count hook that enforces the guard's deadline
// on `L` (a coroutine gets it from the thread that creates it), and makes
// it fire at every instruction once the deadline has passed, so that Lua
// code that catches the error meets it again at once.
void install_deadline_hook(lua_State* L, bool every_instruction = false);

// For a C function's loop that runs no Lua instruction: counts one step,
// and every `mask + 1` steps raises the run's deadline error (bare, as the
// hook raises it) if the deadline has passed. Raises a Lua error: only
// where nothing with a destructor is on the way.
void check_deadline(lua_State* L, std::uint32_t& steps, std::uint32_t mask);

// The standard functions that can run long inside one C call, in a form
// that looks at the deadline (Lua's own code otherwise, with its results
// and error texts): string.find, match, gmatch, gsub and rep
// (patterns.cpp); table.insert, remove, move and sort (tables.cpp); and
// setmetatable, whose finalizers run where the deadline hook reaches them
// (finalizers.cpp). And os.execute and io.popen, whose commands inherit no
// descriptor of the process (commands.cpp).
void install_bounded_library(lua_State* L);
void install_bounded_strings(lua_State* L);
void install_bounded_tables(lua_State* L);
void install_bounded_finalizers(lua_State* L);
void install_bounded_commands(lua_State* L);

// From now on every finalizer of `L` ends at its first check: for a state
// about to close, whose closing runs what is left of them.
void end_finalizers_at_once(lua_State* L);

}  // namespace velk::server::lua
