#include "server/http_at_once.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

// ThreadSanitizer cannot follow a switch of stacks made by Boost.Context's
// own assembly; AddressSanitizer can, told of each switch (FiberSwitch).
#if defined(__SANITIZE_THREAD__)
#define VELK_AT_ONCE_STACKS 0
#else
#define VELK_AT_ONCE_STACKS 1
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELK_ASAN_FIBERS 1
#include <sanitizer/common_interface_defs.h>
#else
#define VELK_ASAN_FIBERS 0
#endif

namespace velk::server {

namespace asio = boost::asio;

#if VELK_AT_ONCE_STACKS

namespace ctx = boost::context;

namespace {

// A call answered at once parses its request, reads a few rows and writes
// its answer. The deepest input the parsers take (nested JSON and attribute
// values at their limits) needs between 64 and 128 KiB; only the pages a
// call touches are ever backed, and a guard page below the stack stops a
// call that would overflow it.
constexpr std::size_t kStackBytes = 1024 * 1024;
// Stacks kept by each I/O thread for its next calls: mapping one (and its
// guard page) costs more than the call that runs on it.
constexpr std::size_t kKeptStacks = 32;

struct StackCache {
    StackCache() { kept.reserve(kKeptStacks); }
    ~StackCache() {
        ctx::protected_fixedsize_stack maker(kStackBytes);
        for (auto& s : kept) maker.deallocate(s);
    }
    std::vector<ctx::stack_context> kept;
};
thread_local StackCache t_stacks;

struct CachedStack {
    ctx::stack_context* given = nullptr;  // told the stack handed out
    ctx::stack_context allocate() {
        ctx::stack_context s;
        if (!t_stacks.kept.empty()) {
            s = t_stacks.kept.back();
            t_stacks.kept.pop_back();
        } else {
            s = ctx::protected_fixedsize_stack(kStackBytes).allocate();
        }
        if (given) *given = s;
        return s;
    }
    void deallocate(ctx::stack_context& s) noexcept {
        if (t_stacks.kept.size() < kKeptStacks) {
            t_stacks.kept.push_back(s);  // within the reserved room
            return;
        }
        ctx::protected_fixedsize_stack(kStackBytes).deallocate(s);
    }
};

// Tells AddressSanitizer of each switch between the thread's stack and a
// call's, so that it checks the call's frames against the right stack (and
// keeps each side's fake stack of returned frames apart). Does nothing in
// other builds.
struct FiberSwitch {
    void* fake = nullptr;  // the side switched away from: its fake stack
    const void* bottom = nullptr;
    std::size_t size = 0;

    // Before switching from this side to `to`; `leaving`: this side ends.
    void start(const FiberSwitch& to, bool leaving = false) {
#if VELK_ASAN_FIBERS
        __sanitizer_start_switch_fiber(leaving ? nullptr : &fake, to.bottom, to.size);
#else
        (void)to;
        (void)leaving;
#endif
    }
    // Once back on this side; `from` learns where the switch came from.
    void finish(FiberSwitch* from) {
#if VELK_ASAN_FIBERS
        __sanitizer_finish_switch_fiber(fake, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
#else
        (void)from;
#endif
    }
};

}  // namespace

struct AtOnceCall::Fiber {
    ctx::fiber callee;  // the call, before it starts and while it is suspended
    ctx::fiber caller;  // where the call goes when it is suspended or ends
    ctx::stack_context stack;
    FiberSwitch thread_side;  // the stack of the thread that runs the call
    FiberSwitch call_side;    // the call's own stack
};

bool AtOnceCall::available() { return true; }

void AtOnceCall::start() {
    fiber_ = std::make_unique<Fiber>();
    fiber_->callee = ctx::fiber(std::allocator_arg, CachedStack{&fiber_->stack}, [this](ctx::fiber&& caller) {
        fiber_->call_side.finish(&fiber_->thread_side);
        fiber_->caller = std::move(caller);
        set_current(this);
        try {
            result_.emplace(std::in_place, fn_());
        } catch (const ctx::detail::forced_unwind&) {
            throw;  // the stack being unwound: not the call's fault
        } catch (const std::exception& e) {
            result_.emplace(std::unexpected(JobFault{e.what()}));
        } catch (...) {
            result_.emplace(std::unexpected(JobFault{"unknown exception"}));
        }
        set_current(nullptr);
        done_ = true;
        fiber_->call_side.start(fiber_->thread_side, true);
        return std::move(fiber_->caller);
    });
    fiber_->call_side.bottom = static_cast<const char*>(fiber_->stack.sp) - fiber_->stack.size;
    fiber_->call_side.size = fiber_->stack.size;
    resume();
}

void AtOnceCall::resume() {
    fiber_->thread_side.start(fiber_->call_side);
    fiber_->callee = std::move(fiber_->callee).resume();
    fiber_->thread_side.finish(nullptr);
}

void AtOnceCall::suspend() {
    locals_ = core::CallLocals::take();
    set_current(nullptr);
    fiber_->call_side.start(fiber_->thread_side);
    fiber_->caller = std::move(fiber_->caller).resume();
    fiber_->call_side.finish(&fiber_->thread_side);
    locals_.put();
    set_current(this);
}

AtOnceCall::~AtOnceCall() {
    // A call is destroyed while suspended only when its context went away
    // unrun (after the server has drained): its stack is left as it is
    // rather than unwound on whatever thread lets go of it last.
    if (fiber_ && !done_) (void)fiber_.release();
}

#else

struct AtOnceCall::Fiber {};

bool AtOnceCall::available() { return false; }

void AtOnceCall::start() {
    result_.emplace(run_guarded(fn_));
    done_ = true;
}

void AtOnceCall::resume() {}

void AtOnceCall::suspend() { std::terminate(); }  // never current in this build

AtOnceCall::~AtOnceCall() = default;

#endif

AtOnceCall::AtOnceCall(asio::any_io_executor executor, Fn fn) : executor_(std::move(executor)), fn_(std::move(fn)) {}

asio::awaitable<AtOnceCall::Result> AtOnceCall::run(Fn fn) {
    auto call = std::make_shared<AtOnceCall>(co_await asio::this_coro::executor, std::move(fn));
    call->start();
    while (!call->done_) {
        co_await call->woken();
        call->resume();
    }
    co_return std::move(*call->result_);
}

std::function<void()> AtOnceCall::resumer() {
    {
        std::lock_guard lock(mu_);
        woken_ = false;
        on_woken_ = nullptr;
    }
    // The work stays outstanding until the call has been resumed, so its
    // context does not run dry (nor its server end) meanwhile.
    auto tracked = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
    return [self = shared_from_this(), tracked] {
        std::move_only_function<void()> then;
        {
            std::lock_guard lock(self->mu_);
            self->woken_ = true;
            then = std::move(self->on_woken_);
        }
        if (then) then();
    };
}

asio::awaitable<void> AtOnceCall::woken() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [self = shared_from_this()](auto handler) {
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            std::unique_lock lock(self->mu_);
            if (self->woken_) {
                lock.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            self->on_woken_ = [handler = std::move(handler), ex]() mutable { asio::post(ex, std::move(handler)); };
        },
        asio::use_awaitable);
}

}  // namespace velk::server
