// Load generator for velk's S3: concurrent keep-alive HTTP clients against a
// running server.
//
//   bench_s3_load --port 5070 --clients 32 --seconds 5 --mode small
//   bench_s3_load --port 5070 --mode large --large-mib 64 --pid $(pidof velk-server)
//
// "small": each client puts 1 KiB objects under keys of its own for
// --seconds, then gets them back in a loop for --seconds; one line per phase
// with requests per second and p50/p99/max latency. "large": each of
// --large-clients clients (1 unless given) puts one object of --large-mib
// MiB, all at once, then all get theirs; MB/s of each phase. With --pid the
// server's peak resident memory (VmHWM) is reported after each phase.
#include "load_client.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 5;
    std::string mode = "small";
    std::string bucket = "bench-load";
    int object_bytes = 1024;
    int large_mib = 64;
    int large_clients = 1;
    long pid = 0;
};

// A kept-alive connection speaking S3's REST protocol.
class Client {
public:
    explicit Client(const Options& o) : connection_(o.host, o.port) {}

    // One request; the status and body size.
    std::pair<unsigned, std::size_t> call(http::verb verb, const std::string& target, std::string body) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::authorization, auth_);
        req.set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        req.body() = std::move(body);
        auto res = connection_.send(req);
        return {res.result_int(), res.body().size()};
    }

    // A GET whose body lands in `sink` (see Connection::send_into); the
    // status and the body's length.
    std::pair<unsigned, std::size_t> get_into(const std::string& target, std::string& sink) {
        http::request<http::string_body> req{http::verb::get, target, 11};
        req.set(http::field::authorization, auth_);
        req.set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        return connection_.send_into(req, sink);
    }

private:
    Connection connection_;
    std::string auth_ = unsigned_auth("s3");
};

std::string peak_rss(long pid) {
    if (pid <= 0) return "";
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return "  server peak RSS" + line.substr(6);
    return "";
}

// Runs `work(client, client index, iteration)` on every client for
// --seconds and prints one line for the phase.
template <class F>
void phase(const Options& o, const char* name, F work) {
    auto r = run_clients(
        o.clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& client, int c, long i, Recorder& rec) { rec.timed([&] { return work(client, c, i); }); });
    double count = static_cast<double>(r.requests());
    std::printf("%-10s %9.0f req/s  %7.1f MB/s  p50 %.2f ms  p99 %.2f ms  max %.1f ms  errors %llu%s\n", name,
                r.per_second(), count * o.object_bytes / r.seconds / 1e6, r.percentile_ms(0.50), r.percentile_ms(0.99),
                r.max_ms(), static_cast<unsigned long long>(r.errors), peak_rss(o.pid).c_str());
}

void usage() {
    std::cout << "bench_s3_load [--host H] [--port P] [--clients N] [--seconds S] [--mode small|large]\n"
                 "              [--object-bytes B] [--large-mib M] [--large-clients N] [--pid SERVER_PID]\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host),
                 flag("--port", o.port),
                 flag("--clients", o.clients),
                 flag("--seconds", o.seconds),
                 flag("--mode", o.mode),
                 flag("--object-bytes", o.object_bytes),
                 flag("--large-mib", o.large_mib),
                 flag("--large-clients", o.large_clients),
                 flag("--pid", o.pid)},
                usage);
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
            // Each client puts an object of its own, all at once, then all
            // get theirs back at once.
            const std::size_t size = static_cast<std::size_t>(o.large_mib) << 20;
            const int n = std::max(o.large_clients, 1);
            auto byte_at = [](int c, std::size_t i) { return i % 4096 == 0 ? static_cast<char>((i >> 12) + c) : '\0'; };
            auto key = [&](int c) { return "/" + o.bucket + "/large" + std::to_string(c); };
            std::vector<std::string> bodies(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) {
                auto& body = bodies[static_cast<std::size_t>(c)];
                body.assign(size, '\0');
                for (std::size_t i = 0; i < size; i += 4096) body[i] = byte_at(c, i);
            }
            std::vector<unsigned> statuses(static_cast<std::size_t>(n));
            std::vector<std::size_t> lengths(static_cast<std::size_t>(n));
            auto all = [&](auto one) {
                auto t0 = Clock::now();
                std::vector<std::thread> threads;
                for (int c = 0; c < n; ++c) threads.emplace_back([&, c] { one(c); });
                for (auto& t : threads) t.join();
                return std::chrono::duration<double>(Clock::now() - t0).count();
            };
            double put_s = all([&](int c) {
                Client client(o);
                statuses[static_cast<std::size_t>(c)] =
                    client.call(http::verb::put, key(c), std::move(bodies[static_cast<std::size_t>(c)])).first;
            });
            bodies.clear();
            std::printf("put %d x %d MiB  HTTP %u  %.3f s  %.0f MB/s%s\n", n, o.large_mib, statuses[0], put_s,
                        static_cast<double>(size) * n / put_s / 1e6, peak_rss(o.pid).c_str());
            // The downloads land in buffers touched before the clock starts,
            // as the uploads' bodies were made before it.
            std::vector<std::string> sinks(static_cast<std::size_t>(n), std::string(size, '\0'));
            double get_s = all([&](int c) {
                Client client(o);
                auto got = client.get_into(key(c), sinks[static_cast<std::size_t>(c)]);
                statuses[static_cast<std::size_t>(c)] = got.first;
                lengths[static_cast<std::size_t>(c)] = got.second;
            });
            std::size_t total = 0;
            for (auto l : lengths) total += l;
            std::printf("get %d x %d MiB  HTTP %u  %zu bytes  %.3f s  %.0f MB/s%s\n", n, o.large_mib, statuses[0], total,
                        get_s, static_cast<double>(total) / get_s / 1e6, peak_rss(o.pid).c_str());
            for (int c = 0; c < n; ++c) {
                const auto& sink = sinks[static_cast<std::size_t>(c)];
                bool intact = lengths[static_cast<std::size_t>(c)] == size;
                for (std::size_t i = 0; intact && i < size; ++i) intact = sink[i] == byte_at(c, i);
                if (!intact) std::printf("get: object %d read back differs from what was put\n", c);
            }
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
