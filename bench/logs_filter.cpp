// FilterLogEvents latency of velk's CloudWatch Logs over HTTP: one keep-alive
// client asks for the same page again and again and times each answer.
//
//   logs_fill.py --deliver build/tests/services/logs/logs_deliver --data-dir D --events 100000
//   velk-server --port 5070 --data-dir D
//   bench_logs_filter --port 5070 --group /aws/lambda/bench --pattern ERROR --runs 50
//
// Reports the events and bytes of one page and min/p50/p99/max latency.
#include "load_client.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    std::string group = "/aws/lambda/bench";
    std::string pattern;  // empty: no message filter
    int limit = 10000;
    int runs = 50;
};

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
    parse_flags(argc, argv,
                {flag("--host", o.host),
                 flag("--port", o.port),
                 flag("--group", o.group),
                 flag("--pattern", o.pattern),
                 flag("--limit", o.limit),
                 flag("--runs", o.runs)},
                usage);

    Connection connection(o.host, o.port);
    const std::string auth = unsigned_auth("logs");
    std::string body = "{\"logGroupName\":" + json_string(o.group) + ",\"limit\":" + std::to_string(o.limit);
    if (!o.pattern.empty()) body += ",\"filterPattern\":" + json_string(o.pattern);
    body += "}";

    Recorder warm_up, recorder;
    std::size_t events = 0, bytes = 0;
    for (int run = 0; run < o.runs + 1; ++run) {
        Recorder& timing = run == 0 ? warm_up : recorder;
        auto [status, page] = timing.timed(
            [&] { return connection.post("application/x-amz-json-1.1", "Logs_20140328.FilterLogEvents", auth, body); });
        if (status != 200) {
            std::fprintf(stderr, "status %u: %s\n", status, page.c_str());
            return 1;
        }
        if (run == 0) {  // warm-up: first statement preparation, page cache
            events = count(page, "\"eventId\"");
            bytes = page.size();
        }
    }
    Results r;
    r.latencies_us = std::move(recorder.latencies_us);
    std::sort(r.latencies_us.begin(), r.latencies_us.end());
    std::printf("FilterLogEvents %s pattern=%s: %zu events, %zu bytes per page\n", o.group.c_str(),
                o.pattern.empty() ? "(none)" : o.pattern.c_str(), events, bytes);
    std::printf("  %d runs: min %.1f ms, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", o.runs, r.min_ms(),
                r.percentile_ms(0.5), r.percentile_ms(0.99), r.max_ms());
    return 0;
}
