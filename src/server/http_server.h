// HttpServer: the HTTP/1.1 listener and its connections (Boost.Beast, one
// coroutine per connection), serving the router and the dispatcher until
// SIGINT or SIGTERM (or `stop`).
//
// On the signal it stops accepting, closes idle keep-alive connections, lets
// every request in progress finish (its answer carries "connection: close"),
// and returns from `run` once the last connection has ended and the I/O
// threads have been joined. The blocking pool is the caller's to shut down.
#pragma once

#include "server/app_state.h"
#include "server/socket_budget.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk::server {

// Once the stop signal has come, how long a connection busy with a request
// (an HTTP/1.1 request, an HTTP/2 stream, a WebSocket's close) has to finish,
// a client that stops sending or reading included; then it is closed. Work
// of the services still going then is ended too (a function's run).
inline constexpr auto stop_grace = std::chrono::seconds(2);

class HttpServer {
public:
    explicit HttpServer(std::shared_ptr<main::AppState> state, ConnectionSettings settings = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The socket address text of `host`, ":" and `port` ("127.0.0.1:5070",
    // "[::1]:5070"); none when `host` is not an IPv4 literal or an IPv6
    // literal, bare or bracketed. Host names are not resolved.
    static std::optional<std::string> socket_address(const std::string& host, std::uint16_t port);
    // Whether `host` is a loopback address literal (127.0.0.0/8, "::1"),
    // read as the socket layer reads addresses. Host names are not resolved.
    static bool is_loopback_address(const std::string& host);

    // Binds and listens; the error is the system's text.
    std::expected<void, std::string> bind(const std::string& host, std::uint16_t port);
    // The port actually bound (useful with port 0).
    std::uint16_t bound_port() const;

    // Run once when the shutdown signal arrives, before connections drain.
    // A further stop signal is swallowed unless the hook takes the signals
    // over (with a handler of its own, which stays until the server goes).
    void on_shutdown(std::function<void()> hook);

    // Serves on `io_threads` threads until the shutdown signal; blocks.
    // The calling thread serves at once; another starts the other I/O
    // threads and then runs `then` (work that must not hold back the first
    // answer), and has ended when `run` returns.
    void run(unsigned io_threads, std::function<void()> then = {});

    // The shutdown the signal starts, from any thread, once `run` has been
    // entered (an in-process server, in tests).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::server
