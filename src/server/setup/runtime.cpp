#include "server/setup/runtime.h"

#include "core/platform.h"
#include "server/lua/call.h"
#include "server/lua/convert.h"

#include <lua.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace velk::server::setup {

namespace {

constexpr std::size_t kCollectAbove = std::size_t{8} << 20;
constexpr auto kReleaseWait = std::chrono::seconds(1);

std::expected<void, std::string> set_flag(lua_State* L, bool on) {
    lua_pushboolean(L, on ? 1 : 0);
    lua_setfield(L, LUA_REGISTRYINDEX, kRuntimeCallbackFlag);
    return {};
}

// States left to a callback that never ended: held to the end of the
// process, where they are reachable (a leak checker sees no leak).
void keep_for_good(std::shared_ptr<SetupState> state) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<SetupState>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(state));
}

}  // namespace

std::expected<void, std::string> refuse_in_runtime_callback(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kRuntimeCallbackFlag);
    bool inside = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    if (inside) return std::unexpected(std::string("Velk setup APIs cannot be called from runtime callbacks"));
    return {};
}

std::expected<boost::json::value, std::string> enter_runtime_callback(lua_State* L, int function_ref,
                                                                      const boost::json::value& first,
                                                                      const boost::json::value& second,
                                                                      unsigned seconds, std::size_t memory,
                                                                      const char* out_of_memory) {
    if (auto f = set_flag(L, true); !f) return std::unexpected(f.error());
    std::expected<boost::json::value, std::string> result;
    {
        // The time counts from here; the memory only while the function
        // runs: what is pushed here is the state's own, and an allocation
        // that failed outside the protected call would have no handler.
        lua::Deadline deadline(L, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), kTimedOut);
        int base = lua_gettop(L);
        const std::size_t before = lua::memory_in_use(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, function_ref);
        if (auto a = lua::push_json(L, first); !a) {
            result = std::unexpected(a.error());
        } else if (auto b = lua::push_json(L, second); !b) {
            result = std::unexpected(b.error());
        } else {
            std::expected<void, std::string> called;
            bool out = false;
            {
                lua::MemoryBound bound(L, memory);
                called = lua::pcall(L, 2, 1);
                out = bound.out_of_memory();
            }
            // Whatever the code made of the error (a pcall that caught it
            // and failed otherwise), the bound it passed is the reason.
            if (!called && deadline.reached()) {
                result = std::unexpected(std::string(deadline.text()));
            } else if (!called && out) {
                result = std::unexpected(std::string(out_of_memory));
            } else if (!called) {
                result = std::unexpected(called.error());
            } else {
                result = lua::to_json(L, -1);
            }
        }
        lua_settop(L, base);
        // A run that left much behind has it collected before the next
        // begins, which has its own bound to spend.
        if (lua::memory_in_use(L) > before + kCollectAbove) {
            lua_gc(L, LUA_GCCOLLECT);
            core::platform::release_free_memory();
        }
    }
    if (auto f = set_flag(L, false); !f) return std::unexpected(f.error());
    return result;
}

RegisteredCallback::RegisteredCallback(std::shared_ptr<SetupState> state, lua_State* L)
    : state_(std::move(state)), ref_(luaL_ref(L, LUA_REGISTRYINDEX)) {}

RegisteredCallback::~RegisteredCallback() {
    // The state may be running another callback on another thread, which
    // ends at its deadline, or at once after a stop. One that waits in the
    // system (os.execute) may hold the lock for good: the last handles go
    // as the process ends, which must not wait for it, so the state is left
    // to that callback, never closed under it.
    std::unique_lock lock(state_->call_lock, std::defer_lock);
    const bool locked = state_->held_for_good.load(std::memory_order_relaxed) ? lock.try_lock()
                                                                              : lock.try_lock_for(kReleaseWait);
    if (!locked) {
        state_->held_for_good.store(true, std::memory_order_relaxed);
        keep_for_good(std::move(state_));
        return;
    }
    luaL_unref(state_->lua.get(), LUA_REGISTRYINDEX, ref_);
}

std::expected<boost::json::value, std::string> RegisteredCallback::call(const boost::json::value& first,
                                                                        const boost::json::value& second,
                                                                        std::chrono::seconds timeout,
                                                                        std::size_t memory,
                                                                        const char* out_of_memory) const {
    std::unique_lock lock(state_->call_lock, std::defer_lock);
    if (!lock.try_lock_for(timeout)) return std::unexpected(std::string(kTimedOut));
    try {
        return enter_runtime_callback(state_->lua.get(), ref_, first, second,
                                      static_cast<unsigned>(timeout.count()), memory, out_of_memory);
    } catch (const std::exception& e) {
        // A fault of ours inside the call: the state is still sound (every
        // C function is a trampoline), so later callbacks run as usual.
        set_flag(state_->lua.get(), false);
        return std::unexpected(std::string("internal failure in Lua callback: ") + e.what());
    }
}

std::size_t CallbackKeyHash::operator()(const CallbackKey& key) const noexcept {
    std::hash<std::string> h;
    if (const auto* i = std::get_if<InterceptorKey>(&key)) return h(i->service) * 31 + h(i->operation);
    return h(std::get<HookKey>(key).name) ^ 0x9e3779b97f4a7c15ull;
}

void InterceptorTable::insert(CallbackKey key, std::shared_ptr<const RegisteredCallback> callback) {
    std::shared_ptr<const RegisteredCallback> replaced;
    {
        std::lock_guard lock(mutex);
        auto& slot = callbacks[std::move(key)];
        replaced = std::move(slot);
        slot = std::move(callback);
    }
    // Released outside the table's mutex: dropping it takes the call lock.
}

std::shared_ptr<const RegisteredCallback> InterceptorTable::find(const CallbackKey& key) {
    std::lock_guard lock(mutex);
    auto it = callbacks.find(key);
    return it == callbacks.end() ? nullptr : it->second;
}

bool InterceptorTable::empty() {
    std::lock_guard lock(mutex);
    return callbacks.empty();
}

}  // namespace velk::server::setup
