// The queue workers "velk-lambda" (and "velk-lambda-N", one per core): run
// queued invocations oldest first, with their retries; one function's runs
// one at a time, different functions' side by side. The queue is the invocations table, so
// what is queued survives a restart.
#include "core/clock.h"
#include "core/commit_group.h"
#include "core/failure_log.h"
#include "core/platform.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "kit/thread_name.h"
#include "services/lambda/documents.h"
#include "services/lambda/invoke.h"
#include "services/lambda/storage.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
    // The last handle may be a worker's own, taken for one pass: the others
    // end at their next pass, without the service.
    for (auto& w : workers_) {
        if (w.get_id() != std::this_thread::get_id()) continue;
        {
            std::lock_guard lock(control_->mu);
            control_->stopping = true;
            control_->start_others = nullptr;
        }
        control_->cv.notify_all();
        for (auto& other : workers_) other.detach();
        return;
    }
    stop_background();
}

void LambdaService::start_background() {
    std::lock_guard lock(control_->mu);
    if (!workers_.empty()) return;
    control_->stopping = false;
    const std::size_t count = core::platform::usable_processors();
    control_->workers = count;
    control_->wakes = 0;
    // Between passes a thread holds only a weak handle: it never keeps the
    // service alive, and it ends once the service is gone or stopped.
    auto body = [weak = weak_from_this(), control = control_](std::size_t index) {
        kit::set_current_thread_name(index == 0 ? std::string("velk-lambda")
                                                : fmt::format("velk-lambda-{}", index));
        // A worker that claimed a run brings a waiting one in, so that runs
        // of other functions start beside it.
        auto claimed = [&control] { control->wake_one(); };
        for (;;) {
            auto pass = service::QueuePass::idle;
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(control->mu);
                    if (control->stopping) return;
                }
                if (index == 0) self->warm_pool().reap_idle();
                pass = service::run_next_queued(*self, claimed);
            } else {
                return;
            }
            std::unique_lock lock(control->mu);
            if (control->stopping) return;
            if (pass == service::QueuePass::ran) continue;
            auto woken = [&] { return control->stopping || control->wakes > 0; };
            if (index == 0) {
                auto pause = pass == service::QueuePass::idle ? kIdlePause : kStoragePause;
                control->cv.wait_for(lock, pause, woken);
            } else {
                control->cv.wait(lock, woken);
            }
            if (control->wakes > 0) --control->wakes;
        }
    };
    try {
        workers_.emplace_back(body, 0);
    } catch (const std::system_error& ex) {
        throw std::runtime_error(fmt::format("Lambda worker could not start: {}", ex.what()));
    }
    control_->start_others = [weak = weak_from_this(), body, count] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->control_->mu);
        if (self->control_->stopping) return;
        try {
            for (std::size_t i = 1; i < count; ++i) self->workers_.emplace_back(body, i);
        } catch (const std::system_error&) {
            // Fewer workers still run every queued run, fewer side by side.
        }
    };
    direct_runs_.start([this](const std::vector<service::DirectRuns::Row>& rows) {
        return invocation_writes_.run<void>(*db_, [&](storage::Db& db) -> core::Result<void> {
            for (const auto& row : rows) {
                auto r = storage::insert_invocation_row(db, row.id, row.arn, row.job, "running", row.created, "direct");
                if (!r) return r;
            }
            return {};
        });
    });
    start_event_source_poller();
}

void LambdaService::stop_background() {
    {
        std::lock_guard lock(control_->mu);
        control_->stopping = true;
        control_->start_others = nullptr;
    }
    control_->cv.notify_all();
    for (auto& w : workers_) {
        if (!w.joinable()) continue;
        if (w.get_id() == std::this_thread::get_id()) w.detach();
        else w.join();
    }
    workers_.clear();
    stop_event_source_poller();
    direct_runs_.stop();
}

void LambdaService::wake_worker() { control_->wake_one(); }

void LambdaService::shutdown_signalled() {
    close_warm_containers();
    // A run begun now would only be cut at the end of the grace, and a
    // queued one lose an attempt: the queue waits for the next start.
    draining_.store(true, std::memory_order_release);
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

QueuePass run_next_queued(LambdaService& s, const std::function<void()>& claimed_one) {
    if (s.draining()) return QueuePass::idle;
    std::int64_t now = std::max<std::int64_t>(core::clock::now_ms(), 0);
    auto& running = s.running_functions();
    auto claimed = [&] {
        std::lock_guard lock(running.mu);
        boost::json::array busy;
        for (const auto& arn : running.arns) busy.emplace_back(arn);
        const std::string busy_text = boost::json::serialize(busy);
        // In the commit group: a claim shares its commit with the outcomes
        // the other workers are writing.
        using Claim = std::optional<storage::DueInvocation>;
        auto c = s.invocation_writes().run<Claim>(s.db(), [&](storage::Db& db) -> core::Result<Claim> {
            auto row = storage::select_due_invocation(db, now, busy_text);
            if (!row) return core::fail(std::move(row.error()));
            if (*row) {
                VELK_TRY(storage::set_invocation_state(db, (*row)->id, "running"));
            }
            return row;
        });
        if (c && *c) running.arns.insert((**c).arn);
        return c;
    }();
    if (!claimed) {
        claim_log().failed(claimed.error().code + ": " + claimed.error().message);
        return QueuePass::storage_failed;
    }
    claim_log().succeeded();
    if (!*claimed) return QueuePass::idle;
    auto& row = **claimed;
    // The function may run again once this run's outcome is written.
    struct Release {
        LambdaService::RunningFunctions& running;
        const std::string& arn;
        ~Release() {
            std::lock_guard lock(running.mu);
            running.arns.erase(arn);
        }
    } release{running, row.arn};
    if (claimed_one) claimed_one();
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
            VELK_TRY(storage::set_invocation_outcome(db, row.id, "failed", attempt, now + attempt * 1000, result, ""));
            return {};
        });
        report(persistence_log(), r);
        return QueuePass::ran;
    }
    // A job stored by an earlier run of the server (cut by its stop, or
    // still queued then) runs with what this start's setup binds to its
    // function, whatever the kind, as a new invocation does: what that run
    // bound is no longer bound. (An inline handler's key, besides, names a
    // handler of the process that registered it.) Bound to nothing, the job
    // fails for good at once, in the words a new invocation is refused with,
    // and nothing runs.
    if (row.rowid <= s.last_earlier_row() || !executor::inline_handler_registered(job->executor)) {
        std::optional<boost::json::object> config;
        if (auto function = load_function_row(s, job->arn)) {
            if (auto parsed = documents::parse_object(function->config)) config = std::move(*parsed);
        }
        auto bound = executor_bound_to(s, job->arn, config ? &*config : nullptr);
        if (!bound) {
            spdlog::warn("queued run failed for good: {} function={} request_id={}", bound.error().message,
                         function_name_of(job->arn), job->request_id);
            auto outcome = executor::executor_error(bound.error().message);
            report(persistence_log(), complete_invocation(s, *job, outcome, row.attempts, false));
            return QueuePass::ran;
        }
        job->executor = std::move(*bound);
    }
    // A run the stop cut is a failed attempt: retried as any other.
    auto outcome = s.run_job(*job);
    report(persistence_log(), complete_invocation(s, *job, outcome, attempt, true));
    return QueuePass::ran;
}

}  // namespace service

}  // namespace velk::lambda
