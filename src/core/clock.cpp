#include "core/clock.h"

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velk::core::clock {

namespace {

std::atomic<const ManualClock*> installed{nullptr};

// VELK_CLOCK_OFFSET_MS, read once: whole milliseconds (an optional sign and
// digits) added to the system's clock; anything else adds nothing.
std::int64_t offset_ms() {
    static const std::int64_t offset = [] {
        const char* text = std::getenv("VELK_CLOCK_OFFSET_MS");
        if (!text) return std::int64_t{0};
        std::string_view v(text);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        std::int64_t ms = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
        return ec == std::errc{} && end == v.data() + v.size() ? ms : std::int64_t{0};
    }();
    return offset;
}

}  // namespace

std::int64_t now_ms() {
    if (const ManualClock* manual = installed.load(std::memory_order_acquire)) return manual->now_ms();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              offset_ms();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_seconds() { return now_ms() / 1000; }

std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

ManualClock::ManualClock(std::int64_t start_ms) : ms_(start_ms) {
    [[maybe_unused]] const ManualClock* previous = installed.exchange(this, std::memory_order_acq_rel);
    assert(!previous && "one ManualClock at a time");
}

ManualClock::~ManualClock() { installed.store(nullptr, std::memory_order_release); }

}  // namespace velk::core::clock
