// The stream under a WebSocket (a TCP stream; a test stream in the unit
// tests), between Beast's WebSocket stream and the socket.
//
// Private to the HTTP layer's sources.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velk::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The TCP stream under a WebSocket. It passes everything through but the
// bytes the HTTP front read behind the handshake, which it hands out first,
// and the answer to a close frame with an invalid status code. Beast echoes a
// client's close code and refuses only the codes RFC 6455 reserves below
// 3000, so 5000 or 65535 would come back as sent; RFC 6455 (7.4) defines
// nothing from 5000 up, and an invalid code is a protocol error, answered
// 1002. Beast reads the code before it writes its echo and reports the
// frame to the control callback in between: `refuse_close_code` marks the
// code there, and the echo (one buffer: 0x88, 2, the code) is written with
// 1002 in its place.
template <class Next>
class CloseGuard {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit CloseGuard(Next& next) : next_(next) {}

    executor_type get_executor() { return next_.get_executor(); }
    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }

    // Each read of the socket is counted while it is pending (see
    // `reading_socket`). Bytes read ahead come first, without the socket.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                if (ahead_taken_ < ahead_.size()) {
                    std::size_t n = asio::buffer_copy(into, asio::buffer(ahead_) + ahead_taken_);
                    ahead_taken_ += n;
                    if (ahead_taken_ == ahead_.size()) {
                        std::string().swap(ahead_);
                        ahead_taken_ = 0;
                    }
                    asio::post(next_.get_executor(), asio::append(std::move(handler), beast::error_code{}, n));
                    return;
                }
                if (read_begun_) read_begun_();
                next_.async_read_some(
                    into,
                    asio::consign(
                        [closing = closing_, received = received_, reads = reads_,
                         h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                            *received += n;
                            // The peer's FIN, held back: the read stays
                            // pending on the socket as far as the close is
                            // concerned.
                            if (ec == asio::error::eof && closing->hold_end && closing->hold_end()) {
                                closing->held_end = [h = std::move(h), ec, n, pending = PendingRead(reads)]() mutable {
                                    std::move(h)(ec, n);
                                };
                                return;
                            }
                            if (!closing->holds_reads()) return std::move(h)(ec, n);
                            closing->held = [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); };
                        },
                        PendingRead(reads_)));
            },
            token, buffers);
    }
    // Bytes already read from the socket that belong to the stream.
    void read_ahead(std::string bytes) {
        ahead_ = std::move(bytes);
        ahead_taken_ = 0;
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (refused_) answer_refused_code(buffers);
        if (closing_->begun && starts_close_frame(buffers)) closing_->frame_written = true;
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                ++closing_->writes;
                next_.async_write_some(from, [closing = closing_, accepted = accepted_, ex = next_.get_executor(),
                                              h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                    --closing->writes;
                    *accepted += n;
                    std::move(h)(ec, n);
                    // The close frame is out (a partial write has begun its
                    // next part inside the handler): the close waits for the
                    // reading side now, or is done.
                    if (closing->frame_written && closing->writes == 0) closing->end(ex);
                });
            },
            token, buffers);
    }

    void refuse_close_code(std::uint16_t code) { refused_ = code; }

    // Every byte the socket has taken from the stream's writes so far; shared,
    // so that it can be read while a write is under way (and after the
    // stream has gone).
    std::shared_ptr<std::uint64_t> accepted_bytes() const { return accepted_; }
    // Every byte read from the socket so far; shared as `accepted_bytes`.
    std::shared_ptr<const std::uint64_t> received_bytes() const { return received_; }

    // A FIN from the peer (the end of its reads) is held back from the
    // stream while `hold` says so, asked as it comes: Beast fails the whole
    // stream at the end of the reading side, its writes too, where the
    // peer may still take what it is sent. `release_end` hands it on; so
    // does the close frame going out, after which the close reads.
    void hold_end_while(std::function<bool()> hold) { closing_->hold_end = std::move(hold); }
    void release_end() { closing_->release_end(next_.get_executor()); }

    // Beast's close holds the writing side from the moment it is begun
    // until its close frame is written, and only then waits for the reading
    // side. A read under way that meanwhile gets bytes from the socket and
    // finds a frame error in them waits for the writing side to answer it,
    // still holding the reading side: neither would ever go on, and no cut
    // of the socket ends either, since neither waits on the socket. So a
    // read of the socket that ends in that time is held back, and handed on
    // once the close frame is written (the close then takes the reading over
    // and discards up to the peer's close) or the close has ended.
    void begin_close() { closing_->begun = true; }
    void end_close() { closing_->end(next_.get_executor()); }
    // Whether a read of the socket is pending.
    bool reading_socket() const { return *reads_ > 0; }
    // Called as each read of the socket begins.
    void on_read_begun(std::function<void()> f) { read_begun_ = std::move(f); }

private:
    // Counts a pending read until its handler has run (or is dropped).
    class PendingRead {
    public:
        explicit PendingRead(const std::shared_ptr<std::size_t>& n) : n_(n) { ++*n_; }
        PendingRead(PendingRead&& other) noexcept : n_(std::move(other.n_)) {}
        PendingRead(const PendingRead&) = delete;
        PendingRead& operator=(const PendingRead&) = delete;
        PendingRead& operator=(PendingRead&&) = delete;
        ~PendingRead() {
            if (n_) --*n_;
        }

    private:
        std::shared_ptr<std::size_t> n_;
    };

    // Shared with the pending reads' and writes' handlers, which may
    // outlive the stream (see `reads_`).
    struct Closing {
        bool begun = false;
        bool frame_written = false;
        std::size_t writes = 0;
        // A read's ending, held back.
        std::move_only_function<void()> held;
        // See `hold_end_while`.
        std::function<bool()> hold_end;
        std::move_only_function<void()> held_end;

        bool holds_reads() const { return begun && !(frame_written && writes == 0); }
        void end(const executor_type& ex) {
            begun = false;
            frame_written = false;
            release_end(ex);
            if (!held) return;
            asio::post(ex, std::exchange(held, nullptr));
        }
        void release_end(const executor_type& ex) {
            hold_end = nullptr;
            if (!held_end) return;
            asio::post(ex, std::exchange(held_end, nullptr));
        }
    };

    template <class Buffers>
    static bool starts_close_frame(const Buffers& buffers) {
        auto it = asio::buffer_sequence_begin(buffers);
        for (; it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            return *static_cast<const unsigned char*>(b.data()) == 0x88;
        }
        return false;
    }

    template <class Buffers>
    void answer_refused_code(const Buffers& buffers) {
        auto it = asio::buffer_sequence_begin(buffers);
        if (it == asio::buffer_sequence_end(buffers)) return;
        asio::const_buffer first = *it;
        if (first.size() != 4) return;
        // The frame lies in the stream's own (mutable) frame buffer; the
        // sequence only views it as constant.
        auto* p = static_cast<unsigned char*>(const_cast<void*>(first.data()));
        if (p[0] != 0x88 || p[1] != 2 || ((p[2] << 8) | p[3]) != *refused_) return;
        p[2] = 1002 >> 8;
        p[3] = 1002 & 0xff;
        refused_.reset();
    }

    Next& next_;
    std::optional<std::uint16_t> refused_;
    // Shared with the pending reads' handlers, which a shut-down context
    // may drop after the stream has gone.
    std::shared_ptr<std::size_t> reads_ = std::make_shared<std::size_t>(0);
    std::function<void()> read_begun_;
    // See `begin_close`.
    std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
    std::shared_ptr<std::uint64_t> accepted_ = std::make_shared<std::uint64_t>(0);
    std::shared_ptr<std::uint64_t> received_ = std::make_shared<std::uint64_t>(0);
    std::string ahead_;
    std::size_t ahead_taken_ = 0;
};

template <class Next>
void teardown(beast::role_type role, CloseGuard<Next>& s, beast::error_code& ec) {
    teardown(role, s.next_layer(), ec);  // the next layer's own, found by its type
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseGuard<Next>& s, Handler&& handler) {
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velk::server
