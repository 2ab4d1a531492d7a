// GetSecretValue throughput of velk's Secrets Manager over HTTP: N keep-alive
// clients (one thread each) read secrets as fast as they can, each request
// timed on its own.
//
//   velk-server --port 5070 --ephemeral
//   bench_secretsmanager_get --port 5070 --clients 32 --seconds 5 --secrets 100
//
// Creates `--secrets` secrets of `--bytes` bytes first (each with a second
// version, so that the lookup passes more than one), then every client reads
// them in turn by name.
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
    int secrets = 100;
    int bytes = 256;
};

void usage() {
    std::puts(
        "bench_secretsmanager_get: GetSecretValue throughput against a running velk-server\n"
        "  --host H        server host (127.0.0.1)\n"
        "  --port P        server port (5070)\n"
        "  --clients N     concurrent keep-alive clients (32)\n"
        "  --seconds S     how long to read (5)\n"
        "  --secrets N     secrets to create and read (100)\n"
        "  --bytes N       size of each secret's value (256)");
}

std::string secret_name(int i) { return "bench/secret-" + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--secrets", o.secrets), flag("--bytes", o.bytes)},
                usage);
    if (o.secrets < 1) o.secrets = 1;

    JsonClient setup(o.host, o.port, "secretsmanager.", "secretsmanager");
    const std::string value(static_cast<std::size_t>(o.bytes), 'v');
    for (int i = 0; i < o.secrets; ++i) {
        auto [status, body] = setup.call("CreateSecret", "{\"Name\":" + json_string(secret_name(i)) +
                                                             ",\"SecretString\":" + json_string(value) + "}");
        // A server a run already filled keeps its secrets: read those.
        if (status == 400 && body.find("ResourceExistsException") != std::string::npos) continue;
        if (status != 200) {
            std::fprintf(stderr, "CreateSecret: status %u: %s\n", status, body.c_str());
            return 1;
        }
        auto put = setup.call("PutSecretValue", "{\"SecretId\":" + json_string(secret_name(i)) +
                                                    ",\"SecretString\":" + json_string(value) + "}");
        if (put.first != 200) {
            std::fprintf(stderr, "PutSecretValue: status %u: %s\n", put.first, put.second.c_str());
            return 1;
        }
    }

    std::vector<std::string> bodies;
    for (int i = 0; i < o.secrets; ++i) bodies.push_back("{\"SecretId\":" + json_string(secret_name(i)) + "}");

    auto results = run_clients(
        o.clients, o.seconds,
        [&](int) { return JsonClient(o.host, o.port, "secretsmanager.", "secretsmanager"); },
        [&](JsonClient& client, int index, long n, Recorder& recorder) {
            const auto& body = bodies[static_cast<std::size_t>(index + n) % bodies.size()];
            recorder.timed([&] { return client.call("GetSecretValue", body); });
        });
    std::printf("GetSecretValue: %d clients, %d secrets of %d bytes\n", o.clients, o.secrets, o.bytes);
    report("get", results);
    return results.errors == 0 ? 0 : 1;
}
