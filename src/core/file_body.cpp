#include "core/file_body.h"

#include "core/request.h"
#include "core/write_back_room.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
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

namespace {

std::size_t read_handle_at(std::intptr_t handle, std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), into, want, &got, &at)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        ec = std::error_code(static_cast<int>(err), std::system_category());
        return 0;
    }
    ec.clear();
    return got;
}

}  // namespace

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    return read_handle_at(handle_, offset, into, n, ec);
}

SpooledBody::~SpooledBody() {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    if (!moved_) ::DeleteFileW(path_.c_str());
}

std::shared_ptr<SpooledBody> SpooledBody::create(const std::filesystem::path& dir, bool digest, std::error_code& ec) {
    auto path = dir / ("body-" + new_uuid_string());
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return nullptr;
    }
    ec.clear();
    return std::shared_ptr<SpooledBody>(new SpooledBody(std::move(path), reinterpret_cast<std::intptr_t>(h), digest));
}

bool SpooledBody::append(const char* data, std::size_t n, std::error_code& ec) {
    if (digest_) digest_->update(data, n);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(length_);
        at.OffsetHigh = static_cast<DWORD>(length_ >> 32);
        DWORD put = 0;
        DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data, want, &put, &at)) {
            ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
            return false;
        }
        data += put;
        n -= put;
        length_ += put;
    }
    ec.clear();
    return true;
}

std::size_t SpooledBody::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    return read_handle_at(handle_, offset, into, n, ec);
}

bool SpooledBody::sync(std::error_code& ec) {
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
        ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return false;
    }
    ec.clear();
    return true;
}

bool SpooledBody::move_to(const std::filesystem::path& dest, std::error_code& ec) {
    if (!::MoveFileExW(path_.c_str(), dest.c_str(), 0)) {
        ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return false;
    }
    moved_ = true;
    ec.clear();
    return true;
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

namespace {

std::size_t read_handle_at(std::intptr_t handle, std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) {
    for (;;) {
        ssize_t got = ::pread(static_cast<int>(handle), into, n, static_cast<off_t>(offset));
        if (got >= 0) {
            ec.clear();
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        ec = std::error_code(errno, std::generic_category());
        return 0;
    }
}

}  // namespace

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    return read_handle_at(handle_, offset, into, n, ec);
}

SpooledBody::~SpooledBody() {
    ::close(static_cast<int>(handle_));
    if (!moved_) ::unlink(path_.c_str());
}

std::shared_ptr<SpooledBody> SpooledBody::create(const std::filesystem::path& dir, bool digest, std::error_code& ec) {
    auto path = dir / ("body-" + new_uuid_string());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    ec.clear();
    std::shared_ptr<SpooledBody> body(new SpooledBody(std::move(path), fd, digest));
    body->room_ = store::WriteBackRoom::of(dir);
    return body;
}

bool SpooledBody::append(const char* data, std::size_t n, std::error_code& ec) {
    // A cache that takes a write whatever the room would lose what the disk
    // has no room for once written back: refused as the disk would.
    if (room_ && !room_->take(length_, length_ + n)) {
        ec = std::make_error_code(std::errc::no_space_on_device);
        return false;
    }
    if (digest_) digest_->update(data, n);
    while (n > 0) {
        ssize_t put = ::pwrite(static_cast<int>(handle_), data, n, static_cast<off_t>(length_));
        if (put < 0) {
            if (errno == EINTR) continue;
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
        length_ += static_cast<std::uint64_t>(put);
    }
    ec.clear();
    return true;
}

std::size_t SpooledBody::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    return read_handle_at(handle_, offset, into, n, ec);
}

bool SpooledBody::sync(std::error_code& ec) {
    if (::fsync(static_cast<int>(handle_)) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    ec.clear();
    return true;
}

bool SpooledBody::move_to(const std::filesystem::path& dest, std::error_code& ec) {
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    moved_ = true;
    ec.clear();
    return true;
}

#endif

SpooledBody::SpooledBody(std::filesystem::path path, std::intptr_t handle, bool digest)
    : path_(std::move(path)), handle_(handle), digest_(digest ? std::make_unique<md5::Md5>() : nullptr) {}

bool SpooledBody::read_pieces(const std::function<void(std::string_view)>& take, std::error_code& ec) const {
    constexpr std::size_t piece = 1024 * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    std::uint64_t done = 0;
    while (done < length_) {
        std::size_t n = read_at(done, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, length_ - done)), ec);
        if (ec) return false;
        if (n == 0) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        take(std::string_view(buffer.get(), n));
        done += n;
    }
    ec.clear();
    return true;
}

std::optional<std::array<std::uint8_t, 16>> SpooledBody::md5() {
    if (digest_) {
        finished_ = digest_->finish();
        digest_.reset();
    }
    return finished_;
}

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
