// HTTP routes throughput: N keep-alive clients (one thread each) GET
// /velk-http/echo/{n} against a running server whose route runs a function
// bound to an HTTP executor; the executor is a small echo server this
// program serves itself, answering every invocation with a fixed proxy
// result. So each request is: the route's selection and event, an
// in-process Invoke, the executor's HTTP round trip, the proxy mapping.
//
//   bench_apigw_http_routes --write-files DIR --echo-port 5071
//   velk-server --port 5070 --ephemeral --http-routes DIR/routes.json --setup DIR/setup.lua
//   bench_apigw_http_routes --port 5070 --echo-port 5071 --clients 32 --seconds 5
#include "load_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace velk::bench;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int echo_port = 5071;
    int clients = 32;
    double seconds = 5;
    std::string write_files;
};

// Answers every request on one connection with the same proxy result.
void serve_echo(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"statusCode":200,"headers":{"content-type":"text/plain"},"body":"ok"})";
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

int write_files(const Options& o) {
    std::ofstream(o.write_files + "/routes.json")
        << R"({"routes":[{"method":"GET","path":"/echo/{n}","function":"echo"}]})" << "\n";
    std::ofstream(o.write_files + "/setup.lua")
        << "velk.lambda.function_(\"echo\", {executor = {url = \"http://127.0.0.1:" << o.echo_port << "/\"}})\n";
    std::printf("wrote %s/routes.json and %s/setup.lua\n", o.write_files.c_str(), o.write_files.c_str());
    return 0;
}

void usage() {
    std::puts(
        "bench_apigw_http_routes: GET /velk-http/echo/{n} against a running velk-server\n"
        "  --write-files DIR  write DIR/routes.json and DIR/setup.lua for the server, then exit\n"
        "  --host H           server host (127.0.0.1)\n"
        "  --port P           server port (5070)\n"
        "  --echo-port P      port of the echo executor this program serves (5071)\n"
        "  --clients N        concurrent keep-alive clients (32)\n"
        "  --seconds S        length of the run (5)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--echo-port", o.echo_port),
                 flag("--clients", o.clients), flag("--seconds", o.seconds), flag("--write-files", o.write_files)},
                usage);
    if (!o.write_files.empty()) return write_files(o);
    start_echo_server(o.echo_port);

    auto open = [&](int) { return Connection(o.host, o.port); };
    auto results = run_clients(o.clients, o.seconds, open, [&](Connection& c, int i, long n, Recorder& rec) {
        http::request<http::string_body> req{http::verb::get, "/velk-http/echo/" + std::to_string(i * 1000000 + n), 11};
        rec.timed([&] {
            auto res = c.send(req);
            return res.result_int();
        });
    });
    report("route", results);
    return results.errors == 0 ? 0 : 1;
}
