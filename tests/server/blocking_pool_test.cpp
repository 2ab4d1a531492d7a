#include "server/blocking_pool.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk::server {
namespace {

using namespace std::chrono_literals;

using velk::test_support::eventually;

// Jobs that block until released: a fixed-size pool would run only some of
// them; the elastic pool must run all at once.
TEST(BlockingPool, GrowsWhileJobsBlock) {
    BlockingPool pool(64, 10s);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    constexpr int n = 40;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            ++running;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
        }));
    }
    EXPECT_TRUE(eventually([&] { return running.load() == n; }));
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(n));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, CapQueuesTheRest) {
    BlockingPool pool(2, 10s);
    std::atomic<int> done{0};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    for (int i = 0; i < 6; ++i)
        pool.submit([&] {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
            ++done;
        });
    EXPECT_LE(pool.thread_count(), 2u);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    pool.shutdown();
    EXPECT_EQ(done.load(), 6);
}

TEST(BlockingPool, ReusesIdleThreadsAndRetiresThem) {
    BlockingPool pool(16, 100ms);
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        pool.submit([&] { ran = true; });
        ASSERT_TRUE(eventually([&] { return ran.load(); }));
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }));
    }
    EXPECT_LE(pool.thread_count(), 2u);
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    // A retired pool starts again on demand.
    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, ShutdownRunsQueuedJobsAndRefusesNewOnes) {
    BlockingPool pool(1, 10s);
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++done; });
    pool.shutdown();
    EXPECT_EQ(done.load(), 10);
    BlockingPool::Job late = [&] { ++done; };
    EXPECT_FALSE(pool.submit(std::move(late)));
    ASSERT_TRUE(late);  // left with the caller
}

TEST(BlockingPool, EscapedExceptionDoesNotKillThePool) {
    BlockingPool pool(1, 10s);
    pool.submit([] { throw std::runtime_error("fault"); });
    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; });
    pool.shutdown();
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace velk::server
