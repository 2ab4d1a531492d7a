#include "server/http_at_once.h"

#include "core/store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::server {
namespace {

namespace asio = boost::asio;
using core::store::NoWaitScope;

enum class Way { straight, suspended, woken_early, throws };

struct Calls {
    std::vector<std::string> order;
    std::function<void()> resume_first;

    // A call named `name` answered at once, run the way the server runs it.
    asio::awaitable<void> run(std::string name, Way way, std::optional<AtOnceCall::Result>& out) {
        auto fn = [this, name, way]() -> std::optional<core::Response> {
            NoWaitScope scope(true);
            order.push_back(name + " starts");
            auto* s = core::Suspension::current();
            EXPECT_EQ(s != nullptr, AtOnceCall::available());
            if (way == Way::throws) throw std::runtime_error("broken " + name);
            if (way == Way::suspended) {
                resume_first = s->resumer();
                s->suspend();
            } else if (way == Way::woken_early) {
                // Its work was done before the call had been suspended.
                auto resume = s->resumer();
                resume();
                s->suspend();
            }
            EXPECT_TRUE(NoWaitScope::writes_allowed()) << name << ": its scope came back with it";
            EXPECT_EQ(core::Suspension::current(), s);
            order.push_back(name + " ends");
            core::Response r;
            r.status = 200;
            r.body = name;
            return r;
        };
        out = co_await AtOnceCall::run(fn);
    }
};

// A call suspended on its thread (as a write waiting for its commit group
// is) lets the thread run other calls, with none of its scopes in their
// way, and goes on where it stopped once it is resumed from another thread.
TEST(AtOnceCall, ASuspendedCallLetsItsThreadRunOthersAndGoesOnWhereItStopped) {
    if (!AtOnceCall::available()) GTEST_SKIP() << "calls run on their thread's own stack in this build";
    asio::io_context ioc(1);
    Calls calls;
    std::optional<AtOnceCall::Result> first, second, early;
    auto others = [&]() -> asio::awaitable<void> {
        co_await calls.run("second", Way::straight, second);
        EXPECT_FALSE(NoWaitScope::active()) << "no call's scope is left on the thread between calls";
        co_await calls.run("early", Way::woken_early, early);
        // As the commit group does: the resumer is called once and let go
        // (it keeps the call's context from running dry while it lives).
        std::thread([&] {
            auto resume = std::exchange(calls.resume_first, nullptr);
            resume();
        }).join();
    };
    asio::co_spawn(ioc, calls.run("first", Way::suspended, first), asio::detached);
    asio::co_spawn(ioc, others(), asio::detached);
    ioc.run();

    std::vector<std::string> expected{"first starts", "second starts", "second ends", "early starts", "early ends",
                                      "first ends"};
    EXPECT_EQ(calls.order, expected);
    for (auto* r : {&first, &second, &early}) {
        ASSERT_TRUE(r->has_value()) << "every call ended";
        const AtOnceCall::Result& result = **r;
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->status, 200);
    }
    EXPECT_EQ((**first)->body, "first");
    EXPECT_FALSE(NoWaitScope::active());
    EXPECT_EQ(core::Suspension::current(), nullptr);
}

// A fault in a call is its result, as on the pool.
TEST(AtOnceCall, AnExceptionBecomesTheCallsFault) {
    asio::io_context ioc(1);
    Calls calls;
    std::optional<AtOnceCall::Result> result;
    asio::co_spawn(ioc, calls.run("faulty", Way::throws, result), asio::detached);
    ioc.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().what, "broken faulty");
    EXPECT_FALSE(NoWaitScope::active()) << "the call's scope ended with it";
}

}  // namespace
}  // namespace velk::server
