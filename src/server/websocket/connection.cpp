#include "server/websocket/connection.h"

#include <algorithm>
#include <utility>

namespace velk::server::websocket {

OutboundMessage OutboundMessage::text(std::string s) {
    return {Kind::Text, std::make_shared<const std::string>(std::move(s))};
}

OutboundMessage OutboundMessage::binary(std::string s) {
    return {Kind::Binary, std::make_shared<const std::string>(std::move(s))};
}

void SendMemory::give(std::uint64_t n) {
    // Sequentially consistent with `wake_when_given`: either this sees the
    // waiter it keeps, or it sees the budget given back.
    std::uint64_t before = used_.fetch_sub(n);
    if (before >= limit_ && before - n < limit_ && any_waiting_.load()) wake_waiting();
}

void SendMemory::wake_when_given(std::function<void()> wake) {
    {
        std::lock_guard lock(mu_);
        waiting_.push_back(std::move(wake));
        any_waiting_.store(true);
    }
    // Given back before it was kept (or never spent): whoever gave may have
    // missed it, so it is woken here, with any others that came meanwhile.
    if (!spent()) wake_waiting();
}

void SendMemory::wake_waiting() {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mu_);
        woken.swap(waiting_);
        any_waiting_.store(false);
    }
    for (auto& w : woken)
        if (w) w();
}

std::size_t SendMemory::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

Connection::Connection(std::string id, std::shared_ptr<SendMemory> shared)
    : id_(std::move(id)), shared_(std::move(shared)) {}

Connection::~Connection() {
    if (shared_) shared_->give(unsent_bytes_);
}

bool Connection::room_locked() const {
    if (unsent_messages_ >= kSendQueueCapacity || unsent_bytes_ >= kSendQueueBytes) return false;
    return !(shared_ && unsent_bytes_ >= kSendAllowance && shared_->spent());
}

void Connection::hold_locked(const OutboundMessage& message) {
    auto n = message.bytes().size();
    ++unsent_messages_;
    unsent_bytes_ += n;
    peak_unsent_bytes_ = std::max(peak_unsent_bytes_, unsent_bytes_);
    if (shared_) shared_->add(n);
}

void Connection::give_locked(std::size_t messages, std::size_t bytes) {
    messages = std::min(messages, unsent_messages_);
    bytes = std::min(bytes, unsent_bytes_);
    unsent_messages_ -= messages;
    unsent_bytes_ -= bytes;
    if (shared_) shared_->give(bytes);
}

bool Connection::room() const {
    std::lock_guard lock(mu_);
    return room_locked();
}

std::size_t Connection::unsent_messages() const {
    std::lock_guard lock(mu_);
    return unsent_messages_;
}

std::size_t Connection::unsent_bytes() const {
    std::lock_guard lock(mu_);
    return unsent_bytes_;
}

std::size_t Connection::peak_unsent_bytes() const {
    std::lock_guard lock(mu_);
    return peak_unsent_bytes_;
}

std::size_t Connection::unsent_replies() const {
    std::lock_guard lock(mu_);
    return unsent_replies_;
}

void Connection::written(const OutboundMessage& message, bool reply) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    give_locked(1, message.bytes().size());
    if (reply && unsent_replies_ > 0) --unsent_replies_;
}

SendOutcome Connection::send(OutboundMessage message) {
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_) return SendOutcome::Closed;
        if (!room_locked()) return SendOutcome::Full;
        hold_locked(message);
        queue_.push_back(std::move(message));
        if (wake_pending_) return SendOutcome::Sent;
        wake_pending_ = true;
    }
    wake();
    return SendOutcome::Sent;
}

SendOutcome Connection::send_unwoken(OutboundMessage message, bool& wake_due) {
    std::lock_guard lock(mu_);
    wake_due = false;
    if (closing_ || ended_) return SendOutcome::Closed;
    if (!room_locked()) return SendOutcome::Full;
    hold_locked(message);
    queue_.push_back(std::move(message));
    if (!wake_pending_) wake_pending_ = wake_due = true;
    return SendOutcome::Sent;
}

SendOutcome Connection::reply(OutboundMessage message) {
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_) return SendOutcome::Closed;
        hold_locked(message);
        ++unsent_replies_;
        replies_.push_back(std::move(message));
        if (wake_pending_) return SendOutcome::Sent;
        wake_pending_ = true;
    }
    wake();
    return SendOutcome::Sent;
}

void Connection::close(std::uint16_t code, std::string reason) {
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_) return;
        closing_ = true;
        close_code_ = code;
        close_reason_ = std::move(reason);
    }
    wake();
}

bool Connection::closed() const {
    std::lock_guard lock(mu_);
    return closing_ || ended_;
}

void Connection::set_waker(std::function<void()> waker) {
    auto w = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
    std::lock_guard lock(mu_);
    waker_ = std::move(w);
    wake_pending_ = false;
}

Connection::Drained Connection::drain(bool with_queue) {
    Drained out;
    std::lock_guard lock(mu_);
    wake_pending_ = false;
    out.replies = std::move(replies_);
    replies_.clear();
    // Once closing, what was queued is not written: the close comes next.
    if (with_queue && !closing_) {
        out.queued.reserve(queue_.size());
        for (auto& m : queue_) out.queued.push_back(std::move(m));
        queue_.clear();
    } else if (closing_ && !queue_.empty()) {
        std::size_t bytes = 0;
        for (const auto& m : queue_) bytes += m.bytes().size();
        give_locked(queue_.size(), bytes);
        queue_.clear();
    }
    if (closing_ && !close_taken_) {
        close_taken_ = true;
        out.close = true;
        out.close_code = close_code_;
        out.close_reason = close_reason_;
    }
    return out;
}

void Connection::mark_ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    give_locked(unsent_messages_, unsent_bytes_);
    unsent_replies_ = 0;
    // Given back whole: a queue that held many messages keeps its blocks.
    std::deque<OutboundMessage>().swap(queue_);
    std::vector<OutboundMessage>().swap(replies_);
}

std::size_t Connection::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void Connection::wake() {
    std::shared_ptr<const std::function<void()>> w;
    {
        std::lock_guard lock(mu_);
        w = waker_;
    }
    if (w && *w) (*w)();
}

SendOutcome enqueue_to_connection(Connection& sender, OutboundMessage message) {
    return sender.send(std::move(message));
}

}  // namespace velk::server::websocket
