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
// `BodyMemory` is thread-safe; an `Account` belongs to one connection and is
// used from its strand only. The budget outlives its accounts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace velk::server {

class BodyMemory {
public:
    // Held by each connection free of the budget.
    static constexpr std::uint64_t kConnectionAllowance = 64 * 1024;

    explicit BodyMemory(std::uint64_t limit) : limit_(limit) {}
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    std::uint64_t limit() const { return limit_; }
    std::uint64_t in_use() const;

    class Account;

private:
    // All or nothing. A body larger than the whole budget is taken when
    // nothing else is held, so that it waits rather than failing for ever.
    // On refusal, `wake` (when set) is called once memory is given back.
    bool take(std::uint64_t n, std::function<void()> wake);
    // Bytes already in memory, charged whatever the budget says.
    void force(std::uint64_t n);
    void give(std::uint64_t n);
    // Whether anything is left, or all that is held is `own` (the asker's:
    // it would otherwise wait on itself); when not, `wake` as for `take`.
    bool room(std::uint64_t own, std::function<void()> wake);

    const std::uint64_t limit_;
    mutable std::mutex mu_;
    std::uint64_t used_ = 0;
    std::vector<std::function<void()>> waiters_;
};

class BodyMemory::Account {
public:
    explicit Account(BodyMemory& memory) : memory_(memory) {}
    // Gives back whatever is still charged.
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // `n` more bytes to hold: from the allowance, else the budget; all or
    // nothing. On refusal `wake` (when set) is called, from whichever thread
    // gives memory back, once it has been.
    bool take(std::uint64_t n, std::function<void()> wake = {});
    void force(std::uint64_t n);
    void give(std::uint64_t n);
    // Whether a body of unknown length may take more now.
    bool room(std::function<void()> wake = {});

private:
    BodyMemory& memory_;
    std::uint64_t allowance_used_ = 0;
    std::uint64_t charged_ = 0;
};

}  // namespace velk::server
