// SendMessage through the SQS service object itself, without HTTP: N threads
// call the service's in-process doorway (`kit::Service::call`) as fast as
// they can. What it measures is the
// service's own ceiling, mostly the serial section that every send passes
// under the database lock (see core/commit_group.h). With --fifo the queue is
// a FIFO queue, each thread sends to a group of its own and every send has a
// deduplication id of its own: what the deduplication lookup and record add.
//
//   bench_sqs_send_inprocess --threads 32 --seconds 5 [--fifo] [--disk DIR [--reserve MIB]]
#include "flags.h"

#include "core/platform.h"
#include "core/store.h"
#include "services/sqs/service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace velk;

int main(int argc, char** argv) {
    core::platform::tune_allocator();
    int threads = 32;
    double seconds = 5;
    std::string disk;
    int reserve_mib = 0;
    bool fifo = false;
    bench::parse_flags(argc, argv,
                       {bench::flag("--threads", threads), bench::flag("--seconds", seconds),
                        bench::flag("--disk", disk), bench::flag("--reserve", reserve_mib),
                        bench::switch_flag("--fifo", fifo)},
                       [] {
                           std::fprintf(stderr, "usage: bench_sqs_send_inprocess [--threads N] [--seconds S] [--fifo] "
                                                "[--disk DIR [--reserve MIB]]\n");
                       });
    std::shared_ptr<core::store::Store> store;
    if (disk.empty()) {
        store = core::store::Store::new_ephemeral();
    } else {
        // With a space reserve, as the server keeps one (--disk-reserve).
        auto opened = core::store::Store::open(disk, false, static_cast<std::uint64_t>(reserve_mib) << 20);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().display().c_str());
            return 1;
        }
        store = *opened;
    }
    auto svc = sqs::SqsService::create(*store).value();
    store->keep_space_reserve();
    core::RequestContext ctx{"123456789012", "us-east-1", "bench", "http://localhost:5070", std::nullopt};
    boost::json::object create{{"QueueName", fifo ? "bench.fifo" : "bench"}};
    if (fifo) create["Attributes"] = boost::json::object{{"FifoQueue", "true"}};
    auto created = svc->call(ctx, "CreateQueue", create);
    if (!created) {
        std::fprintf(stderr, "CreateQueue: %s\n", created.error().display().c_str());
        return 1;
    }
    const boost::json::value send =
        boost::json::object{{"QueueUrl", created->at("QueueUrl")}, {"MessageBody", std::string(100, 'x')}};

    auto cpu_us = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    double cpu_before = cpu_us();
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, errors{0};
    std::vector<std::thread> pool;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            long n = 0, e = 0;
            boost::json::value mine = send;
            if (fifo) mine.as_object()["MessageGroupId"] = "g" + std::to_string(t);
            while (!stop.load(std::memory_order_relaxed)) {
                if (fifo) mine.as_object()["MessageDeduplicationId"] = std::to_string(t) + "-" + std::to_string(n);
                if (!svc->call(ctx, "SendMessage", mine)) ++e;
                ++n;
            }
            done += n;
            errors += e;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // CPU time per send says more than the rate on a machine shared with
    // other work.
    std::printf("send-inprocess%s threads=%d requests=%ld errors=%ld rps=%.0f cpu_us_per_send=%.1f\n", fifo ? "-fifo" : "", threads,
                done.load(), errors.load(), done.load() / elapsed, (cpu_us() - cpu_before) / done.load());
    return 0;
}
