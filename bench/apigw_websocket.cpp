// WebSocket API stages: round trips through a route with a route response
// (frame in, the route's function run through its HTTP executor, the answer
// back) over N connections, then PostToConnection from M HTTP clients to
// those connections while they read. The function's HTTP executor is a
// small echo server this program serves itself.
//
//   bench_apigw_websocket --write-files DIR --echo-port 5071
//   velk-server --port 5070 --ephemeral --setup DIR/setup.lua
//   bench_apigw_websocket --port 5070 --echo-port 5071 --connections 64 --seconds 5
#include "load_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace velk::bench;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int echo_port = 5071;
    int connections = 64;
    int posters = 32;
    double seconds = 5;
    std::string write_files;
};

void serve_echo(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"reply":"ok"})";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) return;
    }
}

void start_echo_server(int port) {
    // Never destroyed: the detached threads below may still use their
    // sockets while the program exits.
    static auto& io = *new asio::io_context;
    static auto& acceptor =
        *new tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::thread([] {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec) continue;
            std::thread(serve_echo, std::move(socket)).detach();
        }
    }).detach();
}

// The value of "member":"..." in a small JSON answer.
std::string member(const std::string& json, const std::string& name) {
    auto key = "\"" + name + "\":\"";
    auto at = json.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
}

class ApiClient {
public:
    ApiClient(const std::string& host, const std::string& port) : connection_(host, port) {}
    std::string post(const std::string& target, const std::string& body) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        auto res = connection_.send(req);
        if (res.result_int() >= 300) {
            std::fprintf(stderr, "POST %s: %u %s\n", target.c_str(), res.result_int(), res.body().c_str());
            std::exit(1);
        }
        return res.body();
    }

private:
    Connection connection_;
};

struct Ws {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    boost::beast::flat_buffer buffer;
    std::string id;

    Ws(const Options& o, const std::string& path) {
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve(o.host, o.port));
        ws.handshake(o.host + ":" + o.port, path);
        id = member(read(), "connectionId");
    }
    std::string read() {
        buffer.clear();
        ws.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }
};

void usage() {
    std::puts(
        "bench_apigw_websocket: WebSocket API round trips and PostToConnection against a running velk-server\n"
        "  --write-files DIR  write DIR/setup.lua for the server, then exit\n"
        "  --host H           server host (127.0.0.1)\n"
        "  --port P           server port (5070)\n"
        "  --echo-port P      port of the echo executor this program serves (5071)\n"
        "  --connections N    WebSocket connections (64)\n"
        "  --posters N        HTTP clients posting to them (32)\n"
        "  --seconds S        length of each phase (5)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--echo-port", o.echo_port),
                 flag("--connections", o.connections), flag("--posters", o.posters), flag("--seconds", o.seconds),
                 flag("--write-files", o.write_files)},
                usage);
    if (!o.write_files.empty()) {
        std::ofstream(o.write_files + "/setup.lua")
            << "velk.lambda.function_(\"echo\", {executor = {url = \"http://127.0.0.1:" << o.echo_port << "/\"}})\n";
        std::printf("wrote %s/setup.lua\n", o.write_files.c_str());
        return 0;
    }
    start_echo_server(o.echo_port);

    ApiClient api(o.host, o.port);
    std::string api_id = member(
        api.post("/v2/apis", R"({"name":"bench","protocolType":"WEBSOCKET","routeSelectionExpression":"$request.body.action"})"),
        "apiId");
    std::string integ =
        member(api.post("/v2/apis/" + api_id + "/integrations", R"({"integrationUri":"functions/echo/invocations"})"),
               "integrationId");
    std::string route = member(api.post("/v2/apis/" + api_id + "/routes",
                                        R"({"routeKey":"$default","target":"integrations/)" + integ + "\"}"),
                               "routeId");
    api.post("/v2/apis/" + api_id + "/routes/" + route + "/routeresponses", R"({"routeResponseKey":"$default"})");
    api.post("/v2/apis/" + api_id + "/stages", R"({"stageName":"dev","autoDeploy":true})");
    std::string path = "/" + api_id + "/dev";

    auto trips = run_clients(o.connections, o.seconds, [&](int) { return std::make_unique<Ws>(o, path); },
                             [&](std::unique_ptr<Ws>& c, int, long, Recorder& rec) {
                                 rec.timed([&] {
                                     c->ws.text(true);
                                     c->ws.write(asio::buffer(std::string(R"({"action":"ping"})")));
                                     return c->read() == R"({"reply":"ok"})" ? 200 : 500;
                                 });
                             });
    report("trip", trips);

    // PostToConnection: readers drain every connection while the posters push.
    std::vector<std::unique_ptr<Ws>> targets;
    for (int i = 0; i < o.connections; ++i) targets.push_back(std::make_unique<Ws>(o, path));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> received{0};
    std::vector<std::thread> readers;
    for (auto& t : targets) {
        readers.emplace_back([&, ws = t.get()] {
            boost::system::error_code ec;
            while (!done.load()) {
                ws->buffer.clear();
                ws->ws.read(ws->buffer, ec);
                if (ec) return;
                ++received;
            }
        });
    }
    std::string auth = unsigned_auth("execute-api");
    auto posts = run_clients(o.posters, o.seconds, [&](int) { return Connection(o.host, o.port); },
                             [&](Connection& c, int i, long n, Recorder& rec) {
                                 const auto& id = targets[(i + n) % targets.size()]->id;
                                 http::request<http::string_body> req{http::verb::post,
                                                                      path + "/@connections/" + id, 11};
                                 req.set(http::field::authorization, auth);
                                 req.body() = "hello from the bench";
                                 rec.timed([&] { return c.send(req).result_int(); });
                             });
    report("post", posts);
    std::printf("delivered=%llu\n", static_cast<unsigned long long>(received.load()));
    done = true;
    for (auto& t : targets) {
        boost::system::error_code ec;
        t->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& r : readers) r.join();
    return trips.errors + posts.errors == 0 ? 0 : 1;
}
