#include "server/http_server_impl.h"

#include "core/platform.h"
#include "kit/thread_name.h"
#include "server/websocket_upgrade.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velk::server {

// An accept that fails (most often for want of file descriptors) fails
// again at once while its cause lasts: the loop pauses, longer each time up
// to a second, and reports at most once per interval, so that it neither
// spins nor floods the log. Connections that end free descriptors, and the
// next retry takes the waiting clients from the backlog.
asio::awaitable<void> HttpServer::Impl::accept_loop() {
    using clock = std::chrono::steady_clock;
    constexpr auto first_pause = std::chrono::milliseconds(10);
    constexpr auto longest_pause = std::chrono::milliseconds(1000);
    asio::steady_timer pause_timer(ioc);
    std::chrono::milliseconds pause{0};
    std::optional<clock::time_point> last_report;
    std::uint64_t unreported = 0;
    for (;;) {
        std::size_t k = next_context.fetch_add(1, std::memory_order_relaxed) %
                        (served_contexts.load(std::memory_order_acquire) + 1);
        asio::io_context& home = k == 0 ? ioc : *more_ioc[k - 1];
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(home), use_tuple);
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted) co_return;
            pause = std::clamp(pause * 2, first_pause, longest_pause);
            auto now = clock::now();
            if (!last_report || now - *last_report >= settings.accept_log_interval) {
                spdlog::warn("accept failed error=\"{}\" failures_since_last_report={} retry_in_ms={}", ec.message(),
                             unreported + 1, pause.count());
                last_report = now;
                unreported = 0;
            } else {
                ++unreported;
            }
            pause_timer.expires_after(pause);
            co_await pause_timer.async_wait(use_tuple);
            continue;
        }
        pause = std::chrono::milliseconds(0);
        auto conn = std::make_shared<Conn>(std::move(socket));
        {
            std::lock_guard lock(conns_mu);
            conns.insert(conn);
        }
        auto ex = conn->stream.get_executor();
        asio::co_spawn(ex, session(std::move(conn)), asio::detached);
    }
}

void HttpServer::Impl::begin_shutdown() {
    if (stopping.exchange(true)) return;
    spdlog::info("signal received, not accepting new connections");
    if (shutdown_hook) {
        try {
            shutdown_hook();
        } catch (const std::exception& e) {
            spdlog::error("shutdown hook failed error=\"{}\"", e.what());
        }
    }
    beast::error_code ec;
    if (signals) signals->cancel(ec);
    acceptor.close(ec);
    // The further contexts now run only until their connections are done.
    for (auto& w : more_work) w.reset();
    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard lock(conns_mu);
        open.assign(conns.begin(), conns.end());
    }
    // Idle keep-alive connections close now; busy ones after their answer.
    for (auto& c : open) {
        asio::post(c->stream.get_executor(), [c] {
            if (c->on_stop) return c->on_stop();
            if (c->busy) return;
            beast::error_code e;
            c->stream.socket().shutdown(tcp::socket::shutdown_both, e);
            c->stream.socket().close(e);
        });
    }
    // Parked long polls answer now, with what they have.
    {
        std::lock_guard lock(parked_mu);
        for (const auto& t : parked) asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    websocket::close_all(state);
}

HttpServer::HttpServer(std::shared_ptr<main::AppState> state, ConnectionSettings settings)
    : impl_(std::make_unique<Impl>(std::move(state), settings)) {}
HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::socket_address(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
        if (ec) return std::nullopt;
        return "[" + v6.to_string() + "]:" + std::to_string(port);
    }
    // A bare IPv6 literal ("::1") is as good as its bracketed form.
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
    return addr.to_string() + ":" + std::to_string(port);
}

bool HttpServer::is_loopback_address(const std::string& host) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

std::expected<void, std::string> HttpServer::bind(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    auto addr = asio::ip::make_address(h, ec);
    if (ec) return std::unexpected(ec.message());
    tcp::endpoint ep(addr, port);
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
#if !defined(_WIN32)
    // Lets a restarted server bind while old connections linger in
    // TIME_WAIT. On Windows the same option would let a second server take
    // over a port in use, so it stays off there.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return std::unexpected(ec.message());
    }
    return {};
}

std::uint16_t HttpServer::bound_port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::on_shutdown(std::function<void()> hook) { impl_->shutdown_hook = std::move(hook); }

void HttpServer::run(unsigned io_threads, std::function<void()> then) {
    auto& ioc = impl_->ioc;
    auto& signals = impl_->signals.emplace(ioc);
    beast::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) {
        // Without the handler the server still serves; it then ends only by
        // being killed.
        spdlog::error("could not install the Ctrl-C handler; serving without graceful shutdown error=\"{}\"",
                      ec.message());
    } else {
        signals.async_wait([this](const beast::error_code& e, int) {
            if (!e) impl_->begin_shutdown();
        });
    }
    // Start-up held the stop signals back; one that came meanwhile (even
    // right after the port opened) reaches the handler now and starts the
    // drain at once.
    core::platform::release_stop_signals();
    if (io_threads == 0) io_threads = 1;
    for (unsigned i = 1; i < io_threads; ++i) {
        auto& ctx = *impl_->more_ioc.emplace_back(std::make_unique<asio::io_context>(1));
        impl_->more_work.emplace_back(ctx.get_executor());
        // A context makes its poller (three descriptors) with its first
        // timer or socket. Made by the first accepted connection, it would
        // come when descriptors may have run out, and its failure there
        // would end the process; made now, an accept is all that can fail.
        asio::steady_timer make_poller(ctx);
    }
    asio::co_spawn(ioc, impl_->accept_loop(), asio::detached);

    // The other threads are started by one of their own while this one
    // serves already: the first connection, which comes to this thread's
    // context, need not wait for them all to be made (threads are slow to
    // make on some machines). A context is given connections once its
    // thread runs; one that could not be started leaves its share to the
    // others.
    std::vector<std::thread> threads;
    std::thread starter([&] {
        kit::set_current_thread_name("velk-start");
        try {
            for (auto& ctx : impl_->more_ioc) {
                threads.emplace_back([&ctx = *ctx] {
                    kit::set_current_thread_name("velk-io");
                    ctx.run();
                });
                impl_->served_contexts.fetch_add(1, std::memory_order_release);
            }
        } catch (const std::system_error& ex) {
            spdlog::error("could not start every I/O thread; serving with fewer threads={} error=\"{}\"",
                          threads.size() + 1, ex.what());
        }
        if (then) then();
    });
    ioc.run();
    starter.join();
    for (auto& t : threads) t.join();
    impl_->signals.reset();
}

void HttpServer::stop() {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_shutdown(); });
}

}  // namespace velk::server
