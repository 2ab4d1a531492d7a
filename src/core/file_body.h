// Bytes of a file that an answer carries without holding them in memory: the
// HTTP layer sends them in bounded pieces, so a large object costs the
// server a buffer, not its size. The file stays open while anyone holds it;
// on systems that allow it, its bytes stay readable after the file is
// replaced or removed, which an answer read after its row's transaction
// relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace velk::core {

// A file opened for reading, never through a symbolic link at its final
// component. Thread-safe: reads name their offset.
class ReadOnlyFile {
public:
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Null with `ec` set when the file cannot be opened.
    static std::shared_ptr<const ReadOnlyFile> open(const std::filesystem::path& file, std::error_code& ec);
    // Up to `n` bytes at `offset` into `into`; 0 at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const;

private:
    explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// `length` bytes of `file` from `offset`.
struct FileBody {
    std::shared_ptr<const ReadOnlyFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The whole of `body` in memory, for callers that need the bytes themselves;
// an error when the file ends early or cannot be read.
std::string read_file_body(const FileBody& body, std::error_code& ec);

}  // namespace velk::core
