#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velk::core::clock {
namespace {

TEST(Clock, ManualClockReplacesTheWallClockWhileAlive) {
    auto before = now_ms();
    EXPECT_GT(before, 1'600'000'000'000);
    {
        ManualClock manual(5'000);
        EXPECT_EQ(now_ms(), 5'000);
        EXPECT_EQ(now_seconds(), 5);
        manual.advance(std::chrono::minutes(5));
        EXPECT_EQ(now_ms(), 305'000);
        manual.set(-1);
        EXPECT_EQ(now_ms(), -1);
        // Other threads see it too: services run on pool threads.
        std::int64_t seen = 0;
        std::thread([&] { seen = now_ms(); }).join();
        EXPECT_EQ(seen, -1);
    }
    EXPECT_GE(now_ms(), before);
}

TEST(Clock, MsSinceIsNeverNegative) {
    auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(ms_since(later), 0u);
    EXPECT_GE(ms_since(std::chrono::steady_clock::now() - std::chrono::seconds(2)), 2000u);
}

}  // namespace
}  // namespace velk::core::clock
