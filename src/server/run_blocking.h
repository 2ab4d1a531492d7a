// Awaiting a BlockingPool job from a coroutine (server-private: pulls in
// Asio).
//
// `co_await run_blocking(pool, f)` runs `f()` on a pool thread and resumes
// the coroutine on its own executor with the result. An exception escaping
// `f` is a program fault: it becomes a JobFault carrying its text, which each
// call site turns into the answer its path names ("handler panicked", ...).
// The pending job counts as outstanding work of the coroutine's executor, so
// the I/O context does not run dry while a request waits for its job.
#pragma once

#include "server/blocking_pool.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace velk::server {

struct JobFault {
    std::string what;
};

template <class R>
using JobResult = std::expected<R, JobFault>;

// Runs `f` where the caller stands and turns an escaping exception into a
// JobFault. Also used directly by jobs that run nested work.
template <class F, class R = std::invoke_result_t<F&>>
JobResult<R> run_guarded(F& f) noexcept {
    try {
        return JobResult<R>(std::in_place, f());
    } catch (const std::exception& e) {
        return std::unexpected(JobFault{e.what()});
    } catch (...) {
        return std::unexpected(JobFault{"unknown exception"});
    }
}

// Takes the job by reference and moves it: callers name the job in a local
// variable first, because GCC 12 may destroy a lambda temporary that appears
// inside a co_await expression twice.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<JobResult<R>> run_blocking(BlockingPool& pool, F&& f) {
    namespace asio = boost::asio;
    using Fn = std::decay_t<F>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(JobResult<R>)>(
        [&pool](auto handler, Fn fn) {
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            BlockingPool::Job job = [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
                JobResult<R> result = run_guarded(fn);
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            };
            if (!pool.submit(std::move(job))) {
                // Shutting down: run the job here rather than leave the
                // coroutine waiting for ever.
                job();
            }
        },
        asio::use_awaitable, Fn(std::move(f)));
}

}  // namespace velk::server
