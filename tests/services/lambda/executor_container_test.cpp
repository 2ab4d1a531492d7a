// The container executor and its warm pool: the pieces that need no engine
// (port answers, environment, start arguments, the pool's housekeeping), then
// whole runs against stand-in podman/docker programs on PATH that start a
// fake runtime interface emulator (fake_container_engine.py).
#include "services/lambda/executor_container.h"
#include "services/lambda/child_process.h"

#include "core/request.h"
#include "protocol/json.h"
#include "services/lambda/invoke.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/operations.h"
#include "services/lambda/service.h"
#include "core/store.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace velk::lambda;
using namespace velk::lambda::executor;
namespace fs = std::filesystem;

namespace {

// Runs against the stand-in engines start several Python processes each; on
// a busy machine that takes seconds, so the function timeout is far above
// what a run needs and only the test that wants a timeout sets a short one.
constexpr std::uint64_t kRoomyTimeout = 120;

Job container_job(std::uint64_t timeout = kRoomyTimeout) {
    Job job;
    job.executor = Executor{ContainerExecutor{"img:latest", false}};
    job.arn = "arn:aws:lambda:us-east-1:123456789012:function:boxed";
    job.request_id = "11111111-2222-3333-4444-555555555555";
    job.revision = "rev-1";
    job.region = "eu-west-1";
    job.endpoint = "http://127.0.0.1:5070";
    job.environment = {{"AWS_REGION", "mars-1"}, {"B", "2"}, {"A", "1"}};
    job.timeout = timeout;
    job.event = boost::json::parse(R"({"n":1})");
    return job;
}

Job warm_job() {
    Job job = container_job();
    job.executor = Executor{ContainerExecutor{"img:latest", true}};
    return job;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}


TEST(ContainerPortMapping, FirstLineThatReadsDecides) {
    struct Case {
        std::string output;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"0.0.0.0:49153\n[::]:49153\n", 49153},
        {"127.0.0.1:0\n", std::nullopt},
        {"127.0.0.1:70000\n", std::nullopt},
        {"garbage:\n127.0.0.1:49160\n", 49160},
        {"127.0.0.1:+8081\r\n", 8081},
        {"  127.0.0.1:8082  ", 8082},
        {"8083", 8083},
        {"127.0.0.1:65535\n", 65535},
        {"127.0.0.1:65536\n127.0.0.1:0\n", std::nullopt},
        {"127.0.0.1:-5\n", std::nullopt},
        {"127.0.0.1:80x\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_mapping(c.output), c.port) << c.output;
}

TEST(ContainerEnvironment, IdentityOverFunctionVariablesWithTheEnginesHostAlias) {
    Job job = container_job();
    job.client_context = "ctx";
    StringMap docker = build_environment(job, true, false);
    StringMap expected = {{"A", "1"},
                          {"AWS_ACCESS_KEY_ID", "123456789012"},
                          {"AWS_DEFAULT_REGION", "eu-west-1"},
                          {"AWS_ENDPOINT_URL", "http://host.docker.internal:5070/"},
                          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
                          {"AWS_LAMBDA_FUNCTION_NAME", "boxed"},
                          {"AWS_LAMBDA_FUNCTION_TIMEOUT", "120"},
                          {"AWS_REGION", "eu-west-1"},
                          {"AWS_SECRET_ACCESS_KEY", "velk"},
                          {"B", "2"},
                          {"VELK_CLIENT_CONTEXT", "ctx"},
                          {"VELK_FUNCTION_ARN", job.arn},
                          {"VELK_INVOCATION_ID", job.request_id}};
    EXPECT_EQ(docker, expected);

    // Keys the function's configuration sets are its own.
    job.environment["AWS_ACCESS_KEY_ID"] = "AKIDMINE";
    job.environment["AWS_SECRET_ACCESS_KEY"] = "mine";
    auto own = build_environment(job, true, false);
    EXPECT_EQ(own.at("AWS_ACCESS_KEY_ID"), "AKIDMINE");
    EXPECT_EQ(own.at("AWS_SECRET_ACCESS_KEY"), "mine");
    job.environment.erase("AWS_ACCESS_KEY_ID");
    job.environment.erase("AWS_SECRET_ACCESS_KEY");

    StringMap warm = build_environment(job, false, true);
    EXPECT_FALSE(warm.contains("VELK_INVOCATION_ID"));
    EXPECT_EQ(warm.at("AWS_ENDPOINT_URL"), "http://host.containers.internal:5070/");

    struct Case {
        std::string endpoint;
        bool docker;
        std::string expected;
    };
    const Case cases[] = {
        {"http://[::1]:4566", true, "http://host.docker.internal:4566/"},
        {"http://localhost:4566/base", false, "http://host.containers.internal:4566/base"},
        {"http://0.0.0.0", true, "http://host.docker.internal/"},
        {"HTTP://LocalHost:80", true, "http://host.docker.internal/"},
        {"http://velk.example:4566", true, "http://velk.example:4566/"},
        {"not a url", true, "not a url"},
    };
    for (const auto& c : cases) {
        job.endpoint = c.endpoint;
        EXPECT_EQ(build_environment(job, c.docker, false).at("AWS_ENDPOINT_URL"), c.expected) << c.endpoint;
    }
}

TEST(ContainerEnvironment, ValuesGoToAFileOrTheEnginesEnvironmentNeverTheCommandLine) {
    auto file = build_env_file({{"A", "1"}, {"EMPTY", ""}, {"EQ", "x=y"}, {"MULTI", "line1\nline2"}});
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->text, "A=1\nEMPTY=\nEQ=x=y\nMULTI\n");
    EXPECT_EQ(file->engine_env, (StringMap{{"MULTI", "line1\nline2"}}));
    for (std::string bad : {"#X", " X", "X\nY"}) EXPECT_FALSE(build_env_file({{bad, "v"}})) << bad;

    EXPECT_EQ(start_arguments(ContainerEngine::Podman, "velk-lambda-podman-x", "/tmp/f", "img"),
              (std::vector<std::string>{"run", "--detach", "--pull=never", "--name", "velk-lambda-podman-x",
                                        "--publish", "127.0.0.1::8080", "--env-file", "/tmp/f", "img"}));
    EXPECT_EQ(start_arguments(ContainerEngine::Docker, "n", "/tmp/f", "img"),
              (std::vector<std::string>{"run", "--detach", "--pull=never", "--name", "n", "--publish",
                                        "127.0.0.1::8080", "--add-host", "host.docker.internal:host-gateway",
                                        "--env-file", "/tmp/f", "img"}));
}

TEST(ContainerWarmKey, NamesEverySettingButTheInvocation) {
    Job job = container_job();
    EXPECT_EQ(warm_key(job, "img:latest"),
              R"(["img:latest","rev-1","eu-west-1","http://127.0.0.1:5070",{"A":"1","AWS_REGION":"mars-1","B":"2"},120,128,null])");
    Job other = job;
    other.request_id = "another";
    other.event = 5;
    other.arn = "arn:other";
    EXPECT_EQ(warm_key(other, "img:latest"), warm_key(job, "img:latest"));
    other.client_context = "c";
    EXPECT_NE(warm_key(other, "img:latest"), warm_key(job, "img:latest"));
}


// A pool whose clock the test moves and whose removals it records.
struct RecordedPool {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> removed;
    WarmPool pool{[this](const RieContainer& c) { removed.push_back(c.name); }, [this] { return now; }};
};

RieContainer named(std::string name) {
    RieContainer c;
    c.name = std::move(name);
    c.host_port = 1234;
    c.stdout_offset = 7;
    return c;
}


TEST(ContainerWarmPool, ReuseByFunctionAndKeyOldestFirst) {
    RecordedPool p;
    p.pool.put("f", "k1", named("a"));
    p.pool.put("f", "k1", named("b"));
    p.pool.put("g", "k1", named("c"));
    auto taken = p.pool.take("f", "k1");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->name, "a");
    EXPECT_EQ(taken->host_port, 1234);
    EXPECT_EQ(taken->stdout_offset, 7u);
    EXPECT_FALSE(p.pool.take("h", "k1"));
    EXPECT_TRUE(p.removed.empty());
    // Another key for f drops f's old entries, not g's.
    EXPECT_FALSE(p.pool.take("f", "k2"));
    EXPECT_EQ(p.removed, std::vector<std::string>{"b"});
    EXPECT_EQ(p.pool.size(), 1u);
}

TEST(ContainerWarmPool, IdleEntriesExpireAtThreeHundredSeconds) {
    RecordedPool p;
    p.pool.put("f", "k", named("old"));
    p.now += std::chrono::seconds(1);
    p.pool.put("g", "k", named("young"));
    p.now += std::chrono::milliseconds(298'999);
    p.pool.reap_idle();
    EXPECT_TRUE(p.removed.empty());
    p.now += std::chrono::milliseconds(1);
    p.pool.reap_idle();
    EXPECT_EQ(p.removed, std::vector<std::string>{"old"});
    // A take drops idle entries of any function before it looks.
    p.now += std::chrono::seconds(1);
    EXPECT_FALSE(p.pool.take("f", "k"));
    EXPECT_EQ(p.removed, (std::vector<std::string>{"old", "young"}));
}

TEST(ContainerWarmPool, FullPoolEvictsItsOldestEntry) {
    RecordedPool p;
    for (std::size_t i = 0; i < WARM_POOL_CAPACITY; ++i) p.pool.put("f" + std::to_string(i), "k", named(std::to_string(i)));
    EXPECT_TRUE(p.removed.empty());
    p.pool.put("late", "k", named("late"));
    EXPECT_EQ(p.removed, std::vector<std::string>{"0"});
    EXPECT_EQ(p.pool.size(), WARM_POOL_CAPACITY);
    EXPECT_FALSE(p.pool.take("f0", "k"));
    EXPECT_TRUE(p.pool.take("late", "k"));
}

TEST(ContainerWarmPool, RemovalByFunctionEverythingAndClosing) {
    RecordedPool p;
    p.pool.put("f", "k", named("f1"));
    p.pool.put("g", "k", named("g1"));
    p.pool.put("f", "k2", named("f2"));
    p.pool.remove_function(std::string("f"));
    EXPECT_EQ(p.removed, (std::vector<std::string>{"f1", "f2"}));
    p.pool.remove_function(std::nullopt);
    EXPECT_EQ(p.removed.back(), "g1");
    p.pool.put("f", "k", named("kept"));
    p.pool.close();
    EXPECT_EQ(p.removed.back(), "kept");
    // Closed for good: a container coming back from a run is removed.
    p.pool.put("f", "k", named("returned"));
    EXPECT_EQ(p.removed.back(), "returned");
    EXPECT_EQ(p.pool.size(), 0u);
}

// ---- runs against stand-in engines ----


std::string fake_python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

class ContainerRuns : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("velk-engines-" + velk::core::new_uuid_string());
        bin = dir / "bin";
        state = dir / "state";
        fs::create_directories(bin);
        fs::create_directories(state);
        if (const char* p = std::getenv("PATH")) old_path = p;
        if (const char* t = std::getenv("TMPDIR")) old_tmp = t;
        ::setenv("PATH", bin.c_str(), 1);
        ::setenv("VELK_FAKE_ENGINE_DIR", state.c_str(), 1);
        // Environment files land here, where the test can see them go.
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        if (old_tmp) {
            ::setenv("TMPDIR", old_tmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // Give the background removals time to stop the fake RIEs.
        for (int i = 0; i < 100 && running_ries() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& e : fs::directory_iterator(state)) {
            if (e.path().extension() == ".pid") {
                auto pid = std::atoi(read_text(e.path()).c_str());
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        }
        ::unsetenv("VELK_FAKE_ENGINE_DIR");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void install(const std::string& engine, const std::string& scenario = "{}") {
        auto script = bin / engine;
        std::ofstream(script) << "#!/bin/sh\nexec " << fake_python() << " " << VELK_FAKE_ENGINE << " " << engine
                              << " \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        set_scenario(engine, scenario);
    }
    void set_scenario(const std::string& engine, const std::string& scenario) {
        std::ofstream(state / (engine + ".json")) << scenario;
    }

    // Every engine command so far, as "engine arg arg ...".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(state / "calls.log");
        std::string line;
        while (std::getline(in, line)) {
            auto v = boost::json::parse(line);
            std::string text(v.at("engine").as_string());
            for (const auto& a : v.at("args").as_array()) text += " " + std::string(a.as_string());
            out.push_back(text);
        }
        return out;
    }
    std::vector<std::string> calls_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.starts_with(prefix)) out.push_back(c);
        return out;
    }
    // The containers that got as far as a started RIE.
    std::vector<std::string> started() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(state))
            if (e.path().extension() == ".port") out.push_back(e.path().stem().string());
        std::ranges::sort(out);
        return out;
    }
    int running_ries() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(state)) {
            if (e.path().extension() != ".pid") continue;
            auto pid = std::atoi(read_text(e.path()).c_str());
            if (pid > 0 && ::kill(pid, 0) == 0) {
                // A killed RIE stays a zombie of nobody we wait for; /proc tells.
                std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
                if (stat.find(") Z ") == std::string::npos) ++n;
            }
        }
        return n;
    }
    // Removal runs in the background: wait for the "rm" of `name` (up to two
    // minutes: each engine command is a Python start, slow on a busy machine).
    bool removed_eventually(const std::string& name) const {
        for (int i = 0; i < 4800; ++i) {
            for (auto& c : calls())
                if (c.ends_with("rm --force " + name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    ExecutorOutcome run(const Job& job, WarmPool* pool = nullptr, const velk::lambda::process::Cutoff* cutoff = nullptr) {
        const auto& c = std::get<ContainerExecutor>(job.executor.kind);
        std::optional<Deadline> deadline = std::chrono::steady_clock::now() + std::chrono::seconds(job.timeout);
        return run_rie_container(boost::json::serialize(job.event), job, c, pool, deadline, cutoff);
    }

    static std::string message(const ExecutorOutcome& o) {
        EXPECT_TRUE(o.function_error);
        const auto* m = o.payload.is_object() ? o.payload.as_object().if_contains("errorMessage") : nullptr;
        return m && m->is_string() ? std::string(m->as_string()) : boost::json::serialize(o.payload);
    }

    fs::path dir, bin, state;
    std::string old_path;
    std::optional<std::string> old_tmp;
};


TEST_F(ContainerRuns, WithoutAnEngineOnlyTheProbesRun) {
    auto none = run(container_job());
    EXPECT_EQ(message(none), "RIE executor requires podman or docker on PATH");
    EXPECT_EQ(none.logs, "");
    install("podman", R"({"version_exit":1})");
    install("docker", R"({"version_exit":125})");
    EXPECT_EQ(message(run(container_job())), "RIE executor requires podman or docker on PATH");
    EXPECT_EQ(calls(), (std::vector<std::string>{"podman --version", "docker --version"}));
}

TEST_F(ContainerRuns, ColdRunStartsPostsReadsLogsAndRemoves) {
    install("podman");
    install("docker");
    auto out = run(container_job());
    ASSERT_FALSE(out.function_error) << boost::json::serialize(out.payload);
    EXPECT_EQ(boost::json::serialize(out.payload), R"({"n":1})");
    auto names = started();
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    EXPECT_TRUE(name.starts_with("velk-lambda-podman-")) << name;
    EXPECT_EQ(name.size(), std::string("velk-lambda-podman-").size() + 32);
    EXPECT_EQ(out.logs, "started " + name + "\nevent {\"n\":1}\nstderr line\n");

    auto all = calls();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0], "podman --version");
    EXPECT_EQ(all[1], "docker --version");
    EXPECT_TRUE(all[2].starts_with("podman run --detach --pull=never --name " + name +
                                   " --publish 127.0.0.1::8080 --env-file "))
        << all[2];
    EXPECT_TRUE(all[2].ends_with(" img:latest")) << all[2];
    EXPECT_EQ(all[3], "podman port " + name + " 8080/tcp");
    EXPECT_EQ(all[4], "podman logs " + name);
    // No value reaches the command line; the file was private and is gone.
    EXPECT_EQ(all[2].find("eu-west-1"), std::string::npos);
    EXPECT_EQ(read_text(state / (name + ".env-mode")), "600");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_EQ(read_text(state / (name + ".env")),
              "A=1\nAWS_ACCESS_KEY_ID=123456789012\nAWS_DEFAULT_REGION=eu-west-1\n"
              "AWS_ENDPOINT_URL=http://host.containers.internal:5070/\n"
              "AWS_LAMBDA_FUNCTION_MEMORY_SIZE=128\nAWS_LAMBDA_FUNCTION_NAME=boxed\nAWS_LAMBDA_FUNCTION_TIMEOUT=120\n"
              "AWS_REGION=eu-west-1\nAWS_SECRET_ACCESS_KEY=velk\nB=2\nVELK_FUNCTION_ARN=arn:aws:lambda:us-east-1:123456789012:function:boxed\n"
              "VELK_INVOCATION_ID=11111111-2222-3333-4444-555555555555\n");
    EXPECT_TRUE(removed_eventually(name));
}

TEST_F(ContainerRuns, DockerTakesOverWhenPodmanCannotStartAndBothFailuresAreJoined) {
    install("podman", R"({"run_exit":125})");
    install("docker");
    Job job = container_job();
    job.environment["MULTI"] = "one\ntwo";
    auto out = run(job);
    ASSERT_FALSE(out.function_error) << boost::json::serialize(out.payload);
    auto runs = calls_starting("podman run");
    ASSERT_EQ(runs.size(), 1u);
    std::string podman_name = runs[0].substr(runs[0].find("--name ") + 7, std::string("velk-lambda-podman-").size() + 32);
    EXPECT_TRUE(removed_eventually(podman_name));
    auto docker_runs = calls_starting("docker run");
    ASSERT_EQ(docker_runs.size(), 1u);
    EXPECT_NE(docker_runs[0].find(" --add-host host.docker.internal:host-gateway --env-file "), std::string::npos);
    auto names = started();
    ASSERT_EQ(names.size(), 1u);
    std::string env = read_text(state / (names[0] + ".env"));
    EXPECT_NE(env.find("AWS_ENDPOINT_URL=http://host.docker.internal:5070/\n"), std::string::npos);
    // A value no line can hold is named in the file and found by the engine
    // in its own environment.
    EXPECT_NE(env.find("\nMULTI\n"), std::string::npos);
    EXPECT_EQ(read_text(state / (names[0] + ".env-lookups")), std::string("MULTI=one\ntwo") + '\0');

    set_scenario("docker", R"({"run_exit":125})");
    auto both = run(container_job());
    EXPECT_EQ(message(both), "podman could not start image img:latest: Error: image not known; docker could not start "
                             "image img:latest: Error: image not known");
    EXPECT_EQ(both.logs, "");
}

TEST_F(ContainerRuns, PortLookupFailuresCarryTheContainerLogs) {
    struct Case {
        std::string scenario;
        std::string message;
    };
    const Case cases[] = {
        {R"({"port_exit":1})", "podman could not inspect container port: Error: no such container"},
        {R"({"port_output":"127.0.0.1:0\n"})", "podman returned an invalid port mapping: 127.0.0.1:0\n"},
        {R"({"port_output":"127.0.0.1:70000"})", "podman returned an invalid port mapping: 127.0.0.1:70000"},
    };
    install("podman");
    for (const auto& c : cases) {
        set_scenario("podman", c.scenario);
        auto out = run(container_job());
        EXPECT_EQ(message(out), c.message);
        auto names = started();
        ASSERT_FALSE(names.empty());
        EXPECT_TRUE(removed_eventually(names.back()));
        for (const auto& n : names) fs::remove(state / (n + ".port"));
    }
    // The first readable line decides.
    set_scenario("podman", R"({"port_output":"garbage\n127.0.0.1:{port}\n"})");
    EXPECT_FALSE(run(container_job()).function_error);
}

TEST_F(ContainerRuns, RepliesDecideResultFunctionErrorAndFailure) {
    install("podman");
    const std::string six_mib = std::to_string(6 * 1024 * 1024);
    struct Case {
        std::string scenario;
        bool function_error;
        std::string message_prefix;  // empty: a result, not a failure
    };
    const Case cases[] = {
        {R"({"reply":{"status":200,"body":"{\"errorMessage\":\"m\",\"errorType\":\"T\",\"requestId\":\"r\",\"stackTrace\":[]}"}})",
         true, ""},
        {R"({"reply":{"status":200,"body":"{\"errorMessage\":\"m\",\"errorType\":\"T\",\"requestId\":\"r\",\"stackTrace\":\"s\"}"}})",
         false, ""},
        {R"({"reply":{"status":200,"body":"{\"a\":1}","headers":{"X-Amz-Function-Error":"Unhandled"}}})", true, ""},
        {R"({"reply":{"status":200,"body":"{\"a\":1}","headers":{"X-Amz-Function-Error":""}}})", false, ""},
        {R"({"body_size":)" + six_mib + "}", false, ""},
        {R"({"reply":{"status":500,"body":"boom"}})", true, "RIE returned 500 Internal Server Error"},
        {R"({"reply":{"status":200,"body":""}})", true, "RIE response must contain one JSON value: "},
        {R"({"reply":{"status":200,"body":"1 2"}})", true, "RIE response must contain one JSON value: "},
        {R"({"body_size":)" + std::to_string(6 * 1024 * 1024 + 1) + "}", true, "RIE response exceeds 6 MiB"},
    };
    // Results keep the warm container for the next case; failures remove it.
    WarmPool pool;
    for (const auto& c : cases) {
        set_scenario("podman", c.scenario);
        auto out = run(warm_job(), &pool);
        EXPECT_EQ(out.function_error, c.function_error) << c.scenario.substr(0, 120);
        EXPECT_EQ(pool.size(), c.message_prefix.empty() ? 1u : 0u) << c.scenario.substr(0, 120);
        if (!c.message_prefix.empty()) {
            EXPECT_TRUE(message(out).starts_with(c.message_prefix)) << message(out);
            EXPECT_TRUE(out.logs.starts_with("started ") || out.logs.starts_with("event ")) << out.logs.substr(0, 200);
            if (c.message_prefix.starts_with("RIE returned")) {
                EXPECT_TRUE(out.logs.ends_with("stderr line\nboom")) << out.logs;
            }
        } else {
            const auto* type = out.payload.is_object() ? out.payload.as_object().if_contains("errorType") : nullptr;
            EXPECT_FALSE(type && type->is_string() && type->as_string() == "ExecutorError")
                << boost::json::serialize(out.payload).substr(0, 200);
        }
    }
}

TEST_F(ContainerRuns, ARieThatListensLateIsWaitedForAndOneThatNeverDoesTimesOut) {
    install("podman", R"({"rie_delay_ms":700})");
    auto late = run(container_job());
    EXPECT_FALSE(late.function_error) << boost::json::serialize(late.payload);

    set_scenario("podman", R"({"rie_delay_ms":600000})");
    // Long enough for the engine's probes and "run" to finish on a busy
    // machine, so that it is the wait for the RIE that times out.
    auto never = run(container_job(20));
    EXPECT_EQ(message(never), "Function timed out after 20 seconds");
    EXPECT_EQ(never.logs, "");
    auto runs = calls_starting("podman run");
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
        auto at = r.find("--name ") + 7;
        EXPECT_TRUE(removed_eventually(r.substr(at, r.find(' ', at) - at))) << r;
    }
}

// A stop while the run waits for its container: the run ends as stopped
// at once, its container is removed, and a run begun after the stop starts
// no engine command at all.
TEST_F(ContainerRuns, ACutEndsTheRunAndRemovesItsContainer) {
    install("podman", R"({"rie_delay_ms":600000})");
    velk::lambda::process::Cutoff cutoff;
    std::optional<ExecutorOutcome> out;
    std::thread runner([&] { out = run(container_job(), nullptr, &cutoff); });
    // Its RIE is there (and never listens): the run waits for it.
    for (int i = 0; i < 4800 && started().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(started().size(), 1u);
    cutoff.cut();
    runner.join();
    EXPECT_EQ(message(*out), "Function stopped: the server is shutting down");
    EXPECT_TRUE(removed_eventually(started()[0]));

    auto before = calls().size();
    EXPECT_EQ(message(run(container_job(), nullptr, &cutoff)), "Function stopped: the server is shutting down");
    EXPECT_EQ(calls().size(), before);
}

TEST_F(ContainerRuns, WarmContainersAreReusedUntilTheKeyChangesOrAFailure) {
    install("podman");
    WarmPool pool;
    Job job = warm_job();
    auto first = run(job, &pool);
    ASSERT_FALSE(first.function_error) << boost::json::serialize(first.payload);
    EXPECT_EQ(pool.size(), 1u);
    auto before = calls().size();
    job.request_id = "second";
    job.event = boost::json::parse(R"({"n":2})");
    auto second = run(job, &pool);
    ASSERT_FALSE(second.function_error);
    // Only the request and one log read: no probe, start or port lookup.
    auto after = calls();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_TRUE(after.back().starts_with("podman logs ")) << after.back();
    EXPECT_EQ(second.logs, "event {\"n\":2}\nstderr line\n");
    auto names = started();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(read_text(state / (names[0] + ".env")).find("VELK_INVOCATION_ID"), std::string::npos);

    // A new revision: the old container goes at the next take.
    job.revision = "rev-2";
    ASSERT_FALSE(run(job, &pool).function_error);
    EXPECT_TRUE(removed_eventually(names[0]));
    EXPECT_EQ(started().size(), 2u);
    EXPECT_EQ(pool.size(), 1u);

    // A failure after a take removes the container instead of returning it.
    set_scenario("podman", R"({"reply":{"status":502,"body":"bad"}})");
    EXPECT_EQ(message(run(job, &pool)), "RIE returned 502 Bad Gateway");
    EXPECT_EQ(pool.size(), 0u);
    auto now = started();
    EXPECT_TRUE(removed_eventually(now[0] == names[0] ? now[1] : now[0]));
}

// ---- through the service: housekeeping removes kept containers ----


class ContainerService : public ContainerRuns {
protected:
    void SetUp() override {
        ContainerRuns::SetUp();
        install("podman");
        ctx.region = "us-east-1";
        ctx.account_id = "123456789012";
        ctx.request_id = "req";
        store = velk::core::store::Store::new_ephemeral();
        auto created = LambdaService::create(*store);
        ASSERT_TRUE(created) << created.error().display();
        svc = *created;
        svc->listening_at("http://127.0.0.1:4999");
        for (const char* name : {"boxed", "other"}) {
            auto f = model::call_operation(
                *svc, ctx, "CreateFunction",
                *velk::protocol::json::parse(std::string(R"({"FunctionName":")") + name + R"(","Role":"r","Code":{},"Timeout":60})"));
            ASSERT_TRUE(f) << f.error().display();
            auto b = service::bind_executor(*svc, ctx, name, Executor{ContainerExecutor{"img", true}});
            ASSERT_TRUE(b) << b.error().display();
        }
    }
    void TearDown() override {
        svc.reset();
        store.reset();
        ContainerRuns::TearDown();
    }

    // The name of the container the run started, if it started one.
    std::string invoke(const char* name) {
        auto before = started();
        model::InvocationRequest req;
        req.function_name = name;
        req.payload = R"({"k":1})";
        auto r = service::invoke(*svc, ctx, std::move(req));
        EXPECT_TRUE(r) << r.error().display();
        if (r) {
            EXPECT_FALSE(r->function_error) << r->payload.value_or("");
        }
        for (auto& n : started())
            if (std::ranges::find(before, n) == before.end()) return n;
        return {};
    }
    // A container kept for each function, started fresh for this check.
    std::pair<std::string, std::string> warm_pair() {
        svc->warm_pool().remove_function(std::nullopt);
        auto pair = std::make_pair(invoke("boxed"), invoke("other"));
        EXPECT_EQ(svc->warm_pool().size(), 2u);
        return pair;
    }

    std::shared_ptr<velk::core::store::Store> store;
    std::shared_ptr<LambdaService> svc;
    velk::core::RequestContext ctx;
};


TEST_F(ContainerService, ChangesToAFunctionRemoveItsContainersResetAndShutdownRemoveAll) {
    struct Step {
        std::string what;
        std::function<void()> act;
        bool other_removed_too;
    };
    const std::vector<Step> steps = {
        {"bind",
         [&] { ASSERT_TRUE(service::bind_executor(*svc, ctx, "boxed", Executor{ContainerExecutor{"img", true}})); },
         false},
        {"update configuration",
         [&] {
             ASSERT_TRUE(model::call_operation(*svc, ctx, "UpdateFunctionConfiguration",
                                               *velk::protocol::json::parse(R"({"FunctionName":"boxed","Timeout":61})")));
         },
         false},
        {"reset", [&] { ASSERT_TRUE(svc->reset()); }, true},
        {"delete",
         [&] {
             ASSERT_TRUE(model::call_operation(*svc, ctx, "DeleteFunction",
                                               *velk::protocol::json::parse(R"({"FunctionName":"boxed"})")));
         },
         false},
        {"shutdown", [&] { svc->shutdown_signalled(); }, true},
    };
    for (const auto& step : steps) {
        auto [boxed, other] = warm_pair();
        ASSERT_FALSE(boxed.empty());
        ASSERT_FALSE(other.empty());
        step.act();
        EXPECT_TRUE(removed_eventually(boxed)) << step.what;
        EXPECT_EQ(svc->warm_pool().size(), step.other_removed_too ? 0u : 1u) << step.what;
        if (step.other_removed_too) {
            EXPECT_TRUE(removed_eventually(other)) << step.what;
        }
        if (step.what == "reset") {
            // Reset emptied the functions too; bring them back for the next steps.
            for (const char* name : {"boxed", "other"}) {
                ASSERT_TRUE(model::call_operation(
                    *svc, ctx, "CreateFunction",
                    *velk::protocol::json::parse(std::string(R"({"FunctionName":")") + name + R"(","Role":"r","Code":{},"Timeout":60})")));
            }
        }
        if (step.what == "delete") {
            ASSERT_TRUE(model::call_operation(*svc, ctx, "CreateFunction",
                                              *velk::protocol::json::parse(R"({"FunctionName":"boxed","Role":"r","Code":{},"Timeout":60})")));
        }
    }
    // Closed for good: a warm run after the shutdown signal keeps nothing.
    invoke("boxed");
    EXPECT_EQ(svc->warm_pool().size(), 0u);
}

}  // namespace
