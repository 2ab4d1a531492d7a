// The one progress rule of every write velk makes to a client, whatever the
// protocol (HTTP/1.1 answers, HTTP/2 frames, WebSocket frames of every kind,
// MQTT): a client is alive while it takes bytes, and one that takes nothing
// while a write waits for it is closed once that has lasted the idle
// timeout. What counts as taken is what the socket took from velk's writes
// less what the system still holds of them for the client (what its side has
// not acknowledged): it grows as the client reads, whole messages or not, and
// whatever the client has half-closed.
//
// A write that waits while the system holds nothing for the client is not
// the client's to answer for (the socket has room): the client counts as
// having taken all then.
//
// The watch costs a timer only while something waits: a write under way, or
// bytes the system still holds for the client (so that the moment the client
// last took a byte is known to an eighth of the idle timeout even when the
// write that waits begins later). A connection with nothing waiting has none.
//
// Private to the HTTP layer's sources; every member is for the socket's
// executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

namespace velk::server {

class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
public:
    using clock = std::chrono::steady_clock;
    using tcp = boost::asio::ip::tcp;
    // Called once, when a write has waited while the client took nothing for
    // the idle timeout; with how long it has taken nothing.
    using Stuck = std::function<void(clock::duration took_nothing_for)>;

    // `accepted`, when given, is a count of the socket's accepted bytes that
    // another layer keeps (a WebSocket stream's); else the watch keeps it
    // through `accepted`. The socket must outlive the watch's use: `end`
    // before it goes.
    static std::shared_ptr<WriteWatch> make(tcp::socket& socket, std::chrono::milliseconds idle, Stuck on_stuck,
                                            std::shared_ptr<std::uint64_t> accepted = nullptr);

    // Replaces what is called when the client is found stuck.
    void on_stuck(Stuck f) { on_stuck_ = std::move(f); }
    // What else counts as a write waiting, beside the writes under way
    // (messages queued for a WebSocket client while its writer is held by a
    // hook); `queued` says when that may have begun.
    void also_waiting(std::function<bool()> f) { also_waiting_ = std::move(f); }
    void queued();
    // The socket has taken `total` bytes of velk's writes in all.
    void accepted_to(std::uint64_t total) { *accepted_ = total; }
    std::uint64_t accepted_so_far() const { return *accepted_; }
    // A write begins (or ends) waiting on the socket.
    void write_begun();
    void write_ended();
    // Counts as a write waiting until the system holds nothing more for the
    // client, then runs `then` (unless the client was closed as stuck
    // first): the end of a connection the client half-closed waits so for
    // what it has still to take.
    void wait_until_taken(std::function<void()> then);
    // What the client has taken of all the writes so far.
    std::uint64_t taken();
    // Bytes the system holds that the client has not taken.
    std::uint64_t held();
    // When the client was last seen taking a byte (or found to have taken
    // all, when a write began).
    clock::time_point last_taken_at() const { return last_at_; }
    std::chrono::milliseconds idle() const { return idle_; }
    bool stuck() const { return fired_; }
    // The socket is going: nothing more is looked at.
    void end();

    WriteWatch(tcp::socket& socket, std::chrono::milliseconds idle, Stuck on_stuck,
               std::shared_ptr<std::uint64_t> accepted);

private:
    void arm();
    void disarm();
    void look();
    bool waiting() const { return writes_ > 0 || (also_waiting_ && also_waiting_()); }

    tcp::socket& socket_;
    const std::chrono::milliseconds idle_;
    const std::chrono::milliseconds tick_;
    Stuck on_stuck_;
    std::function<bool()> also_waiting_;
    std::shared_ptr<std::uint64_t> accepted_;
    boost::asio::steady_timer timer_;
    std::function<void()> when_taken_;
    std::uint64_t seen_ = 0;
    clock::time_point last_at_ = clock::now();
    unsigned writes_ = 0;
    // Bumped by every arm and disarm: a cancelled look that runs late is
    // told apart from the current one.
    std::uint64_t generation_ = 0;
    bool armed_ = false;
    bool fired_ = false;
    bool ended_ = false;
};

// Bytes written to the socket that the system still holds, not yet taken
// (acknowledged) by the peer; 0 where the system does not say.
std::uint64_t held_in_socket(boost::asio::ip::tcp::socket& socket);

// The whole of `buffers` written to `stream` under the watch: each part the
// socket takes is counted as it goes, and the write waits watched.
template <class Stream, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_watched(
    Stream& stream, const Buffers& buffers, const std::shared_ptr<WriteWatch>& watch) {
    namespace asio = boost::asio;
    watch->write_begun();
    // Asked between the parts (not after the last, which the result counts).
    const std::uint64_t before = watch->accepted_so_far();
    auto counted = [watch, before](const boost::system::error_code& ec, std::size_t total) {
        watch->accepted_to(before + total);
        return asio::transfer_all()(ec, total);
    };
    auto result = co_await asio::async_write(stream, buffers, std::move(counted),
                                             asio::as_tuple(asio::use_awaitable));
    watch->accepted_to(before + std::get<1>(result));
    watch->write_ended();
    co_return result;
}

// Ends a socket for good: reset when the system still holds bytes for the
// peer (they would otherwise outlive the connection, and the process, in the
// system's buffer, for a peer that does not take them), else closed with a
// FIN after what was sent.
void cut_socket(boost::asio::ip::tcp::socket& socket);

}  // namespace velk::server
