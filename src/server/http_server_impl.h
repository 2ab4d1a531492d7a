// The HTTP server's shared state and the pieces its sources share: the
// listener (http_listener.cpp), the per-connection read and write loop
// (http_session.cpp), the answer to one parsed request (http_answer.cpp) and
// the conversions between Beast's messages and ours (http_messages.cpp).
//
// Private to those sources: it pulls in Asio and Beast. It declares and
// defines no templates of its own, so that each Beast and Asio template is
// instantiated in the one source that uses it rather than in every one.
#pragma once

#include "core/request.h"
#include "server/body_memory.h"
#include "server/body_sink.h"
#include "server/dispatcher.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/run_blocking.h"
#include "server/socket_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core {
class PendingAnswer;
}

namespace velk::server {

class WriteWatch;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::uint64_t body_limit = 536870912;  // 512 MiB, held in memory
// The largest body any service takes, kept in a file (kit::ServiceRow::max_file_body_bytes).
inline constexpr std::uint64_t file_body_limit = 5ull * 1024 * 1024 * 1024;
inline constexpr std::uint32_t header_limit = 64 * 1024;
// The read buffer holds a request's header, one chunk header or the whole
// trailer section at a time; body bytes pass through it into the body. Its
// ceiling keeps a hostile chunk line or trailer from growing it without end.
inline constexpr std::size_t read_buffer_limit = header_limit + 64 * 1024;
inline constexpr std::size_t read_chunk = 16 * 1024;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// What a client with prior knowledge of HTTP/2 opens its connection with.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One log line for what a connection's code threw (`kind`: its protocol); the
// caller ends that connection, and the process goes on.
void log_connection_fault(std::string_view kind, const std::exception_ptr& fault);

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The request as a service sees it: header names in lower case, grouped by
// name in order of first appearance; the values `service_header_value`
// leaves out left out.
core::Request to_core_request(HttpRequest&& req);

// The header of a request as the service resolution sees it: target and
// the header fields the service is found by, no body.
core::Request head_of(const http::request_header<>& h);
// The same with the `more` fields that follow the header's (those of a head
// the parser stopped short of).
core::Request head_of(const http::request_header<>& h,
                      std::span<const std::pair<std::string_view, std::string_view>> more);

// The reply of a core::Response: a status outside 100-999 goes out as 500;
// invalid headers are dropped; the HTTP layer owns the framing headers.
HttpResponse into_http_response(core::Response&& r, unsigned version, bool head);
// The same, a file body left out of the message: `file` is the file whose
// bytes follow the header on the wire (none for HEAD and bodyless statuses),
// its length declared as the message's.
HttpResponse into_http_response(core::Response&& r, unsigned version, bool head, std::optional<core::FileBody>& file);

struct HttpServer::Impl {
    struct Conn {
        explicit Conn(tcp::socket&& s) : stream(std::move(s)), stop_timer(stream.get_executor()) {}
        beast::tcp_stream stream;
        bool busy = false;  // touched only on the connection's strand
        // Closes the connection `stop_grace` after the stop signal, when it
        // was busy then; cancelled when the connection ends first.
        asio::steady_timer stop_timer;
        // Its share of the connection budget, held until the socket closes.
        SocketBudget::Lease lease;
        // While the connection waits for a request (none yet, or a header
        // not whole), its place in `waiting`; 0 otherwise. Under `conns_mu`.
        std::uint64_t waiting_mark = 0;
        // Set by a connection that ends its own way at shutdown (HTTP/2's
        // GOAWAY); called on the connection's strand in place of the close.
        std::function<void()> on_stop;
        // Set by a connection that ends its own way when it is closed to
        // make room (HTTP/2's GOAWAY); called on its strand in place of the
        // close.
        std::function<void()> on_make_room;
        // What the client takes of the connection's writes (see
        // `WriteWatch`); set when its session begins.
        std::shared_ptr<WriteWatch> watch;
    };

    Impl(std::shared_ptr<main::AppState> s, ConnectionSettings cs)
        : state(std::move(s)), settings(cs), spool_dir(*state), acceptor(ioc) {}

    std::shared_ptr<main::AppState> state;
    ConnectionSettings settings;
    // Where large request bodies are kept while they arrive: beside the
    // store's data (so that a service can move them into place), emptied of
    // what an earlier run left; none without a store (bodies stay in memory).
    // A store in memory is new, with nothing to empty: its directory is made
    // when the first body comes that a service may take as a file, not at
    // start.
    class SpoolDir {
    public:
        explicit SpoolDir(const main::AppState& state);
        // The directory; none when it could not be made.
        const std::optional<std::filesystem::path>& get();

    private:
        const main::AppState& state_;
        std::once_flag once_;
        std::optional<std::filesystem::path> dir_;
    };
    SpoolDir spool_dir;
    // What request bodies held in memory may take, all connections together.
    BodyMemory body_memory{settings.body_memory, settings.body_min_rate};
    static_assert(ConnectionSettings{}.body_min_rate == BodyMemory::kDefaultMinRate);
    static std::optional<std::filesystem::path> prepare_spool_dir(const main::AppState& state);
    // How a request's body is taken, by the service its head routes to: the
    // most it may be, and whether it may go to a file as it arrives. The same
    // for HTTP/1.1 and HTTP/2.
    struct BodyPlan {
        std::uint64_t limit = 0;
        std::uint64_t in_memory = 0;
        bool may_spool = false;
        // Whether a body of `length` bytes goes to a file from its first byte.
        bool to_file_at_once(std::uint64_t length) const {
            return may_spool && (length > spool_threshold || length > in_memory);
        }
    };
    BodyPlan body_plan(const main::RequestHead& head, const RouteMatch& match);
    // Which of the server's routes a request's head takes: by its `path`
    // (the target's, without the query) and the service its signature names
    // (`main::credential_scope` of `head`, a head_of). The same for HTTP/1.1
    // and HTTP/2.
    RouteMatch match_head(std::string_view path, const core::Request& head) const;
    // The error of a body that could not be kept in its file.
    static core::AwsError body_keep_error(const std::error_code& ec);
    // The listener, the signals and a share of the connections live on
    // `ioc`; each further I/O thread runs a context of its own with its share
    // of the connections. One thread per context keeps the I/O threads from
    // queueing for one scheduler's lock and waking each other for every
    // completion.
    asio::io_context ioc;
    std::vector<std::unique_ptr<asio::io_context>> more_ioc;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> more_work;
    std::atomic<std::size_t> next_context{0};
    // How many of `more_ioc` have their thread: connections go to those.
    std::atomic<std::size_t> served_contexts{0};
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};
    std::function<void()> shutdown_hook;
    // Installed by `run`; cancelled at shutdown, so that the context runs
    // dry. Kept until the server goes (see `run`).
    std::optional<asio::signal_set> signals;
    std::mutex conns_mu;
    std::set<std::shared_ptr<Conn>> conns;
    // Every accepted connection's share of the descriptors (sized by `run`).
    std::unique_ptr<SocketBudget> connection_budget = std::make_unique<SocketBudget>(SIZE_MAX);
    // The files answers stream from, each a descriptor held while its client
    // reads (sized by `run`); shared with the answers that hold them.
    std::shared_ptr<SocketBudget> streamed_files = std::make_shared<SocketBudget>(SIZE_MAX);
    core::Response hold_streamed_file(core::Response r, const kit::ServiceRow* row);
    // The connections waiting for a request, by when they began to (the
    // oldest first); those chosen to be closed and not yet closed. Under
    // `conns_mu`.
    std::map<std::uint64_t, std::shared_ptr<Conn>> waiting;
    std::uint64_t last_waiting_mark = 0;
    std::size_t closing_waiting = 0;
    // Enters the connection into `waiting`, or takes it out, on its strand.
    void await_request(const std::shared_ptr<Conn>& conn);
    void begin_request(Conn& conn);
    // Closes up to `most` of the connections waiting longest; how many.
    std::size_t close_waiting(std::size_t most);
    // A connection past the budget: answered in the protocol its first bytes
    // speak (HTTP/2's SETTINGS and GOAWAY for its preface, else 503), if that
    // can be written at once, and closed. A few at once wait a short while
    // for those bytes; the others are answered from what has come.
    void refuse_over_budget(tcp::socket socket);
    std::atomic<std::size_t> refusals_waiting{0};
    // Closes a connection and gives back what it holds; again is harmless.
    void end_connection(const std::shared_ptr<Conn>& conn);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(std::shared_ptr<Conn> conn);
    // A connection that opened with the HTTP/2 preface (http_h2_session.cpp),
    // `first` the bytes read so far, preface included; served until it ends.
    asio::awaitable<void> serve_http2(std::shared_ptr<Conn> conn, std::string first);
    class Http2Connection;
    // `spooled`: the body, when it was kept in a file (only for requests
    // the AWS dispatcher answers).
    // `head`: where the request's head routes, when it was read before the
    // body.
    asio::awaitable<core::Response> answer(Conn& conn, HttpRequest&& req, RouteMatch match,
                                           std::shared_ptr<core::SpooledBody> spooled,
                                           std::optional<main::RequestHead> head);
    // Its steps (http_answer.cpp): a bucket website's request; the server's
    // own surface (none: not its own); a call for the dispatcher.
    asio::awaitable<std::optional<core::Response>> answer_website(const HttpRequest& req);
    asio::awaitable<std::optional<core::Response>> answer_admin(HttpRequest& req, const RouteMatch& match);
    asio::awaitable<core::Response> answer_console(HttpRequest&& req, const RouteMatch& match);
    asio::awaitable<core::Response> answer_collection_rows(std::string_view target, const RouteMatch& match);
    asio::awaitable<core::Response> dispatch(Conn& conn, HttpRequest&& req, std::shared_ptr<core::SpooledBody> spooled,
                                             std::optional<main::RequestHead> head);
    std::optional<main::Route> route_at_once(const core::Request& request, const main::RequestHead& head);
    asio::awaitable<JobResult<std::optional<core::Response>>> answer_here(const core::Request& request,
                                                                         const main::Route& route);
    asio::awaitable<core::Response> wait_out(core::Response answer, const main::DispatchNote& note);
    asio::awaitable<JobResult<core::Result<core::Response>>> next_pass(std::shared_ptr<core::PendingAnswer> pending);
    static core::Response dispatch_failed(const main::DispatchNote& note, const std::string& what);
    asio::awaitable<void> linger_close(Conn& conn);
    // Whether the route carries WebSockets.
    static bool is_websocket_route(const RouteMatch& match);
    // A WebSocket handshake on such a route: answered and, when its
    // handler takes it, served until it ends (http_websocket.cpp). True when
    // the connection is done with HTTP; false when the request is not a
    // handshake and is answered as any other.
    // `read_ahead`: what the front read behind the handshake.
    asio::awaitable<bool> take_over(Conn& conn, HttpRequest& req, const RouteMatch& match,
                                    beast::flat_buffer& read_ahead);
    // In the protocol of the service the request's head routes to.
    core::Response body_too_large(const HttpRequest& head);
    asio::awaitable<void> park(core::PendingAnswer& pending);

    // The timers of parked requests, so that shutdown can end their waits.
    std::mutex parked_mu;
    std::set<std::shared_ptr<asio::steady_timer>> parked;
    void begin_shutdown();
};

}  // namespace velk::server
