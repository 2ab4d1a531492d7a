#include "server/websocket/connection.h"

#include <utility>

namespace velk::server::websocket {

OutboundMessage OutboundMessage::text(std::string s) {
    return {Kind::Text, std::make_shared<const std::string>(std::move(s))};
}

OutboundMessage OutboundMessage::binary(std::string s) {
    return {Kind::Binary, std::make_shared<const std::string>(std::move(s))};
}

Connection::Connection(std::string id) : id_(std::move(id)) {}

SendOutcome Connection::send(OutboundMessage message) {
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_) return SendOutcome::Closed;
        if (queue_.size() >= kSendQueueCapacity) return SendOutcome::Full;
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
    if (queue_.size() >= kSendQueueCapacity) return SendOutcome::Full;
    queue_.push_back(std::move(message));
    if (!wake_pending_) wake_pending_ = wake_due = true;
    return SendOutcome::Sent;
}

SendOutcome Connection::reply(OutboundMessage message) {
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_) return SendOutcome::Closed;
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
    queue_.clear();
    replies_.clear();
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
