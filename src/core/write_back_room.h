// Room for the writes of a file system that takes them into the kernel's
// page cache and writes them to its disk later: FUSE, whose mounts may
// have a write-back cache (fuse-overlayfs mounts with one). There a write
// that needs room the disk lacks succeeds, and its write-back fails: in
// part with no error at all (a write-back the file system takes only in
// part is reported to nobody, not even to fsync). The page stays cached
// until it is evicted; from then on the file reads zeros there, and a
// log's copy would write those zeros into its database. So each write
// that grows a file there is first given its room here, as a local file
// system's write gives it, and refused as a full disk when it has none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velk::core::store {

class WriteBackRoom {
public:
    // `free`: the bytes the file system says are free (none when it cannot
    // tell); `settle`: writes back what the cache holds for it, so that
    // `free` counts it; `block`: the file system's block size.
    WriteBackRoom(std::function<std::optional<std::uint64_t>()> free, std::function<void()> settle,
                  std::uint64_t block)
        : free_(std::move(free)), settle_(std::move(settle)), block_(block > 0 ? block : 4096) {}

    // Whether a write that grows a file from `size` bytes to `end` fits;
    // its blocks are counted as taken. The free space is not looked at
    // while more than `kTight` is left of the last measure, less what was
    // taken since; below that every write looks, so that room taken beside
    // velk is seen, and what velk wrote since its last settle counts as
    // taken (the free space may not count it yet): only when that is what
    // leaves no room is the cache written back and the room measured again.
    // `kSlackBlocks` more blocks stay free beside each write, for what the
    // file system's own records of the file may take.
    bool take(std::uint64_t size, std::uint64_t end);

    // The blocks past those a file of `size` bytes has that one of `end`
    // bytes takes, in bytes.
    std::int64_t cost_of(std::uint64_t size, std::uint64_t end) const;

    // The room of the file system holding the directory `dir` where it is
    // FUSE, shared by every writer of this process there (databases, logs,
    // bodies); none elsewhere.
    static std::shared_ptr<WriteBackRoom> of(const std::filesystem::path& dir);

    static constexpr std::int64_t kTight = std::int64_t{8} << 20;
    static constexpr std::int64_t kSlackBlocks = 2;

private:
    bool fits_locked(std::int64_t need);

    std::function<std::optional<std::uint64_t>()> free_;
    std::function<void()> settle_;
    const std::int64_t block_;
    std::mutex mu_;
    bool untold_ = false;         // the file system tells no free space: its own answer stands
    std::int64_t left_ = 0;       // of the last measure, less what was taken since (none: 0, so the first looks)
    std::int64_t unsettled_ = 0;  // taken since the cache was last written back
};

}  // namespace velk::core::store
