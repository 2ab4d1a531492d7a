// What connections may hold of the process: descriptors and time.
//
// Every accepted connection holds a share of one budget below the process's
// descriptor limit, so that the databases, the files being read or written
// and the executors' pipes always find a descriptor. A WebSocket (or any
// connection the front takes over from HTTP) keeps its descriptor for as
// long as the peer likes, so upgraded sockets are bounded by a second,
// smaller budget: what is left stays for HTTP, so that health checks and AWS
// calls are answered whatever clients hold sockets open. A budget is a
// counter; it is thread-safe and lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velk::server {

// How long an upgraded socket may stay without the traffic it owes.
struct SocketPeriods {
    // A WebSocket on "/mqtt" that has not sent a whole CONNECT by then is
    // closed (MQTT 3.1.1, 3.1.4).
    std::chrono::milliseconds mqtt_connect{std::chrono::seconds(10)};
    // An API stage socket that has sent no message for this long is closed
    // with 1001, as API Gateway closes idle connections.
    std::chrono::milliseconds stage_idle{std::chrono::minutes(10)};
    // A topic socket is pinged once it has been silent for a period (sent
    // nothing, a pong included, and taken nothing), and cut once it has been
    // for two (so a dead peer goes within two periods of its last word).
    std::chrono::milliseconds topic_ping{std::chrono::seconds(30)};
};

// How long a connection may keep the server waiting, and how loudly a
// failing accept is reported. None of these is met by a client that sends
// its requests at once; they bound what a stalled or hostile one can hold.
struct ConnectionSettings {
    // From a connection's start, or a later request's first byte, until the
    // request's header is complete.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // Silence allowed while waiting for the next request on a connection and
    // between the pieces of a request body. A request being answered (a long
    // poll, say) is never idle.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    // At most one log line per interval while accepting keeps failing (out
    // of descriptors, say); the listener retries with a growing pause.
    std::chrono::milliseconds accept_log_interval{std::chrono::seconds(10)};
    // The process's descriptor limit (none: unbounded), which bounds how
    // many connections are held at once: past that a connection is answered
    // 503 and closed, and before that idle ones are closed, oldest first.
    std::optional<std::uint64_t> descriptor_limit;
    // Bytes that request bodies held in memory may take at once, across
    // every connection and stream; a body past it waits for memory to free.
    std::uint64_t body_memory = 256ull << 20;
    // Bytes a second that a body holding part of that memory must bring
    // while others wait for it (judged over several seconds); a slower one
    // is answered busy and its memory goes to them (the default is
    // `BodyMemory::kDefaultMinRate`, where it is reasoned).
    std::uint64_t body_min_rate = 8 * 1024;
};

class SocketBudget {
public:
    // Descriptors kept for everything but upgraded sockets (HTTP requests,
    // databases, executors' pipes) unless told otherwise.
    static constexpr std::uint64_t kDefaultReserve = 256;
    // Descriptors kept for everything but connections: databases, files
    // being read or written, executors' pipes; each I/O thread's poller takes
    // three more. Less than `kDefaultReserve`, so that HTTP keeps a share
    // when WebSockets have all of theirs.
    static constexpr std::uint64_t kFileReserve = 160;
    static constexpr std::uint64_t kPollerDescriptors = 3;
    // Connections that WebSockets leave to HTTP however low the descriptor
    // limit (half the connections when there are fewer than twice as many),
    // so that health checks and AWS calls are answered while every
    // WebSocket share is held.
    static constexpr std::uint64_t kHttpShare = 32;

    // At most `capacity` sockets at once.
    explicit SocketBudget(std::size_t capacity) : capacity_(capacity) {}

    // The budget under a descriptor limit (none: no limit) with `reserve`
    // kept back; under a limit too small for the reserve, half of it.
    static std::size_t capacity_for(std::optional<std::uint64_t> descriptor_limit, std::uint64_t reserve);
    // The budget of every accepted connection for a server of `io_threads`.
    static std::size_t connections_for(std::optional<std::uint64_t> descriptor_limit, unsigned io_threads);
    // The budget of files an answer streams from (an object a GetObject
    // sends, as the client takes it): half of the descriptors kept for files
    // (and, under a large limit, a sixteenth of the connections'), so that
    // slow downloads never leave the databases, or new connections, without
    // a descriptor.
    static std::size_t streamed_files_for(std::optional<std::uint64_t> descriptor_limit, unsigned io_threads);
    // The budget of upgraded sockets: `reserve` kept back from the limit,
    // and at most the connection budget less HTTP's share.
    static std::size_t websockets_for(std::optional<std::uint64_t> descriptor_limit, std::uint64_t reserve,
                                      unsigned io_threads);

    // Past this many shares in use the budget runs low: seven eighths of
    // `capacity`.
    static std::size_t low_mark(std::size_t capacity) { return capacity - capacity / 8; }
    // How many connections waiting for a request are to be closed now, with
    // `in_use` shares taken and `closing` connections already being closed:
    // as many as are in use past the low mark, so that a new connection
    // always finds a share while idle ones hold the rest; at most `most` at
    // a time.
    static std::size_t to_close(std::size_t in_use, std::size_t capacity, std::size_t closing, std::size_t most);

    // One socket's share, given back when the lease goes.
    class Lease {
    public:
        Lease() = default;
        ~Lease() { reset(); }
        Lease(Lease&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        explicit operator bool() const { return budget_ != nullptr; }
        void reset();

    private:
        friend class SocketBudget;
        explicit Lease(SocketBudget* budget) : budget_(budget) {}
        SocketBudget* budget_ = nullptr;
    };

    // A share, or an empty lease when the budget is spent. The budget must
    // outlive its leases.
    Lease acquire();

    // Called on each refusal: whether the refusals are to be logged now,
    // at most once per `interval`.
    bool refusal_to_report(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::duration interval = std::chrono::minutes(1));

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> in_use_{0};
    // steady_clock ticks of the last report; min: never reported.
    std::atomic<std::int64_t> last_report_{INT64_MIN};
};

}  // namespace velk::server
