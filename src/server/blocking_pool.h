// BlockingPool: the threads on which synchronous work runs while an HTTP
// request's coroutine waits (service handlers, account questions, resets,
// trace file writes).
//
// The pool is elastic because its jobs may hold a thread for a long time: an
// SQS long poll waits up to 20 s, a synchronous Lambda invoke up to the
// function's timeout. A job submitted while no thread is idle starts a new
// thread, up to `max_threads`; beyond that, jobs queue. A thread that finds no
// work for `idle_timeout` retires, so an idle server keeps no threads.
//
// Thread-safe. `submit` may be called from any thread, including pool
// threads. `shutdown` (also run by the destructor) refuses new jobs, lets the
// queued and running ones finish and joins every thread; it must not be
// called from a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::server {

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job` and takes it over; once shutdown began it answers false
    // and leaves `job` with the caller, unrun. A job that throws is a program
    // fault: callers wrap their work so that nothing escapes; an escaped
    // exception is logged and swallowed here.
    bool submit(Job&& job);

    void shutdown();

    // Live threads and idle threads right now (for tests and diagnostics).
    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    // An idle thread waits on its own mutex and condition, so that handing it
    // a job wakes exactly that thread and never makes it queue for `mu_`.
    struct Worker {
        std::mutex m;
        std::condition_variable cv;
        Job job;             // guarded by m
        bool handed = false; // guarded by m: a submitter chose this thread
    };

    void worker_loop(Job first);
    void start_thread_locked(Job&& first);
    void retire_locked();
    void join_retired_locked(std::vector<std::thread>& out);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mu_;
    std::condition_variable cv_;  // shutdown waits here for the threads to leave
    std::deque<Job> queue_;       // jobs no thread could take when submitted
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> retired_;
    // Waiting threads, most recently idle last: the next job goes to the
    // thread that went idle last, whose cache is warmest, and the others get
    // the chance to retire.
    std::vector<std::shared_ptr<Worker>> idle_;
    bool stopping_ = false;
};

}  // namespace velk::server
