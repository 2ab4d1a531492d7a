// Invoke and the invocation queue over an in-memory service. Executors are
// bound in process, as the setup script binds them.
#include "services/lambda/invoke.h"

#include "core/clock.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/lambda/direct_runs.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/operations.h"
#include "services/lambda/storage.h"
#include "services/logs/lambda_logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

using namespace velk;

namespace {

// Records the log deliveries Lambda makes.
class RecordingLogSink : public logs::LambdaLogSink {
public:
    core::Result<void> deliver_lambda_logs(std::string_view arn, std::string_view id, std::string_view text) override {
        std::lock_guard lock(mu);
        delivered.emplace_back(std::string(arn), std::string(id), std::string(text));
        return {};
    }
    std::mutex mu;
    std::vector<std::tuple<std::string, std::string, std::string>> delivered;
};

// A service over `store` with the function "g", bound to a command that
// answers with its event; null (the failure added) when one step fails.
std::shared_ptr<lambda::LambdaService> with_function_g(core::store::Store& store, const core::RequestContext& ctx) {
    auto svc = lambda::LambdaService::create(store);
    if (!svc) {
        ADD_FAILURE() << svc.error().display();
        return nullptr;
    }
    auto made = lambda::model::call_operation(**svc, ctx, "CreateFunction",
                                              *protocol::json::parse(R"({"FunctionName":"g","Role":"r","Code":{}})"));
    auto bound = made ? lambda::service::bind_executor(
                            **svc, ctx, "g", lambda::Executor{lambda::CommandExecutor{{"/bin/sh", "-c", "cat"}, {}, {}}})
                      : core::Result<void>(core::fail(made.error()));
    if (!bound) {
        ADD_FAILURE() << bound.error().display();
        return nullptr;
    }
    return *svc;
}

class LambdaInvoke : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto created = lambda::LambdaService::create(*store, sink);
        ASSERT_TRUE(created) << created.error().display();
        svc = *created;
        svc->listening_at("http://127.0.0.1:4999");
        ctx.region = "us-east-1";
        ctx.account_id = "123456789012";
        ctx.request_id = "req";
        ctx.endpoint = "http://attacker.example";
        auto f = lambda::model::call_operation(
            *svc, ctx, "CreateFunction",
            *protocol::json::parse(
                R"({"FunctionName":"f","Role":"r","Code":{},"Timeout":5,"Environment":{"Variables":{"V":"1"}}})"));
        ASSERT_TRUE(f) << f.error().display();
    }

    void bind(std::string script) {
        auto r = lambda::service::bind_executor(
            *svc, ctx, "f", lambda::Executor{lambda::CommandExecutor{{"/bin/sh", "-c", std::move(script)}, {}, {}}});
        ASSERT_TRUE(r) << r.error().display();
    }

    core::Result<lambda::model::InvocationResponse> call(std::optional<std::string> type, std::string payload,
                                                         std::optional<std::string> log_type = std::nullopt) {
        lambda::model::InvocationRequest req;
        req.function_name = "f";
        req.invocation_type = std::move(type);
        req.payload = std::move(payload);
        req.log_type = std::move(log_type);
        return lambda::service::invoke(*svc, ctx, std::move(req));
    }

    std::vector<std::tuple<std::string, std::int64_t, std::string>> rows() {
        auto r = svc->db().with_transaction([](core::sqlite::Connection& c) {
            return c.query_all<std::tuple<std::string, std::int64_t, std::string>>(
                "SELECT state, attempts, COALESCE(result, '') FROM invocations ORDER BY created, rowid");
        });
        EXPECT_TRUE(r);
        return r ? *r : decltype(rows()){};
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    std::shared_ptr<lambda::LambdaService> svc;
    core::RequestContext ctx;
};


TEST_F(LambdaInvoke, RequestChecksInOrder) {
    struct Case {
        std::string name;
        std::optional<std::string> qualifier, type, log_type;
        std::string payload;
        int status;
        std::string code;
        std::string message;
    };
    const std::string unbound =
        "No local executor bound to arn:aws:lambda:us-east-1:123456789012:function:f; bind one with Lua setup";
    const Case cases[] = {
        {"f", "1", "bogus", {}, "", 501, "NotImplemented", "velk does not implement lambda:versions/aliases yet"},
        {"f", {}, "event", {}, "", 400, "InvalidParameterValueException", "Invalid InvocationType"},
        {"f", {}, {}, "tail", "", 400, "InvalidParameterValueException", "Invalid LogType"},
        {"nope", {}, "DryRun", {}, "", 404, "ResourceNotFoundException", ""},
        {"f", {}, "DryRun", {}, std::string(10 << 20, 'x'), 204, "", ""},
        {"f", "$LATEST", "Event", {}, std::string(1048577, ' '), 413, "RequestTooLargeException", "Payload too large"},
        {"f", {}, {}, {}, std::string(6291457, ' '), 413, "RequestTooLargeException", "Payload too large"},
        {"f", {}, {}, {}, "{nope", 400, "InvalidRequestContentException", ""},
        {"f", {}, "Event", {}, "\"" + std::string(1048574, 'a') + "\"", 400, "InvalidParameterValueException", unbound},
        {"f", {}, {}, "None", "", 400, "InvalidParameterValueException", unbound},
    };
    for (const auto& c : cases) {
        lambda::model::InvocationRequest req;
        req.function_name = c.name;
        req.qualifier = c.qualifier;
        req.invocation_type = c.type;
        req.log_type = c.log_type;
        req.payload = c.payload;
        auto out = lambda::service::invoke(*svc, ctx, req);
        if (c.status < 300) {
            ASSERT_TRUE(out) << out.error().display();
            EXPECT_EQ(out->status_code, c.status);
            continue;
        }
        ASSERT_FALSE(out) << c.status;
        EXPECT_EQ(out.error().status, c.status) << c.code;
        EXPECT_EQ(out.error().code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(out.error().message, c.message);
        }
    }
    EXPECT_TRUE(rows().empty());

    auto bad = lambda::service::bind_executor(*svc, ctx, "f", lambda::Executor{lambda::CommandExecutor{{}, {}, {}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().message, "command must be a nonempty argv array without NULs");
    // A function that does not exist yet may be bound.
    EXPECT_TRUE(lambda::service::bind_executor(*svc, ctx, "later", lambda::Executor{lambda::InlineExecutor{"k"}}));
}

TEST_F(LambdaInvoke, SynchronousRunsAnswerWithPayloadErrorAndLogTail) {
    bind(R"(cat >/dev/null; printf '%s' "$LOGTEXT" >&2; printf '{"v":"%s","ep":"%s"}' "$V" "$AWS_ENDPOINT_URL")");
    ::setenv("LOGTEXT", std::string(5000, 'a').append("tail").c_str(), 1);
    auto ok = call({}, "", "Tail");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->status_code, 200);
    EXPECT_EQ(ok->executed_version, "$LATEST");
    EXPECT_FALSE(ok->function_error);
    // The endpoint is the listener's, not the client's Host.
    EXPECT_EQ(ok->payload, R"({"v":"1","ep":"http://127.0.0.1:4999"})");
    auto tail = protocol::base64::decode(*ok->log_result);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 4096u);
    EXPECT_TRUE(tail->ends_with("atail"));
    ::unsetenv("LOGTEXT");

    bind("echo broken >&2; exit 3");
    auto failed = call("RequestResponse", "{}", "None");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status_code, 200);
    EXPECT_EQ(failed->function_error, "Unhandled");
    EXPECT_FALSE(failed->log_result);
    EXPECT_EQ(failed->payload, R"({"errorMessage":"Command exited with exit code: 3","errorType":"ExecutorError"})");

    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(std::get<0>(r[0]), "succeeded");
    EXPECT_EQ(std::get<0>(r[1]), "failed");
    EXPECT_EQ(std::get<1>(r[1]), 1);
    EXPECT_EQ(std::get<2>(r[1]), *failed->payload);
    ASSERT_EQ(sink->delivered.size(), 2u);
    EXPECT_EQ(std::get<0>(sink->delivered[1]), "arn:aws:lambda:us-east-1:123456789012:function:f");
    EXPECT_EQ(std::get<2>(sink->delivered[1]), "broken\n");
}

// The front ends' run (HTTP routes, WebSocket integrations): the function's
// result, the failure flag, and an error for a missing function.
TEST_F(LambdaInvoke, FrontEndRunsGoThroughInvoke) {
    bind("cat");
    auto ok = svc->invoke_now(ctx, "f", R"({"a":1})", true);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->status, 200);
    EXPECT_FALSE(ok->function_error);
    EXPECT_EQ(ok->payload, R"({"a":1})");

    bind("exit 3");
    auto failed = svc->invoke_now(ctx, "arn:aws:lambda:us-east-1:123456789012:function:f", "{}", false);
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_TRUE(failed->function_error);
    EXPECT_EQ(failed->payload, R"({"errorMessage":"Command exited with exit code: 3","errorType":"ExecutorError"})");

    auto missing = svc->invoke_now(ctx, "nope", "{}", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "ResourceNotFoundException");
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(LambdaInvoke, ASynchronousRunWritesItsRowOnceWithItsOutcome) {
    // The handler looks at the store and the console while the run goes on.
    std::int64_t stored_during_run = -1;
    std::string listed_during_run;
    auto handler = std::make_shared<const std::function<std::expected<boost::json::value, std::string>(
        const boost::json::value&, const boost::json::value&)>>(
        [&](const boost::json::value& event, const boost::json::value&) -> std::expected<boost::json::value, std::string> {
            auto n = svc->db().with_transaction(
                [](core::sqlite::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM invocations"); });
            if (n && *n) stored_during_run = **n;
            auto listed = lambda::service::list_invocations(*svc, ctx);
            if (listed) listed_during_run = protocol::json::write(*listed);
            return event;
        });
    ASSERT_TRUE(lambda::service::bind_executor(*svc, ctx, "f", lambda::executor::register_inline_handler(handler)));
    auto ok = call({}, R"({"x":1})");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->payload, R"({"x":1})");

    EXPECT_EQ(stored_during_run, 0);
    auto during = protocol::json::parse(listed_during_run);
    ASSERT_TRUE(during) << listed_during_run;
    const auto& running = during->at("invocations").as_array();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].at("state"), "running");
    EXPECT_EQ(running[0].at("functionArn"), "arn:aws:lambda:us-east-1:123456789012:function:f");
    EXPECT_TRUE(running[0].at("result").is_null());

    auto stored = svc->db().with_transaction([](core::sqlite::Connection& c) {
        return c.query_all<std::tuple<std::string, std::string, std::string, std::int64_t, std::string>>(
            "SELECT id, state, origin, attempts, job FROM invocations");
    });
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const auto& [id, state, origin, attempts, job] = stored->front();
    EXPECT_EQ(id, running[0].at("id").as_string());
    EXPECT_EQ(std::make_tuple(state, origin, attempts, job),
              std::make_tuple(std::string("succeeded"), std::string("direct"), std::int64_t{1}, std::string()));
    auto listed = lambda::service::list_invocations(*svc, ctx);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("invocations").as_array().size(), 1u);
    EXPECT_EQ(listed->at("invocations").as_array()[0].at("state"), "succeeded");
    EXPECT_EQ(listed->at("invocations").as_array()[0].at("created"), running[0].at("created"));
}

TEST(LambdaDirectRuns, ALongRunHasItsRunningRowWrittenAndThenUpdated) {
    lambda::service::DirectRuns runs;
    // Before the writer runs: a run that ends is written once, at its end,
    // and a reset in between leaves no row.
    runs.begin({"short", "arn", "", 1});
    EXPECT_EQ(runs.unwritten().size(), 1u);
    EXPECT_EQ(runs.end("short"), lambda::service::DirectRuns::Ending::insert);
    runs.begin({"reset", "arn", "", 2});
    runs.forget_all();
    EXPECT_TRUE(runs.unwritten().empty());

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> written;
    int refusals = 1;
    runs.start([&](const std::vector<lambda::service::DirectRuns::Row>& rows) -> core::Result<void> {
        std::lock_guard lock(mu);
        // The first write fails: it is tried again.
        if (refusals-- > 0) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", "full"));
        for (const auto& r : rows) written.push_back(r.id);
        cv.notify_all();
        return {};
    });
    runs.begin({"long", "arn", "", 3});
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !written.empty(); }));
        // The forgotten run, due earlier, was never written.
        EXPECT_EQ(written, std::vector<std::string>{"long"});
    }
    // The writer marks the rows written once its callback has returned,
    // which may be after the callback's notice reached this thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!runs.unwritten().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(runs.unwritten().empty());
    EXPECT_EQ(runs.end("long"), lambda::service::DirectRuns::Ending::update);
    EXPECT_EQ(runs.end("reset"), lambda::service::DirectRuns::Ending::drop);
    runs.stop();
}

TEST_F(LambdaInvoke, QueuedRunsRetryTwiceThenFail) {
    bind("exit 1");
    auto queued = call("Event", R"({"a":1})");
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(queued->status_code, 202);
    EXPECT_FALSE(queued->payload);
    EXPECT_EQ(rows(), (decltype(rows()){{"queued", 0, ""}}));

    // Runs happen only when due: drive the clock instead of waiting.
    std::int64_t now = core::clock::now_ms();
    const std::string error = R"({"errorMessage":"Command exited with exit code: 1","errorType":"ExecutorError"})";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(lambda::service::run_next_queued(*svc), lambda::service::QueuePass::ran) << attempt;
        EXPECT_EQ(lambda::service::run_next_queued(*svc), lambda::service::QueuePass::idle) << "not due yet after attempt " << attempt;
        auto r = rows();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], std::make_tuple(std::string(attempt < 3 ? "queued" : "failed"), std::int64_t{attempt}, error));
        auto due = svc->db().with_transaction(
            [](core::sqlite::Connection& c) { return c.query_one<std::int64_t>("SELECT due FROM invocations"); });
        ASSERT_TRUE(due && *due);
        EXPECT_GE(**due, now + attempt * 1000);
        EXPECT_LE(**due, core::clock::now_ms() + attempt * 1000);
        // Make it due now.
        ASSERT_TRUE(svc->db().with_transaction(
            [](core::sqlite::Connection& c) -> core::Result<void> {
                auto n = c.execute("UPDATE invocations SET due = 0");
                if (!n) return core::fail(std::move(n.error()));
                return {};
            }));
    }
    EXPECT_EQ(lambda::service::run_next_queued(*svc), lambda::service::QueuePass::idle);
    EXPECT_EQ(sink->delivered.size(), 3u);
}

TEST_F(LambdaInvoke, UnreadableStoredJobsFailForGood) {
    auto r = svc->db().with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
        auto n = c.execute("INSERT INTO invocations (id, arn, job, state, created, origin) "
                           "VALUES ('bad', 'arn:aws:lambda:us-east-1:123456789012:function:f', '{\"arn\":1}', "
                           "'queued', 1, 'async')");
        if (!n) return core::fail(std::move(n.error()));
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(lambda::service::run_next_queued(*svc), lambda::service::QueuePass::ran);
    auto after = rows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(std::get<0>(after[0]), "failed");
    EXPECT_EQ(std::get<1>(after[0]), 1);
    EXPECT_EQ(std::get<2>(after[0]),
              R"({"errorMessage":"Invalid persisted Lambda job: missing field `executor`","errorType":"ExecutorError"})");
    EXPECT_EQ(lambda::service::run_next_queued(*svc), lambda::service::QueuePass::idle);
}

TEST_F(LambdaInvoke, TheWorkerRunsWhatOthersQueue) {
    bind(R"(cat > /dev/null; echo '{"done":true}')");
    lambda::AsyncInvoker& invoker = *svc;
    auto missing = invoker.enqueue_async_invocation(ctx, "nope", nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    auto id = invoker.enqueue_async_invocation(ctx, "arn:aws:lambda:us-east-1:123456789012:function:f",
                                               *protocol::json::parse(R"({"Records":[]})"));
    ASSERT_TRUE(id) << id.error().display();
    svc->start_background();
    for (int i = 0; i < 200 && std::get<0>(rows().at(0)) != "succeeded"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    svc->stop_background();
    EXPECT_EQ(rows().at(0), std::make_tuple(std::string("succeeded"), std::int64_t{1}, std::string(R"({"done":true})")));
    ASSERT_EQ(sink->delivered.size(), 1u);
    EXPECT_EQ(std::get<1>(sink->delivered[0]), *id);
}

TEST(LambdaInvokeRestart, QueuedRunsSurviveARestartAndRunWithWhatTheNewStartBinds) {
    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = "123456789012";
    const std::string unbound = "No local executor bound to arn:aws:lambda:us-east-1:123456789012:function:g; bind "
                                "one with Lua setup";
    // What the new process binds to the function, and what becomes of the
    // run queued before: it runs with the new executor, never the old one
    // its job names; bound to nothing, it fails at once.
    struct Case {
        std::optional<lambda::Executor> rebound;
        std::string state;
        std::string result;
    };
    const std::vector<Case> cases = {
        {lambda::Executor{lambda::CommandExecutor{{"/bin/sh", "-c", "echo '{\"new\":true}'"}, {}, {}}}, "succeeded",
         R"({"new":true})"},
        {std::nullopt, "failed", R"({"errorMessage":")" + unbound + R"(","errorType":"ExecutorError"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        auto dir = std::filesystem::temp_directory_path() / ("velk-lambda-queue-" + core::new_uuid_string());
        std::string id;
        {
            auto store = core::store::Store::open(dir, false);
            ASSERT_TRUE(store) << store.error().display();
            auto svc = with_function_g(**store, ctx);
            ASSERT_TRUE(svc);
            auto queued = svc->enqueue_async_invocation(ctx, "g", *protocol::json::parse(R"({"kept":true})"));
            ASSERT_TRUE(queued);
            id = *queued;
        }
        // A new process, whose setup binds anew.
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store) << store.error().display();
        auto svc = lambda::LambdaService::create(**store);
        ASSERT_TRUE(svc);
        if (c.rebound) {
            ASSERT_TRUE(lambda::service::bind_executor(**svc, ctx, "g", *c.rebound));
        }
        EXPECT_EQ(lambda::service::run_next_queued(**svc), lambda::service::QueuePass::ran);
        auto row = (*svc)->db().with_transaction([&](core::sqlite::Connection& db) {
            return db.query_one<std::tuple<std::string, std::string, std::int64_t>>(
                "SELECT state, result, attempts FROM invocations WHERE id = ?1", std::string_view(id));
        });
        ASSERT_TRUE(row && *row);
        // Unbound, nothing ran: no attempt is counted.
        EXPECT_EQ(**row, std::make_tuple(c.state, c.result, std::int64_t{c.rebound ? 1 : 0}));
        // A job queued by this process keeps the executor it was built with.
        if (c.rebound) {
            auto later = (*svc)->enqueue_async_invocation(ctx, "g", *protocol::json::parse(R"({"kept":true})"));
            ASSERT_TRUE(later);
            ASSERT_TRUE(lambda::service::bind_executor(
                **svc, ctx, "g", lambda::Executor{lambda::CommandExecutor{{"/bin/sh", "-c", "exit 3"}, {}, {}}}));
            EXPECT_EQ(lambda::service::run_next_queued(**svc), lambda::service::QueuePass::ran);
            auto ran = (*svc)->db().with_transaction([&](core::sqlite::Connection& db) {
                return db.query_one<std::tuple<std::string, std::string>>(
                    "SELECT state, result FROM invocations WHERE id = ?1", std::string_view(*later));
            });
            ASSERT_TRUE(ran && *ran);
            EXPECT_EQ(**ran, std::make_tuple(std::string("succeeded"), std::string(R"({"new":true})")));
        }
        svc->reset();
        store->reset();
        std::filesystem::remove_all(dir);
    }
}

// Runs that ended on a disk under its margin (its reserve given back, and
// one larger than any disk never made again): each outcome is written
// there without its result and logs, so that a finished run is not left
// running, to run again at the next start, and a failed one keeps its
// retry.
TEST(LambdaOutcomesOnAFullDisk, AreWrittenWithoutTheirResultsAndLogs) {
    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = "123456789012";
    ctx.request_id = "req";
    const std::string arn = "arn:aws:lambda:us-east-1:123456789012:function:g";
    auto dir = std::filesystem::temp_directory_path() / ("velk-lambda-full-" + core::new_uuid_string());
    std::vector<std::string> ids;
    {
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store) << store.error().display();
        auto svc = with_function_g(**store, ctx);
        ASSERT_TRUE(svc);
        for (int i = 0; i < 3; ++i) {
            auto queued = svc->enqueue_async_invocation(ctx, "g", *protocol::json::parse(R"({"n":1})"));
            ASSERT_TRUE(queued) << queued.error().display();
            ids.push_back(*queued);
        }
    }
    std::ofstream(dir / "velk.reserve", std::ios::trunc).close();
    auto store = core::store::Store::open(dir, false, std::uint64_t{1} << 62);
    ASSERT_TRUE(store) << store.error().display();
    auto svc = lambda::LambdaService::create(**store);
    ASSERT_TRUE(svc) << svc.error().display();
    ASSERT_FALSE((*svc)->db().room_for_data());
    struct Case {
        bool function_error;
        std::int32_t attempt;
        std::string state;
    };
    const std::vector<Case> cases = {{false, 1, "succeeded"}, {true, 1, "queued"}, {true, 3, "failed"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].state);
        lambda::Job job;
        job.arn = arn;
        job.request_id = ids[i];
        lambda::executor::ExecutorOutcome outcome;
        outcome.payload = *protocol::json::parse(R"({"big":"result"})");
        outcome.logs = "a line of the run's log";
        outcome.function_error = cases[i].function_error;
        auto done = lambda::service::complete_invocation(**svc, job, outcome, cases[i].attempt, true);
        ASSERT_TRUE(done) << done.error().display();
        auto row = (*svc)->db().with_read([&](core::sqlite::Connection& db) {
            return db.query_one<std::tuple<std::string, std::int64_t, std::string, std::string>>(
                "SELECT state, attempts, COALESCE(result, ''), COALESCE(logs, '') FROM invocations WHERE id = ?1",
                std::string_view(ids[i]));
        });
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(**row, std::make_tuple(cases[i].state, std::int64_t{cases[i].attempt}, std::string(), std::string()));
    }
    svc->reset();
    store->reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
