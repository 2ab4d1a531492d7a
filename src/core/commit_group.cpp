#include "core/commit_group.h"

#include "core/store.h"
#include "core/suspension.h"

#include <algorithm>
#include <system_error>

namespace velk::core::store {

CommitGroup::~CommitGroup() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    relay_cv_.notify_one();
    if (relay_.joinable()) relay_.join();
}

std::size_t CommitGroup::waiting() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

void CommitGroup::submit(core::store::ServiceDb& db, Item& item) {
    std::unique_lock lock(mu_);
    const bool may_write = !NoWaitScope::active() || (NoWaitScope::writes_allowed() && !db.short_of_space());
    if (NoWaitScope::active() && (leading_ || !may_write)) {
        // Joining a group means waiting for its commit. A call that may be
        // suspended leaves its body to the relay and is resumed by it once
        // the body's group has committed, so its thread goes on meanwhile.
        // Otherwise, and always for a full disk's work (making the reserve
        // again may take long), the caller runs the whole call again where
        // it may wait.
        core::Suspension* suspension = core::Suspension::current();
        if (may_write && relay_.joinable() && suspension && !holds_database_lock()) {
            item.resume = suspension->resumer();
            pending_.push_back(&item);
            lock.unlock();
            suspension->suspend();
            return;
        }
        lock.unlock();
        NoWaitScope::give_up();
        item.fail(busy_error());
        return;
    }
    pending_.push_back(&item);
    if (leading_) {
        lock.unlock();
        {
            std::unique_lock il(item.m);
            item.cv.wait(il, [&] { return item.done || item.lead; });
            if (item.done) return;
        }
        lock.lock();  // the relay could not be started: the previous leader passed the leadership on to us
    } else {
        leading_ = true;
    }
    // Lead groups until our own body has been committed (with more waiting
    // bodies than one group takes, ours may come in a later group).
    for (;;) {
        std::vector<Item*> group = run_group(lock, db);
        bool ours = std::find(group.begin(), group.end(), &item) != group.end();
        if (ours) {
            // Pass the leadership on first, so the next group starts while
            // this one's members are being woken.
            lock.lock();
            pass_on(db);
            lock.unlock();
        }
        wake(group, &item);
        if (ours) return;
        lock.lock();
    }
}

void CommitGroup::wake(const std::vector<Item*>& group, const Item* self) {
    // Signalled while holding the member's own mutex: the member cannot
    // return (and destroy its condition) until this notify has finished. A
    // waiting caller cannot go away before it is told that it is done, so it
    // is safe to signal after `mu_` is released.
    for (auto* it : group) {
        if (it == self) continue;
        if (it->resume) {
            // A suspended caller: `it` lives on its stack, so it is not
            // touched once the caller may go on.
            auto resume = std::move(it->resume);
            resume();
            continue;
        }
        std::lock_guard il(it->m);
        it->done = true;
        it->cv.notify_one();
    }
}

std::vector<CommitGroup::Item*> CommitGroup::run_group(std::unique_lock<std::mutex>& lock, ServiceDb& db) {
    std::size_t n = std::min(pending_.size(), kMaxGroup);
    std::vector<Item*> group(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    std::optional<core::AwsError> group_error;
    // The group holds other callers' bodies: it is never a freeing
    // transaction because its leader's operation is one.
    store::FreeingScope plain(false);
    try {
        auto r = db.with_transaction([&](core::sqlite::Connection& conn) -> core::Result<void> {
            for (auto* it : group) it->run(conn);
            return {};
        });
        if (!r) group_error = std::move(r.error());
    } catch (...) {
        // A program fault in one body leaves the whole group unwritten;
        // every member learns it rather than waiting for ever.
        group_error = core::AwsError::receiver(500, "InternalFailure", "handler panicked");
    }
    if (group_error)
        for (auto* it : group) it->fail(*group_error);
    return group;
}

void CommitGroup::pass_on(ServiceDb& db) {
    if (pending_.empty()) {
        leading_ = false;
        return;
    }
    if (!relay_.joinable()) {
        try {
            relay_ = std::thread([this] { relay_loop(); });
        } catch (const std::system_error&) {
            // No thread to be had: the oldest waiting caller leads instead.
            Item* next = pending_.front();
            std::lock_guard nl(next->m);
            next->lead = true;
            next->cv.notify_one();
            return;
        }
    }
    relay_db_ = &db;
    relay_cv_.notify_one();
}

void CommitGroup::relay_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        relay_cv_.wait(lock, [&] { return relay_db_ != nullptr || stopping_; });
        // Bodies are only ever handed over with their callers waiting, and
        // the group goes only once every caller has returned.
        if (!relay_db_) return;
        ServiceDb& db = *relay_db_;
        relay_db_ = nullptr;
        while (!pending_.empty()) {
            wake(run_group(lock, db), nullptr);
            lock.lock();
        }
        leading_ = false;
    }
}

}  // namespace velk::core::store
