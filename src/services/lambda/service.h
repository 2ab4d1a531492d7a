// The Lambda service object: the REST-JSON entry over the generated route
// and operation tables, the operations velk carries out on functions (their
// configuration, code digest, permissions and tags), the invocation listing
// of the inspection console, and reset.
//
// All state lives in the "lambda" database; the object holds only its
// handle. Every method may be called from any thread: each store access
// takes the database's locks for one read or for the whole transaction of
// one write, and a change (load, revision check, merge, check, write) is one
// transaction, so concurrent changes never lose each other.
#pragma once

#include "core/commit_group.h"
#include "core/defaults.h"
#include "core/error.h"
#include "core/request.h"
#include "kit/declarations.h"
#include "kit/function_executors.h"
#include "kit/function_invocations.h"
#include "kit/service.h"
#include "services/lambda/async_invoke.h"
#include "services/lambda/direct_runs.h"
#include "services/lambda/executor.h"
#include "services/lambda/generated_declarations.h"
#include "services/lambda/row.h"
#include "services/lambda/runs_in_flight.h"
#include "services/lambda/warm_pool.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::logs {
class LambdaLogSink;
}

namespace velk::sqs {
class EventSourceQueues;
}

namespace velk::lambda::event_sources {
class SqsPoller;
}

namespace velk::lambda {

class LambdaService final : public kit::Service,
                            public AsyncInvoker,
                            public kit::ShutdownListener,
                            public kit::FunctionExecutors,
                            public kit::FunctionDeclarations,
                            public kit::FunctionInvocations,
                            public std::enable_shared_from_this<LambdaService> {
public:
    // Opens the "lambda" database through the store, migrating it when
    // needed, and settles the invocations a restart interrupted: running
    // asynchronous ones are queued again, running direct ones failed.
    // Run logs go to `logs` when there is one.
    static core::Result<std::shared_ptr<LambdaService>> create(core::store::Store& store,
                                                               std::shared_ptr<logs::LambdaLogSink> logs = nullptr);
    explicit LambdaService(std::shared_ptr<core::store::ServiceDb> db,
                           std::shared_ptr<logs::LambdaLogSink> logs = nullptr)
        : db_(std::move(db)), logs_(std::move(logs)) {}
    ~LambdaService() override;

    std::string_view name() const override { return kRow.name; }
    // The route of the request in the model's route table, its labels and
    // query; the console's listing path is the service's own.
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    bool claims_request(const core::Request& req) const override;
    // Empties the mappings, functions and invocations in one transaction.
    core::Result<void> reset() override;
    // The in-process doorway: the operation's row on its JSON input
    // (`model::call_operation`), no route or HTTP.
    core::Result<boost::json::value> call(const core::RequestContext& ctx, std::string_view operation,
                                          const boost::json::value& input) override;

    core::store::ServiceDb& db() const { return *db_; }

    // The executor bound to `key` (a function ARN, or the text a function's
    // configuration holds as its name), copied out under the read lock.
    std::optional<Executor> bound_executor(const std::string& key) const;
    void set_binding(std::string key, Executor executor);

    // The queue worker "velk-lambda": one queued invocation at a time.
    void start_background() override;
    void stop_background() override;
    // Cuts the worker's idle wait short: something was queued.
    void wake_worker();
    void listening_at(std::string_view endpoint) override;
    // The URL function code calls back at: the server's own listener.
    std::string own_endpoint() const;
    const std::shared_ptr<logs::LambdaLogSink>& log_sink() const { return logs_; }

    // Containers kept warm between invocations, with their own lock.
    executor::WarmPool& warm_pool() const { return *warm_pool_; }
    // Removes every warm container for good: later runs keep none.
    void close_warm_containers() { warm_pool_->close(); }
    // The server stops: warm containers go, and no queued run (nor SQS
    // batch) begins any more; those running have the stop grace to end.
    void shutdown_signalled() override;
    // The grace is over: every run still going ends now, as a failure.
    void stop_grace_over() override { runs_in_flight_.stop_all(); }
    // Whether the server stops: queued work is left for the next start.
    bool draining() const { return draining_.load(std::memory_order_acquire); }

    // Queued rows up to this row id were stored by an earlier run of the
    // server: their jobs name executors of its setup, not this start's.
    std::int64_t last_earlier_row() const { return last_earlier_row_->load(std::memory_order_acquire); }

    // Runs the job with its function's timeout, as one of the runs a stop
    // ends (every run goes through here).
    executor::ExecutorOutcome run_job(const Job& job) { return runs_in_flight_.run(job, warm_pool_.get()); }

    // The setup script's executors (kit/function_executors.h; setup_executors.cpp).
    std::expected<std::shared_ptr<const kit::PreparedExecutor>, std::string> describe(
        const boost::json::value& description, const std::filesystem::path& directory) const override;
    std::expected<std::shared_ptr<const kit::PreparedExecutor>, std::string> inline_handler(
        kit::ScriptHandler handler) const override;
    core::Result<void> bind(const core::RequestContext& ctx, std::string_view function,
                            const kit::PreparedExecutor& executor) override;

    // The setup script's declarations (kit/declarations.h; setup_declarations.cpp).
    core::Result<kit::DeclaredFunction> declare_function(const core::RequestContext& ctx,
                                                         const kit::FunctionDeclaration& function) override;
    core::Result<void> require_function(const core::RequestContext& ctx, std::string_view function) override;
    core::Result<boost::json::value> declare_event_source(const core::RequestContext& ctx,
                                                          const kit::EventSourceDeclaration& mapping) override;

    // The server's front ends' synchronous runs (kit/function_invocations.h;
    // front_end_invocations.cpp).
    core::Result<kit::FunctionAnswer> invoke_now(const core::RequestContext& context, std::string_view function,
                                                 std::string_view event, bool log_tail) override;

    core::Result<std::string> enqueue_async_invocation(const core::RequestContext& ctx, std::string_view function,
                                                       const boost::json::value& event) override;

    // The SQS service that event-source mappings read from; set once, before
    // the background work starts. Without it no mapping can be created and
    // no poller runs.
    void connect_event_sources(std::shared_ptr<sqs::EventSourceQueues> sqs) { sqs_ = std::move(sqs); }
    sqs::EventSourceQueues* event_source_queues() const { return sqs_.get(); }
    // The poller "velk-sqs-lambda" (event_sources_poller.cpp), started and
    // stopped with the queue worker.
    void start_event_source_poller();
    void stop_event_source_poller();

    // The functions whose queued invocations run now. A function runs one
    // queued invocation at a time, oldest first, while different functions
    // run side by side on the worker threads.
    struct RunningFunctions {
        // Held across a claim, so that two workers never claim runs of one
        // function.
        std::mutex mu;
        std::set<std::string, std::less<>> arns;  // guarded by mu
    };
    RunningFunctions& running_functions() { return running_; }

    // Invocation rows written by concurrent runs share commits
    // (core/commit_group.h).
    core::store::CommitGroup& invocation_writes() { return invocation_writes_; }
    // Direct runs in flight, whose rows are written once they end.
    service::DirectRuns& direct_runs() { return direct_runs_; }

private:
    // Shared with the worker thread, so that it waits between passes
    // without holding the service.
    struct WorkerControl {
        std::mutex mu;
        std::condition_variable cv;
        bool stopping = false;
        // Wake-ups not yet taken by a waiting worker: one per queued run,
        // at most one per worker.
        std::size_t wakes = 0;
        std::size_t workers = 0;
        // Starts the workers after the first, once: at the first wake-up.
        // It holds the workers' body, and with it this control: whoever
        // stops the workers drops it.
        std::function<void()> start_others;  // guarded by mu
        // Passes one waiting worker to look for work.
        void wake_one() {
            std::function<void()> start;
            {
                std::lock_guard lock(mu);
                start = std::exchange(start_others, nullptr);
                if (wakes < workers) ++wakes;
            }
            if (start) start();
            cv.notify_one();
        }
    };

    std::shared_ptr<core::store::ServiceDb> db_;
    std::shared_ptr<logs::LambdaLogSink> logs_;
    mutable std::mutex endpoint_mutex_;
    std::string endpoint_ = "http://127.0.0.1:" + std::string(core::kDefaultPortText);
    std::shared_ptr<WorkerControl> control_ = std::make_shared<WorkerControl>();
    // The first polls the queue; the others wait until woken by it, by a
    // peer that found work or by a queued run, and start at the first such
    // wake-up (most servers never queue a run). Changed under control_->mu,
    // and not at all once it is stopping.
    std::vector<std::thread> workers_;
    RunningFunctions running_;
    core::store::CommitGroup invocation_writes_;
    // After the database and the commit group: its thread, which writes
    // through them, ends first.
    service::DirectRuns direct_runs_;
    // Bindings live in memory only: the setup script binds again after a
    // restart, and a reset leaves them in place.
    mutable std::shared_mutex bindings_mutex_;
    std::map<std::string, Executor, std::less<>> bindings_;
    std::shared_ptr<sqs::EventSourceQueues> sqs_;
    std::shared_ptr<event_sources::SqsPoller> poller_;
    std::shared_ptr<executor::WarmPool> warm_pool_ = std::make_shared<executor::WarmPool>();
    std::atomic<bool> draining_{false};
    // Set as the database opens, which may be after construction; a reset
    // empties the table, so every row after it is this start's.
    std::shared_ptr<std::atomic<std::int64_t>> last_earlier_row_ = std::make_shared<std::atomic<std::int64_t>>(0);
    service::RunsInFlight runs_in_flight_;
};

namespace storage {
struct FunctionRow;
}

namespace service {

// The stored row of the function `arn` (configuration, tags, policy) in one
// read: 404 naming the ARN when there is none.
core::Result<storage::FunctionRow> load_function_row(LambdaService& s, const std::string& arn);

// ---- functions ----
core::Result<model::FunctionConfiguration> create_function(LambdaService& s, const core::RequestContext& ctx,
                                                           model::CreateFunctionRequest req);
core::Result<model::GetFunctionResponse> get_function(LambdaService& s, const core::RequestContext& ctx,
                                                      model::GetFunctionRequest req);
core::Result<model::FunctionConfiguration> get_function_configuration(LambdaService& s, const core::RequestContext& ctx,
                                                                      model::GetFunctionConfigurationRequest req);
core::Result<model::ListFunctionsResponse> list_functions(LambdaService& s, const core::RequestContext& ctx,
                                                          model::ListFunctionsRequest req);
core::Result<model::FunctionConfiguration> update_function_code(LambdaService& s, const core::RequestContext& ctx,
                                                                model::UpdateFunctionCodeRequest req);
core::Result<model::FunctionConfiguration> update_function_configuration(
    LambdaService& s, const core::RequestContext& ctx, model::UpdateFunctionConfigurationRequest req);
core::Result<model::DeleteFunctionResponse> delete_function(LambdaService& s, const core::RequestContext& ctx,
                                                            model::DeleteFunctionRequest req);

// ---- permissions and tags ----
core::Result<model::AddPermissionResponse> add_permission(LambdaService& s, const core::RequestContext& ctx,
                                                          model::AddPermissionRequest req);
core::Result<model::GetPolicyResponse> get_policy(LambdaService& s, const core::RequestContext& ctx,
                                                  model::GetPolicyRequest req);
core::Result<void> remove_permission(LambdaService& s, const core::RequestContext& ctx,
                                     model::RemovePermissionRequest req);
core::Result<void> tag_resource(LambdaService& s, const core::RequestContext& ctx, model::TagResourceRequest req);
core::Result<void> untag_resource(LambdaService& s, const core::RequestContext& ctx, model::UntagResourceRequest req);
core::Result<model::ListTagsResponse> list_tags(LambdaService& s, const core::RequestContext& ctx,
                                                model::ListTagsRequest req);

// ---- executors ----

// Validates the executor (400 InvalidParameterValueException with the
// check's message) and binds it to the function the name or ARN names,
// replacing any earlier binding. The function need not exist yet.
core::Result<void> bind_executor(LambdaService& s, const core::RequestContext& ctx, std::string_view function,
                                 Executor executor);

// ---- inspection ----

// {"invocations": [...]}: the newest 100 invocations of the caller's account
// and region, newest first.
core::Result<boost::json::value> list_invocations(LambdaService& s, const core::RequestContext& ctx);

}  // namespace service

}  // namespace velk::lambda
