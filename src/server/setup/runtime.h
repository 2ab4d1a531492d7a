// The setup script's Lua state as the server keeps it after the script has
// run, and the one way into it afterwards.
//
// Everything the script registers (interceptors, MQTT hooks, inline Lambda
// handlers) is a function in this one state, so at most one of them runs at
// a time: a caller holds the state's call lock for the whole call. Waiting
// for that lock counts against the callback's own deadline, so a slow
// inline handler delays an interceptor by at most the interceptor's second,
// never without bound.
//
// While a callback runs, the registry value "velk_runtime_callback" is true
// and the setup functions refuse to work (`refuse_in_runtime_callback`).
#pragma once

#include "server/lua/state.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace velk::server::setup {

inline constexpr const char* kRuntimeCallbackFlag = "velk_runtime_callback";
inline constexpr const char* kTimedOut = "Lua callback timed out";
// What a callback (interceptor, MQTT hook) may allocate above what the state
// holds when it begins; an inline handler has its function's memory size.
inline constexpr std::size_t kCallbackMemory = std::size_t{64} << 20;
// What the state may hold in all while the setup script runs.
inline constexpr std::size_t kSetupMemory = std::size_t{256} << 20;
inline constexpr const char* kOutOfMemory = "Lua callback ran out of memory";

struct SetupState {
    lua::StatePtr lua;
    std::timed_mutex call_lock;
    // Set once a released callback could not get the call lock in time (a
    // callback waits in the system for good): the later ones do not wait.
    std::atomic<bool> held_for_good{false};
};

// A function of the setup state, kept in its registry until this goes.
class RegisteredCallback {
public:
    // Takes the function on top of the state's stack (pops it).
    RegisteredCallback(std::shared_ptr<SetupState> state, lua_State* L);
    ~RegisteredCallback();
    RegisteredCallback(const RegisteredCallback&) = delete;
    RegisteredCallback& operator=(const RegisteredCallback&) = delete;

    // Waits for the call lock until the deadline, then runs the function
    // with the two values through `enter_runtime_callback`. Any failure,
    // the wait included ("Lua callback timed out"), is text.
    // `memory`: what it may allocate ("Lua callback ran out of memory" past
    // it, or `out_of_memory` when given).
    std::expected<boost::json::value, std::string> call(const boost::json::value& first,
                                                        const boost::json::value& second,
                                                        std::chrono::seconds timeout,
                                                        std::size_t memory = kCallbackMemory,
                                                        const char* out_of_memory = kOutOfMemory) const;

    const std::shared_ptr<SetupState>& state() const { return state_; }

private:
    std::shared_ptr<SetupState> state_;
    int ref_;
};

// The setup functions' guard: an error text while a runtime callback runs.
std::expected<void, std::string> refuse_in_runtime_callback(lua_State* L);

// Runs the function referenced by `function_ref` (in the registry) with the
// two values converted to Lua, under the runtime-callback flag, a
// deadline of `seconds` (past it: `kTimedOut`) and a bound of `memory`
// bytes above what the state holds (past it: `out_of_memory`); its first
// result converted back to JSON. The caller holds the call lock.
std::expected<boost::json::value, std::string> enter_runtime_callback(lua_State* L, int function_ref,
                                                                      const boost::json::value& first,
                                                                      const boost::json::value& second,
                                                                      unsigned seconds,
                                                                      std::size_t memory = kCallbackMemory,
                                                                      const char* out_of_memory = kOutOfMemory);

// The registry of interceptors and MQTT hooks.
struct InterceptorKey {
    std::string service;
    std::string operation;
    friend bool operator==(const InterceptorKey&, const InterceptorKey&) = default;
};
struct HookKey {
    std::string name;
    friend bool operator==(const HookKey&, const HookKey&) = default;
};
using CallbackKey = std::variant<InterceptorKey, HookKey>;

struct CallbackKeyHash {
    std::size_t operator()(const CallbackKey& key) const noexcept;
};

// Written only by the setup script; read by the dispatcher and the MQTT
// front end. The mutex is held only to insert or look up.
class InterceptorTable {
public:
    std::mutex mutex;
    std::unordered_map<CallbackKey, std::shared_ptr<const RegisteredCallback>, CallbackKeyHash> callbacks;

    void insert(CallbackKey key, std::shared_ptr<const RegisteredCallback> callback);
    std::shared_ptr<const RegisteredCallback> find(const CallbackKey& key);
    bool empty();
};
using InterceptorTablePtr = std::shared_ptr<InterceptorTable>;

}  // namespace velk::server::setup
