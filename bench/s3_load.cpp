// Load generator for velk's S3: concurrent keep-alive HTTP clients against a
// running server.
//
//   bench_s3_load --port 5070 --clients 32 --seconds 5 --mode small
//   bench_s3_load --port 5070 --mode large --large-mib 64 --pid $(pidof velk-server)
//
// "small": each client puts 1 KiB objects under keys of its own for
// --seconds, then gets them back in a loop for --seconds; one line per phase
// with requests per second and p50/p99/max latency. "large": one client puts
// one object of --large-mib MiB, then gets it; MB/s of each. With --pid the
// server's peak resident memory (VmHWM) is reported after each phase.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
    double seconds = 5;
    std::string mode = "small";
    std::string bucket = "bench-load";
    int object_bytes = 1024;
    int large_mib = 64;
    long pid = 0;
};

const char* kAuth =
    "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=0";

class Client {
public:
    explicit Client(const Options& o) : stream_(ioc_) {
        tcp::resolver resolver(ioc_);
        stream_.connect(resolver.resolve(o.host, o.port));
        stream_.socket().set_option(tcp::no_delay(true));
        host_ = o.host + ":" + o.port;
    }

    // One request on the kept-alive connection; the status and body size.
    std::pair<unsigned, std::size_t> call(http::verb verb, const std::string& target, std::string body) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, host_);
        req.set(http::field::authorization, kAuth);
        req.set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        req.keep_alive(true);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(stream_, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{1} << 32);
        buffer_.clear();
        http::read(stream_, buffer_, parser);
        auto& res = parser.get();
        return {res.result_int(), res.body().size()};
    }

private:
    asio::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string host_;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

std::string peak_rss(long pid) {
    if (pid <= 0) return "";
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return "  server peak RSS" + line.substr(6);
    return "";
}

struct PhaseResult {
    std::vector<double> latencies_ms;
    std::size_t errors = 0;
};

// Runs `work(client index, iteration)` on every client for `seconds`.
template <class F>
void phase(const Options& o, const char* name, F work) {
    std::vector<PhaseResult> results(static_cast<std::size_t>(o.clients));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (int c = 0; c < o.clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(o);
            auto& r = results[static_cast<std::size_t>(c)];
            for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                auto t0 = Clock::now();
                unsigned status = work(client, c, i);
                r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (status != 200) ++r.errors;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    std::size_t errors = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        errors += r.errors;
    }
    double count = static_cast<double>(all.size());
    double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    std::printf("%-10s %9.0f req/s  %7.1f MB/s  p50 %.2f ms  p99 %.2f ms  max %.1f ms  errors %zu%s\n", name,
                count / elapsed, count * o.object_bytes / elapsed / 1e6, p50, p99, max, errors, peak_rss(o.pid).c_str());
}

void usage() {
    std::cout << "bench_s3_load [--host H] [--port P] [--clients N] [--seconds S] [--mode small|large]\n"
                 "              [--object-bytes B] [--large-mib M] [--pid SERVER_PID]\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") o.host = next();
        else if (a == "--port") o.port = next();
        else if (a == "--clients") o.clients = std::atoi(next().c_str());
        else if (a == "--seconds") o.seconds = std::atof(next().c_str());
        else if (a == "--mode") o.mode = next();
        else if (a == "--object-bytes") o.object_bytes = std::atoi(next().c_str());
        else if (a == "--large-mib") o.large_mib = std::atoi(next().c_str());
        else if (a == "--pid") o.pid = std::atol(next().c_str());
        else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    try {
        Client setup(o);
        auto created = setup.call(http::verb::put, "/" + o.bucket, "");
        if (created.first != 200 && created.first != 409) {
            std::cerr << "cannot create the bucket: HTTP " << created.first << "\n";
            return 1;
        }
        if (o.mode == "small") {
            std::vector<long> written(static_cast<std::size_t>(o.clients), 0);
            const std::string body(static_cast<std::size_t>(o.object_bytes), 'x');
            auto key = [&](int c, long i) { return "/" + o.bucket + "/c" + std::to_string(c) + "/k" + std::to_string(i); };
            phase(o, "put", [&](Client& cl, int c, long i) {
                auto r = cl.call(http::verb::put, key(c, i), body);
                written[static_cast<std::size_t>(c)] = i + 1;
                return r.first;
            });
            phase(o, "get", [&](Client& cl, int c, long i) {
                long n = std::max<long>(written[static_cast<std::size_t>(c)], 1);
                return cl.call(http::verb::get, key(c, i % n), "").first;
            });
        } else if (o.mode == "large") {
            const std::size_t size = static_cast<std::size_t>(o.large_mib) << 20;
            std::string body(size, '\0');
            for (std::size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>(i >> 12);
            auto t0 = Clock::now();
            auto put = setup.call(http::verb::put, "/" + o.bucket + "/large", std::move(body));
            double put_s = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("put %d MiB  HTTP %u  %.3f s  %.0f MB/s%s\n", o.large_mib, put.first, put_s, size / put_s / 1e6,
                        peak_rss(o.pid).c_str());
            t0 = Clock::now();
            auto got = setup.call(http::verb::get, "/" + o.bucket + "/large", "");
            double get_s = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("get %d MiB  HTTP %u  %zu bytes  %.3f s  %.0f MB/s%s\n", o.large_mib, got.first, got.second, get_s,
                        got.second / get_s / 1e6, peak_rss(o.pid).c_str());
        } else {
            usage();
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
