// A database's lock held by another thread for as long as a test needs it:
// the holder is inside its transaction when the constructor returns, and
// leaves it at `release` or when the object goes.
#pragma once

#include "core/store.h"

#include <atomic>
#include <thread>

namespace velk::test_support {

class HeldLock {
public:
    explicit HeldLock(core::store::ServiceDb& db)
        : holder_([this, &db] {
              (void)db.with_transaction([&](core::sqlite::Connection&) -> core::Result<void> {
                  inside_ = true;
                  while (!release_) std::this_thread::yield();
                  return {};
              });
          }) {
        while (!inside_) std::this_thread::yield();
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release() {
        release_ = true;
        if (holder_.joinable()) holder_.join();
    }

private:
    std::atomic<bool> inside_{false};
    std::atomic<bool> release_{false};
    std::thread holder_;
};

}  // namespace velk::test_support
