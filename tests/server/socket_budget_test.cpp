#include "server/socket_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace velk::server {
namespace {

TEST(SocketBudget, CapacityLeavesTheReserve) {
    EXPECT_EQ(SocketBudget::capacity_for(1024, 256), 768u);
    EXPECT_EQ(SocketBudget::capacity_for(1048576, 256), 1048320u);
    // A limit too small for the reserve: half of it.
    EXPECT_EQ(SocketBudget::capacity_for(400, 256), 200u);
    EXPECT_EQ(SocketBudget::capacity_for(512, 256), 256u);
    EXPECT_EQ(SocketBudget::capacity_for(std::nullopt, 256), SIZE_MAX);
}

TEST(SocketBudget, LeasesAreCountedAndGivenBack) {
    SocketBudget budget(2);
    auto a = budget.acquire();
    auto b = budget.acquire();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(budget.acquire());
    EXPECT_EQ(budget.in_use(), 2u);
    // A moved lease is given back once, by its new holder.
    SocketBudget::Lease moved = std::move(a);
    EXPECT_FALSE(a);
    a.reset();
    EXPECT_EQ(budget.in_use(), 2u);
    moved = budget.acquire();  // spent: the old share goes, none comes
    EXPECT_FALSE(moved);
    EXPECT_EQ(budget.in_use(), 1u);
    {
        auto c = budget.acquire();
        EXPECT_TRUE(c);
        EXPECT_EQ(budget.in_use(), 2u);
    }
    EXPECT_EQ(budget.in_use(), 1u);
}

TEST(SocketBudget, RefusalsAreReportedOncePerInterval) {
    SocketBudget budget(0);
    auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    EXPECT_TRUE(budget.refusal_to_report(t0));
    EXPECT_FALSE(budget.refusal_to_report(t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(budget.refusal_to_report(t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(budget.refusal_to_report(t0 + std::chrono::seconds(60)));
    EXPECT_FALSE(budget.refusal_to_report(t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace velk::server
