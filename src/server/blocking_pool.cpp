#include "server/blocking_pool.h"

#include "server/thread_name.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace velk::server {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job&& job) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(job));
        // Every idle thread will take one queued job; start a thread only for
        // the jobs that no idle thread is about to take.
        if (queue_.size() > idle_ && threads_.size() < max_threads_) {
            std::thread t([this] { worker_loop(); });
            auto id = t.get_id();
            threads_.emplace(id, std::move(t));
        } else {
            cv_.notify_one();
        }
        join_retired_locked(finished);
    }
    for (auto& t : finished) t.join();
    return true;
}

// Retired threads have left their loop; joining them outside the lock only
// waits for their last instructions.
void BlockingPool::join_retired_locked(std::vector<std::thread>& out) {
    for (auto& t : retired_) out.push_back(std::move(t));
    retired_.clear();
}

void BlockingPool::worker_loop() {
    set_current_thread_name("velk-blocking");
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle for too long: retire
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("blocking job escaped with an exception error={}", e.what());
        } catch (...) {
            spdlog::error("blocking job escaped with an unknown exception");
        }
        job = nullptr;  // release captured state before taking the lock again
        lock.lock();
    }
    // Hand our own thread object over for joining by someone else.
    auto it = threads_.find(std::this_thread::get_id());
    if (it != threads_.end()) {
        retired_.push_back(std::move(it->second));
        threads_.erase(it);
    }
    cv_.notify_all();
}

void BlockingPool::shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Threads leave once the queue is empty; wait for all of them.
    cv_.wait(lock, [this] { return threads_.empty(); });
    std::vector<std::thread> finished;
    join_retired_locked(finished);
    lock.unlock();
    for (auto& t : finished) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(mu_);
    return idle_;
}

}  // namespace velk::server
