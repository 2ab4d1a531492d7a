// Log lines of a background worker whose passes keep failing for one cause
// (a full disk, a store that stays unavailable): the first failure is
// logged at once, then at most one line per interval, carrying how many
// failures the quiet time held. A success ends the run, so the next
// failure is logged at once again. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core {

class FailureLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view line)>;

    // `what` starts every line ("Lambda queue"). Without a sink lines go to
    // standard error; without a clock the steady clock is read.
    explicit FailureLog(std::string what, std::chrono::milliseconds interval = std::chrono::seconds(10),
                        Sink sink = {}, Clock clock = {});

    void failed(std::string_view message);
    void succeeded();

private:
    const std::string what_;
    const std::chrono::milliseconds interval_;
    Sink sink_;
    Clock clock_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;  // guarded by mu_
    std::uint64_t unlogged_ = 0;                                      // guarded by mu_
};

}  // namespace velk::core
