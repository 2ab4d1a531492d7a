// What starting a command executor costs: N threads each run a command to
// completion in a loop (process::run_child, as the queue workers do), for
// the given seconds, in a process that first touches `--ballast` MiB of
// memory and starts `--idle-threads` sleeping threads, as a busy server
// holds. `--keeper` runs each command under the keeper process that kills
// what it leaves behind (a fork of this process, as Event runs do);
// without it the command is started alone (posix_spawn). The difference
// is what the fork of a large multi-threaded process costs. With
// `--keeper-program` the keeper is that program started afresh in keeper
// mode (velk-keeper, or velk-server in keeper mode: what the server starts) instead of a fork.
//
//   bench_lambda_spawn_inprocess --threads 6 --seconds 5 --ballast 256 --keeper
//   bench_lambda_spawn_inprocess --threads 6 --seconds 5 --ballast 256 --keeper --keeper-program build/src/server/velk-keeper
//   bench_lambda_spawn_inprocess --threads 6 --seconds 5 --ballast 256
#include "flags.h"

#include "services/lambda/child_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace velk;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int threads = 6;
    int seconds = 5;
    int ballast = 256;
    int idle_threads = 32;
    bool keeper = false;
    std::string command = "/bin/cat";
    std::string keeper_program;
    bench::parse_flags(argc, argv,
                       {bench::flag("--threads", threads), bench::flag("--seconds", seconds),
                        bench::flag("--ballast", ballast), bench::flag("--idle-threads", idle_threads),
                        bench::switch_flag("--keeper", keeper), bench::flag("--command", command),
                        bench::flag("--keeper-program", keeper_program)},
                       [] {
                           std::fprintf(stderr, "usage: bench_lambda_spawn_inprocess [--threads N] [--seconds S] "
                                                "[--ballast MiB] [--idle-threads N] [--keeper] [--keeper-program PATH] "
                                                "[--command PATH]\n");
                       });
    // Memory a server holds: every page touched, so that a fork copies its
    // page tables and the pages are shared copy-on-write afterwards.
    std::vector<char> held(std::max<std::size_t>(static_cast<std::size_t>(ballast) << 20, 4096));
    for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = 1;

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::thread> idle;
    for (int i = 0; i < idle_threads; ++i)
        idle.emplace_back([&] {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return done; });
        });

    // A keeper program (velk-server, as the server starts itself) instead
    // of a fork of this process.
    lambda::process::set_keeper_program(keeper_program);
    auto env = lambda::process::inherited_environment();
    auto descendants = keeper ? lambda::process::Descendants::contained : lambda::process::Descendants::may_outlive;
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<long> failures{0};
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&, t] {
            while (Clock::now() < until) {
                auto t0 = Clock::now();
                auto ran = lambda::process::run_child({command}, env, std::nullopt, R"({"n":1})", 1 << 20,
                                                      std::nullopt, descendants);
                latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!ran || ran->status.code != 0) ++failures;
                // Writes to the ballast, as a server's threads keep doing:
                // after a fork each page written is copied.
                held[(latencies[t].size() * 4096 * 7 + t * 4096) % held.size()]++;
            }
        });
    }
    for (auto& r : runners) r.join();
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    for (auto& i : idle) i.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) return 1;
    std::printf("%s, %d threads, %d MiB held: %zu runs in %d s = %.0f/s, p50 %.2f ms, p99 %.2f ms, failures %ld\n",
                keeper ? "keeper" : "plain", threads, ballast, all.size(), seconds, all.size() / double(seconds),
                all[all.size() / 2], all[all.size() * 99 / 100], failures.load());
    return failures == 0 ? 0 : 1;
}
