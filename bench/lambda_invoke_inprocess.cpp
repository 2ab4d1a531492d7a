// Lambda invocations in process: synchronous Invoke of an HTTP executor (a
// local echo server) from many threads, and Event invocations of a command
// executor drained by the queue workers, spread over `functions` functions
// bound to the same command (runs of different functions go side by side).
//
// Each command runs under its keeper: a fork of this process, or with
// `--keeper-program` that program started afresh (build/src/server/velk-keeper,
// what the server starts).
//
//   bench_lambda_invoke_inprocess [--clients 32] [--seconds 5] [--queued 500] [--functions 1] [--command /bin/cat]
//                                 [--keeper-program PATH]
#include "flags.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/lambda/child_process.h"
#include "services/lambda/invoke.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/operations.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace velk;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every request on a connection with {"ok":true} and keeps the
// connection open for the next one; one thread per connection, each of
// which ends once its peer has closed. The caller joins them (`connections`)
// before the sockets' context goes.
void serve_echo(asio::ip::tcp::acceptor& acceptor, std::atomic<bool>& stop, std::vector<std::thread>& connections) {
    while (!stop) {
        boost::system::error_code ec;
        asio::ip::tcp::socket sock(acceptor.get_executor());
        acceptor.accept(sock, ec);
        if (ec) return;
        sock.set_option(asio::ip::tcp::no_delay(true), ec);
        connections.emplace_back([s = std::move(sock)]() mutable {
            static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
            std::string data;
            char buf[8192];
            boost::system::error_code ec;
            for (;;) {
                auto end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto cl = data.find("Content-Length: ");
                    std::size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(data.substr(cl + 16));
                    if (data.size() >= end + 4 + length) {
                        data.erase(0, end + 4 + length);
                        asio::write(s, asio::buffer(reply), ec);
                        if (ec) return;
                        continue;
                    }
                }
                auto n = s.read_some(asio::buffer(buf), ec);
                if (ec) return;
                data.append(buf, n);
            }
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 32;
    int seconds = 5;
    int queued = 500;
    int functions = 1;
    std::string command = "/bin/cat";
    std::string keeper_program;
    bench::parse_flags(argc, argv,
                       {bench::flag("--clients", clients), bench::flag("--seconds", seconds),
                        bench::flag("--queued", queued), bench::flag("--functions", functions),
                        bench::flag("--command", command), bench::flag("--keeper-program", keeper_program)},
                       [] {
                           std::fprintf(stderr, "usage: bench_lambda_invoke_inprocess [--clients N] [--seconds S] "
                                                "[--queued Q] [--functions F] [--command PATH] [--keeper-program PATH]\n");
                       });
    lambda::process::set_keeper_program(keeper_program);
    functions = std::max(1, functions);
    auto cmd_name = [](int i) { return i == 0 ? std::string("cmd") : "cmd" + std::to_string(i); };

    auto store = core::store::Store::new_ephemeral();
    auto svc = lambda::LambdaService::create(*store);
    if (!svc) return 1;
    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = "123456789012";
    std::vector<std::string> names{"http"};
    for (int i = 0; i < functions; ++i) names.push_back(cmd_name(i));
    for (const auto& name : names) {
        auto f = lambda::model::call_operation(
            **svc, ctx, "CreateFunction",
            *protocol::json::parse(std::string(R"({"FunctionName":")") + name + R"(","Role":"r","Code":{}})"));
        if (!f) return 1;
    }

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> stop{false};
    std::vector<std::thread> connections;
    std::thread server([&] { serve_echo(acceptor, stop, connections); });
    std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    (void)lambda::service::bind_executor(**svc, ctx, "http", lambda::Executor{lambda::HttpExecutor{url, {}}});
    for (int i = 0; i < functions; ++i)
        (void)lambda::service::bind_executor(**svc, ctx, cmd_name(i),
                                             lambda::Executor{lambda::CommandExecutor{{command}, {}, {}}});

    // Synchronous HTTP invokes.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> failures{0};
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < until) {
                lambda::model::InvocationRequest req;
                req.function_name = "http";
                req.payload = R"({"n":1})";
                auto t0 = Clock::now();
                auto out = lambda::service::invoke(**svc, ctx, req);
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!out || out->function_error) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        std::printf("sync http: %zu invokes in %d s = %.0f/s, p50 %.2f ms, p99 %.2f ms, failures %ld\n", all.size(),
                    seconds, all.size() / double(seconds), all[all.size() / 2], all[all.size() * 99 / 100],
                    failures.load());
    }

    // Event invocations drained by the worker.
    auto t0 = Clock::now();
    for (int i = 0; i < queued; ++i) {
        if (!(*svc)->enqueue_async_invocation(ctx, cmd_name(i % functions), *protocol::json::parse(R"({"n":1})")))
            return 1;
    }
    (*svc)->start_background();
    for (;;) {
        // Counted on the queue's index, not by reading every row, so that
        // the count holds the database lock for as short a time as it can:
        // the synchronous invokes above have all finished, so what is left
        // is the Event runs'.
        auto left = (*svc)->db().with_transaction([](core::sqlite::Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM invocations WHERE state IN ('queued','running')");
        });
        if (left && *left && **left == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("async command: %d invocations of %d functions drained in %.2f s = %.0f/s\n", queued, functions, took,
                queued / took);
    (*svc)->stop_background();
    stop = true;
    {
        // Wakes the blocking accept so the server thread sees `stop`.
        asio::ip::tcp::socket wake(io);
        boost::system::error_code ec;
        wake.connect(acceptor.local_endpoint(), ec);
    }
    server.join();
    // The service's HTTP client closes its kept connections as it goes, and
    // with them the threads that answer them end.
    svc->reset();
    for (auto& t : connections) t.join();
    return 0;
}
