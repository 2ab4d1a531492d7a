#include "server/body_memory.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velk::server {

std::uint64_t BodyMemory::in_use() const {
    std::lock_guard lock(mu_);
    return used_;
}

bool BodyMemory::fits(const Waiter& w) const {
    if (w.room) return used_ < limit_ || used_ <= w.own;
    return used_ == 0 || (used_ <= limit_ && w.n <= limit_ - used_);
}

// The places at the head of the queue that what is free now covers, in
// order: one that does not fit stops the rest, so that none goes before it.
void BodyMemory::admit(std::vector<std::function<void()>>& woken) {
    while (!queue_.empty() && fits(*queue_.front())) {
        auto w = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        w->queued = false;
        w->granted = true;
        if (!w->room) used_ += w->n;
        if (w->wake) woken.push_back(std::move(w->wake));
    }
}

bool BodyMemory::take(std::uint64_t n, std::function<void()> wake, Place& place) {
    std::lock_guard lock(mu_);
    Waiter probe;
    probe.n = n;
    if (queue_.empty() && fits(probe)) {
        used_ += n;
        return true;
    }
    if (wake) {
        auto w = std::make_shared<Waiter>();
        w->n = n;
        w->wake = std::move(wake);
        w->queued = true;
        w->at = queue_.insert(queue_.end(), w);
        queued_.store(queue_.size(), std::memory_order_relaxed);
        place.w_ = std::move(w);
    }
    return false;
}

void BodyMemory::force(std::uint64_t n) {
    std::lock_guard lock(mu_);
    used_ += n;
}

bool BodyMemory::room(std::uint64_t own, std::function<void()> wake, Place& place) {
    std::lock_guard lock(mu_);
    Waiter probe;
    probe.room = true;
    probe.own = own;
    if ((queue_.empty() || own > 0) && fits(probe)) return true;
    if (wake) {
        auto w = std::make_shared<Waiter>(std::move(probe));
        w->wake = std::move(wake);
        w->queued = true;
        w->at = queue_.insert(queue_.end(), w);
        queued_.store(queue_.size(), std::memory_order_relaxed);
        place.w_ = std::move(w);
    }
    return false;
}

bool BodyMemory::granted(Place& place) {
    std::lock_guard lock(mu_);
    if (!place.w_->granted) return false;
    // Claimed: the memory is the body's now.
    place.w_->granted = false;
    place.w_.reset();
    return true;
}

void BodyMemory::leave(Waiter& w) {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mu_);
        if (w.queued) {
            queue_.erase(w.at);
            queued_.store(queue_.size(), std::memory_order_relaxed);
            w.queued = false;
        } else if (w.granted) {
            w.granted = false;
            if (!w.room) used_ -= std::min(w.n, used_);
        } else {
            return;
        }
        admit(woken);
    }
    for (auto& f : woken) f();
}

void BodyMemory::give(std::uint64_t n) {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mu_);
        used_ -= std::min(n, used_);
        admit(woken);
    }
    for (auto& w : woken) w();
}

BodyMemory::Account::~Account() {
    place_.reset();
    if (charged_ > 0) memory_.give(charged_);
}

bool BodyMemory::Account::take(std::uint64_t n, std::function<void()> wake, Place* place) {
    // Without a wake and a place of its own, a call only tries.
    Place scratch(memory_);
    Place& p = place ? *place : wake ? place_ : scratch;
    if (p.waiting()) {
        std::uint64_t g = p.w_->n;
        if (!memory_.granted(p)) return false;
        // What the grant does not cover comes from the allowance as it is
        // now, and past it is charged as held.
        std::uint64_t rest = n > g ? n - g : 0;
        std::uint64_t from_allowance = std::min(rest, kConnectionAllowance - allowance_used_);
        allowance_used_ += from_allowance;
        if (rest > from_allowance) memory_.force(rest - from_allowance);
        charged_ += g + (rest - from_allowance);
        return true;
    }
    std::uint64_t free = kConnectionAllowance - allowance_used_;
    if (n <= free) {
        allowance_used_ += n;
        return true;
    }
    if (!memory_.take(n - free, std::move(wake), p)) return false;
    allowance_used_ = kConnectionAllowance;
    charged_ += n - free;
    return true;
}

void BodyMemory::Account::force(std::uint64_t n) {
    std::uint64_t from_allowance = std::min(n, kConnectionAllowance - allowance_used_);
    allowance_used_ += from_allowance;
    if (n > from_allowance) {
        memory_.force(n - from_allowance);
        charged_ += n - from_allowance;
    }
}

void BodyMemory::Account::give(std::uint64_t n) {
    // The budget first: it is what other connections wait for.
    std::uint64_t to_budget = std::min(n, charged_);
    charged_ -= to_budget;
    allowance_used_ -= std::min(n - to_budget, allowance_used_);
    if (to_budget > 0) memory_.give(to_budget);
}

bool BodyMemory::Account::room(std::function<void()> wake, Place* place) {
    Place scratch(memory_);
    Place& p = place ? *place : wake ? place_ : scratch;
    if (p.waiting()) return memory_.granted(p);
    return allowance_used_ < kConnectionAllowance || memory_.room(charged_, std::move(wake), p);
}

}  // namespace velk::server
