// Throughput of a service written in Lua: N keep-alive clients (one thread
// each) call a json-protocol operation whose handler stores one document,
// so every call runs the handler and commits one transaction of the
// service's document database.
//
//   velk-server --port 5070 --ephemeral --lua-services tests/e2e/lua_bundle
//   bench_lua_service_store --port 5070 --clients 32 --seconds 5 --keys 1000
//
// Each client writes its own `--keys` documents in turn (an insert the
// first time, an update afterwards).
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
    int keys = 1000;
    int bytes = 128;
};

void usage() {
    std::puts(
        "bench_lua_service_store: Lua service calls that store a document, against a running velk-server\n"
        "started with --lua-services tests/e2e/lua_bundle\n"
        "  --host H        server host (127.0.0.1)\n"
        "  --port P        server port (5070)\n"
        "  --clients N     concurrent keep-alive clients (32)\n"
        "  --seconds S     how long to call (5)\n"
        "  --keys N        documents each client writes in turn (1000)\n"
        "  --bytes N       size of each document's text member (128)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--keys", o.keys), flag("--bytes", o.bytes)},
                usage);
    if (o.keys < 1) o.keys = 1;
    const std::string text(static_cast<std::size_t>(o.bytes), 't');

    JsonClient probe(o.host, o.port, "Widgets.", "widgets");
    auto [status, body] = probe.call("Store", "{\"Id\":\"probe\",\"Text\":\"x\"}");
    if (status != 200) {
        std::fprintf(stderr, "Store: status %u: %s\n", status, body.c_str());
        return 1;
    }

    auto results = run_clients(
        o.clients, o.seconds, [&](int) { return JsonClient(o.host, o.port, "Widgets.", "widgets"); },
        [&](JsonClient& client, int index, long n, Recorder& recorder) {
            std::string id = "c" + std::to_string(index) + "-" + std::to_string(n % o.keys);
            std::string request = "{\"Id\":" + json_string(id) + ",\"Text\":" + json_string(text) + "}";
            recorder.timed([&] { return client.call("Store", request); });
        });
    std::printf("Lua service Store: %d clients, %d keys per client, %d-byte documents\n", o.clients, o.keys,
                o.bytes);
    report("store", results);
    return results.errors == 0 ? 0 : 1;
}
