// Load generator for velk's topics and MQTT over WebSocket.
//
//   bench_mqtt_fanout --port 5070 --subscribers 100 --topic-sockets 1000 --publishers 8 --seconds 5
//
// Three phases against a running server:
//   connect  MQTT connect-and-subscribe round trips per second (WebSocket
//            handshake, CONNECT/CONNACK, SUBSCRIBE/SUBACK, close), from
//            --connectors threads;
//   mqtt     IoT Publish of --body bytes to --subscribers MQTT clients
//            subscribed to it: publishes/s, deliveries/s and how many of the
//            expected deliveries arrived;
//   sockets  the same to --topic-sockets topic sockets.
// Subscribers read on --readers I/O threads of their own (each thread its
// own event loop, the subscribers dealt out among them) as fast as they
// can, so that a delivery missing at the end was dropped by the server, not
// left unread here; a delivery counts once its whole message arrived.
#include "load_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velk::bench;
namespace asio = boost::asio;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int subscribers = 100;
    int topic_sockets = 1000;
    int publishers = 8;
    int connectors = 16;
    int readers = 4;
    int body = 256;
    double seconds = 5;
    // Publishes a second from all publishers together; 0: as fast as they
    // are answered. Paced, "delivered" tells whether subscribers that keep
    // up get everything.
    double rate = 0;
};

std::string mqtt_string(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

std::string mqtt_packet(unsigned char first, const std::string& body) {
    std::string out(1, static_cast<char>(first));
    std::size_t n = body.size();
    do {
        unsigned char b = n % 128;
        n /= 128;
        if (n) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (n);
    return out + body;
}

// Each client its own ClientId (a CONNECT under a connected one's ends that
// one), and no keep-alive: subscribers only listen for the whole run.
std::string connect_packet() {
    static std::atomic<std::uint64_t> next{0};
    return mqtt_packet(0x10, mqtt_string("MQTT") + std::string{4, 2, 0, 0} +
                                 mqtt_string("bench-" + std::to_string(next.fetch_add(1))));
}
const std::string kSubscribe = mqtt_packet(0x82, std::string{0, 1} + mqtt_string("bench/#") + std::string{0});

using Ws = websocket::stream<beast::tcp_stream>;

std::unique_ptr<Ws> open_ws(asio::io_context& ioc, const Options& o, const std::string& path, bool mqtt) {
    tcp::resolver resolver(ioc);
    auto ws = std::make_unique<Ws>(ioc);
    beast::get_lowest_layer(*ws).connect(resolver.resolve(o.host, o.port));
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    if (mqtt)
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, "mqtt"); }));
    ws->handshake(o.host + ":" + o.port, path);
    ws->binary(mqtt);
    return ws;
}

// Reads every message of its socket and counts them.
struct Subscriber {
    std::unique_ptr<Ws> ws;
    beast::flat_buffer buffer;
    std::atomic<std::uint64_t>* count;

    void read() {
        ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            buffer.clear();
            count->fetch_add(1, std::memory_order_relaxed);
            read();
        });
    }
};

struct Fanout {
    std::uint64_t publishes = 0;
    std::uint64_t errors = 0;
    std::uint64_t delivered = 0;
    double seconds = 0;
    Results results;
};

// Publishes for o.seconds from o.publishers keep-alive clients; waits for
// the deliveries to settle.
Fanout publish_phase(const Options& o, std::atomic<std::uint64_t>& count) {
    std::string body(static_cast<std::size_t>(o.body), 'x');
    auto auth = unsigned_auth("iotdata");
    auto before = count.load();
    Fanout f;
    std::vector<std::chrono::steady_clock::time_point> started(static_cast<std::size_t>(o.publishers));
    f.results = run_clients(
        o.publishers, o.seconds, [&](int) { return Connection(o.host, o.port); },
        [&](Connection& c, int client, long n, Recorder& rec) {
            if (o.rate > 0) {
                auto& t0 = started[static_cast<std::size_t>(client)];
                if (n == 0) t0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(n * o.publishers / o.rate)));
            }
            http::request<http::string_body> req{http::verb::post, "/topics/bench/t", 11};
            req.set(http::field::authorization, auth);
            req.set(http::field::content_type, "application/octet-stream");
            req.body() = body;
            rec.timed([&] { return c.send(req).result_int(); });
        });
    f.publishes = f.results.requests();
    f.errors = f.results.errors;
    f.seconds = f.results.seconds;
    // Deliveries still on their way: wait until the count stops moving.
    std::uint64_t last = ~0ull;
    for (int i = 0; i < 40 && count.load() != last; ++i) {
        last = count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    f.delivered = count.load() - before;
    return f;
}

void report_fanout(const char* what, const Fanout& f, int subscribers) {
    std::uint64_t expected = (f.publishes - f.errors) * static_cast<std::uint64_t>(subscribers);
    std::printf("%-8s publishes=%llu errors=%llu publishes/s=%.0f deliveries/s=%.0f delivered=%llu/%llu "
                "p50=%.3fms p99=%.3fms\n",
                what, static_cast<unsigned long long>(f.publishes), static_cast<unsigned long long>(f.errors),
                static_cast<double>(f.publishes) / f.seconds, static_cast<double>(f.delivered) / f.seconds,
                static_cast<unsigned long long>(f.delivered), static_cast<unsigned long long>(expected),
                f.results.percentile_ms(0.5), f.results.percentile_ms(0.99));
}

void usage() {
    std::puts(
        "bench_mqtt_fanout [--host H] [--port P] [--subscribers N] [--topic-sockets N] [--publishers N]\n"
        "                  [--connectors N] [--readers N] [--body BYTES] [--seconds S] [--rate PUBLISHES_PER_S]");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--subscribers", o.subscribers),
                 flag("--topic-sockets", o.topic_sockets), flag("--publishers", o.publishers),
                 flag("--connectors", o.connectors), flag("--readers", o.readers), flag("--body", o.body), flag("--seconds", o.seconds),
                 flag("--rate", o.rate)},
                usage);

    // Connect-and-subscribe round trips.
    {
        auto r = run_clients(
            o.connectors, o.seconds, [](int) { return 0; },
            [&](int&, int, long, Recorder& rec) {
                asio::io_context ioc;
                rec.timed([&] {
                    try {
                        auto ws = open_ws(ioc, o, "/mqtt", true);
                        beast::flat_buffer b;
                        ws->write(asio::buffer(connect_packet()));
                        ws->read(b);
                        b.clear();
                        ws->write(asio::buffer(kSubscribe));
                        ws->read(b);
                        ws->close(websocket::close_code::normal);
                        return 200;
                    } catch (const std::exception&) {
                        return 500;
                    }
                });
            });
        report("connect", r);
    }

    auto fan = [&](const char* what, int n, const std::string& path, bool mqtt) {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        for (int i = 0; i < std::max(1, o.readers); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
        std::atomic<std::uint64_t> count{0};
        std::vector<std::unique_ptr<Subscriber>> subs;
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<Subscriber>();
            s->ws = open_ws(*loops[static_cast<std::size_t>(i) % loops.size()], o, path, mqtt);
            s->count = &count;
            beast::flat_buffer b;
            if (mqtt) {
                s->ws->write(asio::buffer(connect_packet()));
                s->ws->read(b);
                b.clear();
                s->ws->write(asio::buffer(kSubscribe));
                s->ws->read(b);
            } else {
                s->ws->read(b);  // ready
                b.clear();
                s->ws->write(asio::buffer(std::string(R"({"action":"subscribe","topic":"bench/#"})")));
                s->ws->read(b);
            }
            s->read();
            subs.push_back(std::move(s));
        }
        std::vector<std::thread> io;
        for (auto& loop : loops) io.emplace_back([&loop] { loop->run(); });
        auto f = publish_phase(o, count);
        report_fanout(what, f, n);
        for (auto& loop : loops) loop->stop();
        for (auto& t : io) t.join();
        for (auto& s : subs) beast::get_lowest_layer(*s->ws).close();
    };
    fan("mqtt", o.subscribers, "/mqtt", true);
    fan("sockets", o.topic_sockets, "/velk-api/ws", false);
    return 0;
}
