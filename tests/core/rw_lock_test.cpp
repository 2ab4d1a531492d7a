#include "core/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

using velk::core::WriterFirstLock;

TEST(WriterFirstLock, ReadersShareItAndAWriterHasItAlone) {
    WriterFirstLock lock;
    lock.lock_shared();
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    lock.unlock_shared();

    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// A writer that waits for the readers inside keeps every new reader out, and
// gets the lock as soon as the last one inside leaves.
TEST(WriterFirstLock, AWaitingWriterKeepsNewReadersOut) {
    WriterFirstLock lock;
    lock.lock_shared();
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lock();
        written = true;
        lock.unlock();
    });
    // The writer has announced itself once a new reader is refused.
    while (lock.try_lock_shared()) lock.unlock_shared();
    EXPECT_FALSE(written.load());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// Readers that hold the lock in turns, never all out at once, do not keep
// writers waiting for ever; and what a writer changes under the lock no
// reader sees half done.
TEST(WriterFirstLock, WritersGetInBesideReadersThatNeverAllLeave) {
    WriterFirstLock lock;
    long a = 0, b = 0;  // a == b whenever no writer holds the lock
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::shared_lock held(lock);
                if (a != b) ++torn;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard held(lock);
                ++a;
                ++b;
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(a, 8000);
    EXPECT_EQ(b, 8000);
    EXPECT_EQ(torn.load(), 0);
}
