#include "server/blocking_pool.h"

#include "kit/thread_name.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace velk::server {

namespace {

void run_job(BlockingPool::Job& job) {
    try {
        job();
    } catch (const std::exception& e) {
        spdlog::error("blocking job escaped with an exception error={}", e.what());
    } catch (...) {
        spdlog::error("blocking job escaped with an unknown exception");
    }
    job = nullptr;  // release captured state before going idle
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::start_thread_locked(Job&& first) {
    std::thread t([this, job = std::move(first)]() mutable { worker_loop(std::move(job)); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
}

bool BlockingPool::submit(Job&& job) {
    std::vector<std::thread> finished;
    std::shared_ptr<Worker> chosen;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        if (!idle_.empty()) {
            chosen = std::move(idle_.back());
            idle_.pop_back();
        } else if (threads_.size() < max_threads_) {
            start_thread_locked(std::move(job));
        } else {
            queue_.push_back(std::move(job));
        }
        join_retired_locked(finished);
    }
    // The chosen thread is off the idle list, so nobody else hands it work
    // and it does not retire: it waits until this hand-over arrives. Waking
    // it outside `mu_` keeps other submitters from waiting on the system
    // call.
    if (chosen) {
        {
            std::lock_guard wl(chosen->m);
            chosen->job = std::move(job);
            chosen->handed = true;
        }
        chosen->cv.notify_one();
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

// Hands the calling thread's own thread object over for joining by someone
// else.
void BlockingPool::retire_locked() {
    auto it = threads_.find(std::this_thread::get_id());
    if (it != threads_.end()) {
        retired_.push_back(std::move(it->second));
        threads_.erase(it);
    }
    cv_.notify_all();
}

void BlockingPool::worker_loop(Job first) {
    kit::set_current_thread_name("velk-blocking");
    auto self = std::make_shared<Worker>();
    Job job = std::move(first);
    for (;;) {
        if (job) run_job(job);
        {
            std::unique_lock lock(mu_);
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                continue;
            }
            if (stopping_) {
                retire_locked();
                return;
            }
            idle_.push_back(self);
        }
        std::unique_lock wl(self->m);
        bool handed = self->cv.wait_for(wl, idle_timeout_, [&] { return self->handed; });
        if (!handed) {
            wl.unlock();
            {
                std::lock_guard lock(mu_);
                auto it = std::find(idle_.begin(), idle_.end(), self);
                if (it != idle_.end()) {
                    idle_.erase(it);  // idle for too long: retire
                    retire_locked();
                    return;
                }
            }
            // A submitter or the shutdown took this thread off the idle list
            // just as it timed out; its hand-over is on the way.
            wl.lock();
            self->cv.wait(wl, [&] { return self->handed; });
        }
        self->handed = false;
        job = std::move(self->job);  // empty when the shutdown woke us
    }
}

void BlockingPool::shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // Idle threads wake with no job, find the stop flag and leave; busy ones
    // leave once the queue is empty.
    std::vector<std::shared_ptr<Worker>> sleepers;
    sleepers.swap(idle_);
    for (auto& w : sleepers) {
        {
            std::lock_guard wl(w->m);
            w->handed = true;
        }
        w->cv.notify_one();
    }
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
    return idle_.size();
}

}  // namespace velk::server
