// Bytes that an answer carries without holding them in memory whole: the
// HTTP layer sends them in bounded pieces, so a large object costs the
// server a buffer, not its size. Mostly a file's; the file stays open while
// anyone holds it; on systems that allow it, its bytes stay readable after
// the file is replaced or removed, which an answer read after its row's
// transaction relies on. A listing of what the server holds in memory is
// such a source too, its text made piece by piece as it is sent.
#pragma once

#include "core/md5.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::core {

// Bytes read at offsets. Thread-safe: reads name their offset.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `n` bytes at `offset` into `into`; 0 at the end.
    virtual std::size_t read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const = 0;
};

// A file opened for reading, never through a symbolic link at its final
// component.
class ReadOnlyFile final : public ByteSource {
public:
    ~ReadOnlyFile() override;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Null with `ec` set when the file cannot be opened.
    static std::shared_ptr<const ReadOnlyFile> open(const std::filesystem::path& file, std::error_code& ec);
    // 0 at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const override;

private:
    explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// `length` bytes of `file` from `offset`.
struct FileBody {
    std::shared_ptr<const ByteSource> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The whole of `body` in memory, for callers that need the bytes themselves;
// an error when the file ends early or cannot be read.
std::string read_file_body(const FileBody& body, std::error_code& ec);

}  // namespace velk::core

namespace velk::core::store {
class WriteBackRoom;
}  // namespace velk::core::store

namespace velk::core {

// A request body kept in a file as it arrives, for bodies too large to hold
// in memory: the HTTP layer appends the bytes as they come (their MD5 taken
// on the way where asked), and a service reads them or takes the file over
// with `move_to` instead of copying it. The file is removed when the last
// holder lets go of a body nobody moved. Not thread-safe for appends; reads
// name their offset.
class SpooledBody {
public:
    ~SpooledBody();
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    // A new empty file in `dir`, owner-only. `digest`: keep the MD5 of what
    // is appended. Null with `ec` set when the file cannot be made.
    static std::shared_ptr<SpooledBody> create(const std::filesystem::path& dir, bool digest, std::error_code& ec);

    bool append(const char* data, std::size_t n, std::error_code& ec);
    bool append(std::string_view data, std::error_code& ec) { return append(data.data(), data.size(), ec); }
    std::uint64_t length() const { return length_; }
    // The MD5 of everything appended, after the last append; none when the
    // body was made without a digest.
    std::optional<std::array<std::uint8_t, 16>> md5();
    // Up to `n` bytes at `offset`; 0 at the end.
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const;
    // All its bytes to `take`, a bounded piece at a time; false with `ec`
    // set when they cannot be read.
    bool read_pieces(const std::function<void(std::string_view)>& take, std::error_code& ec) const;
    // Its bytes on disk (before a move that must survive a crash).
    bool sync(std::error_code& ec);
    // Renames the file to `dest`, a name nothing else uses; afterwards the
    // file is the caller's and is not removed. Fails (file kept here) when
    // `dest` is on another file system.
    bool move_to(const std::filesystem::path& dest, std::error_code& ec);
    const std::filesystem::path& path() const { return path_; }

private:
    SpooledBody(std::filesystem::path path, std::intptr_t handle, bool digest);
    std::filesystem::path path_;
    std::intptr_t handle_;
    std::uint64_t length_ = 0;
    bool moved_ = false;
    std::unique_ptr<md5::Md5> digest_;
    std::optional<std::array<std::uint8_t, 16>> finished_;
    // On FUSE: what an append takes first (core/write_back_room.h).
    std::shared_ptr<store::WriteBackRoom> room_;
};

}  // namespace velk::core
