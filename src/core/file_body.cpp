#include "core/file_body.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velk::core {

#if defined(_WIN32)

ReadOnlyFile::~ReadOnlyFile() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::shared_ptr<const ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& file, std::error_code& ec) {
    // Shared for deletion: a blob replaced while an answer still reads it
    // may be removed meanwhile, as on other systems.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return nullptr;
    }
    ec.clear();
    return std::shared_ptr<const ReadOnlyFile>(new ReadOnlyFile(reinterpret_cast<std::intptr_t>(h)));
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, &at)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        ec = std::error_code(static_cast<int>(err), std::system_category());
        return 0;
    }
    ec.clear();
    return got;
}

#else

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

std::shared_ptr<const ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& file, std::error_code& ec) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    ec.clear();
    return std::shared_ptr<const ReadOnlyFile>(new ReadOnlyFile(fd));
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    for (;;) {
        ssize_t got = ::pread(static_cast<int>(handle_), into, n, static_cast<off_t>(offset));
        if (got >= 0) {
            ec.clear();
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        ec = std::error_code(errno, std::generic_category());
        return 0;
    }
}

#endif

std::string read_file_body(const FileBody& body, std::error_code& ec) {
    ec.clear();
    std::string out;
    if (!body.file) return out;
    const auto size = static_cast<std::size_t>(body.length);
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        std::size_t have = 0;
        while (have < size) {
            std::size_t n = body.file->read_at(body.offset + have, p + have, size - have, ec);
            if (ec) break;
            if (n == 0) {
                ec = std::make_error_code(std::errc::io_error);
                break;
            }
            have += n;
        }
        return have;
    });
    return out;
}

}  // namespace velk::core
