// Load generator for EventBridge publishing: PutEvents of 10-entry batches
// matching one rule with one SQS target, from N concurrent keep-alive HTTP
// clients.
//
//   bench_events_put --port 5070 --clients 32 --seconds 5 --drain 10
//
// Creates the queue, the rule and its target, publishes as fast as each
// client can, then reports events accepted per second, p50/p99/max latency
// of single PutEvents calls and, after waiting `--drain` seconds, how many
// of the accepted events the delivery worker had put into the queue.
//
// With `--receivers R` (R > 0), R more clients receive from the queue while
// the run goes on and until every accepted event has arrived (or `--drain`
// seconds after the run), and the time from each PutEvents call to the
// receipt of its events is reported (p50/p99, wall clock of this machine).
#include "load_client.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 5;
    double drain = 10;
    std::string name = "bench-events";
    int receivers = 0;
    double rate = 0;  // events a second from all clients together; 0: as fast as they can
};

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The send times ("t" of each event's detail) in a ReceiveMessage answer:
// the bodies are JSON texts inside JSON, so the key reads \"t\":.
std::vector<std::int64_t> send_times(const std::string& answer) {
    std::vector<std::int64_t> out;
    const std::string key = "\\\"t\\\":";
    for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at)) {
        at += key.size();
        std::int64_t t = 0;
        while (at < answer.size() && answer[at] >= '0' && answer[at] <= '9') t = t * 10 + (answer[at++] - '0');
        out.push_back(t);
    }
    return out;
}

// A DeleteMessageBatch body for the messages of a ReceiveMessage answer.
std::string delete_batch(const std::string& url, const std::string& answer) {
    const std::string key = "\"ReceiptHandle\":\"";
    std::string entries;
    int n = 0;
    for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at)) {
        at += key.size();
        auto end = answer.find('"', at);
        if (n) entries += ",";
        entries += "{\"Id\":\"m" + std::to_string(n++) + "\",\"ReceiptHandle\":\"" + answer.substr(at, end - at) + "\"}";
        at = end;
    }
    if (n == 0) return {};
    return "{\"QueueUrl\":" + json_string(url) + ",\"Entries\":[" + entries + "]}";
}

// The digits of a body that holds one number (ApproximateNumberOfMessages).
std::uint64_t only_number(const std::string& body) {
    std::uint64_t n = 0;
    for (char c : body)
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

void usage() {
    std::cout << "usage: bench_events_put [--host H] [--port P] [--clients N] [--seconds S] [--drain D] [--name NAME]\n"
                 "PutEvents of 10-entry batches from N keep-alive clients for S seconds, one rule, one SQS target;\n"
                 "then waits D seconds and counts the events delivered to the queue.\n"
                 "--receivers R: R clients receive while the run goes on; PutEvents-to-receipt latency is reported.\n"
                 "--rate E: the clients together send E events a second at most (a steady load the worker can meet).\n"
                 "Defaults: 127.0.0.1:5070, 32 clients, 5 seconds, 10 seconds of draining.\n";
}

Options parse(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--drain", o.drain), flag("--name", o.name),
                 flag("--receivers", o.receivers), flag("--rate", o.rate)},
                usage);
    return o;
}

std::uint64_t queued(JsonClient& sqs, const std::string& url) {
    auto a = sqs.call("GetQueueAttributes",
                      "{\"QueueUrl\":" + json_string(url) + ",\"AttributeNames\":[\"ApproximateNumberOfMessages\"]}");
    return only_number(a.second);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    // The queue of the default account, whose URL CreateQueue answers as
    // the body's one member.
    const std::string arn = "arn:aws:sqs:us-east-1:123456789012:" + o.name;
    JsonClient sqs(o.host, o.port, "AmazonSQS.", "sqs");
    JsonClient admin(o.host, o.port, "AWSEvents.", "events");
    auto q = sqs.call("CreateQueue", "{\"QueueName\":" + json_string(o.name) + "}");
    const std::string prefix = "{\"QueueUrl\":\"";
    if (q.first != 200 || q.second.size() < prefix.size() + 2) {
        std::cerr << "CreateQueue failed: " << q.first << " " << q.second << "\n";
        return 1;
    }
    const std::string url = q.second.substr(prefix.size(), q.second.size() - prefix.size() - 2);
    sqs.call("PurgeQueue", "{\"QueueUrl\":" + json_string(url) + "}");
    auto rule = admin.call("PutRule", "{\"Name\":" + json_string(o.name) + ",\"EventPattern\":" +
                                          json_string("{\"source\":[" + json_string(o.name) + "]}") + "}");
    auto target = admin.call("PutTargets", "{\"Rule\":" + json_string(o.name) +
                                               ",\"Targets\":[{\"Id\":\"q\",\"Arn\":" + json_string(arn) + "}]}");
    if (rule.first != 200 || target.first != 200) {
        std::cerr << "setup failed: " << rule.second << " " << target.second << "\n";
        return 1;
    }
    auto entries_at = [&](std::int64_t t) {
        std::string entries;
        for (int i = 0; i < 10; ++i) {
            if (i) entries += ",";
            entries += "{\"Source\":\"" + o.name + "\",\"DetailType\":\"bench\",\"Detail\":\"{\\\"n\\\":" +
                       std::to_string(i) + ",\\\"t\\\":" + std::to_string(t) + "}\"}";
        }
        return "{\"Entries\":[" + entries + "]}";
    };
    const std::string put = entries_at(0);

    // Receivers: each message's latency from its PutEvents to its receipt.
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> expected{~std::uint64_t{0}};
    std::mutex latencies_mu;
    std::vector<double> latencies_ms;
    std::vector<std::thread> receivers;
    for (int r = 0; r < o.receivers; ++r) {
        receivers.emplace_back([&] {
            JsonClient c(o.host, o.port, "AmazonSQS.", "sqs");
            std::vector<double> mine;
            const std::string body = "{\"QueueUrl\":" + json_string(url) +
                                     ",\"MaxNumberOfMessages\":10,\"WaitTimeSeconds\":1}";
            Clock::time_point stop_at = Clock::time_point::max();
            while (received.load() < expected.load() && Clock::now() < stop_at) {
                if (!sending.load() && stop_at == Clock::time_point::max())
                    stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.drain));
                auto a = c.call("ReceiveMessage", body);
                const std::int64_t now = wall_ms();
                for (std::int64_t t : send_times(a.second)) {
                    mine.push_back(static_cast<double>(now - t));
                    ++received;
                }
                // Deleted, so that the queue stays as short as the worker keeps it.
                if (auto del = delete_batch(url, a.second); !del.empty()) c.call("DeleteMessageBatch", del);
            }
            std::lock_guard lock(latencies_mu);
            latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
        });
    }

    auto results = run_clients(
        o.clients, o.seconds, [&](int) { return JsonClient(o.host, o.port, "AWSEvents.", "events"); },
        [&](JsonClient& c, int i, long n, Recorder& r) {
            if (o.rate > 0) {
                // Client i sends its n-th batch at start + n * interval.
                static thread_local Clock::time_point start = Clock::now();
                const double interval = 10.0 * o.clients / o.rate;
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(interval * n)));
                (void)i;
            }
            if (o.receivers > 0) {
                const std::string timed_put = entries_at(wall_ms());
                r.timed([&] { return c.call("PutEvents", timed_put); });
            } else {
                r.timed([&] { return c.call("PutEvents", put); });
            }
        });
    const double elapsed = results.seconds;
    const double accepted = static_cast<double>(results.requests() - results.errors) * 10;
    std::printf("put-events requests=%zu errors=%llu events=%.0f (%.0f/s) p50=%.3fms p99=%.3fms max=%.3fms\n",
                results.requests(), static_cast<unsigned long long>(results.errors), accepted, accepted / elapsed,
                results.percentile_ms(0.50), results.percentile_ms(0.99), results.max_ms());

    if (o.receivers > 0) {
        const auto end = Clock::now();
        expected = static_cast<std::uint64_t>(accepted);
        sending = false;
        for (auto& t : receivers) t.join();
        const double after = std::chrono::duration<double>(Clock::now() - end).count();
        std::sort(latencies_ms.begin(), latencies_ms.end());
        auto pct = [&](double p) {
            if (latencies_ms.empty()) return 0.0;
            return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(p * latencies_ms.size()))];
        };
        std::printf("received: %llu of %.0f, the last %.1fs after the run (%.0f/s over the whole); "
                    "put-to-receipt p50=%.0fms p99=%.0fms max=%.0fms\n",
                    static_cast<unsigned long long>(received.load()), accepted, after,
                    received.load() / (elapsed + after), pct(0.50), pct(0.99),
                    latencies_ms.empty() ? 0.0 : latencies_ms.back());
        return 0;
    }

    std::uint64_t at_end = queued(sqs, url);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.drain));
    std::uint64_t drained = queued(sqs, url);
    std::printf("delivered: %llu by the end of the run, %llu after %.0fs more (%.1f/s while draining)\n",
                static_cast<unsigned long long>(at_end), static_cast<unsigned long long>(drained), o.drain,
                (drained - at_end) / o.drain);
    return 0;
}
