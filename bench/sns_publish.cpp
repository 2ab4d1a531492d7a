// Load generator for velk's SNS fan-out: a topic with N SQS subscriptions and
// M concurrent keep-alive HTTP clients publishing to it.
//
//   bench_sns_publish --port 5070 --clients 32 --subscriptions 10 --seconds 5
//
// Creates the topic and its queues (raw delivery, so the queues hold the
// published body), publishes as fast as each client can, then reports
// publishes and deliveries per second and p50/p99/max latency of single
// publishes. The queues are purged first and counted at the end, so the
// delivery figure is what actually arrived.
#include "load_client.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    int subscriptions = 10;
    double seconds = 5;
    std::string topic = "bench-fanout";
    int body_bytes = 100;
};

std::string form_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A kept-alive connection that speaks SNS and SQS.
class Client {
public:
    explicit Client(const Options& o) : connection_(o.host, o.port) {}

    // An SNS (awsQuery form) request; the status and body.
    std::pair<unsigned, std::string> sns(const std::string& form) {
        return connection_.post("application/x-www-form-urlencoded", {}, sns_auth_, form);
    }
    // An SQS (awsJson 1.0) request.
    std::pair<unsigned, std::string> sqs(const std::string& operation, const std::string& body) {
        return connection_.post_json("AmazonSQS." + operation, sqs_auth_, body);
    }

private:
    Connection connection_;
    std::string sns_auth_ = unsigned_auth("sns");
    std::string sqs_auth_ = unsigned_auth("sqs");
};

std::string between(const std::string& body, const std::string& open, const std::string& close) {
    auto p = body.find(open);
    if (p == std::string::npos) return {};
    p += open.size();
    return body.substr(p, body.find(close, p) - p);
}

void usage() {
    std::cout << "usage: bench_sns_publish [--host H] [--port P] [--clients N] [--subscriptions K] [--seconds S]\n"
                 "                         [--topic NAME] [--body-bytes B]\n"
                 "Publishes to one topic with K raw SQS subscriptions from N keep-alive clients for S seconds.\n"
                 "Defaults: 127.0.0.1:5070, 32 clients, 10 subscriptions, 5 seconds, 100-byte messages.\n";
}

Options parse(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host),
                 flag("--port", o.port),
                 flag("--clients", o.clients),
                 flag("--seconds", o.seconds),
                 flag("--subscriptions", o.subscriptions),
                 flag("--topic", o.topic),
                 flag("--body-bytes", o.body_bytes)},
                usage);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::string topic_arn;
    std::vector<std::string> queue_urls;
    {
        Client admin(o);
        auto [status, body] = admin.sns("Action=CreateTopic&Name=" + form_escape(o.topic));
        if (status != 200) {
            std::cerr << "CreateTopic failed: " << status << " " << body << "\n";
            return 1;
        }
        topic_arn = between(body, "<TopicArn>", "</TopicArn>");
        for (int i = 0; i < o.subscriptions; ++i) {
            std::string name = o.topic + "-q" + std::to_string(i);
            auto q = admin.sqs("CreateQueue", "{\"QueueName\":\"" + name + "\"}");
            std::string url = between(q.second, "\"QueueUrl\":\"", "\"");
            admin.sqs("PurgeQueue", "{\"QueueUrl\":\"" + url + "\"}");
            queue_urls.push_back(url);
            auto attrs = admin.sqs("GetQueueAttributes",
                                   "{\"QueueUrl\":\"" + url + "\",\"AttributeNames\":[\"QueueArn\"]}");
            std::string arn = between(attrs.second, "\"QueueArn\":\"", "\"");
            auto s = admin.sns("Action=Subscribe&TopicArn=" + form_escape(topic_arn) + "&Protocol=sqs&Endpoint=" +
                               form_escape(arn) + "&Attributes.entry.1.key=RawMessageDelivery&Attributes.entry.1.value=true");
            if (s.first != 200) {
                std::cerr << "Subscribe failed: " << s.first << " " << s.second << "\n";
                return 1;
            }
        }
    }
    const std::string publish = "Action=Publish&TopicArn=" + form_escape(topic_arn) + "&Message=" +
                                std::string(o.body_bytes, 'x') +
                                "&MessageAttributes.entry.1.Name=kind&MessageAttributes.entry.1.Value.DataType=String"
                                "&MessageAttributes.entry.1.Value.StringValue=bench";

    auto results = run_clients(
        o.clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& c, int, long, Recorder& r) { r.timed([&] { return c.sns(publish); }); });
    const double elapsed = results.seconds;

    std::uint64_t delivered = 0;
    {
        Client admin(o);
        for (const auto& url : queue_urls) {
            auto a = admin.sqs("GetQueueAttributes",
                               "{\"QueueUrl\":\"" + url + "\",\"AttributeNames\":[\"ApproximateNumberOfMessages\"]}");
            delivered += std::strtoull(between(a.second, "\"ApproximateNumberOfMessages\":\"", "\"").c_str(), nullptr, 10);
        }
    }
    std::printf("publish requests=%zu errors=%llu rps=%.0f deliveries=%llu (%.0f/s) p50=%.3fms p99=%.3fms max=%.3fms\n",
                results.requests(), static_cast<unsigned long long>(results.errors), results.per_second(),
                static_cast<unsigned long long>(delivered), delivered / elapsed, results.percentile_ms(0.50),
                results.percentile_ms(0.99), results.max_ms());
    return 0;
}
