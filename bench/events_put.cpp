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
#include "load_client.h"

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
};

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
                 "Defaults: 127.0.0.1:5070, 32 clients, 5 seconds, 10 seconds of draining.\n";
}

Options parse(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--drain", o.drain), flag("--name", o.name)},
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
    std::string entries;
    for (int i = 0; i < 10; ++i) {
        if (i) entries += ",";
        entries += "{\"Source\":\"" + o.name + "\",\"DetailType\":\"bench\",\"Detail\":\"{\\\"n\\\":" +
                   std::to_string(i) + "}\"}";
    }
    const std::string put = "{\"Entries\":[" + entries + "]}";

    auto results = run_clients(
        o.clients, o.seconds, [&](int) { return JsonClient(o.host, o.port, "AWSEvents.", "events"); },
        [&](JsonClient& c, int, long, Recorder& r) { r.timed([&] { return c.call("PutEvents", put); }); });
    const double elapsed = results.seconds;
    const double accepted = static_cast<double>(results.requests() - results.errors) * 10;

    std::uint64_t at_end = queued(sqs, url);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.drain));
    std::uint64_t drained = queued(sqs, url);
    std::printf("put-events requests=%zu errors=%llu events=%.0f (%.0f/s) p50=%.3fms p99=%.3fms max=%.3fms\n",
                results.requests(), static_cast<unsigned long long>(results.errors), accepted, accepted / elapsed,
                results.percentile_ms(0.50), results.percentile_ms(0.99), results.max_ms());
    std::printf("delivered: %llu by the end of the run, %llu after %.0fs more (%.1f/s while draining)\n",
                static_cast<unsigned long long>(at_end), static_cast<unsigned long long>(drained), o.drain,
                (drained - at_end) / o.drain);
    return 0;
}
