// HTTP/2 with prior knowledge on the HTTP/1.1 listener: libnghttp2's server
// session does the framing, HPACK and flow control; this source feeds it the
// socket's bytes and writes what it has to send. Each request stream becomes
// the HttpRequest an HTTP/1.1 request becomes (the header fields, the body
// in memory or kept in a file as it arrives) and takes the same road
// (`answer`); its answer goes out as the stream's response, a file body read
// a frame at a time as the client's window opens.
//
// Header blocks reach nghttp2 whole, through the guard (http_h2_guard.h),
// and what they may cost is bounded three ways: a stream's decoding stops
// far past its header limit, the connection's decoding has a budget per
// second, and a block must be complete within the header timeout.
//
// Everything runs on the connection's strand: the reader, the writer, the
// answering coroutines and nghttp2's callbacks.
#include "server/http_server_impl.h"

#include "core/store.h"
#include "protocol/scalars.h"
#include "server/admin.h"
#include "server/http_fields.h"
#include "server/http_h2_guard.h"
#include "server/write_watch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include <nghttp2/nghttp2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velk::server {

namespace h2 {

// At most this many streams open at once; a stream past them is refused
// alone (REFUSED_STREAM), the others go on. nghttp2 would end the whole
// connection for it once the client has acknowledged the limit, so nghttp2
// is told of none (`unlimited_streams`) and the client is told this one.
constexpr std::uint32_t max_concurrent_streams = 100;
constexpr std::uint32_t unlimited_streams = 0xffffffffu;
// A header list past the limit is still decoded, for its 431, up to this
// size; past it the stream is reset (ENHANCE_YOUR_CALM) and nghttp2 goes
// through the rest of its block only to keep the connection's HPACK table,
// without checking or handing on the fields (the 2,048 fields a block may
// have, each naming a 4,000-byte table entry, would otherwise be checked
// whole: 8 MB).
constexpr std::size_t header_decode_bound = 4 * header_limit;
// What a connection's header blocks may make the decoder do: a byte of a
// block as sent costs `header_work_per_byte` (each may name a field of its
// own), a decoded field its size. Past the burst, the connection is read
// again only as the budget refills.
constexpr double header_work_per_byte = 16;
constexpr double header_work_burst = 8 << 20;
constexpr double header_work_per_second = 32 << 20;
// A stream's window opens wide only once its body has its memory (or goes
// to a file). Until then it may send what a small call's body needs, so that
// small calls take no round trip for their window, and so little that a
// full connection of waiting streams holds a small part of the connection's
// window from the bodies under way. Open, it is large enough for a fast
// upload; the connection's bounds what is in flight.
constexpr std::int32_t waiting_window = 8 * 1024;
constexpr std::int32_t stream_window = 1 << 20;
constexpr std::int32_t connection_window = 4 << 20;
static_assert(std::int64_t{max_concurrent_streams} * waiting_window <= connection_window / 4);
// Stream resets the client may send in a burst, and how many more it
// earns each second: a client that opens and cancels streams faster than
// they are served (the "rapid reset" attack) is told to calm down.
constexpr double reset_burst = 200;
constexpr double resets_per_second = 50;
// Once the stop signal has come, how long streams in flight have to
// finish, a client that stopped reading included.
constexpr auto drain_bound = stop_grace;
// Once its last frame (a GOAWAY) is out, a connection reads and drops what
// the client still sends for at most this long before it closes: closed with
// bytes unread, the socket would be reset, and the reset may overtake the
// GOAWAY.
constexpr auto linger_bound = std::chrono::seconds(1);
// The writes gather what nghttp2 has to send up to this size.
constexpr std::size_t write_gather = 64 * 1024;
// A client that sent `Expect: 100-continue` sends its body once it hears
// the interim 100, and may hold it in buffers counted against a memory
// limit of its own that also refuses the headers it receives (Node's
// session memory, 10 MiB by default: a header that comes while more is
// queued resets its stream). So the 100 goes out to bodies of at most this
// much together, or to one at a time, each once its answer has been sent:
// the others wait for their turn, in the order they came, and seek their
// memory only once they have it, so that none holds memory it cannot use.
constexpr std::uint64_t continued_bound = 4 << 20;
constexpr std::size_t read_piece = 64 * 1024;
// Past the largest header block an answer may have, an answer goes out as
// a 500 of its own instead (a route's answer never gets there: the gateway
// holds it to less).
constexpr std::size_t max_send_header_block = largest_header_block;
constexpr std::size_t priority_field_bytes = 5;

struct Stream {
    std::int32_t id = 0;
    HttpRequest req;
    std::string method, path, authority;
    // Header list size as HTTP/2 counts it (name, value and 32 per field).
    std::size_t header_bytes = 0;
    bool header_too_large = false;
    // The request's header is complete; the end of its body has come.
    bool head_done = false;
    bool request_ended = false;
    // Answered before its body was read whole (a refusal): the rest of
    // the body is dropped and, once the answer is out, the stream reset.
    bool refused = false;
    bool answer_submitted = false;
    bool closed = false;
    RouteMatch match;
    std::optional<main::RequestHead> route_head;
    // Where its answer's errors take their form from, once the request has
    // gone to be answered: the row its head routed to, or the head itself.
    const kit::ServiceRow* answer_row = nullptr;
    std::optional<core::Request> answer_probe;
    // Where the body goes, from the end of the header on.
    std::optional<BodySink> body;
    std::optional<std::uint64_t> declared;
    std::uint64_t limit = file_body_limit;
    std::uint64_t received = 0;
    // Received and held, but not yet given back to the client's windows:
    // the body memory has not granted them.
    std::uint64_t unconsumed = 0;
    bool window_open = false;
    // It has waited for memory, for its turn to hear 100 (each logged once).
    bool waited = false;
    bool waited_turn = false;
    // Since when it has waited for memory; unset while it does not.
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    // It holds part of the budget while its body arrives.
    bool holding = false;
    HoldProgress progress;
    // It asked for the interim 100; it has its turn (it counts among the
    // bodies the client may be sending at once, and may seek its memory);
    // the 100 has been sent (its turn and its memory had).
    bool wants_continue = false;
    bool has_turn = false;
    bool continued = false;
    // The answer's body as it goes out.
    std::string out_body;
    std::optional<core::FileBody> out_file;
    std::uint64_t out_done = 0;
};

}  // namespace h2

using h2::Stream;

class HttpServer::Impl::Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(HttpServer::Impl& server, std::shared_ptr<HttpServer::Impl::Conn> conn)
        : server_(server),
          conn_(std::move(conn)),
          body_account_(server.body_memory),
          wake_(conn_->stream.get_executor()),
          idle_timer_(conn_->stream.get_executor()),
          done_(conn_->stream.get_executor()),
          read_pause_(conn_->stream.get_executor()) {}

    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
        if (bound_deflater_) nghttp2_hd_deflate_del(bound_deflater_);
    }

    asio::awaitable<void> run(std::string first);
    // Ends the connection at once: the socket closes, the coroutines end;
    // `reset`: a reset when the system still holds bytes for the client.
    void close(bool reset = false);

private:
    using clock = std::chrono::steady_clock;

    // The completion of one of the connection's coroutines: what it threw
    // ends the connection, not the process.
    static auto fault_ends(std::shared_ptr<Http2Connection> self) {
        return [self = std::move(self)](std::exception_ptr fault) {
            if (!fault) return;
            log_connection_fault("HTTP/2", fault);
            self->close();
        };
    }

    HttpServer::Impl& server_;
    std::shared_ptr<HttpServer::Impl::Conn> conn_;
    nghttp2_session* session_ = nullptr;
    // Only for the bound of an answer's header block, as nghttp2 reckons it.
    nghttp2_hd_deflater* bound_deflater_ = nullptr;
    // Before the streams, whose bodies it outlives.
    BodyMemory::Account body_account_;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    asio::steady_timer wake_;
    bool writer_waiting_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool draining_ = false;
    // The reader has stopped (the client closed) or the session failed:
    // once what is queued has gone out, the connection ends.
    bool ending_ = false;
    bool reader_done_ = false;
    // Everything has been sent (or the session failed): what comes is read
    // and dropped until the client closes or the linger bound passes.
    bool discarding_ = false;
    bool lingering_ = false;
    clock::time_point drain_due_{};
    clock::time_point linger_due_{};
    // Streams whose answer is being worked out (a long poll among them): the
    // connection is not idle while one is.
    std::size_t answering_ = 0;
    asio::steady_timer idle_timer_;
    // Waited on until the connection has ended: its last bytes (a GOAWAY
    // after a failed session) go out before the session is let go.
    asio::steady_timer done_;
    clock::time_point last_progress_ = clock::now();
    double reset_tokens_ = h2::reset_burst;
    clock::time_point reset_refill_ = clock::now();
    // Header blocks are held whole before nghttp2 reads them.
    h2::HeaderBlockGuard guard_{header_limit, header_limit / 32};
    // A header block has begun (and its bound runs) and not yet ended.
    bool header_pending_ = false;
    std::uint64_t header_block_ = 0;
    clock::time_point header_due_{};
    // Set once the connection is ending after a GOAWAY of our own: what is
    // still queued has until then to go out.
    clock::time_point end_due_ = clock::time_point::max();
    // The decoder's budget (see `header_work_per_byte`): what the header
    // blocks read so far have cost of it.
    double header_tokens_ = h2::header_work_burst;
    clock::time_point header_refill_ = clock::now();
    double header_work_ = 0;
    std::uint64_t header_bytes_charged_ = 0;
    asio::steady_timer read_pause_;
    // Our first SETTINGS frame has gone out.
    bool settings_sent_ = false;
    // Closed to make room: once its GOAWAY is out, the connection closes
    // without lingering, for its descriptor is wanted now. With no stream
    // open, nothing the client sent is left unread to reset the GOAWAY.
    bool making_room_ = false;
    // No request header has come whole yet: the header timeout runs from
    // the connection's first byte. A frame's header was cut short at the end
    // of the last read.
    bool awaiting_first_header_ = true;
    bool partial_frame_ = false;
    // Streams with their turn to hear 100 whose answers have not gone out,
    // and their bodies' declared bytes.
    std::size_t turns_ = 0;
    std::uint64_t turn_bytes_ = 0;
    // Answers held back while the client holds bodies of ours unsent (see
    // `client_holds_back`), in the order they were made.
    std::vector<std::pair<std::shared_ptr<Stream>, core::Response>> deferred_;
    clock::time_point body_check_due_{};

    bool start();
    asio::awaitable<void> read_loop(std::string first);
    asio::awaitable<void> write_loop();
    asio::awaitable<void> idle_watch();
    asio::awaitable<void> answer_stream(std::shared_ptr<Stream> s);
    void feed(const std::uint8_t* data, std::size_t n);
    bool take(const std::uint8_t* data, std::size_t n);
    clock::duration header_work_wait();
    void end_with_goaway(std::uint32_t code);
    void end_requests_unfinished();
    void linger();
    void wake();
    void progress() { last_progress_ = clock::now(); }
    void drain();
    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void head_complete(Stream& s, bool body_follows);
    void request_complete(Stream& s);
    void refuse(Stream& s, core::Response r);
    void submit(Stream& s, core::Response&& r);
    core::Response unsendable_answer(const Stream& s, std::size_t block);
    void body_data(Stream& s, const std::uint8_t* data, std::size_t n);
    void grant_window(Stream& s);
    void memory_freed();
    void retry_grants();
    void give_turns();
    void send_continue(Stream& s);
    void end_turn(Stream& s);
    bool body_bounds_watched() const;
    bool client_holds_back() const;
    void send_deferred();
    void check_body_bounds();
    std::function<void()> memory_wake();
    void count_reset();

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user);
};

namespace {

// Our first SETTINGS frame, at the head of `out`, with the stream limit the
// client is to keep in place of the one nghttp2 was given.
void advertise_stream_limit(std::string& out) {
    if (out.size() < 9 || out[3] != NGHTTP2_SETTINGS) return;
    std::size_t length = (std::size_t{static_cast<std::uint8_t>(out[0])} << 16) |
                         (std::size_t{static_cast<std::uint8_t>(out[1])} << 8) | static_cast<std::uint8_t>(out[2]);
    for (std::size_t at = 9; at + 6 <= std::min(out.size(), 9 + length); at += 6) {
        if (out[at] != 0 || out[at + 1] != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
        for (int i = 0; i < 4; ++i)
            out[at + 2 + i] = static_cast<char>(h2::max_concurrent_streams >> (8 * (3 - i)));
    }
}

}  // namespace

bool HttpServer::Impl::Http2Connection::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, on_frame_not_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);

    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cbs);
        return false;
    }
    // Closed streams are not kept for a priority tree: priorities are not
    // served (SETTINGS_NO_RFC7540_PRIORITIES), so PRIORITY frames cost
    // nothing to keep.
    nghttp2_option_set_no_closed_streams(opt, 1);
    // A body's window reopens as the body memory grants its bytes, not as
    // nghttp2 copies them out.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // A client that makes us answer SETTINGS and PING faster than it reads
    // the answers is cut off once this many wait.
    nghttp2_option_set_max_outbound_ack(opt, 100);
    nghttp2_option_set_max_settings(opt, 32);
    // A header block in more pieces than a header of the largest size needs
    // is a CONTINUATION flood.
    nghttp2_option_set_max_continuations(opt, 8);
    // The library's own reset limit (which answers INTERNAL_ERROR) stays
    // behind ours (ENHANCE_YOUR_CALM).
    nghttp2_option_set_stream_reset_rate_limit(opt, 10000, 1000);
    nghttp2_option_set_max_send_header_block_length(opt, h2::max_send_header_block);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    if (nghttp2_hd_deflate_new(&bound_deflater_, 0) != 0) {
        bound_deflater_ = nullptr;
        return false;
    }
    // ENABLE_CONNECT_PROTOCOL is not offered: WebSockets stay HTTP/1.1's.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2::unlimited_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(h2::waiting_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_limit},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2::connection_window);
    return true;
}

asio::awaitable<void> HttpServer::Impl::Http2Connection::run(std::string first) {
    if (!start()) {
        spdlog::error("HTTP/2 session could not be made");
        close();
        co_return;
    }
    auto self = shared_from_this();
    conn_->busy = true;
    conn_->on_stop = [weak = weak_from_this()] {
        if (auto c = weak.lock()) c->drain();
    };
    // With no stream open, the session waits for a request as an idle
    // keep-alive connection does, and is closed as one to make room.
    conn_->on_make_room = [weak = weak_from_this()] {
        if (auto c = weak.lock(); c && c->streams_.empty()) {
            c->making_room_ = true;
            c->end_with_goaway(NGHTTP2_NO_ERROR);
        }
    };
    server_.await_request(conn_);
    // Its first bytes (the preface) have just come: the first request's
    // header has the header timeout from now.
    header_pending_ = true;
    header_due_ = clock::now() + server_.settings.header_timeout;
    // A client that takes none of a write for the idle timeout is cut, reset
    // (the GOAWAY would only wait behind what it does not take); one that
    // takes bytes is never cut, whatever it has half-closed.
    conn_->watch->on_stuck([weak = weak_from_this()](WriteWatch::clock::duration took_nothing_for) {
        auto c = weak.lock();
        if (!c) return;
        spdlog::info("closing HTTP/2 connection: the client took nothing of what was sent to it for {:.1f} s",
                     std::chrono::duration<double>(took_nothing_for).count());
        c->close(true);
    });
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [self]() { return self->idle_watch(); }, fault_ends(self));
    asio::co_spawn(
        ex, [self]() { return self->write_loop(); }, fault_ends(self));
    // The stop may have come while this connection was being read as
    // HTTP/1.1: it goes away at once, after its GOAWAY.
    if (server_.stopping) drain();
    co_await read_loop(std::move(first));
    while (!closed_) {
        done_.expires_at(asio::steady_timer::time_point::max());
        co_await done_.async_wait(use_tuple);
    }
}

asio::awaitable<void> HttpServer::Impl::Http2Connection::read_loop(std::string first) {
    auto self = shared_from_this();
    feed(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
    std::string().swap(first);
    // The bytes are read once the socket has some, into the thread's one
    // buffer, and handed to the session at once: a connection holds no read
    // buffer of its own while it waits.
    thread_local std::unique_ptr<std::uint8_t[]> buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(h2::read_piece);
    auto& socket = conn_->stream.socket();
    beast::error_code nec;
    socket.non_blocking(true, nec);
    bool half_closed = false;
    while (!closed_) {
        if (auto pause = header_work_wait(); pause > clock::duration::zero()) {
            read_pause_.expires_after(pause);
            co_await read_pause_.async_wait(use_tuple);
            if (closed_) break;
        }
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec || closed_) break;
        beast::error_code rec;
        std::size_t n = socket.read_some(asio::buffer(buffer.get(), h2::read_piece), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
        half_closed = rec == asio::error::eof;
        if (rec) break;
        if (!discarding_) feed(buffer.get(), n);
    }
    // The client is gone or done: what is still to send goes out, and then
    // the connection ends; at once when all has been sent. A client that
    // half-closed is still served while it takes bytes, its requests
    // answered (a long poll, a slow function) before the end, as over
    // HTTP/1.1; the write watch cuts one that takes nothing, and the idle
    // watch a connection on which nothing moves.
    reader_done_ = true;
    if (half_closed && !discarding_ && !closed_) end_requests_unfinished();
    if (!half_closed || discarding_ || streams_.empty()) ending_ = true;
    if (lingering_) close();
    wake();
}

// The client's FIN: no more of any request comes. One whose header had
// come whole but not its body is answered 400, as over HTTP/1.1 (the
// client may still read it); one whose header had not is reset. The
// others are answered as they would have been.
void HttpServer::Impl::Http2Connection::end_requests_unfinished() {
    header_pending_ = false;
    std::vector<std::shared_ptr<Stream>> unfinished;
    for (auto& [id, st] : streams_)
        if (!st->request_ended && !st->refused) unfinished.push_back(st);
    for (auto& st : unfinished) {
        if (st->closed) continue;
        if (st->head_done && st->route_head) {
            std::string why = st->declared ? fmt::format("the request body ended early: {} of the {} bytes its "
                                                         "content-length gives came",
                                                         st->received, *st->declared)
                                           : std::string("the request body ended early, before its END_STREAM");
            spdlog::info("HTTP/2 {}; answered 400", why);
            refuse(*st, main::body_incomplete(*st->route_head, why));
        } else {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        }
    }
}

// The bytes go to the session, header blocks whole (the guard). A header
// block begun starts the header timeout, and what the blocks cost comes off
// the decoder's budget.
void HttpServer::Impl::Http2Connection::feed(const std::uint8_t* data, std::size_t n) {
    guard_.feed(data, n, [this](const std::uint8_t* d, std::size_t k) { return take(d, k); });
    // A header block's bound runs from its frame's first byte; the first
    // request's, from the connection's.
    if (awaiting_first_header_ && guard_.blocks_begun() > 0 && !guard_.in_header_block())
        awaiting_first_header_ = false;
    const bool partial = guard_.frame_head_partial();
    const bool pending = awaiting_first_header_ || guard_.in_header_block() || partial;
    const bool new_block = guard_.blocks_begun() != header_block_;
    if (pending && !awaiting_first_header_ && (!header_pending_ || (new_block && !partial_frame_))) {
        header_due_ = clock::now() + server_.settings.header_timeout;
        idle_timer_.cancel();
    }
    header_block_ = guard_.blocks_begun();
    partial_frame_ = partial && !guard_.in_header_block();
    header_pending_ = pending;
    header_work_ += h2::header_work_per_byte * static_cast<double>(guard_.header_bytes() - header_bytes_charged_);
    header_bytes_charged_ = guard_.header_bytes();
    wake();
}

// When the session cannot go on, the connection ends after a GOAWAY, and
// what else comes is dropped.
bool HttpServer::Impl::Http2Connection::take(const std::uint8_t* data, std::size_t n) {
    if (discarding_) return false;
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv >= 0) return true;
    discarding_ = true;
    ending_ = true;
    auto code = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                                      : NGHTTP2_PROTOCOL_ERROR;
    spdlog::debug("HTTP/2 connection error error=\"{}\"", nghttp2_strerror(static_cast<int>(rv)));
    nghttp2_session_terminate_session(session_, code);
    return false;
}

// How long the reader waits before it reads again: nothing while the
// decoder's budget lasts, else until it has refilled what was overspent.
HttpServer::Impl::Http2Connection::clock::duration HttpServer::Impl::Http2Connection::header_work_wait() {
    auto now = clock::now();
    double earned = std::chrono::duration<double>(now - header_refill_).count() * h2::header_work_per_second;
    header_refill_ = now;
    header_tokens_ = std::min(h2::header_work_burst, header_tokens_ + earned) - header_work_;
    header_work_ = 0;
    if (header_tokens_ >= 0) return clock::duration::zero();
    return std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(-header_tokens_ / h2::header_work_per_second));
}

// The connection ends (idle, or a header too slow to come): the client is
// told which of its streams were taken (the last one nghttp2 read), and the
// GOAWAY has the linger bound to go out.
void HttpServer::Impl::Http2Connection::end_with_goaway(std::uint32_t code) {
    if (closed_) return;
    discarding_ = true;
    ending_ = true;
    nghttp2_session_terminate_session(session_, code);
    end_due_ = std::min(end_due_, clock::now() + h2::linger_bound);
    idle_timer_.cancel();
    wake();
}

void HttpServer::Impl::Http2Connection::wake() {
    if (writer_waiting_) {
        writer_waiting_ = false;
        wake_.cancel();
    }
}

asio::awaitable<void> HttpServer::Impl::Http2Connection::write_loop() {
    auto self = shared_from_this();
    std::string out;
    while (!closed_) {
        out.clear();
        while (out.size() < h2::write_gather) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) ending_ = true;
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!std::exchange(settings_sent_, true)) advertise_stream_limit(out);
        if (out.empty()) {
            // Nothing more to say and nothing more to hear: a GOAWAY went out
            // and its last stream is done, or the session ended.
            if (ending_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
            writer_waiting_ = true;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
            continue;
        }
        writing_ = true;
        auto [ec, n] = co_await write_watched(conn_->stream.socket(), asio::buffer(out), conn_->watch);
        writing_ = false;
        if (ec) {
            close();
            co_return;
        }
    }
    linger();
}

// All is sent: the client gets our end of the stream after it, and the
// reader drops what still comes until the client closes or the bound passes.
void HttpServer::Impl::Http2Connection::linger() {
    if (closed_) return;
    if (making_room_) return close();
    // The client has half-closed: the end waits for it to take what the
    // system still holds, under the watch.
    if (reader_done_)
        return conn_->watch->wait_until_taken([weak = weak_from_this()] {
            if (auto c = weak.lock()) c->close();
        });
    beast::error_code ec;
    conn_->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    discarding_ = true;
    lingering_ = true;
    linger_due_ = clock::now() + h2::linger_bound;
    idle_timer_.cancel();
}

// A connection on which nothing moves for the idle timeout ends: no frame
// of a request comes and no frame of an answer goes out, while no answer is
// being worked out or while a write has stalled (a client that stopped
// reading or never opens its window). So does one with a header block
// begun and not ended within the header timeout. Each gets a GOAWAY first,
// but for a stalled write, which the GOAWAY would only queue behind. After
// the stop signal, the drain bound ends it whatever it is doing.
asio::awaitable<void> HttpServer::Impl::Http2Connection::idle_watch() {
    auto self = shared_from_this();
    while (!closed_) {
        // What the client takes of what was sent is progress, whether a
        // write is under way or the system holds what was written (a client
        // that reads slowly within its flow-control window); a write under
        // way is the write watch's alone, which cuts a client that takes
        // nothing.
        last_progress_ = std::max(last_progress_, conn_->watch->last_taken_at());
        auto due = last_progress_ + server_.settings.idle_timeout;
        if (writing_) due = std::max(due, clock::now() + server_.settings.idle_timeout);
        // Silent past the idle timeout but working out an answer (a long
        // poll): looked at again a period later, not at once and again.
        if (answering_ > 0) due = std::max(due, clock::now() + server_.settings.idle_timeout);
        due = std::min(due, end_due_);
        if (draining_) due = std::min(due, drain_due_);
        if (lingering_) due = std::min(due, linger_due_);
        if (header_pending_ && !ending_) due = std::min(due, header_due_);
        const bool watched = !ending_ && body_bounds_watched();
        if (watched) due = std::min(due, body_check_due_);
        idle_timer_.expires_at(due);
        auto [ec] = co_await idle_timer_.async_wait(use_tuple);
        if (closed_) break;
        if (ec) continue;  // a bound began: it applies
        auto now = clock::now();
        last_progress_ = std::max(last_progress_, conn_->watch->last_taken_at());
        if ((draining_ && now >= drain_due_) || (lingering_ && now >= linger_due_) || now >= end_due_) {
            // What the client has not taken by the drain bound, or the end
            // after a GOAWAY, will not reach it through velk: the system
            // keeps none of it.
            close(!lingering_ || draining_);
            break;
        }
        if (watched && now >= body_check_due_) {
            check_body_bounds();
            body_check_due_ = now + BodyMemory::kHoldCheck;
        }
        if (header_pending_ && !ending_ && now >= header_due_) {
            spdlog::debug("HTTP/2 header block not complete within the header timeout; connection ends");
            end_with_goaway(NGHTTP2_NO_ERROR);
            continue;
        }
        if (now - last_progress_ >= server_.settings.idle_timeout && answering_ == 0 && !writing_) {
            if (ending_) {
                close();
                break;
            }
            spdlog::debug("HTTP/2 connection idle; connection ends");
            end_with_goaway(NGHTTP2_NO_ERROR);
        }
    }
}

void HttpServer::Impl::Http2Connection::close(bool reset) {
    if (closed_) return;
    closed_ = true;
    conn_->watch->end();
    beast::error_code ec;
    if (reset) {
        cut_socket(conn_->stream.socket());
    } else {
        conn_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        conn_->stream.socket().close(ec);
    }
    idle_timer_.cancel();
    wake_.cancel();
    done_.cancel();
    read_pause_.cancel();
    conn_->on_stop = nullptr;
    conn_->on_make_room = nullptr;
    server_.begin_request(*conn_);
    std::lock_guard lock(server_.conns_mu);
    server_.conns.erase(conn_);
}

// The stop signal: a GOAWAY tells the client which streams are served; those
// finish, and the connection ends when they have (or at the drain bound).
void HttpServer::Impl::Http2Connection::drain() {
    if (draining_ || closed_) return;
    draining_ = true;
    drain_due_ = clock::now() + h2::drain_bound;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    send_deferred();
    idle_timer_.cancel();
    wake();
}

void HttpServer::Impl::Http2Connection::count_reset() {
    auto now = clock::now();
    double earned = std::chrono::duration<double>(now - reset_refill_).count() * h2::resets_per_second;
    reset_refill_ = now;
    reset_tokens_ = std::min(h2::reset_burst, reset_tokens_ + earned);
    if (reset_tokens_ >= 1) {
        reset_tokens_ -= 1;
        return;
    }
    spdlog::warn("HTTP/2 client resets streams faster than they are served; connection ends");
    nghttp2_session_terminate_session2(session_, nghttp2_session_get_last_proc_stream_id(session_),
                                       NGHTTP2_ENHANCE_YOUR_CALM);
}

int HttpServer::Impl::Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                                        void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self->progress();
    // One past the limit is refused alone; its header block is read only
    // for the HPACK table. nghttp2 resets a stream whose callback fails, but
    // not one already being reset: the client gets REFUSED_STREAM.
    if (self->streams_.size() >= h2::max_concurrent_streams) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->req.version(20);
    if (self->streams_.empty()) self->server_.begin_request(*self->conn_);
    self->streams_[s->id] = std::move(s);
    return 0;
}

int HttpServer::Impl::Http2Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                                                 const std::uint8_t* name, std::size_t namelen,
                                                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                                                 void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    // Trailers count towards the same limit as the header, as in HTTP/1.1.
    s->header_bytes += namelen + valuelen + 32;
    self->header_work_ += static_cast<double>(namelen + valuelen + 32);
    if (s->header_bytes > header_limit || self->guard_.oversized_stream() == s->id) s->header_too_large = true;
    if (s->header_bytes > h2::header_decode_bound) {
        spdlog::debug("HTTP/2 header list far past its limit; stream reset stream={}", s->id);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->header_too_large || s->head_done) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.starts_with(':')) {
        if (n == ":method")
            s->method = v;
        else if (n == ":path")
            s->path = v;
        else if (n == ":authority")
            s->authority = v;
        return 0;
    }
    if (n == "cookie") {
        // Split into fields of their own in HTTP/2; one field again, as
        // HTTP/1.1 has it, for whatever reads the request.
        if (auto it = s->req.find(http::field::cookie); it != s->req.end()) {
            std::string joined(it->value());
            joined += "; ";
            joined += v;
            s->req.set(http::field::cookie, joined);
            return 0;
        }
    }
    s->req.insert(n, v);
    return 0;
}

int HttpServer::Impl::Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            Stream* s = self->find(frame->hd.stream_id);
            if (!s) return 0;
            self->progress();
            if (!s->head_done && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS))
                self->head_complete(*s, !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM));
            s = self->find(frame->hd.stream_id);
            if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self->request_complete(*s);
            return 0;
        }
        case NGHTTP2_DATA: {
            self->progress();
            Stream* s = self->find(frame->hd.stream_id);
            if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self->request_complete(*s);
            return 0;
        }
        case NGHTTP2_RST_STREAM:
            self->count_reset();
            return 0;
        default:
            return 0;
    }
}

int HttpServer::Impl::Http2Connection::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                                          const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->find(stream_id);
    if (s)
        self->body_data(*s, data, len);
    else
        nghttp2_session_consume(self->session_, stream_id, len);
    return 0;
}

int HttpServer::Impl::Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    self->progress();
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    // An answer sent before its request's body ended (a refusal): the rest
    // of the body is not wanted.
    Stream* s = self->find(frame->hd.stream_id);
    if (s && !s->request_ended)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
}

// A frame nghttp2 dropped unsent: an answer's header among them would leave
// its client waiting for good, so its stream is reset.
int HttpServer::Impl::Http2Connection::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame,
                                                         int error, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || !self->find(frame->hd.stream_id)) return 0;
    // A stream already closing, or a session ending, needs no reset.
    if (error == NGHTTP2_ERR_STREAM_CLOSED || error == NGHTTP2_ERR_STREAM_CLOSING ||
        error == NGHTTP2_ERR_SESSION_CLOSING || error == NGHTTP2_ERR_STREAM_SHUT_WR)
        return 0;
    spdlog::warn("HTTP/2 answer's header could not be sent error=\"{}\"; stream reset with INTERNAL_ERROR stream={}",
                 nghttp2_strerror(error), frame->hd.stream_id);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    self->wake();
    return 0;
}

int HttpServer::Impl::Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                                       void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // What it held but had not been granted goes back to the connection.
    if (it->second->unconsumed > 0) nghttp2_session_consume_connection(self->session_, it->second->unconsumed);
    it->second->unconsumed = 0;
    it->second->closed = true;
    auto gone = std::move(it->second);
    self->streams_.erase(it);
    if ((gone->body && gone->body->queued()) || !self->deferred_.empty()) {
        // Its place in the budget's queue goes to the connection's next;
        // the answers waiting on its body may go.
        gone->body.reset();
        asio::post(self->conn_->stream.get_executor(), [weak = self->weak_from_this()] {
            if (auto c = weak.lock()) c->retry_grants();
        });
    }
    // After its place: the streams whose turn it leaves take theirs.
    self->end_turn(*gone);
    if (self->streams_.empty() && !self->closed_) self->server_.await_request(self->conn_);
    // The client half-closed: its last answer is out, and the end follows.
    if (self->streams_.empty() && self->reader_done_ && !self->ending_) {
        self->ending_ = true;
        self->wake();
    }
    return 0;
}

// The request's header is complete: where it routes, and whether its body
// may come.
void HttpServer::Impl::Http2Connection::head_complete(Stream& s, bool body_follows) {
    s.head_done = true;
    if (s.header_too_large) return refuse(s, main::text_response(431, "request header fields too large\n"));
    auto& req = s.req;
    req.method_string(s.method);
    // CONNECT names an authority, not a path.
    req.target(s.path.empty() ? s.authority : s.path);
    // `:authority` is the Host; a host field naming another one makes the
    // request malformed, as HTTP/2 says (which one a check read would be
    // anyone's guess).
    if (!s.authority.empty()) {
        for (const auto& f : req)
            if (f.name() == http::field::host && !protocol::ascii_iequals(f.value(), s.authority))
                return refuse(s, main::text_response(400, "malformed request: its host field names another "
                                                          "authority than :authority\n"));
        req.set(http::field::host, s.authority);
    } else if (req.count(http::field::host) > 1) {
        return refuse(s, main::text_response(400, "a request may carry only one host field\n"));
    }
    std::string_view target = core::Request::origin_form(req.target());
    core::Request probe = head_of(req.base());
    s.match = server_.match_head(target.substr(0, target.find('?')), probe);
    if (!body_follows) return;

    // The service's own limits, known from the header: a longer body is
    // refused before it is read.
    s.route_head = main::read_head(*server_.state, probe);
    const BodyPlan plan = server_.body_plan(*s.route_head, s.match);
    bool digest = req.find(http::field::content_encoding) == req.end();
    s.body.emplace(body_account_, plan.may_spool ? &*server_.spool_dir.get() : nullptr, digest);
    s.limit = std::min(plan.limit, file_body_limit);
    if (auto cl = req.find(http::field::content_length); cl != req.end()) {
        std::uint64_t value = 0;
        auto text = cl->value();
        auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
        std::optional<std::uint64_t> length;
        if (err == std::errc{} && end == text.data() + text.size()) length = value;
        if (length && *length > s.limit) return refuse(s, main::body_too_large(*s.route_head));
        if (length && plan.to_file_at_once(*length) && !s.body->to_file())
            return refuse(s, main::body_not_kept(*s.route_head, body_keep_error(s.body->error())));
        s.declared = length;
        if (length) s.body->declare();
    }
    // The interim 100 goes out once the body's memory is had (as over
    // HTTP/1.1), and not to more bodies at once than `h2::continued_bound`.
    s.wants_continue = is_100_continue(req[http::field::expect]);
    grant_window(s);
}

namespace {

// What a body counts for among those its client may be sending at once.
std::uint64_t turn_bytes(const Stream& s) { return s.declared ? *s.declared : h2::continued_bound + 1; }

}  // namespace

// The streams that asked for 100 have their turn in the order they came,
// while those that have it declare at most `h2::continued_bound` together
// (or it is one alone).
void HttpServer::Impl::Http2Connection::give_turns() {
    for (auto& [id, sp] : streams_) {
        Stream& s = *sp;
        if (!s.wants_continue || s.has_turn || s.refused || s.answer_submitted || s.request_ended || !s.body) continue;
        std::uint64_t bytes = turn_bytes(s);
        if (turns_ > 0 && turn_bytes_ + bytes > h2::continued_bound) return;
        s.has_turn = true;
        ++turns_;
        turn_bytes_ += bytes;
    }
}

void HttpServer::Impl::Http2Connection::send_continue(Stream& s) {
    static const std::string kContinue = std::to_string(static_cast<int>(http::status::continue_));
    s.continued = true;
    // Its body comes only now: its hold is counted from here.
    if (s.holding) s.progress.renew(s.received, clock::now());
    nghttp2_nv nv[] = {{(std::uint8_t*)":status", (std::uint8_t*)kContinue.data(), 7, kContinue.size(),
                        NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, nv, 1, nullptr);
    wake();
}

// A stream with its turn has had its answer submitted (or is gone): the
// next ones may have theirs, and seek their memory.
void HttpServer::Impl::Http2Connection::end_turn(Stream& s) {
    s.wants_continue = false;
    if (!std::exchange(s.has_turn, false)) return;
    --turns_;
    turn_bytes_ -= std::min(turn_bytes_, turn_bytes(s));
    give_turns();
    for (auto& [id, o] : streams_)
        if (o->has_turn && !o->continued) grant_window(*o);
}

// Bodies that wait for memory past the admission bound, and bodies that
// hold part of the budget without arriving while others wait, are answered
// busy: their memory (or their place) goes to the others.
bool HttpServer::Impl::Http2Connection::body_bounds_watched() const {
    for (const auto& [id, s] : streams_)
        if (s->waiting_since || s->holding) return true;
    return false;
}

void HttpServer::Impl::Http2Connection::check_body_bounds() {
    auto now = clock::now();
    const auto bound = BodyMemory::admission_bound(server_.settings.idle_timeout);
    const bool contended = server_.body_memory.contended();
    std::vector<std::shared_ptr<Stream>> busy;
    for (auto& [id, s] : streams_) {
        if (s->refused || s->request_ended || !s->body) continue;
        if (s->waiting_since && now - *s->waiting_since >= bound) {
            spdlog::debug("HTTP/2 request body had no memory in time; answered busy stream={}", s->id);
            busy.push_back(s);
        } else if (s->holding && contended && s->progress.stalled(now)) {
            spdlog::debug("HTTP/2 request body holds memory without arriving; answered busy stream={}", s->id);
            busy.push_back(s);
        }
    }
    for (auto& s : busy)
        if (!s->closed && !s->refused) refuse(*s, main::body_busy(*s->route_head));
}

void HttpServer::Impl::Http2Connection::body_data(Stream& s, const std::uint8_t* data, std::size_t n) {
    if (s.refused || !s.head_done || !s.body) {
        // Dropped: nothing is held.
        nghttp2_session_consume(session_, s.id, n);
        return;
    }
    s.received += n;
    s.unconsumed += n;
    if (s.received > s.limit) return refuse(s, main::body_too_large(*s.route_head));
    if (!s.body->append(std::string_view(reinterpret_cast<const char*>(data), n)))
        return refuse(s, main::body_not_kept(*s.route_head, body_keep_error(s.body->error())));
    if (s.holding) {
        s.progress.note(s.received, clock::now());
    } else if (s.body->holds_budget() && !s.body->in_file()) {
        // A body of unknown length that has come to hold part of the budget.
        s.holding = true;
        s.progress.start(s.received, 0, server_.body_memory.hold_step(), clock::now());
        idle_timer_.cancel();
    }
    grant_window(s);
    if (!deferred_.empty()) send_deferred();
}

// The stream's window opens, and its received bytes are given back to the
// windows, once the body memory grants them: a body of declared length takes
// its whole memory first, one of unknown length goes on while the budget has
// room, and one in a file holds none. Otherwise the stream waits for memory
// to be given back; a connection that meanwhile sends nothing is idle.
void HttpServer::Impl::Http2Connection::grant_window(Stream& s) {
    // A body that has all come is answered with what it holds.
    if (!s.body || s.refused || s.request_ended || (s.window_open && s.unconsumed == 0)) return;
    // One whose client waits for its 100 waits first for its turn, holding
    // nothing: it is held back by the bodies before it on this connection,
    // which are under way, not by the budget.
    if (s.wants_continue && !s.has_turn) {
        give_turns();
        if (!s.has_turn) {
            if (!std::exchange(s.waited_turn, true))
                spdlog::debug("HTTP/2 request body waits for its turn to hear 100 stream={}", s.id);
            return;
        }
    }
    if (!s.body->admitted()) {
        // One place in the budget's queue per connection: its streams
        // follow one another into it, in the order they came.
        auto attempt = [&](std::function<void()> wake) {
            return s.declared ? s.body->reserve(*s.declared, std::move(wake)) : s.body->room(std::move(wake));
        };
        // Most bodies are had at once (a small one from the allowance).
        bool granted = !s.body->queued() && attempt({});
        if (!granted) {
            bool placed = s.body->queued();
            if (!placed)
                for (auto& [id, o] : streams_)
                    if (o->body && o->body->queued()) placed = true;
            std::function<void()> wake;
            if (s.body->queued() || !placed) wake = memory_wake();
            granted = attempt(std::move(wake));
        }
        if (!granted) {
            if (!s.waiting_since) {
                s.waiting_since = clock::now();
                idle_timer_.cancel();  // its bound applies
            }
            if (!std::exchange(s.waited, true))
                spdlog::debug("HTTP/2 request body waits for memory stream={}", s.id);
            return;
        }
        s.waiting_since.reset();
        if (s.declared && s.body->holds_budget()) {
            s.holding = true;
            s.progress.start(s.received, *s.declared, server_.body_memory.hold_step(), clock::now());
            idle_timer_.cancel();
        }
    }
    if (s.wants_continue && !s.continued) send_continue(s);
    // A body that fits the window it started with needs no more: a
    // WINDOW_UPDATE of its own would go out alone ahead of the answer, and
    // the answer wait behind it for the client's delayed acknowledgement.
    if (!std::exchange(s.window_open, true) && (!s.declared || *s.declared > h2::waiting_window))
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id, h2::stream_window);
    if (s.unconsumed > 0) nghttp2_session_consume(session_, s.id, s.unconsumed);
    s.unconsumed = 0;
}

// A wake tries every waiting stream of the connection.
std::function<void()> HttpServer::Impl::Http2Connection::memory_wake() {
    return [ex = conn_->stream.get_executor(), weak = weak_from_this()] {
        asio::post(ex, [weak] {
            if (auto c = weak.lock()) c->memory_freed();
        });
    };
}

void HttpServer::Impl::Http2Connection::memory_freed() {
    retry_grants();
}

// Memory was given back, to the budget or to this connection's own
// allowance: the streams still waiting try again.
void HttpServer::Impl::Http2Connection::retry_grants() {
    if (closed_) return;
    for (auto& [id, s] : streams_) grant_window(*s);
    send_deferred();
    wake();
}

void HttpServer::Impl::Http2Connection::refuse(Stream& s, core::Response r) {
    s.refused = true;
    s.holding = false;
    s.waiting_since.reset();
    s.body.reset();
    if (s.unconsumed > 0) nghttp2_session_consume(session_, s.id, s.unconsumed);
    s.unconsumed = 0;
    // velk's own answer, whatever service the request was for.
    submit(s, main::own_answer(std::move(r)));
    retry_grants();
}

void HttpServer::Impl::Http2Connection::request_complete(Stream& s) {
    s.request_ended = true;
    s.holding = false;
    s.waiting_since.reset();
    send_deferred();
    if (s.refused || !s.head_done) return;
    if (s.header_too_large) return refuse(s, main::text_response(431, "request header fields too large\n"));
    ++answering_;
    auto ex = conn_->stream.get_executor();
    asio::co_spawn(ex, answer_stream(streams_.at(s.id)), fault_ends(shared_from_this()));
}

asio::awaitable<void> HttpServer::Impl::Http2Connection::answer_stream(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    core::Response reply;
    std::shared_ptr<core::SpooledBody> spooled;
    if (s->body) {
        s->req.body() = s->body->take_held();
        spooled = s->body->take_file();
    }
    if (s->route_head)
        s->answer_row = s->route_head->row;
    else
        s->answer_probe = head_of(s->req.base());
    try {
        reply = co_await server_.answer(*conn_, std::move(s->req), std::move(s->match), std::move(spooled),
                                        std::move(s->route_head));
    } catch (const std::exception& e) {
        spdlog::error("HTTP/2 request failed error=\"{}\"", e.what());
        reply = main::text_response(500, "internal error\n");
    }
    --answering_;
    // Answered: the body's memory is free for others.
    s->body.reset();
    retry_grants();
    progress();
    if (s->closed || closed_) co_return;
    if (client_holds_back()) {
        deferred_.emplace_back(std::move(s), std::move(reply));
        if (deferred_.size() == 1) spdlog::debug("HTTP/2 answers wait while the client holds bodies back stream={}", s->id);
        co_return;
    }
    submit(*s, std::move(reply));
}

// A client may write the bodies it sends into buffers of its own, ahead of
// the windows (those of streams that wait for memory stay at 8 KiB), where
// they count against a memory limit that also refuses the headers it
// receives (Node's session memory, 10 MiB by default): an answer that came
// while more than that was still to come would only have its stream reset.
// So while the bodies this connection's client is sending (not those that
// wait for their interim 100) still lack more than `continued_bound`,
// answers wait; they go out once those bodies have come (or are answered
// themselves). An answer that waits holds no body memory: it was given
// back as the answer was made.
bool HttpServer::Impl::Http2Connection::client_holds_back() const {
    std::uint64_t held = 0;
    for (const auto& [id, s] : streams_) {
        if (!s->body || s->refused || s->request_ended || !s->declared || *s->declared <= s->received) continue;
        if (s->wants_continue && !s->continued) continue;
        held += *s->declared - s->received;
    }
    return held > h2::continued_bound;
}

void HttpServer::Impl::Http2Connection::send_deferred() {
    if (deferred_.empty() || (!draining_ && client_holds_back())) return;
    auto ready = std::move(deferred_);
    deferred_.clear();
    for (auto& [s, reply] : ready)
        if (!s->closed && !closed_) submit(*s, std::move(reply));
}

// The answer as the stream's response: its header, then its body (bytes in
// memory or a file's) pulled by nghttp2 a frame at a time as the window
// allows, so that a large file is never read ahead of what the client takes.
void HttpServer::Impl::Http2Connection::submit(Stream& s, core::Response&& r) {
    if (s.answer_submitted || closed_) return;
    s.answer_submitted = true;
    bool head = s.method == "HEAD";
    std::optional<core::FileBody> file;
    HttpResponse res = into_http_response(std::move(r), 20, head, file);
    std::string status = std::to_string(res.result_int());
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nv;
    names.reserve(std::distance(res.begin(), res.end()));
    nv.reserve(names.capacity() + 1);
    nv.push_back({(std::uint8_t*)":status", (std::uint8_t*)status.data(), 7, status.size(), NGHTTP2_NV_FLAG_NONE});
    for (const auto& f : res) {
        std::string name = protocol::ascii_lower(f.name_string());
        // HTTP/1.1's connection-specific fields have no place in HTTP/2.
        if (connection_specific_field(name)) continue;
        names.push_back(std::move(name));
        nv.push_back({(std::uint8_t*)names.back().data(), (std::uint8_t*)f.value().data(), names.back().size(),
                      f.value().size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (std::size_t block = nghttp2_hd_deflate_bound(bound_deflater_, nv.data(), nv.size()) + h2::priority_field_bytes;
        block > h2::max_send_header_block) {
        // Sent as it is, the header would be dropped and the client left
        // waiting: the answer is a 500 of its own, without those fields.
        s.answer_submitted = false;
        return submit(s, unsendable_answer(s, block));
    }
    s.out_body = std::move(res.body());
    s.out_file = std::move(file);
    s.out_done = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    bool has_body = !head && (s.out_file ? s.out_file->length > 0 : !s.out_body.empty());
    // nghttp2 copies the fields before it returns.
    int rv = nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), has_body ? &provider : nullptr);
    if (rv != 0) {
        spdlog::warn("HTTP/2 answer could not be submitted error=\"{}\"; stream reset with INTERNAL_ERROR stream={}",
                     nghttp2_strerror(rv), s.id);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
    end_turn(s);
    wake();
}

// The answer in place of one whose header fields HTTP/2 cannot carry here,
// in the form of the service the request went to.
core::Response HttpServer::Impl::Http2Connection::unsendable_answer(const Stream& s, std::size_t block) {
    spdlog::warn("HTTP/2 answer's header fields take {} bytes, more than a header block of {} holds; answered 500 "
                 "without them stream={}",
                 block, h2::max_send_header_block, s.id);
    main::RequestHead head;
    head.row = s.answer_probe ? main::read_head(*server_.state, *s.answer_probe).row : s.answer_row;
    return main::framing_error(head, 500,
                               "the header fields of the answer are too large for an HTTP/2 header block (" +
                                   std::to_string(block) + " bytes, at most " +
                                   std::to_string(h2::max_send_header_block) + ")");
}

ssize_t HttpServer::Impl::Http2Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                                     std::size_t length, std::uint32_t* flags,
                                                     nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t n = 0;
    if (s->out_file) {
        const auto& f = *s->out_file;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(length, f.length - s->out_done));
        std::size_t have = 0;
        std::error_code ec;
        while (have < n) {
            std::size_t got =
                f.file->read_at(f.offset + s->out_done + have, reinterpret_cast<char*>(buf) + have, n - have, ec);
            if (ec || got == 0) break;
            have += got;
        }
        // A file that cannot give its declared bytes resets the stream: the
        // client sees a failed answer, never other bytes in their place.
        if (have < n) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        s->out_done += n;
        if (s->out_done >= f.length) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            s->out_file.reset();
        }
    } else {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(length, s->out_body.size() - s->out_done));
        std::memcpy(buf, s->out_body.data() + s->out_done, n);
        s->out_done += n;
        if (s->out_done >= s->out_body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            std::string().swap(s->out_body);
        }
    }
    return static_cast<ssize_t>(n);
}

asio::awaitable<void> HttpServer::Impl::serve_http2(std::shared_ptr<Conn> conn, std::string first) {
    auto h2c = std::make_shared<Http2Connection>(*this, std::move(conn));
    std::exception_ptr fault;
    try {
        co_await h2c->run(std::move(first));
    } catch (...) {
        fault = std::current_exception();
    }
    if (fault) {
        h2c->close();
        std::rethrow_exception(fault);
    }
}

}  // namespace velk::server
