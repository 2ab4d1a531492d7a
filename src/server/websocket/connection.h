// One live WebSocket client as the rest of the server sees it: its id, its
// bounded send queue and a way to end it. The task that serves the socket
// (the HTTP front's take-over) drains the queue and writes the socket; every
// other thread reaches the client only through `send`, which never waits.
//
// What a client has not been sent yet, replies and pushes alike, is held to
// a bound of messages and of bytes. Pushes that find it reached are refused;
// replies never are, but the task stops reading the client while it is
// reached, so a client that does not read holds up its own answers, not the
// server's memory. All connections together share one budget besides: while
// it is spent, each connection is held to a small allowance.
//
// Free of Beast and Asio, so that handlers and their tests stay light.
#pragma once

#include <atomic>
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

// Room of every client's unsent messages (replies, pushes and what is being
// written), in messages and in bytes: 128 pushes of the largest a client can
// be sent (128 KiB) fit.
inline constexpr std::size_t kSendQueueCapacity = 128;
inline constexpr std::size_t kSendQueueBytes = 16u * 1024 * 1024;
// What all connections together hold unsent before each is held to
// `kSendAllowance`.
inline constexpr std::uint64_t kSendMemoryLimit = 256ull * 1024 * 1024;
inline constexpr std::size_t kSendAllowance = 1024u * 1024;

// The unsent bytes of all connections together; thread-safe. A connection
// held to its allowance while the budget is spent can ask to be woken once
// other connections give enough back (`wake_when_given`).
class SendMemory {
public:
    explicit SendMemory(std::uint64_t limit = kSendMemoryLimit) : limit_(limit) {}
    SendMemory(const SendMemory&) = delete;
    SendMemory& operator=(const SendMemory&) = delete;
    std::uint64_t limit() const { return limit_; }
    std::uint64_t in_use() const { return used_.load(); }
    bool spent() const { return in_use() >= limit_; }
    void add(std::uint64_t n) { used_.fetch_add(n); }
    // Wakes those waiting when this ends the budget's being spent.
    void give(std::uint64_t n);

    // Calls `wake` once, when the budget is no longer spent: from the thread
    // whose `give` ends it being spent (which may hold its connection's
    // lock), or at once here when it is not spent now. `wake` must not wait,
    // nor call into this object or a connection: it posts a wake-up.
    void wake_when_given(std::function<void()> wake);
    // Wakes kept but not yet called (tests).
    std::size_t waiting() const;

private:
    void wake_waiting();

    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
    // Set while `waiting_` may be non-empty: `give` takes the lock only then.
    std::atomic<bool> any_waiting_{false};
    mutable std::mutex mu_;
    std::vector<std::function<void()>> waiting_;
};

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
    // `shared`: the budget of all connections together; none: this
    // connection's own bound only.
    explicit Connection(std::string id, std::shared_ptr<SendMemory> shared = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& id() const { return id_; }

    // Pushes onto the bounded queue, from any thread; never waits. Full (no
    // `room`) and Closed drop the message.
    SendOutcome send(OutboundMessage message);

    // As `send`, but the writer is not woken here: `wake_due` is set when
    // the caller must call `wake` once it holds no lock (a publish to many
    // clients wakes them after leaving the registry's lock).
    SendOutcome send_unwoken(OutboundMessage message, bool& wake_due);

    // Wakes the writer (from any thread, under no lock of the caller's).
    void wake();

    // A reply of the connection's own handler (an answer to what the client
    // just sent): written before queued messages and never refused for
    // room, since only the client's own traffic produces replies and the
    // task reads no more of it while there is none. Closed once the
    // connection is closing.
    SendOutcome reply(OutboundMessage message);

    // Whether what is unsent leaves room: fewer than `kSendQueueCapacity`
    // messages and `kSendQueueBytes` bytes (and, while the shared budget is
    // spent, `kSendAllowance` bytes). A handler that answers many packets
    // of one message stops while there is none (see `Session::has_backlog`).
    bool room() const;
    // Unsent messages and bytes, replies, queued and drained alike.
    std::size_t unsent_messages() const;
    // Of those, the replies (the rest are pushes and deliveries).
    std::size_t unsent_replies() const;
    std::size_t unsent_bytes() const;
    // The most bytes this connection has held unsent at once.
    std::size_t peak_unsent_bytes() const;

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
    // the queued messages. They stay unsent until `written`.
    Drained drain(bool with_queue);

    // A drained message (`reply`: one of `Drained::replies`) has been
    // written, or will not be: its room is free.
    void written(const OutboundMessage& message, bool reply);

    // The socket has ended: later pushes answer Closed, and all that is
    // unsent is given up.
    void mark_ended();

    // Queued messages waiting (tests, benchmarks).
    std::size_t queued() const;

private:
    bool room_locked() const;
    void hold_locked(const OutboundMessage& message);
    void give_locked(std::size_t messages, std::size_t bytes);

    const std::string id_;
    const std::shared_ptr<SendMemory> shared_;
    mutable std::mutex mu_;
    std::deque<OutboundMessage> queue_;
    std::vector<OutboundMessage> replies_;
    std::shared_ptr<const std::function<void()>> waker_;
    // A wake is on its way and the writer has not drained since: further
    // pushes need none.
    bool wake_pending_ = false;
    std::size_t unsent_messages_ = 0;
    std::size_t unsent_replies_ = 0;
    std::size_t unsent_bytes_ = 0;
    std::size_t peak_unsent_bytes_ = 0;
    bool closing_ = false;
    bool ended_ = false;
    bool close_taken_ = false;
    std::uint16_t close_code_ = 1000;
    std::string close_reason_;
};

// Non-blocking push of one message onto a client's queue.
SendOutcome enqueue_to_connection(Connection& sender, OutboundMessage message);

}  // namespace velk::server::websocket
