// The API Gateway v2 control plane over HTTP: each client, in a loop,
// creates an API, an integration and a route, reads the three back, then
// deletes the route, the integration and the API. Figures per operation and
// for all of them; the number of APIs stays flat, so a long run measures the
// same state throughout.
//
//   velk-server --port 5070 --ephemeral
//   bench_apigw_control_plane --port 5070 --clients 16 --seconds 5
#include "load_client.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 16;
    double seconds = 5;
};

// The value of "member":"..." in a small JSON answer.
std::string member(const std::string& json, const std::string& name) {
    auto key = "\"" + name + "\":\"";
    auto at = json.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
}

enum Op { CreateApi, CreateIntegration, CreateRoute, GetApi, GetIntegration, GetRoute, DeleteRoute,
          DeleteIntegration, DeleteApi, kOps };
constexpr std::array<const char*, kOps> kOpNames = {"create-api", "create-integ", "create-route",
                                                    "get-api",    "get-integ",    "get-route",
                                                    "del-route",  "del-integ",    "del-api"};

// Latencies of one client per operation; merged once the run is over.
struct PerOp {
    std::array<Recorder, kOps> ops;
};

void usage() {
    std::puts(
        "bench_apigw_control_plane: API Gateway v2 create/get/delete of APIs, integrations and routes\n"
        "  --host H       server host (127.0.0.1)\n"
        "  --port P       server port (5070)\n"
        "  --clients N    HTTP clients, one thread each (16)\n"
        "  --seconds S    length of the run (5)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds)},
                usage);

    std::vector<PerOp> per_client(static_cast<std::size_t>(o.clients));
    std::uint64_t refused = 0;
    std::mutex mu;
    auto r = run_clients(
        o.clients, o.seconds, [&](int) { return Connection(o.host, o.port); },
        [&](Connection& c, int i, long, Recorder& rec) {
            auto& mine = per_client[static_cast<std::size_t>(i)].ops;
            // One request, timed for the whole run and for its operation;
            // any 2xx is a success.
            auto call = [&](Op op, http::verb verb, const std::string& target, const std::string& body) {
                http::request<http::string_body> req{verb, target, 11};
                if (!body.empty()) req.set(http::field::content_type, "application/json");
                req.body() = body;
                std::string answer;
                auto start = Clock::now();
                auto status = rec.timed([&] {
                    auto res = c.send(req);
                    answer = std::move(res.body());
                    unsigned s = res.result_int();
                    return s >= 200 && s < 300 ? 200u : s;
                });
                mine[op].latencies_us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                if (status != 200) {
                    ++mine[op].errors;
                    std::lock_guard lock(mu);
                    if (refused++ < 5)
                        std::fprintf(stderr, "%s %s: %u %s\n", kOpNames[op], target.c_str(), status, answer.c_str());
                }
                return answer;
            };
            std::string api = member(call(CreateApi, http::verb::post, "/v2/apis",
                                          R"({"name":"bench","protocolType":"WEBSOCKET",)"
                                          R"("routeSelectionExpression":"$request.body.action"})"),
                                     "apiId");
            if (api.empty()) return;
            std::string base = "/v2/apis/" + api;
            std::string integ = member(call(CreateIntegration, http::verb::post, base + "/integrations",
                                            R"({"integrationType":"AWS_PROXY",)"
                                            R"("integrationUri":"functions/echo/invocations"})"),
                                       "integrationId");
            std::string route = member(call(CreateRoute, http::verb::post, base + "/routes",
                                            R"({"routeKey":"join","target":"integrations/)" + integ + "\"}"),
                                       "routeId");
            call(GetApi, http::verb::get, base, {});
            call(GetIntegration, http::verb::get, base + "/integrations/" + integ, {});
            call(GetRoute, http::verb::get, base + "/routes/" + route, {});
            call(DeleteRoute, http::verb::delete_, base + "/routes/" + route, {});
            call(DeleteIntegration, http::verb::delete_, base + "/integrations/" + integ, {});
            call(DeleteApi, http::verb::delete_, base, {});
        });
    report("all", r);
    for (int op = 0; op < kOps; ++op) {
        Results per;
        per.seconds = r.seconds;
        for (auto& client : per_client) {
            auto& rec = client.ops[static_cast<std::size_t>(op)];
            per.latencies_us.insert(per.latencies_us.end(), rec.latencies_us.begin(), rec.latencies_us.end());
            per.errors += rec.errors;
        }
        std::sort(per.latencies_us.begin(), per.latencies_us.end());
        report(kOpNames[static_cast<std::size_t>(op)], per);
    }
    return r.errors == 0 ? 0 : 1;
}
