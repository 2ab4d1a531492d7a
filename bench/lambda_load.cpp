// Lambda read throughput over HTTP: N keep-alive clients (one thread each)
// against a running server, GetFunction on the functions it created, then
// ListFunctions pages of 50 walking the whole list with their markers.
//
//   velk-server --port 5070 --ephemeral
//   bench_lambda_load --port 5070 --clients 32 --functions 500 --seconds 5
#include "load_client.h"

#include <cstdio>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    int functions = 500;
    double seconds = 5;
};

class LambdaClient {
public:
    LambdaClient(const std::string& host, const std::string& port) : connection_(host, port) {}

    std::pair<unsigned, std::string> call(http::verb verb, const std::string& target, std::string body = {}) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::authorization, auth_);
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        auto res = connection_.send(req);
        return {res.result_int(), std::move(res.body())};
    }

private:
    Connection connection_;
    std::string auth_ = unsigned_auth("lambda");
};

std::string function_name(long i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-%06ld", i);
    return name;
}

// The NextMarker of a ListFunctions page, or "" on the last one.
std::string next_marker(const std::string& page) {
    const std::string key = "\"NextMarker\":\"";
    auto at = page.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return page.substr(at, page.find('"', at) - at);
}

void usage() {
    std::puts(
        "bench_lambda_load: Lambda GetFunction and ListFunctions against a running velk-server\n"
        "  --host H         server host (127.0.0.1)\n"
        "  --port P         server port (5070)\n"
        "  --clients N      concurrent keep-alive clients (32)\n"
        "  --functions N    functions created first (500)\n"
        "  --seconds S      length of each phase (5)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--functions", o.functions), flag("--seconds", o.seconds)},
                usage);

    {
        LambdaClient setup(o.host, o.port);
        for (long i = 0; i < o.functions; ++i) {
            std::string body = "{\"FunctionName\":" + json_string(function_name(i)) +
                               ",\"Role\":\"arn:aws:iam::123456789012:role/r\",\"Runtime\":\"python3.12\","
                               "\"Handler\":\"app.handler\",\"Environment\":{\"Variables\":{\"STAGE\":\"bench\"}},"
                               "\"Code\":{\"ZipFile\":\"UEsDBAo=\"},\"Tags\":{\"team\":\"bench\"}}";
            auto [status, out] = setup.call(http::verb::post, "/2015-03-31/functions", body);
            if (status != 201 && status != 409) {
                std::fprintf(stderr, "CreateFunction: status %u: %s\n", status, out.c_str());
                return 1;
            }
        }
    }

    auto open = [&](int) { return LambdaClient(o.host, o.port); };
    auto get = run_clients(o.clients, o.seconds, open, [&](LambdaClient& c, int i, long n, Recorder& rec) {
        std::string target = "/2015-03-31/functions/" + function_name((n * o.clients + i) % o.functions);
        rec.timed([&] { return c.call(http::verb::get, target); });
    });
    report("get", get);

    std::vector<std::string> markers(o.clients);
    auto list = run_clients(o.clients, o.seconds, open, [&](LambdaClient& c, int i, long, Recorder& rec) {
        std::string target = "/2015-03-31/functions?MaxItems=50";
        if (!markers[i].empty()) target += "&Marker=" + markers[i];
        auto [status, page] = rec.timed([&] { return c.call(http::verb::get, target); });
        markers[i] = status == 200 ? next_marker(page) : std::string();
    });
    report("list50", list);
    return get.errors + list.errors == 0 ? 0 : 1;
}
