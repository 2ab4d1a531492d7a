#include "server/write_watch.h"

#include <algorithm>
#include <utility>

#if defined(__linux__)
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace velk::server {

namespace asio = boost::asio;

std::uint64_t held_in_socket(asio::ip::tcp::socket& socket) {
#if defined(__linux__)
    int n = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0 || n <= 0) return 0;
    // A connection the peer has reset (its process gone) holds nothing for
    // it, though the count of what it never acknowledged stays: nothing
    // more is waited for.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_CLOSE)
        return 0;
    return static_cast<std::uint64_t>(n);
#else
    (void)socket;
#endif
    return 0;
}

void cut_socket(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    if (!socket.is_open()) return;
    if (held_in_socket(socket) > 0)
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
    else
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

std::shared_ptr<WriteWatch> WriteWatch::make(tcp::socket& socket, std::chrono::milliseconds idle, Stuck on_stuck,
                                             std::shared_ptr<std::uint64_t> accepted) {
    return std::make_shared<WriteWatch>(socket, idle, std::move(on_stuck), std::move(accepted));
}

// Looked at every eighth of the idle timeout, and once more when the timeout
// runs out: a client is closed between the idle timeout and an eighth more
// after the last byte it took.
WriteWatch::WriteWatch(tcp::socket& socket, std::chrono::milliseconds idle, Stuck on_stuck,
                       std::shared_ptr<std::uint64_t> accepted)
    : socket_(socket),
      idle_(idle),
      tick_(std::max(idle / 8, std::chrono::milliseconds(1))),
      on_stuck_(std::move(on_stuck)),
      accepted_(accepted ? std::move(accepted) : std::make_shared<std::uint64_t>(0)),
      timer_(socket.get_executor()) {}

std::uint64_t WriteWatch::held() { return ended_ ? 0 : held_in_socket(socket_); }

std::uint64_t WriteWatch::taken() {
    std::uint64_t held_now = held();
    return *accepted_ > held_now ? *accepted_ - held_now : 0;
}

void WriteWatch::write_begun() {
    if (ended_ || fired_) return;
    ++writes_;
    if (!armed_) {
        // Nothing was waiting until now: the client had taken all (or the
        // watch has looked at it to the last tick), so it counts from here.
        seen_ = taken();
        last_at_ = clock::now();
        arm();
    }
}

void WriteWatch::queued() {
    if (ended_ || fired_ || armed_) return;
    seen_ = taken();
    last_at_ = clock::now();
    arm();
}

void WriteWatch::write_ended() {
    if (writes_ > 0) --writes_;
    if (ended_ || fired_ || writes_ > 0 || !armed_) return;
    // Most writes end with the client's side having taken all at once.
    if (held() == 0) {
        seen_ = taken();
        last_at_ = clock::now();
        disarm();
    }
}

void WriteWatch::wait_until_taken(std::function<void()> then) {
    if (ended_ || fired_) return;
    if (held() == 0) return then();
    when_taken_ = std::move(then);
    write_begun();
}

void WriteWatch::end() {
    ended_ = true;
    when_taken_ = nullptr;
    disarm();
}

void WriteWatch::arm() {
    // A closed socket has nothing more to watch, and its timer would hold
    // the connection's context (and a stop) for up to an idle timeout.
    if (!socket_.is_open()) return;
    armed_ = true;
    auto now = clock::now();
    auto next = now + tick_;
    // The look that closes comes when the idle timeout runs out, not a tick
    // after it.
    if (waiting()) next = std::min(next, std::max(now, last_at_ + idle_));
    timer_.expires_at(next);
    timer_.async_wait([weak = weak_from_this(), generation = ++generation_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->generation_ != generation || !self->armed_) return;
        self->look();
    });
}

void WriteWatch::disarm() {
    if (!armed_) return;
    armed_ = false;
    ++generation_;
    timer_.cancel();
}

void WriteWatch::look() {
    armed_ = false;
    if (ended_ || fired_) return;
    auto now = clock::now();
    auto held_now = held();
    auto taken_now = *accepted_ > held_now ? *accepted_ - held_now : 0;
    // Only growth counts: the count of what the socket took lags the
    // system's while a write is under way, which can make it seem to shrink.
    if (taken_now > seen_ || held_now == 0) {
        seen_ = std::max(seen_, taken_now);
        last_at_ = now;
    }
    if (when_taken_ && held_now == 0) {
        auto then = std::exchange(when_taken_, nullptr);
        if (writes_ > 0) --writes_;
        then();
        if (ended_ || fired_ || armed_) return;
    }
    const bool waits = waiting();
    if (!waits && held_now == 0) return;
    if (waits && now - last_at_ >= idle_) {
        fired_ = true;
        when_taken_ = nullptr;
        // The callback may end the connection, and the watch with it.
        auto keep = shared_from_this();
        on_stuck_(now - last_at_);
        return;
    }
    arm();
}

}  // namespace velk::server
