#include "server/body_memory.h"

#include <algorithm>
#include <utility>

namespace velk::server {

std::uint64_t BodyMemory::in_use() const {
    std::lock_guard lock(mu_);
    return used_;
}

bool BodyMemory::take(std::uint64_t n, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (used_ == 0 || (used_ <= limit_ && n <= limit_ - used_)) {
        used_ += n;
        return true;
    }
    if (wake) waiters_.push_back(std::move(wake));
    return false;
}

void BodyMemory::force(std::uint64_t n) {
    std::lock_guard lock(mu_);
    used_ += n;
}

bool BodyMemory::room(std::uint64_t own, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (used_ < limit_ || used_ <= own) return true;
    if (wake) waiters_.push_back(std::move(wake));
    return false;
}

void BodyMemory::give(std::uint64_t n) {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mu_);
        used_ -= std::min(n, used_);
        // Every waiter tries again, whatever is left: what one cannot take, a
        // smaller one may, and one may now be the only holder.
        woken.swap(waiters_);
    }
    for (auto& w : woken) w();
}

BodyMemory::Account::~Account() {
    if (charged_ > 0) memory_.give(charged_);
}

bool BodyMemory::Account::take(std::uint64_t n, std::function<void()> wake) {
    std::uint64_t free = kConnectionAllowance - allowance_used_;
    if (n <= free) {
        allowance_used_ += n;
        return true;
    }
    if (!memory_.take(n - free, std::move(wake))) return false;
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

bool BodyMemory::Account::room(std::function<void()> wake) {
    return allowance_used_ < kConnectionAllowance || memory_.room(charged_, std::move(wake));
}

}  // namespace velk::server
