// A lock held either by one writer or by any number of readers, where a
// writer that waits keeps new readers out. The standard library's shared
// mutex leaves that choice to the platform, and some let a steady stream
// of readers hold a writer off for as long as it lasts.
//
// Meets the standard's SharedMutex requirements (lock, try_lock, unlock and
// the _shared forms), so std::lock_guard and std::shared_lock work with it.
// Neither form is re-entrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velk::core {

class WriterFirstLock {
public:
    WriterFirstLock() = default;
    WriterFirstLock(const WriterFirstLock&) = delete;
    WriterFirstLock& operator=(const WriterFirstLock&) = delete;

    void lock() {
        writers_.lock();
        std::uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
        while (s != kWriter) {
            state_.wait(s, std::memory_order_acquire);
            s = state_.load(std::memory_order_acquire);
        }
    }

    bool try_lock() {
        if (!writers_.try_lock()) return false;
        std::uint32_t none = 0;
        if (state_.compare_exchange_strong(none, kWriter, std::memory_order_acquire)) return true;
        writers_.unlock();
        return false;
    }

    void unlock() {
        state_.fetch_and(~kWriter, std::memory_order_release);
        state_.notify_all();
        writers_.unlock();
    }

    void lock_shared() {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (s & kWriter) {
                state_.wait(s, std::memory_order_relaxed);
                s = state_.load(std::memory_order_relaxed);
            } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
        }
    }

    bool try_lock_shared() {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while (!(s & kWriter))
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }

    void unlock_shared() {
        // The last reader out lets a waiting writer in.
        if (state_.fetch_sub(1, std::memory_order_release) == (kWriter | 1)) state_.notify_all();
    }

private:
    static constexpr std::uint32_t kWriter = 1u << 31;
    // The writer bit and the count of readers holding the lock.
    std::atomic<std::uint32_t> state_{0};
    // Writers queue here, one at a time setting the writer bit.
    std::mutex writers_;
};

}  // namespace velk::core
