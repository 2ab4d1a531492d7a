// Invocations: the Invoke operation, jobs and the invocation rows they are
// stored in, the completion of a run, and the queue of asynchronous runs.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/lambda/executor.h"
#include "services/lambda/generated_declarations.h"
#include "services/lambda/service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::lambda::service {

// RequestResponse runs the function on the calling thread for up to its
// timeout; Event queues it for the worker; DryRun only checks it exists.
core::Result<model::InvocationResponse> invoke(LambdaService& s, const core::RequestContext& ctx,
                                               model::InvocationRequest req);

// The job for one run of the function: its bound executor (under its ARN,
// else under the name its configuration holds), settings, the event.
core::Result<Job> build_job(LambdaService& s, const core::RequestContext& ctx, std::string_view function,
                            boost::json::value event, std::optional<std::string> client_context);

// The function's name: the last field of its ARN, as the log names it.
std::string_view function_name_of(std::string_view arn);

// The executor this start binds to the function `arn`: bound under its ARN,
// else under the name its configuration holds (`config`, when the function
// exists); else 400 InvalidParameterValueException "No local executor bound
// to ARN; bind one with Lua setup", the refusal of a new invocation.
core::Result<Executor> executor_bound_to(LambdaService& s, const std::string& arn,
                                         const boost::json::object* config);
// Whether `error` is that refusal.
bool is_unbound_error(const core::AwsError& error);

// A new row for the job: "queued" rows are asynchronous, "running" ones
// direct (a direct run writes its row through run_direct instead).
core::Result<void> insert_invocation(LambdaService& s, const Job& job, std::string_view state);

// Records the outcome of run number `attempt` and delivers its logs. A
// failed run with `retry` and fewer than three attempts is queued again,
// due after `attempt` seconds. A run the stop cut is logged with what
// becomes of it. Where the store refuses the outcome for room, it is
// written without its result and logs, as freeing work (the run has run).
core::Result<void> complete_invocation(LambdaService& s, const Job& job, const executor::ExecutorOutcome& outcome,
                                       std::int32_t attempt, bool retry);

// A direct run (Invoke RequestResponse, a batch of the SQS poller): runs the
// job on the calling thread and records its outcome, in one write unless
// the run lasted long enough to have its "running" row written first
// (direct_runs.h). An error only when the outcome could not be stored.
// A run whose records are `kept_if_room` (a batch of the SQS poller, whose
// messages must not wait for its bookkeeping) runs on a disk under its
// margin too, leaving no row and no logs, and what cannot be recorded is
// said in the log instead of failing the run.
enum class RunRecords { required, kept_if_room };
core::Result<executor::ExecutorOutcome> run_direct(LambdaService& s, const Job& job,
                                                   RunRecords records = RunRecords::required);

// Queues a run of the function with `event`; the run's request id.
core::Result<std::string> enqueue_async_invocation(LambdaService& s, const core::RequestContext& ctx,
                                                   std::string_view function, const boost::json::value& event);

// What one pass of the queue worker did.
enum class QueuePass { ran, idle, storage_failed };

// One pass of a queue worker: claims the oldest due row of a function not
// running now, calls `claimed` (when given) once it has, and runs the row to
// completion.
QueuePass run_next_queued(LambdaService& s, const std::function<void()>& claimed = {});

}  // namespace velk::lambda::service
