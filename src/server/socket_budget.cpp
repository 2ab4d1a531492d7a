#include "server/socket_budget.h"

#include <algorithm>

namespace velk::server {

std::size_t SocketBudget::capacity_for(std::optional<std::uint64_t> descriptor_limit, std::uint64_t reserve) {
    if (!descriptor_limit) return SIZE_MAX;
    std::uint64_t limit = *descriptor_limit;
    std::uint64_t capacity = limit > 2 * reserve ? limit - reserve : limit / 2;
    return static_cast<std::size_t>(capacity);
}

namespace {

// Past this many connections, a sixteenth of them goes to streamed files
// besides their share of the reserve, so that a server with many
// descriptors streams as many downloads at once as clients are likely to
// ask for.
constexpr std::size_t kLargeBudget = 8192;

std::size_t all_connections(std::optional<std::uint64_t> descriptor_limit, unsigned io_threads) {
    return SocketBudget::capacity_for(descriptor_limit,
                                      SocketBudget::kFileReserve + SocketBudget::kPollerDescriptors * io_threads);
}

std::size_t streamed_from_connections(std::size_t connections) {
    return connections == SIZE_MAX || connections < kLargeBudget ? 0 : connections / 16;
}

}  // namespace

std::size_t SocketBudget::connections_for(std::optional<std::uint64_t> descriptor_limit, unsigned io_threads) {
    std::size_t all = all_connections(descriptor_limit, io_threads);
    return all - streamed_from_connections(all);
}

std::size_t SocketBudget::streamed_files_for(std::optional<std::uint64_t> descriptor_limit, unsigned io_threads) {
    if (!descriptor_limit) return SIZE_MAX;
    std::size_t all = all_connections(descriptor_limit, io_threads);
    const std::uint64_t taken = std::uint64_t{all} + kPollerDescriptors * io_threads;
    std::uint64_t kept = *descriptor_limit > taken ? *descriptor_limit - taken : 0;
    return static_cast<std::size_t>(kept / 2) + streamed_from_connections(all);
}

std::size_t SocketBudget::websockets_for(std::optional<std::uint64_t> descriptor_limit, std::uint64_t reserve,
                                         unsigned io_threads) {
    std::size_t connections = connections_for(descriptor_limit, io_threads);
    if (connections == SIZE_MAX) return SIZE_MAX;
    std::size_t http = std::min<std::size_t>(kHttpShare, connections / 2);
    return std::min(capacity_for(descriptor_limit, reserve), connections - http);
}

std::size_t SocketBudget::to_close(std::size_t in_use, std::size_t capacity, std::size_t closing, std::size_t most) {
    std::size_t low = low_mark(capacity);
    if (in_use <= low) return 0;
    std::size_t over = in_use - low;
    return over > closing ? std::min(over - closing, most) : 0;
}

SocketBudget::Lease& SocketBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        other.budget_ = nullptr;
    }
    return *this;
}

void SocketBudget::Lease::reset() {
    if (budget_) budget_->in_use_.fetch_sub(1, std::memory_order_relaxed);
    budget_ = nullptr;
}

SocketBudget::Lease SocketBudget::acquire() {
    std::size_t now = in_use_.load(std::memory_order_relaxed);
    do {
        if (now >= capacity_) return Lease();
    } while (!in_use_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return Lease(this);
}

bool SocketBudget::refusal_to_report(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration interval) {
    std::int64_t ticks = now.time_since_epoch().count();
    std::int64_t last = last_report_.load(std::memory_order_relaxed);
    do {
        if (last != INT64_MIN && ticks - last < interval.count()) return false;
    } while (!last_report_.compare_exchange_weak(last, ticks, std::memory_order_relaxed));
    return true;
}

}  // namespace velk::server
