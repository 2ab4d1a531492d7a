// One live WebSocket client as the rest of the server sees it: its id, its
// bounded send queue and a way to end it. The task that serves the socket
// (the HTTP front's take-over) drains the queue and writes the socket; every
// other thread reaches the client only through `send`, which never waits.
//
// Free of Beast and Asio, so that handlers and their tests stay light.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server::websocket {

// Room of every client's send queue, in messages.
inline constexpr std::size_t kSendQueueCapacity = 128;

// One message on its way to a client. The bytes are shared and never
// changed, so one publish queued to many clients is one buffer.
struct OutboundMessage {
    enum class Kind : std::uint8_t { Text, Binary };
    Kind kind = Kind::Text;
    std::shared_ptr<const std::string> data;

    static OutboundMessage text(std::string s);
    static OutboundMessage binary(std::string s);
    static OutboundMessage text(std::shared_ptr<const std::string> s) { return {Kind::Text, std::move(s)}; }
    static OutboundMessage binary(std::shared_ptr<const std::string> s) { return {Kind::Binary, std::move(s)}; }

    std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view{}; }
};

// What a push onto a send queue came to. `Sent` means queued: the client's
// task writes it when it gets to it.
enum class SendOutcome : std::uint8_t { Sent, Full, Closed };

// A message a client sent (a whole message, fragments joined).
struct InboundMessage {
    bool binary = false;
    std::string data;
};

class Connection {
public:
    explicit Connection(std::string id);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& id() const { return id_; }

    // Pushes onto the bounded queue, from any thread; never waits. Full and
    // Closed drop the message.
    SendOutcome send(OutboundMessage message);

    // As `send`, but the writer is not woken here: `wake_due` is set when
    // the caller must call `wake` once it holds no lock (a publish to many
    // clients wakes them after leaving the registry's lock).
    SendOutcome send_unwoken(OutboundMessage message, bool& wake_due);

    // Wakes the writer (from any thread, under no lock of the caller's).
    void wake();

    // A reply of the connection's own handler (an answer to what the client
    // just sent): written before queued messages and never refused for
    // room, since only the client's own traffic produces replies. Closed
    // once the connection is closing.
    SendOutcome reply(OutboundMessage message);

    // Ends the connection, from any thread: queued replies are written, then
    // a close frame with `code` (0: a close frame with no status code);
    // nothing further is queued. Repeats are ignored.
    void close(std::uint16_t code = 1000, std::string reason = {});

    // Whether `close` was asked or the socket has ended.
    bool closed() const;

    // ---- for the task that serves the socket ----

    // Called (from any thread, never under a lock of the caller's) whenever
    // something arrives to write or the connection is asked to close.
    void set_waker(std::function<void()> waker);

    struct Drained {
        std::vector<OutboundMessage> replies;  // written first
        std::vector<OutboundMessage> queued;   // then these, in queue order
        bool close = false;                    // then the close frame
        std::uint16_t close_code = 1000;
        std::string close_reason;
    };
    // Takes what is ready to write: the replies, then (when `with_queue`)
    // the queued messages.
    Drained drain(bool with_queue);

    // The socket has ended: later pushes answer Closed.
    void mark_ended();

    // Queued messages waiting (tests, benchmarks).
    std::size_t queued() const;

private:
    const std::string id_;
    mutable std::mutex mu_;
    std::deque<OutboundMessage> queue_;
    std::vector<OutboundMessage> replies_;
    std::shared_ptr<const std::function<void()>> waker_;
    // A wake is on its way and the writer has not drained since: further
    // pushes need none.
    bool wake_pending_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool close_taken_ = false;
    std::uint16_t close_code_ = 1000;
    std::string close_reason_;
};

// Non-blocking push of one message onto a client's queue.
SendOutcome enqueue_to_connection(Connection& sender, OutboundMessage message);

}  // namespace velk::server::websocket
