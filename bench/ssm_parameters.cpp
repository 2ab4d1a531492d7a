// SSM Parameter Store reads over HTTP: N keep-alive clients (one thread
// each) call GetParameter or walk GetParametersByPath pages as fast as they
// can, each request timed on its own.
//
//   velk-server --port 5070 --ephemeral
//   bench_ssm_parameters --port 5070 --clients 32 --seconds 5 --mode both
//
// Creates `--parameters` String parameters, `--under` of them below the
// queried path "/bench/path" and the rest below "/bench/other/{n}", then
// reads: GetParameter of each parameter in turn, or GetParametersByPath of
// "/bench/path" page by page (10 per page, following NextToken). `--mode
// page` times single pages over and over instead: the first page of
// "/bench/path", its page at offset 50, the first recursive page of "/",
// and a path that matches nothing; run it with one client at two store
// sizes to see whether a page's cost follows the store.
#include "load_client.h"

#include <cstdio>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    std::string mode = "both";
    int clients = 32;
    double seconds = 5;
    int parameters = 1000;
    int under = 100;
};

void usage() {
    std::puts(
        "bench_ssm_parameters: GetParameter and GetParametersByPath throughput against a running velk-server\n"
        "  --host H          server host (127.0.0.1)\n"
        "  --port P          server port (5070)\n"
        "  --mode M          get, path, both or page (both)\n"
        "  --clients N       concurrent keep-alive clients (32)\n"
        "  --seconds S       how long to read, per mode (5)\n"
        "  --parameters N    parameters to create (1000)\n"
        "  --under N         of them below the queried path (100)");
}

std::string name_of(int i, int under) {
    if (i < under) return "/bench/path/p" + std::to_string(i);
    return "/bench/other/" + std::to_string(i % 10) + "/p" + std::to_string(i);
}

// The NextToken of a GetParametersByPath answer, or "" when it has none.
std::string next_token(const std::string& body) {
    const std::string key = "\"NextToken\":\"";
    auto at = body.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--mode", o.mode), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--parameters", o.parameters), flag("--under", o.under)},
                usage);
    if (o.parameters < 1) o.parameters = 1;

    JsonClient setup(o.host, o.port, "AmazonSSM.", "ssm");
    for (int i = 0; i < o.parameters; ++i) {
        auto [status, body] = setup.call("PutParameter", "{\"Name\":" + json_string(name_of(i, o.under)) +
                                                             ",\"Value\":\"value-" + std::to_string(i) +
                                                             "\",\"Type\":\"String\",\"Overwrite\":true}");
        if (status != 200) {
            std::fprintf(stderr, "PutParameter: status %u: %s\n", status, body.c_str());
            return 1;
        }
    }
    std::printf("SSM: %d clients, %d parameters, %d below /bench/path\n", o.clients, o.parameters, o.under);
    auto open = [&](int) { return JsonClient(o.host, o.port, "AmazonSSM.", "ssm"); };
    std::uint64_t errors = 0;

    if (o.mode == "get" || o.mode == "both") {
        std::vector<std::string> bodies;
        for (int i = 0; i < o.parameters; ++i) bodies.push_back("{\"Name\":" + json_string(name_of(i, o.under)) + "}");
        auto results = run_clients(o.clients, o.seconds, open, [&](JsonClient& client, int index, long n, Recorder& r) {
            const auto& body = bodies[static_cast<std::size_t>(index * 31 + n) % bodies.size()];
            r.timed([&] { return client.call("GetParameter", body); });
        });
        report("get", results);
        errors += results.errors;
    }
    if (o.mode == "path" || o.mode == "both") {
        auto results = run_clients(o.clients, o.seconds, open, [&](JsonClient& client, int, long, Recorder& r) {
            // One request per page: the token of the last answer leads to the next.
            thread_local std::string token;
            std::string body = "{\"Path\":\"/bench/path\",\"MaxResults\":10";
            if (!token.empty()) body += ",\"NextToken\":" + json_string(token);
            body += "}";
            std::string answer;
            r.timed([&] {
                auto out = client.call("GetParametersByPath", body);
                answer = out.second;
                return out;
            });
            token = next_token(answer);
        });
        report("path", results);
        errors += results.errors;
    }
    if (o.mode == "page") {
        struct Fixed {
            const char* what;
            std::string body;
        };
        const Fixed fixed[] = {
            {"first", "{\"Path\":\"/bench/path\",\"MaxResults\":10}"},
            {"at50", "{\"Path\":\"/bench/path\",\"MaxResults\":10,\"NextToken\":\"50\"}"},
            {"root", "{\"Path\":\"/\",\"Recursive\":true,\"MaxResults\":10}"},
            {"none", "{\"Path\":\"/bench/none\",\"Recursive\":true,\"MaxResults\":10}"},
        };
        for (const auto& f : fixed) {
            auto results = run_clients(o.clients, o.seconds, open, [&](JsonClient& client, int, long, Recorder& r) {
                r.timed([&] { return client.call("GetParametersByPath", f.body); });
            });
            report(f.what, results);
            errors += results.errors;
        }
    }
    return errors == 0 ? 0 : 1;
}
