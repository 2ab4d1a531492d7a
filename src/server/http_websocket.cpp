// The WebSocket take-over: a checked opening handshake on a WebSocket route
// leaves the HTTP loop here. The route's handler decides on the blocking
// pool; a taken connection is answered 101, registered, and served by two
// coroutines on the connection's own executor: the reader (frames in, the
// session's hooks) and the writer (replies, then the send queue, then the
// close frame). Other threads reach the socket only through the
// connection's queue; the writer is woken by a post to the executor.
#include "server/http_io.h"

#include "protocol/scalars.h"
#include "core/platform.h"
#include "server/admin.h"
#include "server/catalogue.h"
#include "server/run_blocking.h"
#include "server/socket_budget.h"
#include "server/websocket/handler.h"
#include "server/websocket_close_guard.h"
#include "server/websocket/registry.h"
#include "server/websocket_upgrade.h"
#include "server/write_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace velk::server {

namespace ws = beast::websocket;

namespace {

using WsStream = ws::stream<CloseGuard<beast::tcp_stream>, false>;

tcp::socket& socket_of(WsStream& stream) { return beast::get_lowest_layer(stream).socket(); }

// Whether a close code a peer sent may stand, as far as Beast leaves it to
// us: Beast refuses the codes RFC 6455 reserves or leaves unused below 3000
// (0-999, 1004-1006, 1015-2999); from 5000 up nothing is defined.
bool close_code_defined(std::uint16_t code) { return code < 5000; }

// How long a close may take, from the moment it is asked, before the socket
// is cut: a peer that stops reading leaves a write (or the close handshake)
// hanging, and neither the connection's end nor a shutdown waits on it.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// The read buffer a connection keeps between messages; a larger one is
// given back after its message.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// A connection that held this much (unsent, or one message read) has the
// allocator hand its free memory back to the system once it ends.
constexpr std::size_t kTrimAfter = 1024 * 1024;

// Holds back partial segments while set, so that a batch of small messages
// written one call at a time leaves as few full segments; clearing it sends
// what is held at once. Only Linux has it; elsewhere each write goes alone.
void hold_segments(tcp::socket& socket, bool hold) {
#if defined(__linux__)
    int value = hold ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
    (void)socket;
    (void)hold;
#endif
}

// What the reader and the writer of one connection share; touched only on
// the connection's executor, except `wake`, which is reached by posts.
struct Link {
    explicit Link(const asio::any_io_executor& ex, tcp::socket& socket, const std::atomic<bool>& stopping)
        : wake(ex), writer_done(ex), cutoff(ex), silence(ex), settle(ex), room(ex), ping(ex), socket(socket),
          stopping(stopping) {}
    asio::steady_timer wake;
    asio::steady_timer writer_done;
    asio::steady_timer cutoff;
    // Runs out when the client stays silent past the session's limit.
    asio::steady_timer silence;
    // Woken when the reader's read ends or reaches the socket (see
    // `wait_for_close_point`).
    asio::steady_timer settle;
    // Woken when a write ends (room may have come back) or a close is asked.
    asio::steady_timer room;
    // The ping rule's period (see `watch_pings`).
    asio::steady_timer ping;
    // Reached only while `writer_running`: the stream outlives the writer.
    tcp::socket& socket;
    // The server's stop has begun.
    const std::atomic<bool>& stopping;
    // What the client takes of every write (see `WriteWatch`).
    std::shared_ptr<WriteWatch> watch;
    // Every byte read from the client's socket (see `CloseGuard`).
    std::shared_ptr<const std::uint64_t> received;
    // The reader has asked the shared budget to wake it once it is given back.
    bool waiting_for_budget = false;
    bool woken = false;
    // The writer has a write under way.
    bool writing = false;
    bool reader_done = false;
    // The reader has a read of the stream under way.
    bool reading = false;
    bool writer_running = true;
    bool cutoff_armed = false;
    // What the client had taken when the cutoff was last armed.
    std::uint64_t taken_at_cutoff = 0;
    // The client has half-closed (its FIN is held back from the stream while
    // something waits to be sent to it), and the end then waits for it to
    // take what the system holds.
    bool half_closed = false;
    bool end_waiting = false;
    // Hands the held FIN on to the stream, which then ends.
    std::function<void()> let_end_go;
    // The ping rule (see `watch_pings`): its period; a ping is asked of the
    // writer; one has been asked since the client was last seen alive; what
    // had been read, and the most taken of what was not a ping, when it was.
    std::optional<std::chrono::milliseconds> ping_every;
    bool ping_wanted = false;
    bool pinged = false;
    std::uint64_t heard_then = 0;
    std::uint64_t taken_then = 0;
    // When the client was last seen alive, at the earliest (the look before
    // the one that saw it), and when the rule last looked.
    std::chrono::steady_clock::time_point quiet_since{};
    std::chrono::steady_clock::time_point last_look{};
    // The bytes of the pings themselves, which a client's system takes
    // whether or not its program reads: they answer for nothing.
    std::uint64_t ping_bytes = 0;
    std::uint64_t ping_generation = 0;
    // Bound to the reader's read and to the writer's close, so that the
    // cutoff ends them wherever they wait (see `arm_cutoff`).
    asio::cancellation_signal read_cancel;
    asio::cancellation_signal close_cancel;
    // A blocking hook is running: nothing is written from the queue.
    bool paused = false;
};

// Ends the connection's socket: a reset when the system still holds bytes
// for the client, which would otherwise stay there past the connection (and
// the process) for a client that does not take them. A cut socket ends what
// waits on the socket; the reader's read and the writer's close may also wait
// on each other inside the stream (each holding a side of it the other
// needs), where no cut reaches them: they are cancelled as well, and a FIN
// held back from the stream goes on to it.
void cut(Link& link) {
    cut_socket(link.socket);
    link.close_cancel.emit(asio::cancellation_type::terminal);
    link.read_cancel.emit(asio::cancellation_type::terminal);
    if (link.let_end_go) link.let_end_go();
}

// Cuts the socket once a close was asked and then, for `kCloseGrace`, the
// writer has not ended and the client has taken nothing (the close frame
// waits behind what it does not take, or its answer never comes). A client
// that takes bytes meanwhile gets its grace again, and the rest of what was
// sent before the close; at the server's stop the first grace ends it.
// Repeats are ignored.
void arm_cutoff(const std::shared_ptr<Link>& link) {
    if (link->cutoff_armed || !link->writer_running) return;
    link->cutoff_armed = true;
    link->taken_at_cutoff = link->watch->taken();
    link->cutoff.expires_after(kCloseGrace);
    link->cutoff.async_wait([link](const beast::error_code& ec) {
        if (ec || !link->writer_running) return;
        auto taken = link->watch->taken();
        if (!link->stopping && !link->watch->stuck() && taken != link->taken_at_cutoff) {
            link->cutoff_armed = false;
            return arm_cutoff(link);
        }
        cut(*link);
    });
}

// A client that takes nothing for the idle timeout while a write to it
// waits is closed with 1008, whatever fills its connection; the close's
// grace then resets the socket, since neither the close frame nor what waits
// before it can reach a client that takes nothing.
void on_stuck(const std::shared_ptr<Link>& link, const std::shared_ptr<websocket::Connection>& connection) {
    link->watch->on_stuck([weak = std::weak_ptr<Link>(link), weak_conn = std::weak_ptr(connection)](
                              WriteWatch::clock::duration took_nothing_for) {
        auto l = weak.lock();
        auto c = weak_conn.lock();
        if (!l || !c || !l->writer_running || c->closed()) return;
        auto replies = c->unsent_replies();
        auto messages = c->unsent_messages();
        spdlog::warn("closing WebSocket connection_id={} with 1008: the client took nothing for {:.1f} s (the idle "
                     "timeout is {:g} s) while {} messages ({} bytes) waited to be sent to it: {} replies, {} "
                     "pushes or deliveries",
                     c->id(), std::chrono::duration<double>(took_nothing_for).count(),
                     std::chrono::duration<double>(l->watch->idle()).count(), messages, c->unsent_bytes(), replies,
                     messages - std::min(messages, replies));
        c->close(1008, "client does not read");
    });
}

// The ping rule of a session that asks for pings: a client is alive while
// it sends anything (a pong too) or takes bytes of what it is sent, other
// than the pings themselves. Once it has been neither for a period it is
// pinged (the ping goes ahead of what is queued, but may wait behind what
// the system holds for the client: the bytes it then takes answer for it),
// and it is cut once that has lasted twice the period. The rule looks every
// eighth of the period, and counts the silence from the look before the one
// that saw the client alive, so that neither a ping nor the cut comes late
// however the client's last word falls between looks: a ping comes within
// a period and an eighth of it, the cut within two periods. A client that
// answers each ping is pinged about once a period; one that reads, however
// far behind, is never cut by it.
std::chrono::milliseconds ping_look_every(std::chrono::milliseconds period) {
    return std::max(period / 8, std::chrono::milliseconds(1));
}

std::uint64_t taken_but_pings(Link& link) {
    const auto taken = link.watch->taken();
    return taken > link.ping_bytes ? taken - link.ping_bytes : 0;
}

void look_for_pings(const std::shared_ptr<Link>& link, const std::shared_ptr<websocket::Connection>& connection) {
    link->ping.expires_after(ping_look_every(*link->ping_every));
    link->ping.async_wait([weak = std::weak_ptr<Link>(link), weak_conn = std::weak_ptr(connection),
                           generation = link->ping_generation](const beast::error_code& ec) {
        auto l = weak.lock();
        auto c = weak_conn.lock();
        if (ec || !l || !c || generation != l->ping_generation || !l->writer_running || c->closed()) return;
        const auto now = std::chrono::steady_clock::now();
        const auto period = *l->ping_every;
        // Only growth counts: what the socket took lags the system's count
        // while a write is under way, and the pings' bytes come off it.
        const auto taken = taken_but_pings(*l);
        if (*l->received != l->heard_then || taken > l->taken_then) {
            l->heard_then = *l->received;
            l->taken_then = std::max(l->taken_then, taken);
            l->quiet_since = l->last_look;
            l->pinged = false;
        }
        l->last_look = now;
        const auto quiet = now - l->quiet_since;
        if (!l->pinged && quiet >= period) {
            spdlog::debug("pinging WebSocket connection_id={}: it sent nothing and took nothing for {:.1f} s",
                          c->id(), std::chrono::duration<double>(quiet).count());
            l->pinged = true;
            l->ping_wanted = true;
            l->woken = true;
            l->wake.cancel();
        } else if (l->pinged && quiet >= 2 * period - ping_look_every(period)) {
            spdlog::info("cutting WebSocket connection_id={}: it sent nothing, not even a pong, and took nothing "
                         "for {:.1f} s, the last {:g} s after a ping (the ping interval is {:g} s)",
                         c->id(), std::chrono::duration<double>(quiet).count(),
                         std::chrono::duration<double>(quiet - period).count(),
                         std::chrono::duration<double>(period).count());
            return cut(*l);
        }
        look_for_pings(l, c);
    });
}

// Starts the rule anew under the session's period: the client counts as
// seen alive now.
void watch_pings(const std::shared_ptr<Link>& link, const std::shared_ptr<websocket::Connection>& connection) {
    ++link->ping_generation;
    link->ping.cancel();
    link->pinged = false;
    if (!link->ping_every) return;
    link->heard_then = *link->received;
    link->taken_then = taken_but_pings(*link);
    link->quiet_since = link->last_look = std::chrono::steady_clock::now();
    look_for_pings(link, connection);
}

// Hands the allocator's free memory back to the system on the pool (it walks
// every heap). Closes that come while one is queued or running share it; one
// that comes while it runs has it run again, so that what that close freed
// goes back too.
void release_free_memory_soon(BlockingPool& pool) {
    static std::atomic<unsigned> asked{0};
    if (asked.fetch_add(1) != 0) return;
    bool taken = pool.submit([] {
        unsigned seen = asked.load();
        for (;;) {
            core::platform::release_free_memory();
            // Asked again meanwhile: once more; else the next close submits anew.
            if (asked.compare_exchange_strong(seen, 0)) break;
        }
    });
    if (!taken) asked = 0;
}

// Runs one session hook: inline when it does not block, else on the pool.
// False when it failed (a program fault): the connection then ends.
template <class F>
asio::awaitable<bool> run_hook(BlockingPool& pool, websocket::Session& session, const std::string& id, F hook) {
    if (!session.may_block()) {
        auto r = run_guarded(hook);
        if (!r) spdlog::error("websocket handler failed connection_id={} error=\"{}\"", id, r.error().what);
        co_return r.has_value();
    }
    auto r = co_await run_blocking(pool, std::move(hook));
    if (!r) spdlog::error("websocket handler failed connection_id={} error=\"{}\"", id, r.error().what);
    co_return r.has_value();
}

// Runs a hook on what the client sent; the writer holds the queue while one
// that may block runs.
template <class F>
asio::awaitable<void> run_client_hook(BlockingPool& pool, websocket::Session& session, Link& link,
                                      websocket::Connection& connection, F hook) {
    bool blocks = session.may_block();
    if (blocks) link.paused = true;
    bool ok = co_await run_hook(pool, session, connection.id(), std::move(hook));
    if (blocks) {
        link.paused = false;
        link.woken = true;
        link.wake.cancel();
    }
    if (!ok) connection.close(1011);
}

// Beast's close sends the close frame and then reads, and discards, up to
// the peer's close; it takes the reading over from a read under way only
// when that read has to wait for the socket. A read that meanwhile works
// through frames already received and ends in a frame error (or the peer's
// close) waits for the writing side, which the close holds while it waits
// for the reading side: neither would ever go on. So the close begins only
// while the reader's read waits for the socket, or while no read is under
// way (the reader starts none once the connection is closing). The cutoff
// bounds the wait: a cut socket ends the read.
asio::awaitable<void> wait_for_close_point(WsStream& stream, Link& link) {
    while (link.reading && !link.reader_done && !stream.next_layer().reading_socket()) {
        link.settle.expires_at(asio::steady_timer::time_point::max());
        co_await link.settle.async_wait(use_tuple);
    }
}

asio::awaitable<void> write_loop(WsStream& stream, std::shared_ptr<Link> link,
                                 std::shared_ptr<websocket::Connection> connection,
                                 std::shared_ptr<websocket::Session> session) {
    auto write = [&](const websocket::OutboundMessage& m, bool reply) -> asio::awaitable<bool> {
        stream.binary(m.kind == websocket::OutboundMessage::Kind::Binary);
        auto bytes = m.bytes();
        link->writing = true;
        link->watch->write_begun();
        auto [ec, n] = co_await stream.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
        link->watch->write_ended();
        link->writing = false;
        if (ec) co_return false;
        connection->written(m, reply);
        // The reader may wait for this room.
        link->room.cancel();
        co_return true;
    };
    // A ping the ping rule asked for goes ahead of the messages not yet
    // written.
    auto ping_if_wanted = [&]() -> asio::awaitable<bool> {
        if (!link->ping_wanted) co_return true;
        link->ping_wanted = false;
        link->writing = true;
        link->watch->write_begun();
        // Counted before the write (an empty ping is two bytes): the
        // client's system may take them before the write's end is seen.
        constexpr std::uint64_t kPingFrame = 2;
        const auto before = link->watch->accepted_so_far();
        link->ping_bytes += kPingFrame;
        auto [ec] = co_await stream.async_ping({}, use_tuple);
        link->ping_bytes += link->watch->accepted_so_far() - before;
        link->ping_bytes -= kPingFrame;
        link->watch->write_ended();
        link->writing = false;
        co_return !ec;
    };
    bool closing = false;
    std::uint16_t code = 1000;
    std::string reason;
    for (;;) {
        link->woken = false;
        if (!co_await ping_if_wanted()) break;
        if (!link->paused) {
            auto drained = connection->drain(true);
            bool ok = true;
            // A fan-out leaves many small messages queued at once: written
            // together, they cost the peer and the loopback one segment
            // rather than one each.
            bool batch = drained.replies.size() + drained.queued.size() > 1;
            if (batch) hold_segments(socket_of(stream), true);
            for (const auto& m : drained.replies)
                if (!(ok = co_await ping_if_wanted()) || !(ok = co_await write(m, true))) break;
            for (const auto& m : drained.queued) {
                if (!ok || !(ok = co_await ping_if_wanted())) break;
                if (!session->on_queued(*connection, m)) {
                    connection->close(0);
                    break;
                }
                ok = co_await write(m, false);
            }
            if (batch) hold_segments(socket_of(stream), false);
            if (!ok) break;
            if (drained.close) {
                closing = true;
                code = drained.close_code;
                reason = std::move(drained.close_reason);
                break;
            }
            if (drained.replies.empty() && drained.queued.empty() && connection->closed() && !link->reader_done) {
                // Closed between the drain and now: take the close next pass.
                continue;
            }
        }
        if (link->reader_done) break;
        if (link->woken) continue;
        // All is written to a client that half-closed: its end waits for it
        // to take what the system holds (or to be found stuck).
        if (link->half_closed && !link->end_waiting && !link->paused && !connection->closed() &&
            connection->unsent_messages() == 0) {
            link->end_waiting = true;
            link->watch->wait_until_taken([weak = std::weak_ptr<Link>(link), weak_conn = std::weak_ptr(connection)] {
                auto l = weak.lock();
                auto c = weak_conn.lock();
                if (!l || !l->writer_running) return;
                if (c && !c->closed() && c->unsent_messages() > 0) {
                    // More came meanwhile: written first.
                    l->end_waiting = false;
                    l->woken = true;
                    l->wake.cancel();
                    return;
                }
                if (l->let_end_go) l->let_end_go();
            });
            if (link->woken) continue;
        }
        link->wake.expires_at(asio::steady_timer::time_point::max());
        co_await link->wake.async_wait(use_tuple);
    }
    if (closing && !link->reader_done) {
        // The peer gets a little while to answer the close; then the socket
        // is cut, so that shutdown never waits on a silent client.
        arm_cutoff(link);
        ws::close_reason cr;
        if (code != 0) {
            cr.code = static_cast<ws::close_code>(code);
            cr.reason = reason;
        }
        co_await wait_for_close_point(stream, *link);
        if (!link->reader_done) {
            stream.next_layer().begin_close();
            link->watch->write_begun();
            co_await stream.async_close(cr, asio::bind_cancellation_slot(link->close_cancel.slot(), use_tuple));
            link->watch->write_ended();
            stream.next_layer().end_close();
        }
    } else if (!link->reader_done) {
        // A failed write: the reader's pending read ends with the socket.
        beast::error_code ignored;
        socket_of(stream).shutdown(tcp::socket::shutdown_both, ignored);
        socket_of(stream).close(ignored);
    }
    link->writer_running = false;
    link->writer_done.cancel();
    // A reader that waits for room waits for this writer; one whose read
    // holds the client's FIN back waits for it to be let go.
    link->room.cancel();
    stream.next_layer().release_end();
}

}  // namespace

bool HttpServer::Impl::is_websocket_route(const RouteMatch& match) {
    if (match.kind != RouteMatch::Kind::Handler) return false;
    switch (match.route) {
        case RouteId::Mqtt:
        case RouteId::TopicSocket:
        case RouteId::IotTopicSocket:
        case RouteId::StageApi:
        case RouteId::StageApiStage:
            return true;
        default:
            return false;
    }
}

asio::awaitable<bool> HttpServer::Impl::take_over(Conn& conn, HttpRequest& req, const RouteMatch& match,
                                                  beast::flat_buffer& read_ahead) {
    websocket::Handshake handshake;
    {
        HttpRequest copy(req.base(), std::string{});
        handshake.request = to_core_request(std::move(copy));
    }
    unsigned version = req.version();
    auto refuse = [&](core::Response r) -> asio::awaitable<bool> {
        auto res = into_http_response(main::own_answer(std::move(r)), version, false);
        res.keep_alive(false);
        co_await write_response(conn.stream, res, conn.watch);
        co_return true;
    };
    if (!websocket::is_handshake(handshake.request, version / 10, version % 10)) co_return false;
    // Under a bucket website's Host every path is the bucket's, a socket's
    // too: the website answers it as it answers any request.
    if (auto host = handshake.request.header("host"); host && state->catalogue->names_website(*host)) co_return false;
    // A browser names the page behind every handshake in its Origin: only
    // the server's own origin or a page served from this machine may open a
    // socket. A program sends no Origin and is served under any host name
    // (another container's "velk:5070", a LAN address).
    if (auto refused = main::refuse_foreign_socket_origin(*state, handshake.request))
        co_return co_await refuse(std::move(*refused));
    if (handshake.request.header_count("sec-websocket-key") > 1)
        co_return co_await refuse(main::text_response(400, "Sec-WebSocket-Key may be sent only once\n"));
    if (!websocket::valid_websocket_key(handshake.request.header("sec-websocket-key").value_or("")))
        co_return co_await refuse(main::text_response(400, "Sec-WebSocket-Key must be the base64 of 16 bytes\n"));
    // A handshake on a stage path whose segment or query does not decode is
    // refused before any API is looked up. An ordinary request on the same
    // path went on unchanged above: S3 answers its own error for a key that
    // does not decode, and SDKs read that error's code.
    if (match.route == RouteId::StageApi || match.route == RouteId::StageApiStage) {
        if (auto why = websocket::undecodable_stage_request(match.captures, handshake.request.query))
            co_return co_await refuse(main::text_response(400, *why));
    }
    handshake.captures = match.captures;
    {
        beast::error_code ec;
        auto ep = conn.stream.socket().remote_endpoint(ec);
        if (!ec) {
            handshake.peer_address = ep.address().to_string();
            handshake.peer_port = ep.port();
        }
    }

    if (stopping) {
        core::Response r = main::text_response(503, "server shutting down\n");
        co_return co_await refuse(std::move(r));
    }

    auto handler = websocket::route_handler(*state, match.route);
    if (!handler) co_return false;
    // Held until the socket ends: what is left of the descriptors stays for
    // HTTP, so that health checks and AWS calls go on being answered.
    SocketBudget::Lease lease = state->socket_budget->acquire();
    if (!lease) {
        if (state->socket_budget->refusal_to_report(std::chrono::steady_clock::now()))
            spdlog::warn("refusing WebSocket handshakes: {} sockets are open, all the descriptor limit allows "
                         "beside those kept for HTTP",
                         state->socket_budget->in_use());
        co_return co_await refuse(main::text_response(
            503, "velk has no descriptor left for another WebSocket: " +
                     std::to_string(state->socket_budget->capacity()) +
                     " are open, the most its descriptor limit allows beside those kept for HTTP\n"));
    }
    auto job = [st = state, handler, &handshake] { return handler->accept(*st, handshake); };
    auto accepted = co_await run_blocking(*state->pool, std::move(job));
    if (!accepted) {
        spdlog::error("websocket handshake job failed path={} error=\"{}\"", handshake.request.path,
                      accepted.error().what);
        core::Response r = main::text_response(500, "handler panicked\n");
        co_return co_await refuse(std::move(r));
    }
    websocket::Acceptance acceptance = std::move(*accepted);
    if (acceptance.refusal) co_return co_await refuse(std::move(*acceptance.refusal));
    if (!acceptance.session) {
        core::Response r = main::text_response(500, "handler panicked\n");
        co_return co_await refuse(std::move(r));
    }
    auto session = std::move(acceptance.session);

    conn.stream.expires_never();
    WsStream stream(conn.stream);
    stream.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    stream.read_message_max(acceptance.max_message_bytes);
    stream.auto_fragment(false);
    stream.control_callback([&stream](ws::frame_type kind, beast::string_view) {
        if (kind != ws::frame_type::close) return;
        std::uint16_t code = stream.reason().code;
        if (!close_code_defined(code)) stream.next_layer().refuse_close_code(code);
    });
    if (!acceptance.subprotocol.empty())
        stream.set_option(ws::stream_base::decorator(
            [sub = acceptance.subprotocol](ws::response_type& res) { res.set(http::field::sec_websocket_protocol, sub); }));
    // Beast answers only what it checks itself (HTTP/1.1, a Host, token
    // lists); the handshake passed the broader check above, so Beast gets it
    // in the one form it takes, and an HTTP/1.0 client is answered 101 too.
    req.version(11);
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "localhost");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    auto [aec] = co_await stream.async_accept(req, use_tuple);
    if (aec) co_return true;
    // A client may write its first frames with the handshake: what the HTTP
    // front read behind it opens the stream. The front's buffer is not
    // needed again; its memory goes now.
    stream.next_layer().read_ahead(beast::buffers_to_string(read_ahead.data()));
    read_ahead.clear();
    read_ahead.shrink_to_fit();

    // Replies and pushes go out at once (the accept set TCP_NODELAY);
    // batches are held together explicitly (hold_segments).
    std::string id = acceptance.connection_id.empty() ? core::new_uuid_string() : acceptance.connection_id;
    auto connection = std::make_shared<websocket::Connection>(id, state->connections->send_memory());
    auto ex = co_await asio::this_coro::executor;
    auto link = std::make_shared<Link>(ex, conn.stream.socket(), stopping);
    link->watch = WriteWatch::make(conn.stream.socket(), settings.idle_timeout, nullptr,
                                   stream.next_layer().accepted_bytes());
    link->received = stream.next_layer().received_bytes();
    on_stuck(link, connection);
    // Messages queued for the client wait for it as a write under way does,
    // also while a hook holds the writer.
    link->watch->also_waiting([weak_conn = std::weak_ptr(connection)] {
        auto c = weak_conn.lock();
        return c && !c->closed() && c->unsent_messages() > 0;
    });
    link->let_end_go = [&stream] { stream.next_layer().release_end(); };
    // A client's FIN is held back from the stream while something waits to
    // be sent to it: Beast would fail the stream at it, and every write with
    // it, where the client may still be taking what it is sent.
    stream.next_layer().hold_end_while([weak = std::weak_ptr<Link>(link), weak_conn = std::weak_ptr(connection)] {
        auto l = weak.lock();
        auto c = weak_conn.lock();
        if (!l || !c || c->closed() || !l->writer_running) return false;
        if (!l->writing && c->unsent_messages() == 0 && l->watch->held() == 0) return false;
        l->half_closed = true;
        l->woken = true;
        l->wake.cancel();
        return true;
    });
    // The ping rule follows the session's period, asked after each hook.
    auto follow_pings = [&] {
        auto wanted = session->ping_interval();
        if (wanted == link->ping_every) return;
        link->ping_every = wanted;
        watch_pings(link, connection);
    };
    connection->set_waker([ex, weak = std::weak_ptr<Link>(link), weak_conn = std::weak_ptr(connection)] {
        asio::post(ex, [weak, weak_conn] {
            if (auto l = weak.lock()) {
                l->woken = true;
                l->wake.cancel();
                l->room.cancel();
                if (l->writer_running) l->watch->queued();
                // A close bounds the rest of the connection's life, also
                // while the writer waits on a peer that no longer reads.
                if (auto c = weak_conn.lock(); c && c->closed()) arm_cutoff(l);
            }
        });
    });
    websocket::ConnectionEntry entry;
    entry.api = std::move(acceptance.api);
    entry.sender = connection;
    entry.binary = acceptance.binary;
    auto& registry = *state->connections;
    registry.register_connection(id, std::move(entry));
    // A shutdown that began before the registration did not see it.
    if (stopping) connection->close(1001, "server shutting down");

    auto& pool = *state->pool;
    const auto& send_memory = state->connections->send_memory();
    // What the writer throws ends this connection: the socket is cut, so
    // that the reader's read ends, and the reader stops waiting for it.
    asio::co_spawn(ex, write_loop(stream, link, connection, session), [link, connection](std::exception_ptr fault) {
        if (!fault) return;
        log_connection_fault("WebSocket", fault);
        connection->close(1011);
        beast::error_code ignored;
        link->socket.shutdown(tcp::socket::shutdown_both, ignored);
        link->socket.close(ignored);
        link->writer_running = false;
        link->writer_done.cancel();
        link->room.cancel();
        if (link->let_end_go) link->let_end_go();
    });

    auto open = [session, connection] {
        session->on_open(*connection);
        return true;
    };
    bool alive = co_await run_hook(pool, *session, id, std::move(open));
    if (!alive) connection->close(1011);
    stream.next_layer().on_read_begun([weak = std::weak_ptr<Link>(link)] {
        if (auto l = weak.lock()) l->settle.cancel();
    });
    beast::flat_buffer buffer;
    std::size_t largest_read = 0;
    const std::size_t message_max = acceptance.max_message_bytes;
    // Once the connection is closing, nothing more is read here, not even
    // the rest of a message begun: the writer's close reads and discards up
    // to the peer's close, within the close grace.
    bool stream_ended = false;
    // What the reader throws ends this connection the same way, and the
    // connection still ends as any other does: the writer is waited for,
    // the session's close hook runs and the registry lets it go.
    try {
        while (!connection->closed()) {
            // Nothing more is read from a client while what it has not taken
            // fills its connection's room: a client that does not read
            // holds up its own answers, not the server's memory.
            while (!connection->room() && !connection->closed() && link->writer_running) {
                // Held to its allowance while other connections hold the
                // shared budget: room comes back when they give it back,
                // with no write of this connection ending.
                if (!link->waiting_for_budget && send_memory->spent()) {
                    link->waiting_for_budget = true;
                    send_memory->wake_when_given([ex, weak = std::weak_ptr<Link>(link)] {
                        asio::post(ex, [weak] {
                            if (auto l = weak.lock()) {
                                l->waiting_for_budget = false;
                                l->room.cancel();
                            }
                        });
                    });
                }
                link->room.expires_at(asio::steady_timer::time_point::max());
                co_await link->room.async_wait(use_tuple);
            }
            // A writer that ended (a failed write) writes nothing more.
            if (connection->closed() || !link->writer_running) break;
            if (session->has_backlog()) {
                auto resume = [session, connection] {
                    session->on_resume(*connection);
                    return true;
                };
                co_await run_client_hook(pool, *session, *link, *connection, std::move(resume));
                continue;
            }
            buffer.clear();
            // A large message leaves the buffer large: its memory goes back.
            if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
            follow_pings();
            if (auto limit = session->silence_limit()) {
                link->silence.expires_after(*limit);
                link->silence.async_wait(
                    [connection, code = session->silence_close_code()](const beast::error_code& ec) {
                        if (ec) return;
                        if (code == 0)
                            connection->close(0);
                        else
                            connection->close(code, "Going away");
                    });
            } else {
                link->silence.cancel();
            }
            // Beast bounds messages only. A frame is bounded too by lowering the
            // message bound, before each read, to what this message has so far
            // plus one frame: a frame header announcing more fails the read as
            // too big (close 1009), the same as an oversized message.
            beast::error_code ec;
            std::size_t got = 0;
            do {
                stream.read_message_max(std::min(message_max, got + websocket::kMaxFrameBytes));
                std::size_t n = 0;
                link->reading = true;
                std::tie(ec, n) = co_await stream.async_read_some(
                    buffer, std::numeric_limits<std::size_t>::max(),
                    asio::bind_cancellation_slot(link->read_cancel.slot(), use_tuple));
                link->reading = false;
                link->settle.cancel();
                got += n;
                largest_read = std::max(largest_read, buffer.size());
            } while (!ec && !stream.is_message_done() && !connection->closed());
            // The client spoke: its silence counts anew once its message is handled.
            link->silence.cancel();
            if (ec) {
                // A frame error, the peer's close or a cut socket: the stream is
                // done (Beast has answered what needed an answer).
                stream_ended = true;
                break;
            }
            if (connection->closed()) break;
            websocket::InboundMessage message{stream.got_binary(), beast::buffers_to_string(buffer.data())};
            auto handle = [session, connection, m = std::move(message)]() mutable {
                session->on_message(*connection, std::move(m));
                return true;
            };
            co_await run_client_hook(pool, *session, *link, *connection, std::move(handle));
        }
    } catch (...) {
        log_connection_fault("WebSocket", std::current_exception());
        connection->close(1011);
        beast::error_code ignored;
        link->socket.shutdown(tcp::socket::shutdown_both, ignored);
        link->socket.close(ignored);
        stream_ended = true;
    }
    if (stream_ended) link->reader_done = true;
    link->silence.cancel();
    ++link->ping_generation;
    link->ping.cancel();
    link->wake.cancel();
    while (link->writer_running) {
        link->writer_done.expires_at(asio::steady_timer::time_point::max());
        co_await link->writer_done.async_wait(use_tuple);
    }
    link->cutoff.cancel();
    link->watch->end();
    link->let_end_go = nullptr;
    const std::size_t held = std::max(connection->peak_unsent_bytes(), largest_read);
    connection->mark_ended();
    auto closed = [session, connection] {
        session->on_close(*connection);
        return true;
    };
    co_await run_hook(pool, *session, id, std::move(closed));
    registry.unregister_connection(id);
    connection->set_waker({});
    // What a connection that held much freed lies in the allocator's heaps,
    // among what others still hold, until it is handed back.
    if (held >= kTrimAfter) {
        buffer = beast::flat_buffer();
        release_free_memory_soon(*state->pool);
    }
    co_return true;
}

}  // namespace velk::server
