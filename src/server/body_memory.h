// The memory that request bodies held in memory may take, shared by every
// connection and stream of both HTTP versions.
//
// A body is charged before (or, where its bytes are already in memory, as)
// it is held, and given back once its request has been answered. A
// connection whose body cannot be charged stops taking that body's bytes (an
// HTTP/1.1 connection stops reading; an HTTP/2 stream gets no more window)
// until memory is given back. Each connection holds a small allowance of its
// own besides, the size of what its buffers hold anyway, so that small calls
// are answered whatever large bodies hold the budget elsewhere.
//
// Bodies that wait are admitted in the order they came, one larger than the
// whole budget included (it is taken once nothing else is held, and nothing
// that came after it goes first): a waiting body holds a `Place`, and
// memory given back is granted to the places at the head that it covers,
// whose bodies are woken once each. A body that holds memory is expected to
// keep arriving at the budget's minimum rate while others wait, judged over
// `kHoldGrace`; one that cannot have its memory within `kAdmissionBound` is
// answered that the server is busy. The connections apply both; the budget
// says whether anyone waits.
//
// `BodyMemory` is thread-safe; an `Account` and a `Place` belong to one
// connection and are used from its strand only. The budget outlives its
// accounts and places.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace velk::server {

class BodyMemory {
public:
    // Held by each connection free of the budget.
    static constexpr std::uint64_t kConnectionAllowance = 64 * 1024;
    // A body that holds part of the budget while others wait gives it back
    // when it has taken less than its `hold_step` (the minimum rate over
    // `kHoldGrace`, or what it still lacks) in the last `kHoldGrace`: it is
    // answered busy, its stream reset or its connection ended. The default
    // rate is met by each of ten parts sharing a 1 Mbit/s uplink, and still
    // takes the budget from a body that brings next to nothing within the
    // grace.
    static constexpr std::uint64_t kDefaultMinRate = 8 * 1024;
    static constexpr std::chrono::seconds kHoldGrace{6};
    // A body that has waited this long for memory is answered busy (503),
    // which the SDKs retry, rather than waiting on; so is one that has
    // waited most of its connection's idle timeout, which would otherwise
    // end the connection without an answer.
    static constexpr std::chrono::seconds kAdmissionBound{20};
    static std::chrono::milliseconds admission_bound(std::chrono::milliseconds idle_timeout) {
        return std::min<std::chrono::milliseconds>(idle_timeout * 9 / 10, kAdmissionBound);
    }
    // How often the connections look at the bounds above.
    static constexpr std::chrono::seconds kHoldCheck{1};

    // `min_rate`: bytes a second, at least 1.
    explicit BodyMemory(std::uint64_t limit, std::uint64_t min_rate = kDefaultMinRate)
        : limit_(limit), hold_step_(std::max<std::uint64_t>(min_rate, 1) * kHoldGrace.count()) {}
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    std::uint64_t limit() const { return limit_; }
    // What a body that holds part of the budget must take within each
    // `kHoldGrace` while others wait.
    std::uint64_t hold_step() const { return hold_step_; }
    std::uint64_t in_use() const;
    // Whether some body waits for memory now.
    bool contended() const { return queued_.load(std::memory_order_relaxed) > 0; }

    class Account;
    class Place;

private:
    struct Waiter {
        std::uint64_t n = 0;
        // Asks only whether a body of unknown length may go on; `own` is
        // what its connection held when it asked.
        bool room = false;
        std::uint64_t own = 0;
        std::function<void()> wake;
        bool queued = false;
        bool granted = false;
        std::list<std::shared_ptr<Waiter>>::iterator at;
    };

    // All or nothing. Taken at once when nobody waits and it fits (a body
    // larger than the whole budget fits when nothing else is held); else,
    // when `wake` is set, `place` joins the queue and `wake` is called once
    // its memory has been granted to it.
    bool take(std::uint64_t n, std::function<void()> wake, Place& place);
    // Bytes already in memory, charged whatever the budget says.
    void force(std::uint64_t n);
    void give(std::uint64_t n);
    // Whether anything is left, or all that is held is `own` (the asker's:
    // it would otherwise wait on itself); when not, queued as for `take`. A
    // body already under way (`own` > 0) does not wait behind the queue.
    bool room(std::uint64_t own, std::function<void()> wake, Place& place);
    // The place's standing: true once granted (it leaves the queue).
    bool granted(Place& place);
    // A place given up: out of the queue, or its grant given back.
    void leave(Waiter& w);
    bool fits(const Waiter& w) const;
    void admit(std::vector<std::function<void()>>& woken);

    const std::uint64_t limit_;
    const std::uint64_t hold_step_;
    mutable std::mutex mu_;
    std::uint64_t used_ = 0;
    std::list<std::shared_ptr<Waiter>> queue_;
    std::atomic<std::size_t> queued_{0};
};

// A waiting body's place in the queue; leaving it (or destroying it) gives
// up the place, or gives back memory granted and not yet claimed.
class BodyMemory::Place {
public:
    explicit Place(BodyMemory& memory) : memory_(&memory) {}
    ~Place() { reset(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool waiting() const { return w_ != nullptr; }
    void reset() {
        if (w_) memory_->leave(*w_);
        w_.reset();
    }

private:
    friend class BodyMemory;
    BodyMemory* memory_;
    std::shared_ptr<Waiter> w_;
};

class BodyMemory::Account {
public:
    explicit Account(BodyMemory& memory) : memory_(memory), place_(memory) {}
    // Gives back whatever is still charged.
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    BodyMemory& memory() { return memory_; }

    // `n` more bytes to hold: from the allowance, else the budget; all or
    // nothing. On refusal, with `wake` set, the body keeps a place in the
    // queue (`place`, or the account's own) and `wake` is called, from
    // whichever thread gives memory back, once the memory is its: the same
    // call then succeeds.
    bool take(std::uint64_t n, std::function<void()> wake = {}, Place* place = nullptr);
    void force(std::uint64_t n);
    void give(std::uint64_t n);
    // Whether a body of unknown length may take more now; `wake` and
    // `place` as for `take`.
    bool room(std::function<void()> wake = {}, Place* place = nullptr);

private:
    BodyMemory& memory_;
    std::uint64_t allowance_used_ = 0;
    std::uint64_t charged_ = 0;
    Place place_;
};

// How a body that holds memory is arriving: each `step` bytes (or the rest
// of a body that lacks fewer) renew it; none for `kHoldGrace` and it has
// stalled. Used from its connection's strand only.
class HoldProgress {
public:
    using clock = std::chrono::steady_clock;
    // From now, with `have` bytes of a body of `length` (0: not known), to
    // be renewed by `step` bytes at a time (the budget's `hold_step`).
    void start(std::uint64_t have, std::uint64_t length, std::uint64_t step, clock::time_point now) {
        step_ = step;
        length_ = length;
        renew(have, now);
    }
    // From now again, with `have` bytes.
    void renew(std::uint64_t have, clock::time_point now) {
        mark_have_ = have;
        mark_ = now;
    }
    void note(std::uint64_t have, clock::time_point now) {
        std::uint64_t step = step_;
        if (length_ > mark_have_) step = std::min(step, length_ - mark_have_);
        if (have >= mark_have_ + step) renew(have, now);
    }
    bool stalled(clock::time_point now) const { return now - mark_ >= BodyMemory::kHoldGrace; }

private:
    std::uint64_t step_ = 0;
    std::uint64_t mark_have_ = 0;
    std::uint64_t length_ = 0;
    clock::time_point mark_{};
};

}  // namespace velk::server
