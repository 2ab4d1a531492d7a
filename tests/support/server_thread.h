// An HttpServer serving in this process, on a loopback port of the system's
// choosing and a thread of its own, for tests that reach it over sockets and
// read its state directly.
#pragma once

#include "server/app_state.h"
#include "server/http_server.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace velk::test_support {

class ServerThread {
public:
    ServerThread() = default;
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() { stop(); }

    // Binds 127.0.0.1 and serves `state` on `io_threads` I/O threads; the
    // system's text when the bind fails.
    std::expected<void, std::string> start(std::shared_ptr<server::main::AppState> state, unsigned io_threads = 2) {
        state_ = std::move(state);
        server_ = std::make_unique<server::HttpServer>(state_);
        auto bound = server_->bind("127.0.0.1", 0);
        if (!bound) return bound;
        runner_ = std::thread([this, io_threads] { server_->run(io_threads); });
        return {};
    }

    // Stops serving and shuts the state's blocking pool down.
    void stop() {
        if (runner_.joinable()) {
            server_->stop();
            runner_.join();
        }
        if (state_ && state_->pool) state_->pool->shutdown();
    }

    std::uint16_t port() const { return server_->bound_port(); }

private:
    std::shared_ptr<server::main::AppState> state_;
    std::unique_ptr<server::HttpServer> server_;
    std::thread runner_;
};

}  // namespace velk::test_support
