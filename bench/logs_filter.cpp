// FilterLogEvents latency of velk's CloudWatch Logs over HTTP: one keep-alive
// client asks for the same page again and again and times each answer.
//
//   logs_fill.py --deliver build/tests/services/logs/logs_deliver --data-dir D --events 100000
//   velk-server --port 5070 --data-dir D
//   bench_logs_filter --port 5070 --group /aws/lambda/bench --pattern ERROR --runs 50
//
// Reports the events and bytes of one page and min/p50/p99/max latency.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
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
    std::string group = "/aws/lambda/bench";
    std::string pattern;  // empty: no message filter
    int limit = 10000;
    int runs = 50;
};

const char* kAuth =
    "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/logs/aws4_request, SignedHeaders=host, Signature=0";

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::size_t count(const std::string& body, const std::string& what) {
    std::size_t n = 0;
    for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + what.size())) ++n;
    return n;
}

void usage() {
    std::puts(
        "bench_logs_filter: FilterLogEvents latency against a running velk-server\n"
        "  --host H        server host (127.0.0.1)\n"
        "  --port P        server port (5070)\n"
        "  --group NAME    log group (/aws/lambda/bench)\n"
        "  --pattern TEXT  filterPattern (none)\n"
        "  --limit N       page size (10000)\n"
        "  --runs N        requests to time (50)");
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
        else if (a == "--group") o.group = next();
        else if (a == "--pattern") o.pattern = next();
        else if (a == "--limit") o.limit = std::atoi(next().c_str());
        else if (a == "--runs") o.runs = std::atoi(next().c_str());
        else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }

    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    tcp::resolver resolver(ioc);
    stream.connect(resolver.resolve(o.host, o.port));
    stream.socket().set_option(tcp::no_delay(true));
    const std::string host = o.host + ":" + o.port;
    std::string body = "{\"logGroupName\":" + json_string(o.group) + ",\"limit\":" + std::to_string(o.limit);
    if (!o.pattern.empty()) body += ",\"filterPattern\":" + json_string(o.pattern);
    body += "}";

    std::vector<double> ms;
    std::size_t events = 0, bytes = 0;
    for (int run = 0; run < o.runs + 1; ++run) {
        http::request<http::string_body> req{http::verb::post, "/", 11};
        req.set(http::field::host, host);
        req.set(http::field::content_type, "application/x-amz-json-1.1");
        req.set("x-amz-target", "Logs_20140328.FilterLogEvents");
        req.set(http::field::authorization, kAuth);
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        auto t0 = Clock::now();
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1ull << 30);
        http::read(stream, buffer, parser);
        auto t1 = Clock::now();
        auto res = parser.release();
        if (res.result_int() != 200) {
            std::fprintf(stderr, "status %u: %s\n", res.result_int(), res.body().c_str());
            return 1;
        }
        if (run == 0) {  // warm-up: first statement preparation, page cache
            events = count(res.body(), "\"eventId\"");
            bytes = res.body().size();
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    std::printf("FilterLogEvents %s pattern=%s: %zu events, %zu bytes per page\n", o.group.c_str(),
                o.pattern.empty() ? "(none)" : o.pattern.c_str(), events, bytes);
    std::printf("  %d runs: min %.1f ms, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", o.runs, ms.front(), pct(0.5),
                pct(0.99), ms.back());
    return 0;
}
