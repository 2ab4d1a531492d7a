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
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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

// Bytes written to the socket that the system still holds, not yet taken
// (acknowledged) by the peer; none where the system does not say.
std::optional<std::uint64_t> held_in_socket(tcp::socket& socket) {
#if defined(__linux__)
    int n = 0;
    if (socket.is_open() && ::ioctl(socket.native_handle(), SIOCOUTQ, &n) == 0 && n >= 0)
        return static_cast<std::uint64_t>(n);
#else
    (void)socket;
#endif
    return std::nullopt;
}

// What the reader and the writer of one connection share; touched only on
// the connection's executor, except `wake`, which is reached by posts.
struct Link {
    explicit Link(const asio::any_io_executor& ex, tcp::socket& socket, std::chrono::milliseconds stuck_after,
                  std::shared_ptr<const std::uint64_t> accepted)
        : wake(ex), writer_done(ex), cutoff(ex), silence(ex), settle(ex), room(ex), stuck(ex), socket(socket),
          stuck_after(stuck_after), accepted(std::move(accepted)) {}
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
    // Looks at the connection a few times in each `stuck_after` while the
    // writer runs (see `watch_stuck`).
    asio::steady_timer stuck;
    // Reached only while `writer_running`: the stream outlives the writer.
    tcp::socket& socket;
    const std::chrono::milliseconds stuck_after;
    // What the socket has taken from the writes (see `bytes_taken`).
    const std::shared_ptr<const std::uint64_t> accepted;
    // Since when the connection has had no room while the client took
    // nothing, and what it had taken by then.
    std::optional<std::chrono::steady_clock::time_point> stuck_since;
    std::uint64_t taken_then = 0;
    // Closed for taking nothing: a cut resets the connection (see `arm_cutoff`).
    bool reset_when_cut = false;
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
    // Bound to the reader's read and to the writer's close, so that the
    // cutoff ends them wherever they wait (see `arm_cutoff`).
    asio::cancellation_signal read_cancel;
    asio::cancellation_signal close_cancel;
    // A blocking hook is running: nothing is written from the queue.
    bool paused = false;
};

// Cuts the socket `kCloseGrace` after a close was asked, unless the writer
// has ended by then. Repeats are ignored. A cut socket ends what waits on
// the socket; the reader's read and the writer's close may also wait on
// each other inside the stream (each holding a side of it the other
// needs), where no cut reaches them: they are cancelled as well.
void arm_cutoff(const std::shared_ptr<Link>& link) {
    if (link->cutoff_armed || !link->writer_running) return;
    link->cutoff_armed = true;
    link->cutoff.expires_after(kCloseGrace);
    link->cutoff.async_wait([link](const beast::error_code& ec) {
        if (ec || !link->writer_running) return;
        beast::error_code ignored;
        // A client closed for taking nothing would not take the close frame
        // nor what waits before it in the system's buffer: the system would
        // keep trying to send them long after the socket is closed, and the
        // client would wait on a connection that is gone. A reset ends both.
        auto held = link->reset_when_cut ? held_in_socket(link->socket) : std::optional<std::uint64_t>(0);
        if (!held || *held > 0)
            link->socket.set_option(tcp::socket::linger(true, 0), ignored);
        else
            link->socket.shutdown(tcp::socket::shutdown_both, ignored);
        link->socket.close(ignored);
        link->close_cancel.emit(asio::cancellation_type::terminal);
        link->read_cancel.emit(asio::cancellation_type::terminal);
    });
}

// What the client has taken of all the writes so far: what the socket took
// from them, less what the system still holds for the client. It grows as
// the client's side acknowledges bytes, whole messages or not.
std::uint64_t bytes_taken(Link& link) {
    std::uint64_t taken = *link.accepted;
    if (auto held = held_in_socket(link.socket)) taken = taken > *held ? taken - *held : 0;
    return taken;
}

// How often a connection is looked at: a client is closed between
// `stuck_after` and an eighth more after the last byte it was seen to take.
std::chrono::milliseconds stuck_tick(std::chrono::milliseconds stuck_after) {
    return std::max(stuck_after / 8, std::chrono::milliseconds(1));
}

// Whether the client has left its connection without room (replies and
// pushes it has not taken up to the bound, whatever they are) and taken no
// byte of a write under way, for `stuck_after`.
bool took_nothing_too_long(Link& link, const websocket::Connection& connection) {
    // Held up by a hook of its own (nothing being written), not by the
    // client, or with room: not stuck.
    if (!link.writing || connection.room()) {
        link.stuck_since.reset();
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    auto taken = bytes_taken(link);
    if (!link.stuck_since || taken != link.taken_then) {
        link.stuck_since = now;
        link.taken_then = taken;
        return false;
    }
    return now - *link.stuck_since >= link.stuck_after;
}

// A client that takes nothing while its connection has no room is closed
// with 1008; the close's grace then resets the socket, since neither the
// close frame nor what waits before it can reach a client that takes
// nothing. Looked at by a timer of its own while the writer runs, so that
// nothing else (a write ending, the reader waiting) has to start it, and
// whatever fills the connection.
void watch_stuck(const std::shared_ptr<Link>& link, const std::shared_ptr<websocket::Connection>& connection) {
    link->stuck.expires_after(stuck_tick(link->stuck_after));
    link->stuck.async_wait([weak = std::weak_ptr<Link>(link), connection](const beast::error_code& ec) {
        auto l = weak.lock();
        if (ec || !l || !l->writer_running || connection->closed()) return;
        if (!took_nothing_too_long(*l, *connection)) return watch_stuck(l, connection);
        auto replies = connection->unsent_replies();
        auto messages = connection->unsent_messages();
        spdlog::warn("closing WebSocket connection_id={} with 1008: the client took nothing for {:g} s while {} "
                     "messages ({} bytes) waited to be sent to it: {} replies, {} pushes or deliveries",
                     connection->id(), std::chrono::duration<double>(l->stuck_after).count(), messages,
                     connection->unsent_bytes(), replies, messages - std::min(messages, replies));
        l->reset_when_cut = true;
        connection->close(1008, "client does not read");
    });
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
        auto [ec, n] = co_await stream.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
        link->writing = false;
        if (ec) co_return false;
        connection->written(m, reply);
        // The reader may wait for this room.
        link->room.cancel();
        co_return true;
    };
    bool closing = false;
    std::uint16_t code = 1000;
    std::string reason;
    for (;;) {
        link->woken = false;
        if (!link->paused) {
            auto drained = connection->drain(true);
            bool ok = true;
            // A fan-out leaves many small messages queued at once: written
            // together, they cost the peer and the loopback one segment
            // rather than one each.
            bool batch = drained.replies.size() + drained.queued.size() > 1;
            if (batch) hold_segments(socket_of(stream), true);
            for (const auto& m : drained.replies)
                if (!(ok = co_await write(m, true))) break;
            for (const auto& m : drained.queued) {
                if (!ok) break;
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
            co_await stream.async_close(cr, asio::bind_cancellation_slot(link->close_cancel.slot(), use_tuple));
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
    // A reader that waits for room waits for this writer.
    link->room.cancel();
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
        conn.stream.expires_after(settings.idle_timeout);
        co_await write_response(conn.stream, res);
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
    // Beast pings after half its idle timeout of silence and cuts the
    // socket after the whole; a change takes effect at the next read.
    std::optional<std::chrono::milliseconds> pinged;
    auto follow_pings = [&] {
        auto wanted = session->ping_interval();
        if (wanted == pinged) return;
        pinged = wanted;
        if (wanted)
            stream.set_option(ws::stream_base::timeout{ws::stream_base::none(), 2 * *wanted, true});
        else
            stream.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    };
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
    auto link = std::make_shared<Link>(ex, conn.stream.socket(), settings.idle_timeout,
                                       stream.next_layer().accepted_bytes());
    connection->set_waker([ex, weak = std::weak_ptr<Link>(link), weak_conn = std::weak_ptr(connection)] {
        asio::post(ex, [weak, weak_conn] {
            if (auto l = weak.lock()) {
                l->woken = true;
                l->wake.cancel();
                l->room.cancel();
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
    });
    watch_stuck(link, connection);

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
            bool waited_for_room = false;
            while (!connection->room() && !connection->closed() && link->writer_running) {
                waited_for_room = true;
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
            // Room came back: a client found without room again has its
            // idle timeout from then.
            if (waited_for_room) link->stuck_since.reset();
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
    link->stuck.cancel();
    link->wake.cancel();
    while (link->writer_running) {
        link->writer_done.expires_at(asio::steady_timer::time_point::max());
        co_await link->writer_done.async_wait(use_tuple);
    }
    link->cutoff.cancel();
    link->stuck.cancel();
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
