// STS throughput over HTTP: N keep-alive clients (one thread each) call one
// STS action as fast as they can, each request timed on its own.
//
//   velk-server --port 5070 --ephemeral        (or --data-dir DIR)
//   bench_sts_load --port 5070 --clients 32 --seconds 5 --mode identity
//   bench_sts_load --port 5070 --clients 32 --seconds 5 --mode assume
//
// identity: GetCallerIdentity signed with the key of a role session the
//           bench makes first (a session lookup per request, beside the
//           account resolution every signed request makes).
// assume:   AssumeRole, each request minting and recording a session.
#include "load_client.h"

#include <cstdio>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 5;
    std::string mode = "identity";
};

void usage() {
    std::puts(
        "bench_sts_load: STS throughput against a running velk-server\n"
        "  --host H        server host (127.0.0.1)\n"
        "  --port P        server port (5070)\n"
        "  --clients N     concurrent keep-alive clients (32)\n"
        "  --seconds S     how long to run (5)\n"
        "  --mode M        identity (GetCallerIdentity with a session key) or assume (AssumeRole)");
}

constexpr const char* kForm = "application/x-www-form-urlencoded; charset=utf-8";

std::string auth_for(const std::string& key) {
    return "AWS4-HMAC-SHA256 Credential=" + key + "/20240101/us-east-1/sts/aws4_request, SignedHeaders=host, "
                                                  "Signature=0";
}

std::string element(const std::string& body, const std::string& name) {
    auto open = "<" + name + ">";
    auto start = body.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    return body.substr(start, body.find('<', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--mode", o.mode)},
                usage);
    if (o.mode != "identity" && o.mode != "assume") {
        usage();
        return 2;
    }
    const std::string assume =
        "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fbench"
        "&RoleSessionName=bench";

    std::string auth = unsigned_auth("sts");
    if (o.mode == "identity") {
        Connection setup(o.host, o.port);
        auto [status, body] = setup.post(kForm, "", auth, assume);
        std::string key = element(body, "AccessKeyId");
        if (status != 200 || key.empty()) {
            std::fprintf(stderr, "AssumeRole: status %u: %s\n", status, body.c_str());
            return 1;
        }
        auth = auth_for(key);
        auto check = setup.post(kForm, "", auth, "Action=GetCallerIdentity&Version=2011-06-15");
        if (element(check.second, "Account") != "111122223333") {
            std::fprintf(stderr, "the session key does not resolve: %s\n", check.second.c_str());
            return 1;
        }
    }
    const std::string body = o.mode == "identity" ? "Action=GetCallerIdentity&Version=2011-06-15" : assume;

    auto results = run_clients(
        o.clients, o.seconds, [&](int) { return Connection(o.host, o.port); },
        [&](Connection& c, int, long, Recorder& recorder) {
            recorder.timed([&] { return c.post(kForm, "", auth, body); });
        });
    std::printf("%s: %d clients\n", o.mode == "identity" ? "GetCallerIdentity (session key)" : "AssumeRole",
                o.clients);
    report(o.mode.c_str(), results);
    return results.errors == 0 ? 0 : 1;
}
