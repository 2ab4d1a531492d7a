// Load generator for velk's DynamoDB: N concurrent keep-alive HTTP clients
// against a running server.
//
//   bench_dynamodb_load --port 5070 --clients 32 --seconds 5 --mode both
//
// "put" issues PutItem of items of --item-bytes (1 KiB by default) over a key
// space of --keys keys; "get" issues GetItem of those keys (run after "put",
// or use "both"). Reports requests per second and p50/p99/max latency of
// single requests.
//
// "batch" issues BatchWriteItem of 25 items into one partition of a table
// with a sort key ("{table}-sorted", 400 partitions); "query" issues Query
// of one page of 25 items of one partition (run after "batch", or use
// "sorted" for batch then query).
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
#include <random>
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
    double seconds = 5;
    std::string mode = "both";
    std::string table = "bench-load";
    int item_bytes = 1024;
    int keys = 10000;
};

const char* kAuth =
    "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/dynamodb/aws4_request, SignedHeaders=host, Signature=0";

class Client {
public:
    explicit Client(const Options& o) : stream_(ioc_) {
        tcp::resolver resolver(ioc_);
        stream_.connect(resolver.resolve(o.host, o.port));
        stream_.socket().set_option(tcp::no_delay(true));
        host_ = o.host + ":" + o.port;
    }

    std::pair<unsigned, std::string> call(const std::string& operation, const std::string& body) {
        http::request<http::string_body> req{http::verb::post, "/", 11};
        req.set(http::field::host, host_);
        req.set(http::field::content_type, "application/x-amz-json-1.0");
        req.set("x-amz-target", "DynamoDB_20120810." + operation);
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
    std::cout << "usage: bench_dynamodb_load [--host H] [--port P] [--clients N] [--seconds S]\n"
                 "                           [--mode put|get|both] [--table NAME] [--item-bytes B] [--keys K]\n"
                 "  put   PutItem of B-byte items over K keys as fast as each client can\n"
                 "  get   GetItem of those keys (the table must hold them: run put first)\n"
                 "  both  put for S seconds, then get for S seconds\n"
                 "  batch   BatchWriteItem of 25 B-byte items into one partition of {table}-sorted\n"
                 "  query   Query of a page of 25 items of one partition (run batch first)\n"
                 "  sorted  batch for S seconds, then query for S seconds\n"
                 "Defaults: 127.0.0.1:5070, 32 clients, 5 seconds, both, table bench-load, 1024-byte items, "
                 "10000 keys.\n";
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
        else if (k == "--table") o.table = v;
        else if (k == "--item-bytes") o.item_bytes = std::atoi(v.c_str());
        else if (k == "--keys") o.keys = std::atoi(v.c_str());
        else {
            std::cerr << "unknown option " << k << "\n";
            std::exit(2);
        }
    }
    return o;
}

std::string key_json(int k) { return "{\"pk\":{\"S\":\"key-" + std::to_string(k) + "\"}}"; }

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    {
        Client admin(o);
        auto [status, body] = admin.call(
            "CreateTable", "{\"TableName\":\"" + o.table +
                               "\",\"BillingMode\":\"PAY_PER_REQUEST\","
                               "\"KeySchema\":[{\"AttributeName\":\"pk\",\"KeyType\":\"HASH\"}],"
                               "\"AttributeDefinitions\":[{\"AttributeName\":\"pk\",\"AttributeType\":\"S\"}]}");
        if (status != 200 && body.find("ResourceInUseException") == std::string::npos) {
            std::cerr << "CreateTable failed: " << status << " " << body << "\n";
            return 1;
        }
    }
    const std::string sorted = o.table + "-sorted";
    {
        Client admin(o);
        auto [status, body] = admin.call(
            "CreateTable", "{\"TableName\":\"" + sorted +
                               "\",\"BillingMode\":\"PAY_PER_REQUEST\","
                               "\"KeySchema\":[{\"AttributeName\":\"pk\",\"KeyType\":\"HASH\"},"
                               "{\"AttributeName\":\"sk\",\"KeyType\":\"RANGE\"}],"
                               "\"AttributeDefinitions\":[{\"AttributeName\":\"pk\",\"AttributeType\":\"S\"},"
                               "{\"AttributeName\":\"sk\",\"AttributeType\":\"N\"}]}");
        if (status != 200 && body.find("ResourceInUseException") == std::string::npos) {
            std::cerr << "CreateTable failed: " << status << " " << body << "\n";
            return 1;
        }
    }
    // An item of about --item-bytes: the key, a number and one string.
    const std::string payload(static_cast<std::size_t>(std::max(0, o.item_bytes - 40)), 'x');

    auto run = [&](const char* label, const std::string& operation, auto&& body_of) {
        Stats stats;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
        auto t0 = Clock::now();
        for (int i = 0; i < o.clients; ++i) {
            threads.emplace_back([&, i] {
                Client c(o);
                std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
                std::uniform_int_distribution<int> pick(0, o.keys - 1);
                std::vector<double> local;
                std::uint64_t errors = 0;
                while (!go.load()) std::this_thread::yield();
                while (Clock::now() < deadline) {
                    std::string body = body_of(pick(rng));
                    auto start = Clock::now();
                    auto r = c.call(operation, body);
                    local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    if (r.first != 200) ++errors;
                }
                stats.add(local, errors);
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        report(label, stats, elapsed);
    };

    if (o.mode == "put" || o.mode == "both") {
        run("put", "PutItem", [&](int k) {
            return "{\"TableName\":\"" + o.table + "\",\"Item\":{\"pk\":{\"S\":\"key-" + std::to_string(k) +
                   "\"},\"n\":{\"N\":\"" + std::to_string(k) + "\"},\"data\":{\"S\":\"" + payload + "\"}}}";
        });
    }
    if (o.mode == "get" || o.mode == "both") {
        run("get", "GetItem", [&](int k) { return "{\"TableName\":\"" + o.table + "\",\"Key\":" + key_json(k) + "}"; });
    }
    constexpr int kPartitions = 400;
    if (o.mode == "batch" || o.mode == "sorted") {
        run("batch", "BatchWriteItem", [&](int k) {
            // 25 distinct sort keys of one partition; 40 batches fill 1000.
            const std::string pk = "p-" + std::to_string(k % kPartitions);
            const int base = 25 * ((k / kPartitions) % 40);
            std::string body = "{\"RequestItems\":{\"" + sorted + "\":[";
            for (int j = 0; j < 25; ++j) {
                if (j) body += ",";
                body += "{\"PutRequest\":{\"Item\":{\"pk\":{\"S\":\"" + pk + "\"},\"sk\":{\"N\":\"" +
                        std::to_string(base + j) + "\"},\"data\":{\"S\":\"" + payload + "\"}}}}";
            }
            return body + "]}}";
        });
    }
    if (o.mode == "query" || o.mode == "sorted") {
        run("query", "Query", [&](int k) {
            return "{\"TableName\":\"" + sorted +
                   "\",\"KeyConditionExpression\":\"pk = :p\",\"Limit\":25,"
                   "\"ExpressionAttributeValues\":{\":p\":{\"S\":\"p-" +
                   std::to_string(k % kPartitions) + "\"}}}";
        });
    }
    return 0;
}
