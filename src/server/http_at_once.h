// A call answered on the I/O thread that read its request, run on a stack of
// its own so that it can be suspended where it would wait (core/suspension.h)
// and the thread goes on with other connections meanwhile.
//
//     auto fn = [&] { return answer_here(); };
//     AtOnceCall::Result result = co_await AtOnceCall::run(fn);
//
// Each I/O thread runs one context of its own, so a call resumes on the
// thread it started on; its thread-locals are still taken off the thread
// while it is suspended, since other calls run there meanwhile.
#pragma once

#include "core/request.h"
#include "core/suspension.h"
#include "server/run_blocking.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velk::server {

class AtOnceCall final : public core::Suspension, public std::enable_shared_from_this<AtOnceCall> {
public:
    using Result = JobResult<std::optional<core::Response>>;
    using Fn = std::function<std::optional<core::Response>()>;

    // Runs `fn` to its end on the calling coroutine's executor: started at
    // once, and resumed there whenever it was suspended. An exception
    // escaping `fn` is its JobFault, as on the pool.
    static boost::asio::awaitable<Result> run(Fn fn);

    // Whether calls run on stacks of their own in this build: not under
    // ThreadSanitizer, which does not follow a switch of stacks (under
    // AddressSanitizer they do, each switch told to it); a call then waits
    // nowhere and gives up where it would.
    static bool available();

    AtOnceCall(boost::asio::any_io_executor executor, Fn fn);
    ~AtOnceCall() override;
    AtOnceCall(const AtOnceCall&) = delete;
    AtOnceCall& operator=(const AtOnceCall&) = delete;

    std::function<void()> resumer() override;
    void suspend() override;

private:
    // Runs the call until it ends or is suspended.
    void start();
    // Runs a suspended call on, once it has been woken.
    void resume();
    // Completes once the suspended call's resumer has run.
    boost::asio::awaitable<void> woken();

    struct Fiber;
    boost::asio::any_io_executor executor_;
    Fn fn_;
    std::unique_ptr<Fiber> fiber_;
    std::optional<Result> result_;
    bool done_ = false;
    core::CallLocals locals_;

    std::mutex mu_;
    bool woken_ = false;                            // guarded by mu_
    std::move_only_function<void()> on_woken_;      // guarded by mu_: the awaiting coroutine
};

}  // namespace velk::server
