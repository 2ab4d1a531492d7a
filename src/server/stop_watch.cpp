#include "server/stop_watch.h"

#include "core/platform.h"
#include "kit/thread_name.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

namespace velk::server {

void exit_at_second_signal(int signal) {
    spdlog::warn("second stop signal: exiting at once, as after a kill signal={}", signal);
    core::platform::exit_at_once(128 + signal);
}

StopWatch::~StopWatch() {
    settle();
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    if (!thread_.joinable()) return;
    core::platform::wake_stop_signal_waiter();
    thread_.join();
}

void StopWatch::begin(std::chrono::steady_clock::duration grace, std::function<void()> at_grace_end) {
    std::lock_guard lock(mu_);
    if (std::exchange(begun_, true)) return;
    at_grace_end_ = std::move(at_grace_end);
    // From here on the stop signals come to this watch, in place of the
    // handler that brought the first.
    core::platform::catch_stop_signals();
    try {
        thread_ = std::thread([this, end = std::chrono::steady_clock::now() + grace] { watch(end); });
    } catch (const std::system_error& e) {
        spdlog::error("could not start the stop's watch; the stop waits for every run error=\"{}\"", e.what());
    }
}

void StopWatch::settle() {
    std::lock_guard hook(hook_mu_);
    std::lock_guard lock(mu_);
    settled_ = true;
}

void StopWatch::watch(std::chrono::steady_clock::time_point grace_end) {
    kit::set_current_thread_name("velk-stop");
    bool grace_over = false;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (!grace_over && now >= grace_end) {
            grace_over = true;
            std::lock_guard hook(hook_mu_);
            bool run = false;
            {
                std::lock_guard lock(mu_);
                run = !settled_ && at_grace_end_;
            }
            if (run) {
                try {
                    at_grace_end_();
                } catch (const std::exception& e) {
                    spdlog::error("the end of the stop grace failed error=\"{}\"", e.what());
                }
            }
        }
        bool settled = false;
        {
            std::lock_guard lock(mu_);
            if (finished_) return;
            settled = settled_;
        }
        // Past the grace a signal, the end of the watch or the last bound
        // wakes it: whatever still holds the process then (code that waits
        // in the system, out of every check) does not keep it. Once settled
        // the jobs and the services' threads have ended, and what is left
        // is the store's last copy of its logs, which waits for an outside
        // reader no longer than its busy timeout: cutting that short would
        // leave the next start a log it cannot count as room.
        const auto last = settled ? std::chrono::steady_clock::time_point::max() : grace_end + kPastGrace;
        if (grace_over && now >= last) {
            spdlog::warn("the stop still runs {} ms after its grace: exiting at once, as after a kill",
                         std::chrono::duration_cast<std::chrono::milliseconds>(kPastGrace).count());
            core::platform::exit_at_once(0);
        }
        auto left = !grace_over ? std::chrono::ceil<std::chrono::milliseconds>(grace_end - now)
                    : settled   ? std::chrono::milliseconds(std::chrono::hours(1))
                                : std::chrono::ceil<std::chrono::milliseconds>(last - now);
        if (auto signal = core::platform::wait_stop_signal(left)) exit_at_second_signal(*signal);
    }
}

}  // namespace velk::server
