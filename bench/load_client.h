// What the load generators share: a keep-alive HTTP/1.1 connection to the
// server, a loop that drives N such connections from N threads for a fixed
// time, and the latency figures of what they sent.
#pragma once

#include "flags.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::bench {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// A signature the server accepts without checking it: the benches measure
// request handling, not signing.
inline std::string unsigned_auth(const std::string& service) {
    return "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/" + service +
           "/aws4_request, SignedHeaders=host, Signature=0";
}

// `s` as a JSON string literal; enough for the names and bodies the benches
// make up (no control characters).
inline std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// One kept-alive connection; requests on it go one at a time. Its I/O is
// compiled once, in load_client.cpp, for every bench.
class Connection {
public:
    Connection(const std::string& host, const std::string& port);
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    // Sends `req` with the Host, keep-alive and length headers filled in; the
    // response may be as large as a whole large object.
    http::response<http::string_body> send(http::request<http::string_body>& req);

    // Like `send`, but the response body goes into `sink`, which the caller
    // sized and touched beforehand, straight from the socket: a large
    // download then measures the server rather than this process filling a
    // fresh buffer. The status and the body's length (at most sink's size;
    // the rest of a longer body is read and dropped).
    std::pair<unsigned, std::size_t> send_into(http::request<http::string_body>& req, std::string& sink);

    // A POST to "/" as the JSON and query protocols send it; an empty
    // `target` leaves out the x-amz-target header. The status and body.
    std::pair<unsigned, std::string> post(const char* content_type, const std::string& target,
                                          const std::string& auth, const std::string& body);

    std::pair<unsigned, std::string> post_json(const std::string& target, const std::string& auth,
                                               const std::string& body) {
        return post("application/x-amz-json-1.0", target, auth, body);
    }

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// A kept-alive connection to one service that speaks the JSON protocol,
// e.g. JsonClient(host, port, "AmazonSQS.", "sqs").
class JsonClient {
public:
    JsonClient(const std::string& host, const std::string& port, std::string target_prefix, const std::string& service)
        : connection_(host, port), prefix_(std::move(target_prefix)), auth_(unsigned_auth(service)) {}

    // One operation; the status and body.
    std::pair<unsigned, std::string> call(const std::string& operation, const std::string& body) {
        return connection_.post_json(prefix_ + operation, auth_, body);
    }

private:
    Connection connection_;
    std::string prefix_;
    std::string auth_;
};

// The latencies one client thread saw; not shared between threads.
struct Recorder {
    std::vector<double> latencies_us;
    std::uint64_t errors = 0;

    // Runs and times one request. `request` returns the HTTP status, or a
    // pair whose first member is it; anything but 200 counts as an error.
    template <class F>
    auto timed(F&& request) {
        auto start = Clock::now();
        auto result = request();
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        unsigned status;
        if constexpr (std::is_integral_v<decltype(result)>) status = static_cast<unsigned>(result);
        else status = static_cast<unsigned>(result.first);
        if (status != 200) ++errors;
        return result;
    }
};

// What a run of all clients measured; latencies sorted.
struct Results {
    std::vector<double> latencies_us;
    std::uint64_t errors = 0;
    double seconds = 0;

    std::size_t requests() const { return latencies_us.size(); }
    double per_second() const { return seconds > 0 ? static_cast<double>(requests()) / seconds : 0.0; }
    // The latency below which the share `p` of requests finished, in ms.
    double percentile_ms(double p) const {
        if (latencies_us.empty()) return 0.0;
        auto i = std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latencies_us.size())));
        return latencies_us[i] / 1000;
    }
    double min_ms() const { return latencies_us.empty() ? 0.0 : latencies_us.front() / 1000; }
    double max_ms() const { return latencies_us.empty() ? 0.0 : latencies_us.back() / 1000; }
};

// Opens `clients` connections, each from its own thread with
// `open(index)`, then has every thread call `work(connection, index,
// iteration, recorder)` in a loop for `seconds`. The clock starts once all
// are connected.
template <class Open, class Work>
Results run_clients(int clients, double seconds, Open&& open, Work&& work) {
    Results results;
    std::mutex mu;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto connection = open(i);
            Recorder recorder;
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (long n = 0; Clock::now() < deadline; ++n) work(connection, i, n, recorder);
            std::lock_guard lock(mu);
            results.latencies_us.insert(results.latencies_us.end(), recorder.latencies_us.begin(),
                                        recorder.latencies_us.end());
            results.errors += recorder.errors;
        });
    }
    while (ready.load() < clients) std::this_thread::yield();
    auto t0 = Clock::now();
    deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    results.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(results.latencies_us.begin(), results.latencies_us.end());
    return results;
}

// The one-line summary the request benches print per phase.
inline void report(const char* what, const Results& r) {
    std::printf("%-8s requests=%zu errors=%llu rps=%.0f p50=%.3fms p99=%.3fms max=%.3fms\n", what, r.requests(),
                static_cast<unsigned long long>(r.errors), r.per_second(), r.percentile_ms(0.50),
                r.percentile_ms(0.99), r.max_ms());
}

}  // namespace velk::bench
