// One request body as it arrives, the same for HTTP/1.1 and HTTP/2: held in
// memory up to the spool threshold, then (where the service it routes to
// takes bodies as files) in a spooled file; the error that stopped it being
// kept. What it holds in memory is charged to its connection's account of
// the body memory until it is released, after its request has been
// answered.
//
// Used from its connection's strand only; the account outlives it.
#pragma once

#include "core/file_body.h"
#include "server/body_memory.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::server {

// A body larger than this goes to a file as it arrives, where its service
// takes files: below it, the memory costs less than the file.
inline constexpr std::uint64_t spool_threshold = 8 * 1024 * 1024;

class BodySink {
public:
    // `spool_dir`: where a large body goes, or null when this one stays in
    // memory whatever its size. `digest`: keep the MD5 of a file body.
    BodySink(BodyMemory::Account& account, const std::filesystem::path* spool_dir, bool digest)
        : account_(account), place_(account.memory()), spool_dir_(spool_dir), digest_(digest) {}
    ~BodySink() { release(); }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // A body of declared length: its memory taken whole before it is read,
    // so that a body once begun can always end and the bodies waiting for
    // memory never hold it from those under way. False while the memory is
    // not to be had; `wake` as for `BodyMemory::Account::take`: the body
    // keeps its place in the queue, and once woken the same call succeeds.
    bool reserve(std::uint64_t length, std::function<void()> wake = {});
    // The declared length is known but its memory not yet had: what comes
    // meanwhile is what the peer may send unasked (HTTP/2's window), held
    // uncharged until `reserve` takes the whole.
    void declare() { declared_ = true; }
    // A body of unknown length: whether it may take more now.
    bool room(std::function<void()> wake = {}) { return account_.room(std::move(wake), &place_); }
    // Whether it waits in the queue for memory.
    bool queued() const { return place_.waiting(); }
    // Whether it holds memory of the shared budget (more than a connection's
    // allowance could hold): what `HoldProgress` watches.
    bool holds_budget() const { return charged_ > BodyMemory::kConnectionAllowance; }
    // Whether what comes may be taken without asking: memory reserved or a
    // file.
    bool admitted() const { return reserved_ || file_; }

    // Kept in a file from its first byte; false with `error()` set.
    bool to_file();
    // The next bytes. False with `error()` set when the file could not be
    // made or written; nothing more is kept then.
    bool append(std::string_view data);
    // A reserved body of `length` bytes is read straight into this string
    // (it is sized for it), with no copy on the way.
    std::string& held_for(std::uint64_t length);

    bool in_file() const { return file_ != nullptr; }
    // The file, once `to_file` has made it.
    core::SpooledBody& file() { return *file_; }
    const std::error_code& error() const { return ec_; }
    // What the request takes: the bytes held, or the file.
    std::string take_held() { return std::move(held_); }
    std::shared_ptr<core::SpooledBody> take_file() { return std::move(file_); }
    // The body has been answered (or dropped): its memory is given back.
    void release();

private:
    bool spool();
    void charge_to(std::uint64_t size);

    BodyMemory::Account& account_;
    BodyMemory::Place place_;
    const std::filesystem::path* spool_dir_;
    bool digest_;
    bool reserved_ = false;
    bool declared_ = false;
    std::uint64_t charged_ = 0;
    std::string held_;
    std::shared_ptr<core::SpooledBody> file_;
    std::error_code ec_;
};

}  // namespace velk::server
