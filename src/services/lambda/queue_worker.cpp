// The queue worker "velk-lambda": runs queued invocations one at a time,
// oldest first, with their retries. The queue is the invocations table, so
// what is queued survives a restart.
#include "core/clock.h"
#include "core/failure_log.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "kit/thread_name.h"
#include "services/lambda/invoke.h"
#include "services/lambda/storage.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace velk::lambda {

namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(50);
// A failing store is given longer to recover than an empty queue.
constexpr auto kStoragePause = std::chrono::milliseconds(100);

// A store that keeps failing (a full disk) fails every pass: logged once,
// then once per interval with a count.
core::FailureLog& claim_log() {
    static core::FailureLog log("Lambda queue");
    return log;
}
core::FailureLog& persistence_log() {
    static core::FailureLog log("Lambda result persistence");
    return log;
}

void report(core::FailureLog& log, const core::Result<void>& r) {
    if (r) log.succeeded();
    else log.failed(r.error().code + ": " + r.error().message);
}

}  // namespace

LambdaService::~LambdaService() {
    // The last handle may be the worker's own, taken for one pass.
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
        return;
    }
    stop_background();
}

void LambdaService::start_background() {
    std::lock_guard lock(control_->mu);
    if (worker_.joinable()) return;
    control_->stopping = false;
    // Between passes the thread holds only a weak handle: it never keeps
    // the service alive, and it ends once the service is gone or stopped.
    auto body = [weak = weak_from_this(), control = control_] {
        kit::set_current_thread_name("velk-lambda");
        for (;;) {
            auto pass = service::QueuePass::idle;
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(control->mu);
                    if (control->stopping) return;
                }
                self->warm_pool().reap_idle();
                pass = service::run_next_queued(*self);
            } else {
                return;
            }
            std::unique_lock lock(control->mu);
            if (control->stopping) return;
            if (pass == service::QueuePass::ran) continue;
            auto pause = pass == service::QueuePass::idle ? kIdlePause : kStoragePause;
            control->cv.wait_for(lock, pause, [&] { return control->stopping || control->woken; });
            control->woken = false;
        }
    };
    try {
        worker_ = std::thread(std::move(body));
    } catch (const std::system_error& ex) {
        throw std::runtime_error(fmt::format("Lambda worker could not start: {}", ex.what()));
    }
    start_event_source_poller();
}

void LambdaService::stop_background() {
    {
        std::lock_guard lock(control_->mu);
        control_->stopping = true;
    }
    control_->cv.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    stop_event_source_poller();
}

void LambdaService::wake_worker() {
    {
        std::lock_guard lock(control_->mu);
        control_->woken = true;
    }
    control_->cv.notify_all();
}

void LambdaService::listening_at(std::string_view endpoint) {
    std::lock_guard lock(endpoint_mutex_);
    endpoint_ = std::string(endpoint);
}

std::string LambdaService::own_endpoint() const {
    std::lock_guard lock(endpoint_mutex_);
    return endpoint_;
}

core::Result<std::string> LambdaService::enqueue_async_invocation(const core::RequestContext& ctx,
                                                                  std::string_view function,
                                                                  const boost::json::value& event) {
    return service::enqueue_async_invocation(*this, ctx, function, event);
}

namespace service {

QueuePass run_next_queued(LambdaService& s) {
    std::int64_t now = std::max<std::int64_t>(core::clock::now_ms(), 0);
    auto claimed = s.db().with_transaction([&](storage::Db& db) -> core::Result<std::optional<storage::DueInvocation>> {
        auto row = storage::select_due_invocation(db, now);
        if (!row) return core::fail(std::move(row.error()));
        if (*row) {
            if (auto r = storage::set_invocation_state(db, (*row)->id, "running"); !r) return core::fail(std::move(r.error()));
        }
        return row;
    });
    if (!claimed) {
        claim_log().failed(claimed.error().code + ": " + claimed.error().message);
        return QueuePass::storage_failed;
    }
    claim_log().succeeded();
    if (!*claimed) return QueuePass::idle;
    auto& row = **claimed;
    std::int32_t attempt = row.attempts + 1;

    auto job = executor::read_Job(row.job);
    if (!job) {
        // A job that cannot be read never will be: it is failed for good
        // rather than left running and claimed again at every start.
        std::string message = "Invalid persisted Lambda job: " + job.error();
        std::fprintf(stderr, "%s\n", message.c_str());
        auto outcome = executor::executor_error(message);
        auto result = boost::json::serialize(outcome.payload);
        auto r = s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
            auto n = storage::set_invocation_outcome(db, row.id, "failed", attempt, now + attempt * 1000, result, "");
            if (!n) return core::fail(std::move(n.error()));
            return {};
        });
        report(persistence_log(), r);
        return QueuePass::ran;
    }
    auto outcome = executor::with_timeout(*job, &s.warm_pool());
    report(persistence_log(), complete_invocation(s, *job, outcome, attempt, true));
    return QueuePass::ran;
}

}  // namespace service

}  // namespace velk::lambda
