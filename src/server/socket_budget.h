// What upgraded sockets may hold of the process: descriptors and time.
//
// A WebSocket (or any connection the front takes over from HTTP) keeps its
// descriptor for as long as the peer likes, so their number is bounded by a
// budget below the process's descriptor limit: what is left stays for HTTP,
// so that health checks and AWS calls are answered whatever clients hold
// sockets open. The budget is one counter shared by every front that takes
// over connections; it is thread-safe and lock-free.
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
    // A topic socket is pinged every period; one that has sent nothing, a
    // pong included, for a period after a ping is cut (so a dead peer goes
    // within two periods).
    std::chrono::milliseconds topic_ping{std::chrono::seconds(30)};
};

class SocketBudget {
public:
    // Descriptors kept for everything but upgraded sockets (HTTP requests,
    // databases, executors' pipes) unless told otherwise.
    static constexpr std::uint64_t kDefaultReserve = 256;

    // At most `capacity` sockets at once.
    explicit SocketBudget(std::size_t capacity) : capacity_(capacity) {}

    // The budget under a descriptor limit (none: no limit) with `reserve`
    // kept back; under a limit too small for the reserve, half of it.
    static std::size_t capacity_for(std::optional<std::uint64_t> descriptor_limit, std::uint64_t reserve);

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
