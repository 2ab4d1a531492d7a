// Invoke and the life of an invocation row: building the job, storing it,
// recording each run's outcome (with the retry decision for queued runs)
// and handing the run's log lines to CloudWatch Logs.
#include "services/lambda/invoke.h"

#include "core/clock.h"
#include "core/commit_group.h"
#include "core/failure_log.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/lambda/documents.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/rules.h"
#include "services/lambda/storage.h"
#include "services/logs/lambda_logs.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <cstdio>

namespace velk::lambda::service {

namespace bj = boost::json;

namespace {

constexpr std::size_t kEventPayloadLimit = 1024 * 1024;
constexpr std::size_t kSyncPayloadLimit = 6 * 1024 * 1024;
constexpr std::size_t kLogTail = 4096;
constexpr std::string_view kUnbound = "No local executor bound to ";

std::int64_t now_ms() { return std::max<std::int64_t>(core::clock::now_ms(), 0); }

void report(std::string_view prefix, const core::AwsError& e) {
    std::fprintf(stderr, "%.*s%s: %s\n", static_cast<int>(prefix.size()), prefix.data(), e.code.c_str(),
                 e.message.c_str());
}

// The job of the function `arn`, whose row the caller has read.
core::Result<Job> job_of(LambdaService& s, const core::RequestContext& ctx, const std::string& arn,
                         const storage::FunctionRow& row, bj::value event, std::optional<std::string> client_context) {
    auto config = VELK_TRY(documents::parse_object(row.config));
    auto executor = VELK_TRY(executor_bound_to(s, arn, &config));

    Job job;
    job.executor = std::move(executor);
    job.arn = arn;
    job.request_id = core::new_uuid_string();
    if (const auto* rev = config.if_contains("RevisionId"); rev != nullptr && rev->is_string()) {
        job.revision = std::string(rev->get_string());
    }
    job.region = ctx.region;
    // Function code calls back into velk at the server's own address, never
    // at whatever Host the invoking client sent.
    job.endpoint = s.own_endpoint();
    if (const auto* env = config.if_contains("Environment"); env != nullptr && env->is_object()) {
        if (const auto* vars = env->get_object().if_contains("Variables"); vars != nullptr && vars->is_object()) {
            for (const auto& [k, v] : vars->get_object()) {
                if (v.is_string()) job.environment[std::string(k)] = std::string(v.get_string());
            }
        }
    }
    if (const auto* t = config.if_contains("Timeout"); t != nullptr && t->is_number()) {
        if (t->is_int64() && t->get_int64() >= 0) job.timeout = static_cast<std::uint64_t>(t->get_int64());
        if (t->is_uint64()) job.timeout = t->get_uint64();
    }
    if (const auto* m = config.if_contains("MemorySize"); m != nullptr) {
        if (m->is_int64() && m->get_int64() >= 0) job.memory_size = static_cast<std::uint64_t>(m->get_int64());
        if (m->is_uint64()) job.memory_size = m->get_uint64();
    }
    job.event = std::move(event);
    job.client_context = std::move(client_context);
    return job;
}

// Outcomes written without their results and logs, for room: told once, then
// once per interval with a count.
core::FailureLog& unlogged_outcomes_log() {
    static core::FailureLog log("Lambda outcomes");
    return log;
}

// A run the stop's grace ended fails in the stop's words.
bool cut_by_the_stop(const executor::ExecutorOutcome& outcome) {
    static const bj::value stopped = executor::stopped_by_shutdown().payload;
    return outcome.function_error && outcome.payload == stopped;
}

}  // namespace

std::string_view function_name_of(std::string_view arn) {
    auto colon = arn.rfind(':');
    return colon == std::string_view::npos ? arn : arn.substr(colon + 1);
}

core::Result<Executor> executor_bound_to(LambdaService& s, const std::string& arn, const bj::object* config) {
    if (auto executor = s.bound_executor(arn)) return std::move(*executor);
    if (config != nullptr) {
        if (const auto* name = config->if_contains("FunctionName"); name != nullptr && name->is_string()) {
            if (auto executor = s.bound_executor(std::string(name->get_string()))) return std::move(*executor);
        }
    }
    return core::fail(rules::invalid_parameter(std::string(kUnbound) + arn + "; bind one with Lua setup"));
}

bool is_unbound_error(const core::AwsError& error) {
    return error.code == "InvalidParameterValueException" && error.message.starts_with(kUnbound);
}

core::Result<Job> build_job(LambdaService& s, const core::RequestContext& ctx, std::string_view function,
                            bj::value event, std::optional<std::string> client_context) {
    auto arn = VELK_TRY(rules::resolve_function(ctx, function));
    auto row = VELK_TRY(load_function_row(s, arn));
    return job_of(s, ctx, arn, row, std::move(event), std::move(client_context));
}

core::Result<void> insert_invocation(LambdaService& s, const Job& job, std::string_view state) {
    auto text = executor::write_Job(job);
    if (!text) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", "job cannot be stored: " + text.error()));
    std::string_view origin = state == "queued" ? "async" : "direct";
    return s.invocation_writes().run_single_write<void>(s.db(), [&](storage::Db& db) {
        return storage::insert_invocation_row(db, job.request_id, job.arn, *text, state, now_ms(), origin);
    });
}

core::Result<void> complete_invocation(LambdaService& s, const Job& job, const executor::ExecutorOutcome& outcome,
                                       std::int32_t attempt, bool retry) {
    std::string_view state = !outcome.function_error ? "succeeded" : (retry && attempt < 3 ? "queued" : "failed");
    const std::int64_t due = now_ms() + std::int64_t{attempt} * 1000;
    auto write = [&](std::string_view result, std::string_view logs) {
        return s.invocation_writes().run<void>(s.db(), [&](storage::Db& db) -> core::Result<void> {
            VELK_TRY(storage::set_invocation_outcome(db, job.request_id, state, attempt, due, result, logs));
            return {};
        });
    };
    auto stored = write(bj::serialize(outcome.payload), outcome.logs);
    const bool without_logs = !stored && core::store::refused_for_room(stored.error());
    if (without_logs) {
        // The run has run: left "running", it would keep its retries until
        // the next start, and run again there. Without its result and logs
        // its outcome rewrites the row in place (a finished run drops its
        // job too), so it is written as freeing work.
        std::string why = stored.error().display();
        core::store::FreeingScope frees;
        stored = write("", "");
        if (stored) unlogged_outcomes_log().failed("an outcome is written without its result and logs: " + why);
    }
    if (!stored) return stored;
    if (!without_logs) unlogged_outcomes_log().succeeded();
    if (retry && cut_by_the_stop(outcome)) {
        if (state == "queued")
            spdlog::warn("queued run cut by the stop queued again for the next start, attempt {} of 3 function={} "
                         "request_id={}",
                         attempt, function_name_of(job.arn), job.request_id);
        else
            spdlog::warn("queued run cut by the stop failed for good, its attempt {} of 3 function={} request_id={}",
                         attempt, function_name_of(job.arn), job.request_id);
    }
    if (auto sink = s.log_sink(); sink && !without_logs) {
        if (auto delivered = sink->deliver_lambda_logs(job.arn, job.request_id, outcome.logs); !delivered) {
            report("Lambda log delivery failed: ", delivered.error());
        }
    }
    return {};
}

namespace {
core::FailureLog& unrecorded_runs_log() {
    static core::FailureLog log("SQS Lambda batch records");
    return log;
}
}  // namespace

core::Result<executor::ExecutorOutcome> run_direct(LambdaService& s, const Job& job, RunRecords records) {
    // On a full disk the run is refused before it starts, as the insert of
    // its row would be: its outcome could not be stored. A batch of the
    // poller runs without its records instead.
    if (records == RunRecords::required && !s.db().has_room()) return core::fail(core::store::disk_full_error());
    if (records == RunRecords::kept_if_room && !s.db().room_for_data()) {
        unrecorded_runs_log().failed("a batch runs without its invocation row and logs: the disk is short of room");
        return s.run_job(job);
    }
    auto& runs = s.direct_runs();
    const std::int64_t created = now_ms();
    runs.begin(DirectRuns::Row{job.request_id, job.arn, std::string(), created});
    // The run leaves the registry however it ends.
    struct Ender {
        DirectRuns& runs;
        const std::string& id;
        bool ended = false;
        ~Ender() {
            if (!ended) runs.end(id);
        }
    } ender{runs, job.request_id};
    auto outcome = s.run_job(job);
    ender.ended = true;
    // The caller's connection is closed by the stop; the row is all that
    // says how the run ended.
    auto say_recorded = [&] {
        if (cut_by_the_stop(outcome))
            spdlog::warn("synchronous run cut by the stop recorded failed function={} request_id={}",
                         function_name_of(job.arn), job.request_id);
    };
    // What could not be recorded fails the run only where its records are
    // required.
    auto unrecorded = [&](core::AwsError error) -> core::Result<executor::ExecutorOutcome> {
        if (records == RunRecords::required) return core::fail(std::move(error));
        unrecorded_runs_log().failed("a batch's outcome is not recorded: " + error.display());
        return outcome;
    };
    switch (runs.end(job.request_id)) {
    case DirectRuns::Ending::update:
        if (auto done = complete_invocation(s, job, outcome, 1, false); !done) return unrecorded(std::move(done.error()));
        say_recorded();
        return outcome;
    case DirectRuns::Ending::drop:
        break;
    case DirectRuns::Ending::insert: {
        std::string_view state = outcome.function_error ? "failed" : "succeeded";
        std::string result = bj::serialize(outcome.payload);
        auto stored = s.invocation_writes().run<void>(s.db(), [&](storage::Db& db) {
            return storage::insert_finished_invocation(db, job.request_id, job.arn, state, 1, now_ms() + 1000, result,
                                                       outcome.logs, created);
        });
        if (!stored) return unrecorded(std::move(stored.error()));
        say_recorded();
        break;
    }
    }
    if (records == RunRecords::kept_if_room) unrecorded_runs_log().succeeded();
    if (auto sink = s.log_sink()) {
        if (auto delivered = sink->deliver_lambda_logs(job.arn, job.request_id, outcome.logs); !delivered) {
            report("Lambda log delivery failed: ", delivered.error());
        }
    }
    return outcome;
}

core::Result<std::string> enqueue_async_invocation(LambdaService& s, const core::RequestContext& ctx,
                                                   std::string_view function, const bj::value& event) {
    auto job = VELK_TRY(build_job(s, ctx, function, event, std::nullopt));
    VELK_TRY(insert_invocation(s, job, "queued"));
    s.wake_worker();
    return job.request_id;
}

core::Result<model::InvocationResponse> invoke(LambdaService& s, const core::RequestContext& ctx,
                                               model::InvocationRequest req) {
    VELK_TRY(rules::check_qualifier(req.qualifier));
    std::string type = req.invocation_type.value_or("RequestResponse");
    if (type != "RequestResponse" && type != "Event" && type != "DryRun") {
        return core::fail(rules::invalid_parameter("Invalid InvocationType"));
    }
    if (req.log_type && *req.log_type != "Tail" && *req.log_type != "None") {
        return core::fail(rules::invalid_parameter("Invalid LogType"));
    }
    auto arn = VELK_TRY(rules::resolve_function(ctx, req.function_name));
    // Read once: the job is made from the same row.
    auto row = VELK_TRY(load_function_row(s, arn));

    model::InvocationResponse out;
    if (type == "DryRun") {
        out.status_code = 204;
        return out;
    }
    std::string payload = req.payload && !req.payload->empty() ? std::move(*req.payload) : std::string("null");
    if (payload.size() > (type == "Event" ? kEventPayloadLimit : kSyncPayloadLimit)) {
        return core::fail(core::AwsError::sender_error(413, "RequestTooLargeException", "Payload too large"));
    }
    auto event = protocol::json::parse(payload);
    if (!event) return core::fail(core::AwsError::sender_owned(400, "InvalidRequestContentException", event.error()));

    std::optional<std::string> client_context;
    if (type == "RequestResponse") client_context = req.client_context;
    auto job = VELK_TRY(job_of(s, ctx, arn, row, std::move(*event), std::move(client_context)));

    if (type == "Event") {
        VELK_TRY(insert_invocation(s, job, "queued"));
        s.wake_worker();
        out.status_code = 202;
        return out;
    }
    auto ran = VELK_TRY(run_direct(s, job));
    auto& outcome = ran;

    out.status_code = 200;
    out.executed_version = "$LATEST";
    if (outcome.function_error) out.function_error = "Unhandled";
    out.payload = bj::serialize(outcome.payload);
    if (req.log_type == "Tail") {
        std::string_view logs = outcome.logs;
        if (logs.size() > kLogTail) logs.remove_prefix(logs.size() - kLogTail);
        out.log_result = protocol::base64::encode(logs);
    }
    return out;
}

}  // namespace velk::lambda::service
