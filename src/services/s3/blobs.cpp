#include "services/s3/blobs.h"

#include "services/s3/rules.h"

#include "core/pages.h"
#include "core/platform.h"
#include "core/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::s3 {

namespace fs = std::filesystem;

namespace {

core::AwsError io_error(std::string_view what, int err) {
    // Told apart from other failures so that the disk is seen to be full
    // (and left by deleting) as when the database runs out of room.
    if (core::store::is_no_space(err)) return core::store::disk_full_error();
    return core::error::storage_error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Owner-only file, never following a link at the final component.
int open_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); }

// Where a write-back cache would take bytes the disk has no room for
// (`room`, on FUSE), they are refused first, with ENOSPC, as the disk would.
bool room_for(int fd, std::uint64_t bytes, core::store::WriteBackRoom* room) {
    if (!room || bytes == 0) return true;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return true;
    const auto from = static_cast<std::uint64_t>(at);
    if (room->take(from, from + bytes)) return true;
    errno = ENOSPC;
    return false;
}

bool write_all(int fd, std::string_view data, core::store::WriteBackRoom* room) {
    if (!room_for(fd, data.size(), room)) return false;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends the first `length` bytes of `from` to `to` without holding them
// in memory: in the kernel where the system can (and, on file systems that
// share extents, without copying data at all), else through a bounded
// buffer. False with errno set on failure; a source that ends early fails
// with EIO.
bool copy_bytes(int from, int to, std::int64_t length, core::store::WriteBackRoom* room) {
    if (!room_for(to, static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)), room)) return false;
    off_t at = 0;
#if defined(__linux__)
    while (length > 0) {
        ssize_t n = ::copy_file_range(from, &at, to, nullptr, static_cast<std::size_t>(length), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not across these file systems or not by this kernel: copied
            // below instead, from where it stopped.
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        length -= n;
    }
#endif
    constexpr std::size_t piece = 1024 * 1024;
    std::unique_ptr<char[]> buffer;
    while (length > 0) {
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(piece);
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, piece));
        ssize_t n = ::pread(from, buffer.get(), want, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (!write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)), nullptr)) return false;
        at += n;
        length -= n;
    }
    return true;
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

core::Result<std::unique_ptr<BlobStore>> BlobStore::open(const fs::path& dir, bool durable, std::function<bool()> room,
                                                         Made made) {
    std::unique_ptr<BlobStore> blobs(new BlobStore(dir, durable, std::move(room)));
    if (made == Made::now) {
        VELK_TRY(blobs->make_dirs());
    }
    return blobs;
}

core::Result<void> BlobStore::make_dirs() {
    if (made_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(make_mu_);
    if (made_.load(std::memory_order_relaxed)) return {};
    // `dir` itself (and, in ephemeral mode, the store's root above it) is
    // owner-only from the start: it may lie in the shared temporary
    // directory. Made by a request, a directory the disk has no room for is
    // the store's full disk, as a file would be.
    if (auto ec = core::platform::create_private_directories(dir_))
        return core::fail(io_error(fmt::format("cannot create {}", dir_.string()), ec.value()));
    std::error_code ec;
    for (const char* sub : {"objects", "tmp"}) {
        fs::create_directories(dir_ / sub, ec);
        if (ec) return core::fail(io_error(fmt::format("cannot create {}", (dir_ / sub).string()), ec.value()));
        fs::permissions(dir_ / sub, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    disk_room_ = core::store::WriteBackRoom::of(dir_ / "tmp");
    made_.store(true, std::memory_order_release);
    return {};
}

bool BlobStore::valid_name(std::string_view name) {
    if (name.size() != 32) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

fs::path BlobStore::path_of(std::string_view name) const { return dir_ / "objects" / std::string(name); }

core::Result<std::string> BlobStore::write_with(const std::function<bool(int fd)>& fill) {
    // The room a full disk's reserve gave back is for deleting.
    if (room_ && !room_()) return core::fail(core::store::disk_full_error());
    VELK_TRY(make_dirs());
    std::string name = random_hex(32);
    fs::path tmp = dir_ / "tmp" / name;
    int fd = open_new(tmp);
    if (fd < 0) return core::fail(io_error("cannot create object file", errno));
    bool ok = fill(fd);
    int err = errno;
    if (ok && durable_ && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return core::fail(io_error("cannot write object file", err));
    }
    fs::path dest = path_of(name);
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return core::fail(io_error("cannot move object file into place", err));
    }
    if (durable_) sync_dir(dir_ / "objects");
    return name;
}

core::Result<std::string> BlobStore::write(const std::vector<std::string_view>& pieces) {
    return write_with([&](int fd) {
        for (auto piece : pieces)
            if (!write_all(fd, piece, disk_room_.get())) return false;
        return true;
    });
}

core::Result<std::string> BlobStore::write_joined(const std::vector<Source>& sources) {
    return write_with([&](int fd) {
        for (const auto& source : sources) {
            if (source.blob.empty()) {
                if (!write_all(fd, source.bytes, disk_room_.get())) return false;
                continue;
            }
            if (!valid_name(source.blob)) {
                errno = EINVAL;
                return false;
            }
            int from = ::open(path_of(source.blob).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (from < 0) return false;
            bool copied = copy_bytes(from, fd, source.length, disk_room_.get());
            int err = errno;
            ::close(from);
            errno = err;
            if (!copied) return false;
        }
        return true;
    });
}

core::Result<std::string> BlobStore::adopt(core::SpooledBody& body) {
    if (room_ && !room_()) return core::fail(core::store::disk_full_error());
    VELK_TRY(make_dirs());
    std::error_code ec;
    if (durable_ && !body.sync(ec)) return core::fail(io_error("cannot write object file", ec.value()));
    std::string name = random_hex(32);
    if (body.move_to(path_of(name), ec)) {
        if (durable_) sync_dir(dir_ / "objects");
        return name;
    }
    // Elsewhere (another file system): copied.
    return write_with([&](int fd) {
        bool written = true;
        std::error_code rec;
        bool read = body.read_pieces(
            [&](std::string_view piece) { written = written && write_all(fd, piece, disk_room_.get()); }, rec);
        if (!read) errno = rec.value();
        return read && written;
    });
}

core::Result<std::string> BlobStore::read(std::string_view name, std::int64_t offset, std::int64_t length) const {
    if (!valid_name(name)) return core::fail(core::error::storage_error("bad object file name"));
    fs::path p = path_of(name);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return core::fail(io_error("cannot open object file", errno));
    std::string out;
    int err = 0;
    // Filled straight from the file: no zeroing pass over a large buffer first.
    // The size is `length`, not the callback's second argument: GCC 12's
    // library passes the grown capacity there, which for a short range is
    // more than was asked for.
    const auto size = static_cast<std::size_t>(length);
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        core::platform::advise_large_pages(p, size);
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    });
    ::close(fd);
    if (err != 0) return core::fail(io_error("cannot read object file", err));
    return out;
}

core::Result<std::shared_ptr<const core::ReadOnlyFile>> BlobStore::open_read(std::string_view name) const {
    if (!valid_name(name)) return core::fail(core::error::storage_error("bad object file name"));
    std::error_code ec;
    auto file = core::ReadOnlyFile::open(path_of(name), ec);
    if (!file) return core::fail(io_error("cannot open object file", ec.value()));
    return file;
}

void BlobStore::remove(std::string_view name) const {
    if (!valid_name(name)) return;
    ::unlink(path_of(name).c_str());
}

void BlobStore::remove_all(const std::vector<std::string>& names) const {
    for (const auto& n : names) remove(n);
}

std::size_t BlobStore::sweep(const std::function<bool(std::string_view)>& referenced) const {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp", ec)) {
        std::error_code rec;
        if (fs::remove(entry.path(), rec)) ++removed;
    }
    for (const auto& entry : fs::directory_iterator(dir_ / "objects", ec)) {
        std::string name = entry.path().filename().string();
        if (valid_name(name) && referenced(name)) continue;
        std::error_code rec;
        if (fs::remove(entry.path(), rec)) ++removed;
    }
    return removed;
}

}  // namespace velk::s3
