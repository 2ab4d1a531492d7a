// Crossing between C++ and Lua.
//
// Debian's Lua is built as C: a Lua error longjmps past C++ destructors.
// So every call into Lua is protected (`pcall` below), and every C function
// that Lua calls is a trampoline: its C++ work runs in an inner scope that
// catches everything and hands back either a result count or an error
// text, and the Lua error is raised only after that scope has closed.
//
//   int velk_id(lua_State* L) {
//       return lua::trampoline(L, [&]() -> std::expected<int, std::string> {
//           std::string prefix = ...;          // C++ objects live in here
//           lua_pushlstring(L, ...);
//           return 1;                          // results pushed
//       });
//   }
//
// A state's runs are bounded in time and memory (guard.h). The deadline is
// checked by an instruction-count hook (every 1000 VM instructions), by the
// allocator (a run past its deadline gets no more memory) and by the C
// functions velk puts in place of the standard ones that can run long
// without either (pattern matching, string.rep, table.move, table.sort,
// finalizers): so a run is ended inside one C call too. Past its memory
// bound an allocation fails as Lua's "not enough memory", and the run can
// tell (`out_of_memory`).
#pragma once

#include <lua.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace velk::server::lua {

// The text of the Lua value at `index`: strings and numbers as such, nil
// and booleans by name, anything else by type and address (a `__tostring`
// metamethod is not run, so rendering an error never fails).
std::string value_text(lua_State* L, int index);

// lua_pcall of the function below `nargs` arguments. On failure the error
// value is popped and its text returned.
std::expected<void, std::string> pcall(lua_State* L, int nargs, int nresults);

// As `pcall`, but on failure the error value stays on the stack for the
// caller to inspect (LUA_OK or the Lua status is returned).
int pcall_keep_error(lua_State* L, int nargs, int nresults);

// Pushes a body's error text as the Lua error value.
struct PushText {
    void operator()(lua_State* L, const std::string& text) const { lua_pushlstring(L, text.data(), text.size()); }
};

// `push` turns the body's error value into the Lua error value; callers
// whose errors are more than text (an AWS error as userdata) pass their own.
template <class Body, class Push = PushText>
int trampoline(lua_State* L, Body&& body, Push push = {}) noexcept {
    {
        try {
            auto r = std::forward<Body>(body)();
            if (r) return *r;
            push(L, std::move(r.error()));
        } catch (const std::exception& e) {
            lua_pushstring(L, e.what());
        } catch (...) {
            lua_pushliteral(L, "unknown failure");
        }
    }
    return lua_error(L);
}

// Puts the stack of `L` back to the height it had when this was made, on
// whatever path the scope is left (within a trampoline's body, where no Lua
// error unwinds past it): what a C function pushes while it reads its
// arguments is popped in one place. Results are pushed after it has gone.
class StackTop {
public:
    explicit StackTop(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~StackTop() { lua_settop(L_, top_); }
    StackTop(const StackTop&) = delete;
    StackTop& operator=(const StackTop&) = delete;

private:
    lua_State* L_;
    int top_;
};

// While alive, the state `L` runs under `deadline`: reaching it raises
// `message` (a string literal) in the running Lua code. Puts the earlier
// deadline back when it goes, whatever happened meanwhile.
class Deadline {
public:
    Deadline(lua_State* L, std::chrono::steady_clock::time_point deadline, const char* message);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Whether the run under it was ended by the deadline (or the stop).
    bool reached() const;
    // What such a run fails with: `message`, or the stop's text.
    const char* text() const;

private:
    lua_State* L_;
    bool previous_timed_;
    std::chrono::steady_clock::time_point previous_at_;
    const char* previous_message_;
    bool previous_expired_;
};

// While alive, the state `L` may hold at most `extra` bytes more than it
// holds now (`absolute`: at most `extra` bytes in all). Past it an
// allocation fails; `out_of_memory` then tells. Puts the earlier bound back
// when it goes. Only around a protected call: a failure elsewhere would
// have no handler.
class MemoryBound {
public:
    MemoryBound(lua_State* L, std::size_t extra, bool absolute = false);
    ~MemoryBound();
    MemoryBound(const MemoryBound&) = delete;
    MemoryBound& operator=(const MemoryBound&) = delete;

    // Whether an allocation was refused for this bound.
    bool out_of_memory() const;

private:
    lua_State* L_;
    std::size_t previous_limit_;
    bool previous_refused_;
};

// The bytes the state's allocator holds now.
std::size_t memory_in_use(lua_State* L);

// Every deadline counts as reached from now on, in every state: Lua code
// still running under one (a handler at the end of a stop's grace) ends at
// its next check, with "stopped: the server is shutting down". For good.
void end_every_deadline();

}  // namespace velk::server::lua
