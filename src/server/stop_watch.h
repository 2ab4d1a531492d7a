// What a stop does beside the drain of the connections, from the first stop
// signal to the end of the process, on a thread of its own ("velk-stop"):
// when the stop grace is over and work is still going, it asks the services
// to end it (a function's process still running, say); and a further stop
// signal ends the process at once, without closing anything, which is as
// safe for the data as a kill (the databases' write-ahead logs see to it);
// so does the end of `kPastGrace` after the grace, whatever still runs,
// until the stop has settled.
//
// Thread-safe; `begin` is for the first signal, `settle` and the destructor
// for the thread that stops the services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velk::server {

// How long after the grace the process may still take to end before the
// watch ends it (status 0).
inline constexpr auto kPastGrace = std::chrono::seconds(2);

// A further stop signal during a stop (or a start-up's stop): the process
// ends at once, as after a kill, with the status a shell gives one.
[[noreturn]] void exit_at_second_signal(int signal);

class StopWatch {
public:
    StopWatch() = default;
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // The first stop signal has come: `grace` from now, unless `settle`
    // came first, `at_grace_end` runs (on the watch's thread); from now on
    // a further SIGINT or SIGTERM ends the process with 128 + its number.
    // Only the first call counts.
    void begin(std::chrono::steady_clock::duration grace, std::function<void()> at_grace_end);
    // What the grace bounds has ended: once this returns `at_grace_end` has
    // run to its end or never will, and `kPastGrace` no longer ends the
    // process. A further signal still ends it until the watch is destroyed.
    void settle();

private:
    void watch(std::chrono::steady_clock::time_point grace_end);

    std::mutex mu_;
    bool begun_ = false;
    bool settled_ = false;
    bool finished_ = false;
    // Held while `at_grace_end` runs, so that `settle` waits for it.
    std::mutex hook_mu_;
    std::function<void()> at_grace_end_;
    std::thread thread_;
};

}  // namespace velk::server
