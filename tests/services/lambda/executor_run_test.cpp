// Running jobs through the command, HTTP and inline executors: results,
// failures with their exact texts, deadlines, and that nothing is left
// running afterwards.
#include "services/lambda/executor.h"
#include "services/lambda/child_process.h"

#include <boost/asio.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velk::lambda;
using velk::lambda::executor::ExecutorOutcome;
using velk::lambda::executor::with_timeout;

namespace {

Job run_job(Executor executor, std::uint64_t timeout = 10) {
    Job job;
    job.executor = std::move(executor);
    job.arn = "arn:aws:lambda:us-east-1:123456789012:function:runner";
    job.request_id = "11111111-2222-3333-4444-555555555555";
    job.region = "eu-central-1";
    job.endpoint = "http://127.0.0.1:4566";
    job.timeout = timeout;
    job.event = boost::json::parse(R"({"n":1})");
    return job;
}

Executor shell(std::string script, velk::lambda::StringMap env = {}, std::optional<std::string> cwd = {}) {
    return Executor{CommandExecutor{{"/bin/sh", "-c", std::move(script)}, std::move(cwd), std::move(env)}};
}

std::string error_message(const ExecutorOutcome& o) {
    EXPECT_TRUE(o.function_error);
    EXPECT_EQ(o.payload.at("errorType").as_string(), "ExecutorError");
    return std::string(o.payload.at("errorMessage").as_string());
}

// A one-shot HTTP server on a loopback port: records the request it gets and
// answers with a canned reply, optionally after a delay.
class OneShotHttpServer {
public:
    explicit OneShotHttpServer(std::string reply, std::chrono::milliseconds delay = {})
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, reply = std::move(reply), delay] {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            if (ec) return;
            std::string data;
            char buf[4096];
            while (true) {
                auto end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto cl = data.find("Content-Length: ");
                    std::size_t length = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
                    if (data.size() >= end + 4 + length) break;
                }
                auto n = sock.read_some(boost::asio::buffer(buf), ec);
                if (ec) break;
                data.append(buf, n);
            }
            request_ = data;
            received_.store(true);
            std::this_thread::sleep_for(delay);
            boost::asio::write(sock, boost::asio::buffer(reply), ec);
            sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        });
    }
    ~OneShotHttpServer() {
        acceptor_.close();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/fn"; }
    const std::string& request() const { return request_; }
    // Whether the whole request has come (its answer waits for the delay).
    bool received() const { return received_.load(); }

private:
    std::atomic<bool> received_{false};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::string request_;
};

std::string http_reply(std::string status_line, std::string body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(LambdaCommandExecutor, OutcomesByExitAndOutput) {
    struct Case {
        std::string script;
        bool error;
        std::string payload_or_message;  // payload JSON, or the message (a prefix when it ends in ": ")
        std::string logs;
    };
    const Case cases[] = {
        {R"(cat >/dev/null; echo '{"ok":true}'; echo note >&2)", false, R"({"ok":true})", "note\n"},
        {R"(cat; echo)", false, R"({"n":1})", ""},
        {R"(echo '{"errorMessage":"x"}')", false, R"({"errorMessage":"x"})", ""},
        {R"(echo oops >&2; exit 2)", true, "Command exited with exit code: 2", "oops\n"},
        {R"(kill -9 $$)", true, "Command exited with signal: 9", ""},
        {R"(true)", true, "stdout must contain one JSON value: ", ""},
        {R"(echo 1; echo 2)", true, "stdout must contain one JSON value: ", ""},
    };
    for (const auto& c : cases) {
        // Every script takes its input first: a child that exits before the
        // event is written is a write failure of its own (EPIPE), which a
        // loaded machine would otherwise make of any case here.
        std::string script = c.script.starts_with("cat") ? c.script : "cat >/dev/null; " + c.script;
        auto out = with_timeout(run_job(shell(script)));
        EXPECT_EQ(out.function_error, c.error) << c.script;
        EXPECT_EQ(out.logs, c.logs) << c.script;
        if (!c.error) {
            EXPECT_EQ(boost::json::serialize(out.payload), c.payload_or_message) << c.script;
        } else if (c.payload_or_message.ends_with(": ")) {
            EXPECT_TRUE(error_message(out).starts_with(c.payload_or_message)) << error_message(out);
        } else {
            EXPECT_EQ(error_message(out), c.payload_or_message) << c.script;
        }
    }
}

// A child that ends without reading its event is judged by how it ended,
// whether it ended before the first byte was written or with the pipe full;
// only one that closes its input and runs on gets the write error.
TEST(LambdaCommandExecutor, ChildThatReadsNoInputIsJudgedByItsEnd) {
    struct Case {
        std::string script;
        bool error;
        std::string payload_or_message;
        std::string logs;
    };
    const Case cases[] = {
        {"exit 3", true, "Command exited with exit code: 3", ""},
        {R"(echo '{"ok":1}'; echo note >&2)", false, R"({"ok":1})", "note\n"},
        {"echo gone >&2; kill -9 $$", true, "Command exited with signal: 9", "gone\n"},
        {"exec 0<&-; sleep 30", true, "Broken pipe", ""},
    };
    // A small event may fit the pipe before the child ends; one far larger
    // than any pipe buffer always meets the closed input.
    for (std::size_t size : {std::size_t{8}, std::size_t{4} << 20}) {
        for (int round = 0; round < (size < 4096 ? 10 : 2); ++round) {
            for (const auto& c : cases) {
                if (c.payload_or_message == "Broken pipe" && size < 4096) continue;
                auto job = run_job(shell(c.script));
                job.event = boost::json::string(std::string(size, 'e'));
                auto out = with_timeout(job);
                EXPECT_EQ(out.function_error, c.error) << c.script << " size " << size;
                EXPECT_EQ(out.logs, c.logs) << c.script << " size " << size;
                if (c.error)
                    EXPECT_EQ(error_message(out), c.payload_or_message) << c.script << " size " << size;
                else
                    EXPECT_EQ(boost::json::serialize(out.payload), c.payload_or_message) << c.script;
            }
        }
    }
}

#if defined(__linux__)
// A keeper reaps its command the moment it ends, so the check that tells an
// ended command from one that closed its input can find the process gone
// between opening its stat file and reading it.
TEST(LambdaCommandExecutor, AProcessReapedBetweenTheStatOpenAndItsReadCountsAsEnded) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    std::string path = "/proc/" + std::to_string(child) + "/stat";
    int live = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    EXPECT_FALSE(velk::lambda::process::detail::stat_says_ending(live, true));
    ::close(live);

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(velk::lambda::process::detail::stat_says_ending(fd, true));
    ::close(fd);
}
#endif

TEST(LambdaCommandExecutor, EnvironmentPrecedenceAndWorkingDirectory) {
    auto dir = std::filesystem::temp_directory_path() / ("velk-cmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VELK_CLIENT_CONTEXT", "inherited", 1);
    auto job = run_job(shell(R"(printf '{"a":"%s","b":"%s","r":"%s","n":"%s","id":"%s","cc":"%s","ep":"%s","pwd":"%s"}' )"
                             R"("$A" "$B" "$AWS_REGION" "$AWS_LAMBDA_FUNCTION_NAME" "$VELK_INVOCATION_ID" )"
                             R"X("${VELK_CLIENT_CONTEXT-unset}" "$AWS_ENDPOINT_URL" "$(pwd)")X",
                             {{"B", "from-executor"}, {"AWS_REGION", "nope"}}, dir.string()));
    job.environment = {{"A", "from-function"}, {"B", "from-function"}, {"AWS_REGION", "nope"}};
    auto out = with_timeout(job);
    ASSERT_FALSE(out.function_error) << boost::json::serialize(out.payload);
    auto& p = out.payload.as_object();
    EXPECT_EQ(p.at("a").as_string(), "from-function");
    EXPECT_EQ(p.at("b").as_string(), "from-executor");
    EXPECT_EQ(p.at("r").as_string(), "eu-central-1");
    EXPECT_EQ(p.at("n").as_string(), "runner");
    EXPECT_EQ(std::string(p.at("id").as_string()), job.request_id);
    EXPECT_EQ(p.at("cc").as_string(), "unset");
    EXPECT_EQ(p.at("ep").as_string(), "http://127.0.0.1:4566");
    EXPECT_EQ(std::filesystem::path(std::string(p.at("pwd").as_string())), std::filesystem::canonical(dir));

    job.client_context = "given";
    out = with_timeout(job);
    EXPECT_EQ(out.payload.at("cc").as_string(), "given");
    ::unsetenv("VELK_CLIENT_CONTEXT");
    std::filesystem::remove_all(dir);
}

// Whether a run finishes or times out, nothing it started outlives it: a
// background process in its group, one that started a session of its own,
// and one orphaned at once by a subshell that exited (a daemon's double
// fork). The command waits until all three have written their pids.
TEST(LambdaCommandExecutor, NoDescendantOutlivesARun) {
    auto pids = std::filesystem::temp_directory_path() / ("velk-tree-" + std::to_string(::getpid()));
    const std::string start =
        "cat >/dev/null; P=" + pids.string() +
        "; (sleep 60; echo survived >&2) & echo $! >> $P"
        "; setsid sh -c 'echo $$ >> '$P'; exec sleep 60' </dev/null >/dev/null 2>&1 &"
        " (setsid sh -c 'echo $$ >> '$P'; exec sleep 60' </dev/null >/dev/null 2>&1 &)"
        "; while [ $(wc -l < $P) -lt 3 ]; do sleep 0.01; done; ";
    struct Case {
        std::string ending;
        std::uint64_t timeout;
        std::string message;  // empty: succeeds with {}
    };
    const Case cases[] = {
        {"echo '{}'", 30, ""},
        {"exit 4", 30, "Command exited with exit code: 4"},
        {"sleep 60", 5, "Function timed out after 5 seconds"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(pids);
        std::ofstream(pids).close();
        auto started = std::chrono::steady_clock::now();
        auto out = with_timeout(run_job(shell(start + c.ending), c.timeout));
        // A finished run does not wait for what it left holding its output.
        if (c.timeout > 5) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.timeout));
        }
        if (c.message.empty())
            EXPECT_EQ(boost::json::serialize(out.payload), "{}") << c.ending;
        else
            EXPECT_EQ(error_message(out), c.message) << c.ending;
        EXPECT_EQ(out.logs, "") << c.ending;
        std::ifstream in(pids);
        std::vector<pid_t> left;
        for (pid_t pid; in >> pid;) left.push_back(pid);
        EXPECT_EQ(left.size(), 3u) << c.ending;
        for (pid_t pid : left) {
            // Killed and reaped before the run returned: no such process.
            EXPECT_NE(::kill(pid, 0), 0) << c.ending << ": pid " << pid << " outlived the run";
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        }
    }
    std::filesystem::remove(pids);
}

// Code a function runs gets credentials of the function's own account,
// over those of the server's environment but under its configuration's.
TEST(LambdaCommandExecutor, CredentialsForTheFunctionsAccount) {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDSERVER", 1);
    ::setenv("AWS_SESSION_TOKEN", "server-token", 1);
    const std::string print =
        R"(cat >/dev/null; printf '{"id":"%s","secret":"%s","token":"%s"}' "$AWS_ACCESS_KEY_ID" )"
        R"("$AWS_SECRET_ACCESS_KEY" "${AWS_SESSION_TOKEN-unset}")";
    auto given = with_timeout(run_job(shell(print)));
    ASSERT_FALSE(given.function_error) << boost::json::serialize(given.payload);
    EXPECT_EQ(boost::json::serialize(given.payload), R"({"id":"123456789012","secret":"velk","token":"unset"})");

    auto job = run_job(shell(print, {{"AWS_SECRET_ACCESS_KEY", "from-executor"}}));
    job.environment = {{"AWS_ACCESS_KEY_ID", "AKIDMINE"}, {"AWS_SESSION_TOKEN", "mine"}};
    auto own = with_timeout(job);
    EXPECT_EQ(boost::json::serialize(own.payload), R"({"id":"AKIDMINE","secret":"from-executor","token":"mine"})");
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SESSION_TOKEN");
}

TEST(LambdaCommandExecutor, StartFailuresAndOutputLimit) {
    auto missing = with_timeout(run_job(Executor{CommandExecutor{{"velk-no-such-program"}, {}, {}}}));
    EXPECT_EQ(error_message(missing), "No such file or directory");
    EXPECT_EQ(missing.logs, "");
    auto bad_dir = with_timeout(run_job(shell("echo 1", {}, "/nonexistent/velk")));
    EXPECT_EQ(error_message(bad_dir), "No such file or directory");

    // Exactly the limit is accepted; one byte more is refused.
    auto exact = with_timeout(run_job(shell(R"(cat >/dev/null; printf '"'; head -c 6291454 /dev/zero | tr '\0' a; printf '"')")));
    ASSERT_FALSE(exact.function_error) << boost::json::serialize(exact.payload);
    EXPECT_EQ(exact.payload.as_string().size(), 6291454u);
    auto over = with_timeout(run_job(shell(R"(head -c 6291457 /dev/zero)")));
    EXPECT_EQ(error_message(over), "executor output exceeds 6 MiB");
}

TEST(LambdaHttpExecutor, PostsTheEventWithItsHeaders) {
    OneShotHttpServer server(http_reply("200 OK", R"( {"done":1} )"));
    auto job = run_job(Executor{HttpExecutor{server.url(), {{"content-type", "text/plain"}, {"x-token", "t"}}}});
    job.client_context = "cc";
    auto out = with_timeout(job);
    ASSERT_FALSE(out.function_error) << boost::json::serialize(out.payload);
    EXPECT_EQ(boost::json::serialize(out.payload), R"({"done":1})");
    const auto& req = server.request();
    EXPECT_TRUE(req.starts_with("POST /fn HTTP/1.1\r\n")) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\n{\"n\":1}")) << req;
    for (const char* h : {"content-type: application/json\r\n", "content-type: text/plain\r\n", "x-token: t\r\n",
                          "x-velk-invocation-id: 11111111-2222-3333-4444-555555555555\r\n",
                          "x-velk-function-arn: arn:aws:lambda:us-east-1:123456789012:function:runner\r\n",
                          "x-velk-region: eu-central-1\r\n", "x-velk-client-context: cc\r\n"}) {
        EXPECT_NE(req.find(h), std::string::npos) << h;
    }
}

TEST(LambdaHttpExecutor, StatusesBodiesAndDeadline) {
    struct Case {
        std::string reply;
        bool error;
        std::string payload_or_message;
        std::string logs;
    };
    const Case cases[] = {
        {http_reply("204 No Content", ""), false, "null", ""},
        {http_reply("200 OK", " \n"), false, "null", ""},
        {http_reply("404 Not Found", "missing"), true, "HTTP executor returned 404 Not Found", "missing"},
        {http_reply("302 Found", ""), true, "HTTP executor returned 302 Found", ""},
        {http_reply("599 Whatever", "x"), true, "HTTP executor returned 599 <unknown status code>", "x"},
        {http_reply("200 OK", "1 2"), true, "HTTP response must contain one JSON value: ", ""},
    };
    for (const auto& c : cases) {
        OneShotHttpServer server(c.reply);
        auto out = with_timeout(run_job(Executor{HttpExecutor{server.url(), {}}}));
        EXPECT_EQ(out.function_error, c.error) << c.reply;
        EXPECT_EQ(out.logs, c.logs) << c.reply;
        if (!c.error) {
            EXPECT_EQ(boost::json::serialize(out.payload), c.payload_or_message);
        } else if (c.payload_or_message.ends_with(": ")) {
            EXPECT_TRUE(error_message(out).starts_with(c.payload_or_message)) << error_message(out);
        } else {
            EXPECT_EQ(error_message(out), c.payload_or_message);
        }
    }

    OneShotHttpServer slow(http_reply("200 OK", "{}"), std::chrono::milliseconds(2500));
    auto started = std::chrono::steady_clock::now();
    auto out = with_timeout(run_job(Executor{HttpExecutor{slow.url(), {}}}, 1));
    EXPECT_EQ(error_message(out), "Function timed out after 1 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));

    std::string big(6291457, ' ');
    big.front() = '"';
    OneShotHttpServer huge(http_reply("200 OK", big));
    EXPECT_EQ(error_message(with_timeout(run_job(Executor{HttpExecutor{huge.url(), {}}}))),
              "HTTP response exceeds 6 MiB");
}

TEST(LambdaInlineExecutor, RegisteredHandlersGetTheEventAndContext) {
    auto handler = std::make_shared<const std::function<std::expected<boost::json::value, std::string>(
        const boost::json::value&, const boost::json::value&)>>(
        [](const boost::json::value& event, const boost::json::value& context)
            -> std::expected<boost::json::value, std::string> {
            if (event.is_null()) return std::unexpected(std::string("handler said no"));
            if (event.is_string() && event.as_string() == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                return boost::json::value(nullptr);
            }
            if (event.is_string() && event.as_string() == "huge") return boost::json::value(std::string(7 << 20, 'x'));
            boost::json::object out;
            out["event"] = event;
            out["context"] = context;
            return boost::json::value(std::move(out));
        });
    auto executor = executor::register_inline_handler(handler);
    auto key = std::get<InlineExecutor>(executor.kind).key;
    EXPECT_EQ(key.size(), 36u);
    EXPECT_NE(std::get<InlineExecutor>(executor::register_inline_handler(handler).kind).key, key);

    auto job = run_job(executor);
    job.environment = {{"V", "1"}};
    auto out = with_timeout(job);
    ASSERT_FALSE(out.function_error);
    EXPECT_EQ(boost::json::serialize(out.payload),
              R"({"event":{"n":1},"context":{"function_arn":"arn:aws:lambda:us-east-1:123456789012:function:runner",)"
              R"("request_id":"11111111-2222-3333-4444-555555555555","region":"eu-central-1",)"
              R"("environment":{"V":"1"},"timeout":10,"memory_size":128}})");

    job.event = nullptr;
    EXPECT_EQ(error_message(with_timeout(job)), "handler said no");
    job.event = "huge";
    EXPECT_EQ(error_message(with_timeout(job)), "executor output exceeds 6 MiB");
    job.event = "sleep";
    job.timeout = 1;
    EXPECT_EQ(error_message(with_timeout(job)), "Function timed out after 1 seconds");
    EXPECT_EQ(error_message(with_timeout(run_job(Executor{InlineExecutor{"never-registered"}}))),
              "Inline handler unavailable; rerun Lua setup");
}

namespace {

// Runs `job` with `cutoff` on a thread of its own: the outcome, once joined.
class RunAside {
public:
    RunAside(Job job, const process::Cutoff& cutoff)
        : thread_([this, job = std::move(job), &cutoff] { out_ = with_timeout(job, nullptr, &cutoff); }) {}
    ~RunAside() {
        if (thread_.joinable()) thread_.join();
    }
    ExecutorOutcome outcome() {
        thread_.join();
        return std::move(*out_);
    }

private:
    std::optional<ExecutorOutcome> out_;
    std::thread thread_;
};

// Waits (two minutes at most) for `check` to hold.
template <class Check>
bool eventually(Check check) {
    for (int i = 0; i < 12000; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kStopped = "Function stopped: the server is shutting down";

}  // namespace

// At a cut a command is sent SIGTERM, and one that ignores it is killed
// once the cutoff's bound has passed; either way nothing of it outlives the
// run, whose outcome is the stop's failure. A command begun after the cut
// never starts.
TEST(LambdaStop, ACutCommandIsSentSigtermThenKilled) {
    auto dir = std::filesystem::temp_directory_path() / ("velk-cut-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The pid file is written once the trap is set, so the cut never comes
    // before it. A command that heeds SIGTERM ends the run as it exits: its
    // bound is far beyond any machine's delay in running the trap, so that
    // no kill on a busy machine stands in for its end.
    struct Case {
        std::string name;
        std::string trap;  // set before the pid file is written
        std::string body;  // after it
        bool heeds_term;
        std::chrono::milliseconds kill_after;
    };
    constexpr auto kKillAfter = std::chrono::milliseconds(300);
    const Case cases[] = {
        {"heeds", "trap 'echo term > " + (dir / "heeds.term").string() + "; exit 0' TERM", "sleep 60 & wait", true,
         std::chrono::milliseconds(30'000)},
        {"ignores", "trap '' TERM", "sleep 60", false, kKillAfter},
    };
    for (const auto& c : cases) {
        auto pid_file = dir / (c.name + ".pid");
        process::Cutoff cutoff(c.kill_after);
        RunAside run(run_job(shell("cat >/dev/null; " + c.trap + "; echo $$ > " + pid_file.string() + ".tmp; mv " +
                                       pid_file.string() + ".tmp " + pid_file.string() + "; " + c.body),
                             60),
                     cutoff);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); })) << c.name;
        pid_t pid = std::stoi(read_file(pid_file));
        auto cut_at = std::chrono::steady_clock::now();
        cutoff.cut();
        auto out = run.outcome();
        EXPECT_EQ(error_message(out), kStopped) << c.name;
        EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the command outlived its run";
        if (c.heeds_term) {
            EXPECT_EQ(read_file(dir / "heeds.term"), "term\n");
        } else {
            // It was given its time to end before the kill.
            EXPECT_GE(std::chrono::steady_clock::now() - cut_at, kKillAfter) << c.name;
        }
    }

    process::Cutoff cut;
    cut.cut();
    auto marker = dir / "never";
    EXPECT_EQ(error_message(with_timeout(run_job(shell("touch " + marker.string())), nullptr, &cut)), kStopped);
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove_all(dir);
}

// An HTTP executor's request is aborted at a cut, and an inline handler no
// longer waited for: their answers, which come later, are not the run's.
TEST(LambdaStop, ACutAbortsAnHttpRequestAndLeavesAnInlineHandler) {
    {
        OneShotHttpServer slow(http_reply("200 OK", "{}"), std::chrono::milliseconds(4000));
        process::Cutoff cutoff;
        RunAside run(run_job(Executor{HttpExecutor{slow.url(), {}}}, 60), cutoff);
        ASSERT_TRUE(eventually([&] { return slow.received(); }));
        cutoff.cut();
        EXPECT_EQ(error_message(run.outcome()), kStopped);
    }

    auto released = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto executor = executor::register_inline_handler(std::make_shared<const std::function<std::expected<
        boost::json::value, std::string>(const boost::json::value&, const boost::json::value&)>>(
        [released, entered](const boost::json::value&, const boost::json::value&)
            -> std::expected<boost::json::value, std::string> {
            entered->store(true);
            for (int i = 0; i < 12000 && !released->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return boost::json::value("late");
        }));
    process::Cutoff cutoff;
    RunAside run(run_job(executor, 60), cutoff);
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    cutoff.cut();
    EXPECT_EQ(error_message(run.outcome()), kStopped);
    released->store(true);
}

// A stop also ends the scripting layer's handlers, which then fail with
// their own text: a handler failing once its run is cut is the stop's
// failure, in the stop's words, whichever the run learns of first.
TEST(LambdaStop, AnInlineHandlerFailingAtTheCutIsTheStopsFailure) {
    // Which comes first varies from run to run: a few rounds meet both.
    for (int round = 0; round < 20; ++round) {
        auto cutoff = std::make_shared<process::Cutoff>();
        auto executor = executor::register_inline_handler(std::make_shared<const std::function<std::expected<
            boost::json::value, std::string>(const boost::json::value&, const boost::json::value&)>>(
            [cutoff](const boost::json::value&, const boost::json::value&)
                -> std::expected<boost::json::value, std::string> {
                cutoff->cut();
                return std::unexpected(std::string("stopped: the server is shutting down"));
            }));
        EXPECT_EQ(error_message(with_timeout(run_job(executor, 60), nullptr, cutoff.get())), kStopped) << round;
    }

    // Uncut, a handler's failure is its own.
    process::Cutoff uncut;
    auto failing = executor::register_inline_handler(std::make_shared<const std::function<std::expected<
        boost::json::value, std::string>(const boost::json::value&, const boost::json::value&)>>(
        [](const boost::json::value&, const boost::json::value&) -> std::expected<boost::json::value, std::string> {
            return std::unexpected(std::string("failed on purpose"));
        }));
    EXPECT_EQ(error_message(with_timeout(run_job(failing, 60), nullptr, &uncut)), "failed on purpose");
}
