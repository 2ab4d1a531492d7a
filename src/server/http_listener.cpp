#include "server/http_server_impl.h"
#include "server/write_watch.h"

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
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velk::server {

void HttpServer::Impl::await_request(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(conns_mu);
    if (conn->waiting_mark != 0) return;
    conn->waiting_mark = ++last_waiting_mark;
    waiting.emplace(conn->waiting_mark, conn);
}

void HttpServer::Impl::begin_request(Conn& conn) {
    std::lock_guard lock(conns_mu);
    if (conn.waiting_mark == 0) return;
    waiting.erase(conn.waiting_mark);
    conn.waiting_mark = 0;
}

// A connection waiting for a request holds nothing but its descriptor (RFC
// 9112, 9.6, lets a server close an idle one at any time; RFC 9113, 9.1, an
// HTTP/2 one with no stream open, after its GOAWAY). One whose header
// is still coming counts as waiting since its last answer or its accept, so
// a header dribbled byte by byte is among the first to go.
std::size_t HttpServer::Impl::close_waiting(std::size_t most) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Conn>>> chosen;
    {
        std::lock_guard lock(conns_mu);
        while (chosen.size() < most && !waiting.empty()) {
            auto oldest = waiting.begin();
            chosen.emplace_back(oldest->first, std::move(oldest->second));
            waiting.erase(oldest);
            ++closing_waiting;
        }
    }
    for (auto& [mark, c] : chosen) {
        asio::post(c->stream.get_executor(), [this, c, mark] {
            {
                std::lock_guard lock(conns_mu);
                --closing_waiting;
                // Its request began meanwhile: it is answered as usual.
                if (c->waiting_mark != mark) return;
            }
            if (c->on_make_room) return c->on_make_room();
            beast::error_code e;
            c->stream.socket().shutdown(tcp::socket::shutdown_both, e);
            c->stream.socket().close(e);
        });
    }
    return chosen.size();
}

namespace {

constexpr std::string_view refusal_text = "velk has no descriptor left for another connection\n";
// How many refused connections may wait at once for their first bytes, and
// for how long; each holds a descriptor from the reserve meanwhile.
constexpr std::size_t most_refusals_waiting = 8;
constexpr auto refusal_listen_bound = std::chrono::milliseconds(1000);

// HTTP/2's refusal, which a client that sent the preface can read (RFC 9113,
// 3.4: the server's first frame is SETTINGS): an empty SETTINGS, then a
// GOAWAY that says no stream was taken, so that every request may be sent
// again, with ENHANCE_YOUR_CALM and the reason as its debug data.
std::string http2_refusal() {
    constexpr std::uint32_t goaway_type = 0x7, settings_type = 0x4, enhance_your_calm = 0xb;
    auto frame_header = [](std::string& out, std::size_t length, std::uint32_t type) {
        out += static_cast<char>((length >> 16) & 0xff);
        out += static_cast<char>((length >> 8) & 0xff);
        out += static_cast<char>(length & 0xff);
        out += static_cast<char>(type);
        out += '\0';          // flags
        out.append(4, '\0');  // stream 0
    };
    std::string out;
    frame_header(out, 0, settings_type);
    frame_header(out, 8 + refusal_text.size() - 1, goaway_type);
    out.append(4, '\0');  // last stream id: none
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((enhance_your_calm >> shift) & 0xff);
    out += refusal_text.substr(0, refusal_text.size() - 1);
    return out;
}

// A handler that throws is a fault of ours (each connection's coroutines
// catch their own): it is logged and the context runs on, so that it never
// ends the process.
void run_context(asio::io_context& ctx) {
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (const std::exception& e) {
            spdlog::error("an I/O handler failed; serving on error=\"{}\"", e.what());
        } catch (...) {
            spdlog::error("an I/O handler failed; serving on error=\"unknown\"");
        }
    }
}

}  // namespace

void log_connection_fault(std::string_view kind, const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        spdlog::error("{} connection failed; connection ends error=\"{}\"", kind, e.what());
    } catch (...) {
        spdlog::error("{} connection failed; connection ends error=\"unknown\"", kind);
    }
}

void HttpServer::Impl::end_connection(const std::shared_ptr<Conn>& conn) {
    beast::error_code ec;
    conn->stop_timer.cancel();
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.socket().close(ec);
    begin_request(*conn);
    conn->lease.reset();
    std::lock_guard lock(conns_mu);
    conns.erase(conn);
}

namespace {

// Every accepted socket writes what it is given at once. With Nagle's
// algorithm a write that follows one not yet acknowledged waits for that
// acknowledgement, which a client that has nothing to send delays by up to
// 40 ms: an answer that goes out in more than one write (an HTTP/2 frame
// after a WINDOW_UPDATE, a body after its head, a WebSocket message) would
// wait that long. What belongs together is gathered into one write instead
// (an HTTP/2 session's frames, a WebSocket batch held with hold_segments).
// Set at the accept, before a byte is read: it holds whatever protocol the
// connection turns out to speak, refusals included.
template <class Socket>
void send_at_once(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// Asio opens and accepts sockets without close-on-exec: a command a Lua
// handler starts (`os.execute("sleep 60 &")`) would keep the port, or a
// client's connection, after the server is gone.
template <class Socket>
void keep_from_children(Socket& socket) {
    core::platform::keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
}

// Nothing here waits: a new socket's send buffer takes the answer whole, or
// it is not sent. What the client sent already is read first, so that the
// close does not reset the connection before the answer is read.
void refuse_now(tcp::socket& socket) {
    static const std::string http1_answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(refusal_text.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" +
        std::string(refusal_text);
    static const std::string http2_answer = http2_refusal();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::string first;
    auto drain = [&] {
        char sink[4096];
        for (int i = 0; i < 16 && !ec; ++i) {
            std::size_t n = socket.read_some(asio::buffer(sink), ec);
            if (first.size() < http2_preface.size())
                first.append(sink, std::min(n, http2_preface.size() - first.size()));
            if (n == 0) break;
        }
        ec = {};
    };
    if (!ec) {
        drain();
        // A client with prior knowledge of HTTP/2 opens with the preface;
        // anything else is HTTP/1.1.
        const bool http2 = !first.empty() && http2_preface.starts_with(first);
        socket.write_some(asio::buffer(http2 ? http2_answer : http1_answer), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        drain();
    }
    socket.close(ec);
}

// A client speaks first: its first bytes, which say its protocol, are waited
// for, briefly; then it is answered. One silent past the bound is answered
// in HTTP/1.1.
asio::awaitable<void> refuse_when_heard(tcp::socket socket) {
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    asio::steady_timer bound(held->get_executor());
    bound.expires_after(refusal_listen_bound);
    bound.async_wait([held](const beast::error_code& ec) {
        beast::error_code ignored;
        if (!ec) held->cancel(ignored);
    });
    co_await held->async_wait(tcp::socket::wait_read, use_tuple);
    bound.cancel();
    refuse_now(*held);
}

}  // namespace

void HttpServer::Impl::refuse_over_budget(tcp::socket socket) {
    if (refusals_waiting.fetch_add(1) < most_refusals_waiting) {
        auto ex = socket.get_executor();
        asio::co_spawn(ex, refuse_when_heard(std::move(socket)), [this](std::exception_ptr fault) {
            --refusals_waiting;
            if (fault) log_connection_fault("refused", fault);
        });
        return;
    }
    --refusals_waiting;
    refuse_now(socket);
}

// An accept that fails (most often for want of file descriptors) fails
// again at once while its cause lasts: the loop pauses, longer each time up
// to a second, and reports at most once per interval, so that it neither
// spins nor floods the log. Connections waiting for a request are closed to
// give descriptors back, and the next retry takes the waiting clients from
// the backlog.
//
// Each accepted connection takes a share of the connection budget. When the
// budget runs low, connections waiting for a request are closed, the oldest
// first; one that finds it spent (every connection is busy with a request,
// an HTTP/2 session or a WebSocket) is answered 503 and closed at once.
asio::awaitable<void> HttpServer::Impl::accept_loop() {
    using clock = std::chrono::steady_clock;
    constexpr auto first_pause = std::chrono::milliseconds(10);
    constexpr auto longest_pause = std::chrono::milliseconds(1000);
    // Closed per accepted connection while the budget runs low: a few, so
    // that the budget recovers faster than clients open connections.
    constexpr std::size_t most_closed_per_accept = 4;
    asio::steady_timer pause_timer(ioc);
    std::chrono::milliseconds pause{0};
    std::optional<clock::time_point> last_report, last_close_report;
    std::uint64_t unreported = 0, closed_unreported = 0;
    auto report_closed = [&](std::size_t closed) {
        closed_unreported += closed;
        auto now = clock::now();
        if (closed_unreported == 0 || (last_close_report && now - *last_close_report < settings.accept_log_interval))
            return;
        spdlog::warn(
            "closing connections waiting for a request, oldest first: the descriptor budget runs low "
            "open={} budget={} closed_since_last_report={}",
            connection_budget->in_use(), connection_budget->capacity(), closed_unreported);
        last_close_report = now;
        closed_unreported = 0;
    };
    for (;;) {
        std::size_t k = next_context.fetch_add(1, std::memory_order_relaxed) %
                        (served_contexts.load(std::memory_order_acquire) + 1);
        asio::io_context& home = k == 0 ? ioc : *more_ioc[k - 1];
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(home), use_tuple);
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted) co_return;
            pause = std::clamp(pause * 2, first_pause, longest_pause);
            if (ec == asio::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system) {
                std::size_t closed = close_waiting(most_closed_per_accept);
                report_closed(closed);
                if (closed > 0) pause = first_pause;
            }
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
        keep_from_children(socket);
        send_at_once(socket);
        SocketBudget::Lease lease = connection_budget->acquire();
        std::size_t closing = 0;
        {
            std::lock_guard lock(conns_mu);
            closing = closing_waiting;
        }
        std::size_t to_close = SocketBudget::to_close(connection_budget->in_use() + (lease ? 0 : 1),
                                                      connection_budget->capacity(), closing, most_closed_per_accept);
        if (to_close > 0) report_closed(close_waiting(to_close));
        if (!lease) {
            if (connection_budget->refusal_to_report(clock::now(), settings.accept_log_interval))
                spdlog::warn(
                    "refusing connections with 503: {} are open, the most the descriptor limit allows "
                    "beside the descriptors kept for files",
                    connection_budget->in_use());
            refuse_over_budget(std::move(socket));
            continue;
        }
        auto conn = std::make_shared<Conn>(std::move(socket));
        conn->lease = std::move(lease);
        {
            std::lock_guard lock(conns_mu);
            conns.insert(conn);
        }
        auto ex = conn->stream.get_executor();
        asio::co_spawn(ex, session(conn), [this, conn](std::exception_ptr fault) {
            if (!fault) return;
            log_connection_fault("HTTP", fault);
            end_connection(conn);
        });
    }
}

void HttpServer::Impl::begin_shutdown() {
    if (stopping.exchange(true)) return;
    beast::error_code ec;
    if (signals) signals->cancel(ec);
    if (shutdown_hook) {
        try {
            shutdown_hook();
        } catch (const std::exception& e) {
            spdlog::error("shutdown hook failed error=\"{}\"", e.what());
        }
    }
    // Said once the hook has taken over the stop signals: a further one
    // from someone who saw this line reaches it.
    spdlog::info("signal received, not accepting new connections");
    acceptor.close(ec);
    // The further contexts now run only until their connections are done.
    for (auto& w : more_work) w.reset();
    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard lock(conns_mu);
        open.assign(conns.begin(), conns.end());
    }
    // Idle keep-alive connections close now; busy ones after their answer,
    // or at the stop grace, whatever the client does meanwhile (a body that
    // trickles or stalls, an answer it does not read).
    for (auto& c : open) {
        asio::post(c->stream.get_executor(), [c] {
            if (c->on_stop) return c->on_stop();
            // What a client has not taken by then will not reach it through
            // velk: a reset, so that the system does not keep it past the
            // process.
            auto close = [c] { cut_socket(c->stream.socket()); };
            if (!c->busy) return close();
            c->stop_timer.expires_after(stop_grace);
            c->stop_timer.async_wait([c, close](const beast::error_code& ec) {
                if (ec) return;
                spdlog::info("connection still busy at the end of the stop grace; closed");
                close();
            });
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
    if (!ec) keep_from_children(a);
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
    impl_->connection_budget =
        std::make_unique<SocketBudget>(SocketBudget::connections_for(impl_->settings.descriptor_limit, io_threads));
    impl_->streamed_files = std::make_shared<SocketBudget>(
        SocketBudget::streamed_files_for(impl_->settings.descriptor_limit, io_threads));
    if (impl_->settings.descriptor_limit)
        spdlog::info("at most {} connections at once; past {} those waiting for a request are closed, oldest first; "
                     "at most {} downloads streamed from their files at once",
                     impl_->connection_budget->capacity(),
                     SocketBudget::low_mark(impl_->connection_budget->capacity()), impl_->streamed_files->capacity());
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
                    run_context(ctx);
                });
                impl_->served_contexts.fetch_add(1, std::memory_order_release);
            }
        } catch (const std::system_error& ex) {
            spdlog::error("could not start every I/O thread; serving with fewer threads={} error=\"{}\"",
                          threads.size() + 1, ex.what());
        }
        if (then) then();
    });
    run_context(ioc);
    starter.join();
    for (auto& t : threads) t.join();
    // The signal set stays until the server goes: its end hands the stop
    // signals back to the system's default, which would undo a shutdown
    // hook's own handler while the caller still stops.
}

void HttpServer::stop() {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_shutdown(); });
}

}  // namespace velk::server
