// Load generator for velk's SQS: N concurrent keep-alive HTTP clients against
// a running server.
//
//   bench_sqs_load --port 5070 --clients 8 --seconds 5 --mode send
//   bench_sqs_load --port 5070 --clients 8 --seconds 5 --mode cycle
//
// "send" issues SendMessage as fast as each client can; "cycle" first fills
// the queue, then each client runs ReceiveMessage followed by DeleteMessage.
// Reports requests per second and p50/p99/max latency of single requests.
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
    int clients = 8;
    double seconds = 5;
    std::string mode = "send";
    std::string queue = "bench-load";
    int body_bytes = 100;
};

const char* kAuth =
    "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/sqs/aws4_request, SignedHeaders=host, Signature=0";

class Client {
public:
    explicit Client(const Options& o) : stream_(ioc_) {
        tcp::resolver resolver(ioc_);
        stream_.connect(resolver.resolve(o.host, o.port));
        stream_.socket().set_option(tcp::no_delay(true));
        host_ = o.host + ":" + o.port;
    }

    // One request on the kept-alive connection; the status and body.
    std::pair<unsigned, std::string> call(const std::string& operation, const std::string& body) {
        http::request<http::string_body> req{http::verb::post, "/", 11};
        req.set(http::field::host, host_);
        req.set(http::field::content_type, "application/x-amz-json-1.0");
        req.set("x-amz-target", "AmazonSQS." + operation);
        req.set(http::field::authorization, kAuth);
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        http::write(stream_, req);
        http::response<http::string_body> res;
        buffer_.clear();
        http::read(stream_, buffer_, res);
        return {res.result_int(), std::move(res.body())};
    }

private:
    asio::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string host_;
};

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The text of the first string member `name` of a compact JSON body.
std::string find_member(const std::string& body, const std::string& name) {
    auto key = "\"" + name + "\":\"";
    auto p = body.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    auto e = body.find('"', p);
    return body.substr(p, e - p);
}

struct Stats {
    std::mutex mu;
    std::vector<double> latencies_us;
    std::uint64_t errors = 0;
    void add(std::vector<double>& local, std::uint64_t errs) {
        std::lock_guard lock(mu);
        latencies_us.insert(latencies_us.end(), local.begin(), local.end());
        errors += errs;
    }
};

void report(const char* what, Stats& stats, double seconds) {
    auto& v = stats.latencies_us;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
    std::printf("%-8s requests=%zu errors=%llu rps=%.0f p50=%.3fms p99=%.3fms max=%.3fms\n", what, v.size(),
                static_cast<unsigned long long>(stats.errors), v.size() / seconds, pct(0.50) / 1000, pct(0.99) / 1000,
                v.empty() ? 0.0 : v.back() / 1000);
}

void usage() {
    std::cout << "usage: bench_sqs_load [--host H] [--port P] [--clients N] [--seconds S] [--mode send|cycle|both]\n"
                 "                      [--queue NAME] [--body-bytes B]\n"
                 "  send   SendMessage as fast as each client can\n"
                 "  cycle  fill the queue for S seconds, then ReceiveMessage + DeleteMessage for S seconds\n"
                 "  both   send for S seconds, then receive + delete for S seconds\n"
                 "Defaults: 127.0.0.1:5070, 8 clients, 5 seconds, send, queue bench-load, 100-byte bodies.\n";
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
        else if (k == "--seconds") o.seconds = std::atof(v.c_str());
        else if (k == "--mode") o.mode = v;
        else if (k == "--queue") o.queue = v;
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
    std::string url;
    {
        Client admin(o);
        auto [status, body] = admin.call("CreateQueue", "{\"QueueName\":" + json_string(o.queue) + "}");
        if (status != 200) {
            std::cerr << "CreateQueue failed: " << status << " " << body << "\n";
            return 1;
        }
        url = find_member(body, "QueueUrl");
        admin.call("PurgeQueue", "{\"QueueUrl\":" + json_string(url) + "}");
    }
    const std::string send_body = "{\"MessageBody\":" + json_string(std::string(o.body_bytes, 'x')) +
                                  ",\"QueueUrl\":" + json_string(url) + "}";
    const std::string receive_body = "{\"MaxNumberOfMessages\":1,\"QueueUrl\":" + json_string(url) + "}";

    auto run = [&](const char* label, auto&& work) {
        Stats stats;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
        auto t0 = Clock::now();
        for (int i = 0; i < o.clients; ++i) {
            threads.emplace_back([&] {
                Client c(o);
                std::vector<double> local;
                std::uint64_t errors = 0;
                while (!go.load()) std::this_thread::yield();
                while (Clock::now() < deadline) work(c, local, errors);
                stats.add(local, errors);
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        report(label, stats, elapsed);
    };

    auto timed = [](Client& c, const std::string& op, const std::string& body, std::vector<double>& local,
                    std::uint64_t& errors) {
        auto start = Clock::now();
        auto r = c.call(op, body);
        local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (r.first != 200) ++errors;
        return r;
    };

    if (o.mode == "send" || o.mode == "both") {
        run("send", [&](Client& c, std::vector<double>& local, std::uint64_t& errors) {
            timed(c, "SendMessage", send_body, local, errors);
        });
    }
    if (o.mode == "cycle" || o.mode == "both") {
        if (o.mode == "cycle") {
            // Fill the queue so that receives find messages.
            run("fill", [&](Client& c, std::vector<double>& local, std::uint64_t& errors) {
                timed(c, "SendMessage", send_body, local, errors);
            });
        }
        run("recv+del", [&](Client& c, std::vector<double>& local, std::uint64_t& errors) {
            auto [status, body] = timed(c, "ReceiveMessage", receive_body, local, errors);
            auto handle = find_member(body, "ReceiptHandle");
            if (handle.empty()) return;
            timed(c, "DeleteMessage",
                  "{\"QueueUrl\":" + json_string(url) + ",\"ReceiptHandle\":" + json_string(handle) + "}", local, errors);
        });
    }
    return 0;
}
