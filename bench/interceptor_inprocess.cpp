// Request interceptors in process: N threads run an intercepted SQS
// request through `run_interceptor` against one setup state, whose Lua
// function reads the request object and answers in the service's place.
// Every call converts the request into Lua, runs the function under the
// state's one call lock and deadline, and reads the answer back, which is
// the whole of what the dispatcher adds to an intercepted request.
//
//   bench_interceptor_inprocess [--clients 32] [--seconds 5]
#include "flags.h"

#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/setup/interceptors.h"

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace velk;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int clients = 32;
    int seconds = 5;
    bench::parse_flags(argc, argv, {bench::flag("--clients", clients), bench::flag("--seconds", seconds)},
                       [] { std::fprintf(stderr, "usage: bench_interceptor_inprocess [--clients N] [--seconds S]\n"); });

    auto state = std::make_shared<server::setup::SetupState>();
    auto table = std::make_shared<server::setup::InterceptorTable>();
    state->lua = server::lua::open_state();
    lua_State* L = state->lua.get();
    lua_newtable(L);
    server::lua::push_null(L);
    lua_setfield(L, -2, "null");
    server::setup::install_callback_registration(L, -1, state, table);
    lua_setglobal(L, "velk");
    const char* script = R"(
        velk.intercept_request("sqs", "GetQueueUrl", function(req, ctx)
            local name = req.input ~= velk.null and req.input.QueueName or "none"
            return {
                status = 200,
                headers = {["content-type"] = "application/x-amz-json-1.0"},
                body = '{"QueueUrl":"http://localhost:5070/' .. ctx.account_id .. '/' .. name .. '"}',
            }
        end)
    )";
    if (luaL_loadstring(L, script) != LUA_OK || !server::lua::pcall(L, 0, 0)) {
        std::fprintf(stderr, "setup script failed\n");
        return 1;
    }

    core::Request request;
    request.method = "POST";
    request.path = "/";
    request.headers = {{"host", "localhost:5070"},
                       {"authorization", "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/sqs/aws4_request, "
                                         "SignedHeaders=host, Signature=0"},
                       {"content-type", "application/x-amz-json-1.0"},
                       {"x-amz-target", "AmazonSQS.GetQueueUrl"},
                       {"x-amz-date", "20240101T000000Z"},
                       {"user-agent", "Boto3/1.34.0 md/Botocore#1.34.0 ua/2.0 os/linux"}};
    request.body = R"({"QueueName":"bench-queue"})";
    core::RequestContext context;
    context.account_id = "123456789012";
    context.region = "us-east-1";
    context.request_id = "00000000-0000-4000-8000-000000000000";
    const std::optional<std::string> operation = "GetQueueUrl";

    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> failures{0};
    auto started = Clock::now();
    auto until = started + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            latencies[c].reserve(1 << 16);
            while (Clock::now() < until) {
                auto t0 = Clock::now();
                if (!server::setup::has_interceptor(table, "sqs", operation)) {
                    ++failures;
                    continue;
                }
                auto answer = server::setup::run_interceptor(table, "sqs", operation, context, request);
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!answer || !*answer || (*answer)->status != 200) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) return 1;
    std::printf("intercepted GetQueueUrl, %d clients: %zu calls in %.2f s = %.0f/s, p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms, failures %ld\n",
                clients, all.size(), took, all.size() / took, all[all.size() / 2], all[all.size() * 99 / 100],
                all.back(), failures.load());
    return failures.load() == 0 ? 0 : 1;
}
