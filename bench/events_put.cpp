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

class Client {
public:
    explicit Client(const Options& o) : connection_(o.host, o.port) {}
    std::pair<unsigned, std::string> events(const std::string& operation, const std::string& body) {
        return connection_.post("application/x-amz-json-1.1", "AWSEvents." + operation, events_auth_, body);
    }
    std::pair<unsigned, std::string> sqs(const std::string& operation, const std::string& body) {
        return connection_.post_json("AmazonSQS." + operation, sqs_auth_, body);
    }

private:
    Connection connection_;
    std::string events_auth_ = unsigned_auth("events");
    std::string sqs_auth_ = unsigned_auth("sqs");
};

std::string between(const std::string& body, const std::string& open, const std::string& close) {
    auto p = body.find(open);
    if (p == std::string::npos) return {};
    p += open.size();
    return body.substr(p, body.find(close, p) - p);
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

std::uint64_t queued(Client& admin, const std::string& url) {
    auto a = admin.sqs("GetQueueAttributes",
                       "{\"QueueUrl\":\"" + url + "\",\"AttributeNames\":[\"ApproximateNumberOfMessages\"]}");
    return std::strtoull(between(a.second, "\"ApproximateNumberOfMessages\":\"", "\"").c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::string url;
    {
        Client admin(o);
        auto q = admin.sqs("CreateQueue", "{\"QueueName\":\"" + o.name + "\"}");
        url = between(q.second, "\"QueueUrl\":\"", "\"");
        admin.sqs("PurgeQueue", "{\"QueueUrl\":\"" + url + "\"}");
        auto attrs = admin.sqs("GetQueueAttributes", "{\"QueueUrl\":\"" + url + "\",\"AttributeNames\":[\"QueueArn\"]}");
        std::string arn = between(attrs.second, "\"QueueArn\":\"", "\"");
        auto rule = admin.events("PutRule", "{\"Name\":\"" + o.name + "\",\"EventPattern\":\"{\\\"source\\\":[\\\"" +
                                                o.name + "\\\"]}\"}");
        auto target = admin.events("PutTargets", "{\"Rule\":\"" + o.name + "\",\"Targets\":[{\"Id\":\"q\",\"Arn\":\"" +
                                                     arn + "\"}]}");
        if (rule.first != 200 || target.first != 200) {
            std::cerr << "setup failed: " << rule.second << " " << target.second << "\n";
            return 1;
        }
    }
    std::string entries;
    for (int i = 0; i < 10; ++i) {
        if (i) entries += ",";
        entries += "{\"Source\":\"" + o.name + "\",\"DetailType\":\"bench\",\"Detail\":\"{\\\"n\\\":" +
                   std::to_string(i) + "}\"}";
    }
    const std::string put = "{\"Entries\":[" + entries + "]}";

    auto results = run_clients(
        o.clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& c, int, long, Recorder& r) { r.timed([&] { return c.events("PutEvents", put); }); });
    const double elapsed = results.seconds;
    const double accepted = static_cast<double>(results.requests() - results.errors) * 10;

    Client admin(o);
    std::uint64_t at_end = queued(admin, url);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.drain));
    std::uint64_t drained = queued(admin, url);
    std::printf("put-events requests=%zu errors=%llu events=%.0f (%.0f/s) p50=%.3fms p99=%.3fms max=%.3fms\n",
                results.requests(), static_cast<unsigned long long>(results.errors), accepted, accepted / elapsed,
                results.percentile_ms(0.50), results.percentile_ms(0.99), results.max_ms());
    std::printf("delivered: %llu by the end of the run, %llu after %.0fs more (%.1f/s while draining)\n",
                static_cast<unsigned long long>(at_end), static_cast<unsigned long long>(drained), o.drain,
                (drained - at_end) / o.drain);
    return 0;
}
