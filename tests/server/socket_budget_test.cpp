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

TEST(SocketBudget, ConnectionsLeaveTheFilesAndPollers) {
    // 160 for files, three for each of 15 pollers.
    EXPECT_EQ(SocketBudget::connections_for(1024, 15), 819u);
    EXPECT_EQ(SocketBudget::connections_for(1024, 2), 858u);
    // Below the WebSockets' budget, so HTTP keeps a share beside them.
    EXPECT_GT(SocketBudget::connections_for(1024, 15), SocketBudget::capacity_for(1024, SocketBudget::kDefaultReserve));
    EXPECT_EQ(SocketBudget::connections_for(256, 2), 128u);
    EXPECT_EQ(SocketBudget::connections_for(std::nullopt, 15), SIZE_MAX);
}

TEST(SocketBudget, WebSocketsLeaveHttpAShareAtEveryLimit) {
    struct Case {
        std::uint64_t limit;
        unsigned threads;
        std::size_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {256, 15, 96},     // 128 connections, 32 kept for HTTP
             {256, 2, 96},      // the same 128 connections
             {300, 15, 118},    // 150 connections
             {512, 15, 256},    // the reserve keeps more (307 connections)
             {1024, 15, 768},   // the reserve too (819 connections)
             {1024, 2, 768},    // 858 connections
             {40, 2, 10},       // 20 connections: HTTP keeps half
             {2, 2, 1},         // a single connection: nothing to share
         }) {
        SCOPED_TRACE(c.limit);
        std::size_t ws = SocketBudget::websockets_for(c.limit, SocketBudget::kDefaultReserve, c.threads);
        std::size_t connections = SocketBudget::connections_for(c.limit, c.threads);
        EXPECT_EQ(ws, c.expected);
        EXPECT_GE(connections - ws, std::min<std::size_t>(SocketBudget::kHttpShare, connections / 2));
    }
    // A reserve of none leaves HTTP its share of the connections all the same.
    EXPECT_EQ(SocketBudget::websockets_for(1024, 0, 2), 858u - SocketBudget::kHttpShare);
    EXPECT_EQ(SocketBudget::websockets_for(std::nullopt, 256, 2), SIZE_MAX);
}

TEST(SocketBudget, StreamedFilesTakeHalfOfWhatIsKeptForFiles) {
    struct Case {
        std::uint64_t limit;
        unsigned threads;
        std::size_t connections, files;
    };
    for (const Case& c : std::vector<Case>{
             {512, 2, 346, 80},    // 160 kept for files, 6 for the pollers
             {512, 15, 307, 80},
             {1024, 2, 858, 80},
             {256, 2, 128, 61},    // half the limit for connections; of the rest, 6 for the pollers
             {40, 2, 20, 7},
             // A large limit: a sixteenth of the connections goes to files too.
             {1048576, 2, 1048410 - 1048410 / 16, 80 + 1048410 / 16},
         }) {
        SCOPED_TRACE(c.limit);
        const std::size_t connections = SocketBudget::connections_for(c.limit, c.threads);
        const std::size_t files = SocketBudget::streamed_files_for(c.limit, c.threads);
        EXPECT_EQ(connections, c.connections);
        EXPECT_EQ(files, c.files);
        // Connections, streamed files and pollers never take the whole limit.
        EXPECT_LE(connections + files + SocketBudget::kPollerDescriptors * c.threads, c.limit);
    }
    EXPECT_EQ(SocketBudget::streamed_files_for(std::nullopt, 2), SIZE_MAX);
}

TEST(SocketBudget, WaitingConnectionsCloseOnlyPastTheLowMark) {
    struct Case {
        std::size_t in_use, capacity, closing, most, expected;
    };
    for (const Case& c : std::vector<Case>{
             {700, 800, 0, 4, 0},      // 700 is the low mark: nothing yet
             {701, 800, 0, 4, 1},      // one past it
             {710, 800, 0, 4, 4},      // at most `most` at a time
             {710, 800, 8, 4, 2},      // those already closing count
             {710, 800, 10, 4, 0},     // enough are closing
             {720, 800, 30, 4, 0},     // more than enough
             {800, 800, 0, 100, 100},  // spent
             {5, SIZE_MAX, 0, 4, 0},   // no limit
         })
        EXPECT_EQ(SocketBudget::to_close(c.in_use, c.capacity, c.closing, c.most), c.expected)
            << c.in_use << " of " << c.capacity << ", " << c.closing << " closing";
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
