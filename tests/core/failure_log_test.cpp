#include "core/failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;

TEST(FailureLogTest, LogsTheFirstFailureThenOneCountedLinePerInterval) {
    std::vector<std::string> lines;
    auto now = std::chrono::steady_clock::time_point{};
    core::FailureLog log("Worker", std::chrono::seconds(10), [&](std::string_view l) { lines.emplace_back(l); },
                         [&] { return now; });
    log.failed("disk full");
    // A pass every 50 ms for a minute (and a half second) writes one line per
    // ten seconds.
    for (int i = 0; i < 1210; ++i) {
        now += std::chrono::milliseconds(50);
        log.failed("disk full");
    }
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Worker: disk full");
    EXPECT_EQ(lines[1], "Worker: disk full (199 more failures since the last line)");

    log.succeeded();
    EXPECT_EQ(lines.size(), 8u);
    EXPECT_NE(lines.back().find("more failures, then success"), std::string::npos);
    // After a success the next failure is news again.
    now += std::chrono::milliseconds(1);
    log.failed("other");
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.back(), "Worker: other");
    log.succeeded();
    log.succeeded();
    EXPECT_EQ(lines.size(), 9u);
}
