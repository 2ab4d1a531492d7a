#include "server/http_server.h"
#include "protocol/scalars.h"

#include "core/pending.h"
#include "core/pages.h"
#include "kit/row.h"
#include "kit/thread_name.h"
#include "server/admin.h"
#include "server/dispatcher.h"
#include "server/http_fields.h"
#include "server/inspection.h"
#include "server/router.h"
#include "server/run_blocking.h"
#include "server/websocket_upgrade.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velk::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t body_limit = 536870912;  // 512 MiB
constexpr std::uint32_t header_limit = 64 * 1024;
// The read buffer holds a request's header, one chunk header or the whole
// trailer section at a time; body bytes pass through it into the body. Its
// ceiling keeps a hostile chunk line or trailer from growing it without end.
constexpr std::size_t read_buffer_limit = header_limit + 64 * 1024;
constexpr std::size_t read_chunk = 16 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The request as a service sees it: header names in lower case, grouped by
// name in order of first appearance; values that are not visible ASCII left
// out.
core::Request to_core_request(HttpRequest&& req) {
    core::Request r;
    r.method = std::string(req.method_string());
    auto [path, query] = core::Request::split_target(req.target());
    r.path = std::move(path);
    r.query = std::move(query);
    std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
    for (const auto& f : req) {
        std::string name = protocol::ascii_lower(f.name_string());
        std::string_view value = f.value();
        auto it = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == name; });
        if (it == grouped.end()) {
            grouped.emplace_back(std::move(name), std::vector<std::string>{});
            it = std::prev(grouped.end());
        }
        if (visible_ascii_value(value)) it->second.emplace_back(value);
    }
    for (auto& [name, values] : grouped)
        for (auto& v : values) r.headers.emplace_back(name, std::move(v));
    r.body = std::move(req.body());
    return r;
}

// The header of a request as the service resolution sees it: target and
// the header fields the service is found by, no body.
core::Request head_of(const http::request_header<>& h) {
    core::Request r;
    r.method = std::string(h.method_string());
    auto [path, query] = core::Request::split_target(h.target());
    r.path = std::move(path);
    r.query = std::move(query);
    for (const auto& f : h) {
        std::string name = protocol::ascii_lower(f.name_string());
        if (name == "authorization" || name == "host" || name == "x-amz-target" || name == "user-agent")
            r.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    return r;
}

// The reply of a core::Response: a status outside 100-999 goes out as 500;
// invalid headers are dropped; the HTTP layer owns the framing headers.
HttpResponse into_http_response(core::Response&& r, unsigned version, bool head) {
    HttpResponse res;
    res.version(version);
    unsigned status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    res.result(status);
    std::optional<std::string> declared_length;
    for (auto& [name, value] : r.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        if (protocol::ascii_iequals(name, "transfer-encoding")) continue;
        if (protocol::ascii_iequals(name, "content-length")) {
            if (head) declared_length = value;
            continue;
        }
        res.insert(name, value);
    }
    bool bodyless_status = status < 200 || status == 204 || status == 304;
    if (bodyless_status) {
        r.body.clear();
    } else if (head && declared_length) {
        res.set(http::field::content_length, *declared_length);
    } else {
        res.content_length(r.body.size());
    }
    res.body() = std::move(r.body);
    return res;
}

}  // namespace

struct HttpServer::Impl {
    struct Conn {
        explicit Conn(tcp::socket&& s) : stream(std::move(s)) {}
        beast::tcp_stream stream;
        bool busy = false;  // touched only on the connection's strand
    };

    Impl(std::shared_ptr<main::AppState> s, ConnectionSettings cs)
        : state(std::move(s)), settings(cs), acceptor(ioc) {}

    std::shared_ptr<main::AppState> state;
    ConnectionSettings settings;
    // The listener, the signals and a share of the connections live on
    // `ioc`; each further I/O thread runs a context of its own with its share
    // of the connections. One thread per context keeps the I/O threads from
    // queueing for one scheduler's lock and waking each other for every
    // completion.
    asio::io_context ioc;
    std::vector<std::unique_ptr<asio::io_context>> more_ioc;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> more_work;
    std::atomic<std::size_t> next_context{0};
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};
    std::function<void()> shutdown_hook;
    // Installed by `run`; cancelled at shutdown so that the context runs dry.
    std::optional<asio::signal_set> signals;
    std::mutex conns_mu;
    std::set<std::shared_ptr<Conn>> conns;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(std::shared_ptr<Conn> conn);
    asio::awaitable<core::Response> answer(Conn& conn, HttpRequest&& req, RouteMatch match);
    asio::awaitable<void> linger_close(Conn& conn);
    // In the protocol of the service the request's head routes to.
    core::Response body_too_large(const HttpRequest& head);
    asio::awaitable<void> park(core::PendingAnswer& pending);

    // The timers of parked requests, so that shutdown can end their waits.
    std::mutex parked_mu;
    std::set<std::shared_ptr<asio::steady_timer>> parked;
    void begin_shutdown();
};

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
        std::size_t k = next_context.fetch_add(1, std::memory_order_relaxed) % (more_ioc.size() + 1);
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

// Waits until the pending answer is due or is woken, whichever is first;
// at once when the server is shutting down.
asio::awaitable<void> HttpServer::Impl::park(core::PendingAnswer& pending) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_at(pending.due());
    {
        std::lock_guard lock(parked_mu);
        if (stopping) co_return;
        parked.insert(timer);
    }
    // The wake-up may come from any thread, also after this wait has ended.
    pending.subscribe([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    co_await timer->async_wait(use_tuple);
    pending.unsubscribe();
    std::lock_guard lock(parked_mu);
    parked.erase(timer);
}

// After refusing a request whose body is not going to be read, read and drop
// what the client still sends for a short while, so that it sees the answer
// instead of a reset connection.
asio::awaitable<void> HttpServer::Impl::linger_close(Conn& conn) {
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(std::chrono::seconds(10));
    std::vector<char> sink(64 * 1024);
    std::uint64_t total = 0;
    while (total < 2 * body_limit) {
        auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
        total += n;
    }
    conn.stream.socket().close(ec);
}

core::Response HttpServer::Impl::body_too_large(const HttpRequest& head) {
    core::Request probe;
    probe.method = std::string(head.method_string());
    std::tie(probe.path, probe.query) = core::Request::split_target(head.target());
    for (const auto& f : head) probe.headers.emplace_back(protocol::ascii_lower(f.name_string()), std::string(f.value()));
    return main::body_too_large(*state, probe);
}

asio::awaitable<core::Response> HttpServer::Impl::answer(Conn& conn, HttpRequest&& req, RouteMatch match) {
    using Kind = RouteMatch::Kind;
    auto& pool = *state->pool;
    main::Peer peer;
    peer.protocol = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    {
        beast::error_code ec;
        auto ep = conn.stream.socket().remote_endpoint(ec);
        if (!ec) peer.address = ep.address().to_string();
    }

    // The server's own surface answers only its own web origin.
    auto target = core::Request::origin_form(req.target());
    if (is_admin_path(target.substr(0, target.find('?')))) {
        core::Request probe;
        for (const auto& f : req)
            if (f.name() == http::field::host || f.name() == http::field::origin)
                probe.headers.emplace_back(protocol::ascii_lower(f.name_string()), std::string(f.value()));
        if (auto refused = main::refuse_foreign_origin(*state, probe)) co_return std::move(*refused);
    }

    if (match.kind == Kind::MethodNotAllowed) {
        core::Response r;
        r.status = 405;
        r.headers = {{"allow", match.allow}};
        co_return r;
    }

    // WebSocket upgrades go to their own subsystem, which answers them.
    bool ws_route = match.kind == Kind::Handler &&
                    (match.route == RouteId::Mqtt || match.route == RouteId::TopicSocket ||
                     match.route == RouteId::IotTopicSocket || match.route == RouteId::StageApi ||
                     match.route == RouteId::StageApiStage);
    if (ws_route && beast::websocket::is_upgrade(req))
        co_return websocket::answer_upgrade(*state, match, to_core_request(std::move(req)));

    auto dispatch = [&]() -> asio::awaitable<core::Response> {
        // The job notes the routed service here; this frame outlives it.
        main::DispatchNote note;
        auto job = [st = state, request = to_core_request(std::move(req)), peer, &note]() mutable {
            return main::dispatch_request(*st, std::move(request), peer, &note);
        };
        auto result = co_await run_blocking(pool, std::move(job));
        auto failed = [&note](const std::string& what) {
            spdlog::error("dispatcher job failed error=\"{}\"", what);
            return main::error_answer(note.row, core::AwsError::receiver(500, "InternalFailure", "handler panicked"),
                                      core::new_uuid_string());
        };
        if (!result) co_return failed(result.error().what);
        core::Response answer = std::move(*result);
        // A waiting answer (a long poll) holds no pool thread: it parks here
        // and takes a job only for each further pass.
        while (auto pending = std::move(answer.pending)) {
            co_await park(*pending);
            auto pass = [pending, last = stopping.load()] { return pending->resume(last); };
            auto next = co_await run_blocking(pool, std::move(pass));
            if (!next) co_return failed(next.error().what);
            if (!*next) co_return main::error_answer(note.row, next->error(), core::new_uuid_string());
            answer = std::move(**next);
        }
        co_return answer;
    };

    if (match.kind == Kind::Fallback) co_return co_await dispatch();

    switch (match.route) {
        case RouteId::InspectionPage:
            co_return main::inspection_page();
        case RouteId::Health:
            co_return inspection::health(*state);
        case RouteId::Trace: {
            auto job = [st = state, request = to_core_request(std::move(req))] {
                return main::trace_handler(*st, request);
            };
            auto r = co_await run_blocking(pool, std::move(job));
            co_return r ? std::move(*r) : main::text_response(500, "trace listing failed");
        }
        case RouteId::Unsupported: {
            auto job = [st = state] { return main::unsupported_handler(*st); };
            auto r = co_await run_blocking(pool, std::move(job));
            co_return r ? std::move(*r) : main::text_response(500, "unsupported-call listing failed");
        }
        case RouteId::Reset: {
            auto job = [st = state] { return main::reset_handler(*st); };
            auto r = co_await run_blocking(pool, std::move(job));
            co_return r ? std::move(*r) : main::text_response(500, "reset failed: " + r.error().what);
        }
        case RouteId::Console: {
            const kit::ConsoleRoute& route = *match.console;
            if (route.serve != kit::ConsoleServe::handler) co_return inspection::not_available();
            auto job = [st = state, row = match.row, handler = route.handler,
                        request = to_core_request(std::move(req))] {
                return handler(kit::ConsoleCall{st->registry.find(row->name), st->account_id, request});
            };
            auto r = co_await run_blocking(pool, std::move(job));
            if (!r) {
                spdlog::error("console job failed path={} error=\"{}\"", route.path, r.error().what);
                co_return kit::console_error(500, route.fault_message);
            }
            co_return std::move(*r);
        }
        case RouteId::ApisRoot:
        case RouteId::ApisItem:
        case RouteId::StageApi:
        case RouteId::StageApiStage:
            co_return co_await dispatch();
        case RouteId::Mqtt:
        case RouteId::TopicSocket:
        case RouteId::IotTopicSocket:
            co_return main::text_response(400, "expected a WebSocket upgrade request\n");
        case RouteId::Resources:
        case RouteId::CollectionRows:
            co_return inspection::not_available();
    }
    co_return co_await dispatch();
}

namespace {

// Whether the parser refused the request's head as not HTTP: a control byte
// in the target or in a header value, a header name that is not a token, a
// bad request line, framing headers that contradict each other. A peer that
// closed, reset or went silent is not among them.
bool malformed_head(const beast::error_code& ec) {
    using E = http::error;
    for (E e : {E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field, E::bad_value,
                E::bad_content_length, E::bad_transfer_encoding, E::bad_obs_fold, E::multiple_content_length})
        if (ec == e) return true;
    return false;
}

// Chunk extensions and trailers are header material: with the request's
// header they must fit the header limit. Extensions are counted as they
// arrive; trailers, which the parser adds to the header fields, once the
// message is complete.
bool header_material_too_large(const HttpRequest& req) {
    std::size_t total = 0;
    for (const auto& f : req) total += f.name_string().size() + f.value().size() + 4;
    return total > header_limit;
}

// A body of declared length is read straight into the request's own string:
// no pass through the read buffer and the parser (which would copy every
// byte once more, after zero-filling its place), and reads as large as the
// socket has data for. What the header read already buffered comes first.
asio::awaitable<beast::error_code> read_sized_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   std::string& body, std::size_t length,
                                                   std::chrono::milliseconds idle_timeout) {
    // Each read is bounded so that one connection's transfer yields the I/O
    // thread to the others now and then.
    constexpr std::size_t largest_read = 4 * 1024 * 1024;
    body.clear();
    // Left unfilled: every byte is written by the copy or the reads below
    // before anyone reads the body. The size is `length`, not the callback's
    // second argument: GCC 12's library passes the grown capacity there.
    body.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
    core::platform::advise_large_pages(body.data(), length);
    std::size_t have = asio::buffer_copy(asio::buffer(body.data(), length), buffer.data());
    buffer.consume(have);
    while (have < length) {
        stream.expires_after(idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(body.data() + have, std::min(length - have, largest_read)), use_tuple);
        if (ec) co_return ec;
        have += n;
    }
    co_return beast::error_code{};
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer(read_buffer_limit);
    // Writes an error answer that ends the connection; a client that stops
    // reading cannot hold the write open for longer than the idle timeout.
    auto refuse = [&](core::Response r, unsigned version, bool drain) -> asio::awaitable<void> {
        auto res = into_http_response(std::move(r), version, false);
        res.keep_alive(false);
        conn->stream.expires_after(settings.idle_timeout);
        auto [wec, wn] = co_await http::async_write(conn->stream, res, use_tuple);
        if (!wec && drain) co_await linger_close(*conn);
    };
    for (;;) {
        conn->busy = false;
        if (stopping) break;
        if (buffer.size() == 0) {
            // Idle between requests until the next one's first byte.
            conn->stream.expires_after(settings.idle_timeout);
            auto [iec, in] = co_await conn->stream.async_read_some(buffer.prepare(read_chunk), use_tuple);
            if (iec) break;
            buffer.commit(in);
        }

        std::size_t extension_budget = 0;
        auto on_chunk_header = [&](std::uint64_t, std::string_view extensions, beast::error_code& cec) {
            if (extensions.size() > extension_budget)
                cec = http::error::header_limit;
            else
                extension_budget -= extensions.size();
        };
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        parser.on_chunk_header(on_chunk_header);

        conn->stream.expires_after(settings.header_timeout);
        auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, use_tuple);
        conn->busy = true;
        if (ec == http::error::body_limit) {
            co_await refuse(body_too_large(parser.get()), parser.get().version(), true);
            break;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            co_await refuse(main::text_response(431, "request header fields too large\n"), 11, true);
            break;
        }
        if (malformed_head(ec)) {
            // Answered, as hardened servers do, so that the client learns why
            // rather than seeing the connection drop; nothing more is read
            // from it as a request.
            co_await refuse(main::text_response(400, "malformed request\n"), 11, true);
            break;
        }
        if (ec) break;  // closed, reset or timed out: nothing to answer
        extension_budget = n < header_limit ? header_limit - n : 0;

        auto& head = parser.get();
        unsigned version = head.version();
        bool expects_continue = is_100_continue(head[http::field::expect]);
        if (!parser.is_done()) {
            // The service's own limit, known from the header: a longer body
            // is refused before it is read (and never buffered).
            std::uint64_t limit = main::body_limit(*state, head_of(head));
            if (limit < body_limit) {
                auto length = parser.content_length();
                if (length && *length > limit) {
                    co_await refuse(body_too_large(head), version, true);
                    break;
                }
                parser.body_limit(limit);
            }
            if (expects_continue) {
                http::response<http::empty_body> cont{http::status::continue_, version};
                conn->stream.expires_after(settings.idle_timeout);
                auto [wec, wn] = co_await http::async_write(conn->stream, cont, use_tuple);
                if (wec) break;
            }
            // The body may take as long as it likes while it keeps coming.
            beast::error_code bec;
            auto sized = parser.content_length();
            if (sized && !parser.chunked()) {
                // The header read refused a length over the limit.
                bec = co_await read_sized_body(conn->stream, buffer, parser.get().body(),
                                               static_cast<std::size_t>(*sized), settings.idle_timeout);
            } else {
                while (!bec && !parser.is_done()) {
                    conn->stream.expires_after(settings.idle_timeout);
                    std::tie(bec, std::ignore) =
                        co_await http::async_read_some(conn->stream, buffer, parser, use_tuple);
                }
            }
            if (!bec && header_material_too_large(parser.get())) bec = http::error::header_limit;
            if (bec == http::error::header_limit || bec == http::error::buffer_overflow) {
                co_await refuse(main::text_response(431, "request header fields too large\n"), version, true);
                break;
            }
            if (bec) {
                co_await refuse(body_too_large(parser.get()), version, bec == http::error::body_limit);
                break;
            }
        }
        conn->stream.expires_never();

        HttpRequest req = parser.release();
        bool head_request = req.method() == http::verb::head;
        bool client_keep_alive = req.keep_alive();
        std::string_view target = core::Request::origin_form(req.target());
        RouteMatch match = match_route(req.method_string(), target.substr(0, target.find('?')), *state->catalogue);

        // Answering may take long (a long poll); that is not idleness.
        conn->stream.expires_never();
        core::Response reply = co_await answer(*conn, std::move(req), std::move(match));

        HttpResponse res = into_http_response(std::move(reply), version, head_request);
        bool keep = client_keep_alive && res.keep_alive() && !stopping;
        res.keep_alive(keep);
        beast::error_code wec;
        if (head_request) {
            http::response_serializer<http::string_body> sr{res};
            std::tie(wec, std::ignore) = co_await http::async_write_header(conn->stream, sr, use_tuple);
        } else {
            std::tie(wec, std::ignore) = co_await http::async_write(conn->stream, res, use_tuple);
        }
        if (wec || !keep) break;
    }
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.socket().close(ec);
    std::lock_guard lock(conns_mu);
    conns.erase(conn);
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
    auto v4 = asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return v4.to_string() + ":" + std::to_string(port);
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

void HttpServer::run(unsigned io_threads) {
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
    if (io_threads == 0) io_threads = 1;
    for (unsigned i = 1; i < io_threads; ++i) {
        auto& ctx = *impl_->more_ioc.emplace_back(std::make_unique<asio::io_context>(1));
        impl_->more_work.emplace_back(ctx.get_executor());
    }
    asio::co_spawn(ioc, impl_->accept_loop(), asio::detached);

    std::vector<std::thread> threads;
    for (auto& ctx : impl_->more_ioc)
        threads.emplace_back([&ctx = *ctx] {
            kit::set_current_thread_name("velk-io");
            ctx.run();
        });
    ioc.run();
    for (auto& t : threads) t.join();
    impl_->signals.reset();
}

void HttpServer::stop() {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_shutdown(); });
}

}  // namespace velk::server
