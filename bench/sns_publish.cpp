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
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    int subscriptions = 10;
    double seconds = 5;
    std::string topic = "bench-fanout";
    int body_bytes = 100;
};

std::string auth(const char* service) {
    return std::string("AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/") + service +
           "/aws4_request, SignedHeaders=host, Signature=0";
}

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

class Client {
public:
    explicit Client(const Options& o) : stream_(ioc_) {
        tcp::resolver resolver(ioc_);
        stream_.connect(resolver.resolve(o.host, o.port));
        stream_.socket().set_option(tcp::no_delay(true));
        host_ = o.host + ":" + o.port;
    }

    // An SNS (awsQuery form) request; the status and body.
    std::pair<unsigned, std::string> sns(const std::string& form) {
        return call("sns", "application/x-www-form-urlencoded", {}, form);
    }
    // An SQS (awsJson 1.0) request.
    std::pair<unsigned, std::string> sqs(const std::string& operation, const std::string& body) {
        return call("sqs", "application/x-amz-json-1.0", "AmazonSQS." + operation, body);
    }

private:
    std::pair<unsigned, std::string> call(const char* service, const char* content_type, const std::string& target,
                                          const std::string& body) {
        http::request<http::string_body> req{http::verb::post, "/", 11};
        req.set(http::field::host, host_);
        req.set(http::field::content_type, content_type);
        if (!target.empty()) req.set("x-amz-target", target);
        req.set(http::field::authorization, auth(service));
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        http::write(stream_, req);
        http::response<http::string_body> res;
        buffer_.clear();
        http::read(stream_, buffer_, res);
        return {res.result_int(), std::move(res.body())};
    }

    asio::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string host_;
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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        }
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") o.host = v;
        else if (k == "--port") o.port = v;
        else if (k == "--clients") o.clients = std::atoi(v.c_str());
        else if (k == "--subscriptions") o.subscriptions = std::atoi(v.c_str());
        else if (k == "--seconds") o.seconds = std::atof(v.c_str());
        else if (k == "--topic") o.topic = v;
        else if (k == "--body-bytes") o.body_bytes = std::atoi(v.c_str());
        else {
            std::cerr << "unknown option " << k << "\n";
            std::exit(2);
        }
    }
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

    std::mutex mu;
    std::vector<double> latencies_us;
    std::uint64_t errors = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    auto t0 = Clock::now();
    for (int i = 0; i < o.clients; ++i) {
        threads.emplace_back([&] {
            Client c(o);
            std::vector<double> local;
            std::uint64_t errs = 0;
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < deadline) {
                auto start = Clock::now();
                auto r = c.sns(publish);
                local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                if (r.first != 200) ++errs;
            }
            std::lock_guard lock(mu);
            latencies_us.insert(latencies_us.end(), local.begin(), local.end());
            errors += errs;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    std::uint64_t delivered = 0;
    {
        Client admin(o);
        for (const auto& url : queue_urls) {
            auto a = admin.sqs("GetQueueAttributes",
                               "{\"QueueUrl\":\"" + url + "\",\"AttributeNames\":[\"ApproximateNumberOfMessages\"]}");
            delivered += std::strtoull(between(a.second, "\"ApproximateNumberOfMessages\":\"", "\"").c_str(), nullptr, 10);
        }
    }
    auto& v = latencies_us;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
    std::printf("publish requests=%zu errors=%llu rps=%.0f deliveries=%llu (%.0f/s) p50=%.3fms p99=%.3fms max=%.3fms\n",
                v.size(), static_cast<unsigned long long>(errors), v.size() / elapsed,
                static_cast<unsigned long long>(delivered), delivered / elapsed, pct(0.50) / 1000, pct(0.99) / 1000,
                v.empty() ? 0.0 : v.back() / 1000);
    return 0;
}
