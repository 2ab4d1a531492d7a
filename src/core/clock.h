// The time every service reads: wall-clock milliseconds for what is stored
// and compared against stored times (message retention, deduplication
// windows, expiries), and a monotonic measure for durations.
//
// Tests replace the wall clock with a `ManualClock`, so that a five-minute
// window or a four-day retention can be crossed without waiting:
//
//   core::clock::ManualClock clock(1'700'000'000'000);
//   send(...);
//   clock.advance(std::chrono::minutes(5));
//   send(...);   // no longer a duplicate
//
// A server's clock runs ahead (or behind) by the milliseconds of the
// environment variable VELK_CLOCK_OFFSET_MS, read once: what lets a test
// stop a server and start it again five minutes later by its clock.
//
// Thread-safe. At most one ManualClock is installed at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velk::core::clock {

// Milliseconds since 1970-01-01T00:00:00Z (0 for a clock set before then).
std::int64_t now_ms();
// Whole seconds since the epoch.
std::int64_t now_seconds();

// Whole milliseconds elapsed since `started` on the monotonic clock.
std::uint64_t ms_since(std::chrono::steady_clock::time_point started);

// While alive, `now_ms` reads this clock instead of the system's.
class ManualClock {
public:
    explicit ManualClock(std::int64_t start_ms);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void advance(std::chrono::milliseconds by) { ms_.fetch_add(by.count()); }
    void set(std::int64_t ms) { ms_.store(ms); }
    std::int64_t now_ms() const { return ms_.load(); }

private:
    std::atomic<std::int64_t> ms_;
};

}  // namespace velk::core::clock
