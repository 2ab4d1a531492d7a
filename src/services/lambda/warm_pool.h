// Containers that outlive one invocation. A container executor bound with
// `warm` keeps its container after a successful run, so the function's next
// invocation with the same settings skips the engine probes, the start and
// the port lookup. Each started container has exactly one holder at a time:
// the invocation running it or this pool; whatever leaves both is removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::lambda::executor {

enum class ContainerEngine { Podman, Docker };

// The engine's command-line program, found through the PATH.
std::string_view engine_program(ContainerEngine engine);

struct RieContainer {
    std::string name;
    // Bytes of the engine's log replay already handed out, per stream.
    std::uint64_t stdout_offset = 0;
    std::uint64_t stderr_offset = 0;
    std::optional<std::uint16_t> host_port;
    ContainerEngine engine = ContainerEngine::Podman;
};

// Starts "rm --force" for the container and returns at once; the engine
// process is reaped in the background and a failure is not reported.
void remove_container(const RieContainer& container);

inline constexpr std::size_t WARM_POOL_CAPACITY = 32;
inline constexpr std::chrono::seconds WARM_IDLE_LIMIT{300};

class WarmPool {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Remover = std::function<void(const RieContainer&)>;

    // The clock and the remover are replaceable so that tests can age
    // entries and watch removals without an engine.
    explicit WarmPool(Remover remover = remove_container, Clock clock = std::chrono::steady_clock::now);
    ~WarmPool();
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    // Drops idle entries of every function and the function's entries kept
    // under another key, then hands over the oldest entry of `arn` with
    // `key`, if any.
    std::optional<RieContainer> take(const std::string& arn, const std::string& key);
    // Keeps the container (evicting the oldest entry when full), or removes
    // it once the pool is closed.
    void put(const std::string& arn, const std::string& key, RieContainer container);
    // Every entry of `arn`; every entry when none is given.
    void remove_function(const std::optional<std::string>& arn);
    void reap_idle();
    // For good: later returns are removed instead of kept.
    void close();

    std::size_t size() const;

private:
    struct Entry {
        std::string arn;
        std::string key;
        RieContainer container;
        std::chrono::steady_clock::time_point returned_at;
    };

    bool idle_too_long(const Entry& e, std::chrono::steady_clock::time_point now) const;
    // Removes the containers of the entries `drop` picks, keeping the order
    // of the rest. Called with the mutex held; removals never wait.
    template <class Pred>
    void drop_if_locked(Pred drop);

    Remover remover_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    bool closed_ = false;
};

}  // namespace velk::lambda::executor
