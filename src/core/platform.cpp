#include "core/platform.h"
#include "core/pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace velk::core::platform {

namespace stdfs = std::filesystem;

std::error_code create_private_directories(const stdfs::path& dir) {
    std::error_code ec;
    // Collect the missing tail of the path, outermost first.
    std::vector<stdfs::path> missing;
    for (stdfs::path p = dir; !p.empty(); p = p.parent_path()) {
        if (stdfs::exists(p, ec)) break;
        ec.clear();
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
#if defined(_WIN32)
        if (!stdfs::create_directory(*it, ec) && ec) return ec;
#else
        // mkdir with the final mode at once: no moment in which another user
        // could open the directory.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
#endif
    }
    if (!stdfs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

bool open_to_others(const stdfs::path& dir) {
#if defined(_WIN32)
    (void)dir;
    return false;
#else
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return (st.st_mode & 077) != 0;
#endif
}

#if !defined(_WIN32)
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Opens without following a final symbolic link. O_NOFOLLOW answers ELOOP
// for one; so does our own check where the flag answers something else.
int open_no_follow(const stdfs::path& file, int flags) {
    return ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The descriptor's file is a regular one, restricted to its owner.
std::error_code make_private(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) return last_error();
    return {};
}

}  // namespace
#endif

std::error_code create_private_file(const stdfs::path& file) {
#if defined(_WIN32)
    std::error_code ec;
    if (stdfs::is_symlink(file, ec)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (stdfs::exists(file, ec)) return {};
    FILE* f = _wfopen(file.c_str(), L"ab");
    if (!f) return {errno, std::generic_category()};
    fclose(f);
    return {};
#else
    int fd = open_no_follow(file, O_RDWR | O_CREAT);
    if (fd < 0) return last_error();
    auto ec = make_private(fd);
    ::close(fd);
    return ec;
#endif
}

namespace {
enum class Opening { write, append, update };

std::FILE* open_private(const stdfs::path& file, Opening how, std::error_code& ec) {
    ec.clear();
    const bool append = how == Opening::append;
#if defined(_WIN32)
    std::FILE* f = _wfopen(file.c_str(), how == Opening::update ? L"r+b" : append ? L"ab" : L"wb");
    if (!f) ec = {errno, std::generic_category()};
    return f;
#else
    const int mode = how == Opening::update ? O_RDWR : O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(file.c_str(), mode | O_CLOEXEC, 0600);
    if (fd < 0) {
        ec = last_error();
        return nullptr;
    }
    // A device or a pipe (--trace /dev/stderr) keeps its own permissions.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    std::FILE* f = ::fdopen(fd, how == Opening::update ? "r+b" : append ? "ab" : "wb");
    if (!f) {
        ec = last_error();
        ::close(fd);
    }
    return f;
#endif
}
}  // namespace

std::FILE* open_private_for_writing(const stdfs::path& file, std::error_code& ec) {
    return open_private(file, Opening::write, ec);
}

std::FILE* open_private_for_appending(const stdfs::path& file, std::error_code& ec) {
    return open_private(file, Opening::append, ec);
}

std::FILE* open_private_for_updating(const stdfs::path& file, std::error_code& ec) {
    return open_private(file, Opening::update, ec);
}

std::error_code check_own_directory(const stdfs::path& dir) {
#if defined(_WIN32)
    std::error_code ec;
    if (stdfs::is_symlink(dir, ec)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (!stdfs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
#else
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
    return {};
#endif
}

std::FILE* create_new_private_file(const stdfs::path& file, std::error_code& ec) {
    ec.clear();
#if defined(_WIN32)
    std::FILE* f = _wfopen(file.c_str(), L"wbx");
    if (!f) ec = {errno, std::generic_category()};
    return f;
#else
    int fd = open_no_follow(file, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) {
        ec = last_error();
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ec = last_error();
        ::close(fd);
    }
    return f;
#endif
}

FileLock::~FileLock() {
    if (handle_ == invalid) return;
#if defined(_WIN32)
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    ::close(static_cast<int>(handle_));  // closing the descriptor drops the lock
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        FileLock old(std::move(*this));
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

std::error_code FileLock::acquire(const stdfs::path& file, FileLock& out) {
#if defined(_WIN32)
    std::error_code ec;
    if (stdfs::is_symlink(file, ec)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(::GetLastError()), std::system_category()};
    OVERLAPPED ov{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        ::CloseHandle(h);
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    out = FileLock();
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return {};
#else
    int fd = open_no_follow(file, O_RDWR | O_CREAT);
    if (fd < 0) return last_error();
    if (auto ec = make_private(fd)) {
        ::close(fd);
        return ec;
    }
    // flock: tied to this open descriptor, so a second lock from this very
    // process conflicts too (fcntl locks would not), and released when the
    // process dies.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        auto ec = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : last_error();
        ::close(fd);
        return ec;
    }
    out = FileLock();
    out.handle_ = fd;
    return {};
#endif
}

unsigned long process_id() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

unsigned usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::uint64_t> raise_descriptor_limit() {
#if defined(_WIN32)
    return std::nullopt;
#else
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited soft limit for descriptors; the
        // old one then stands.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

bool system_random(void* out, std::size_t n) {
#if defined(__linux__)
    auto* at = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(at, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
#elif !defined(_WIN32)
    auto* at = static_cast<unsigned char*>(out);
    while (n > 0) {
        std::size_t step = n < 256 ? n : 256;  // getentropy's most per call
        if (::getentropy(at, step) != 0) return false;
        at += step;
        n -= step;
    }
    return true;
#else
    (void)out;
    (void)n;
    return false;
#endif
}

void advise_large_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    if (size < 2 * huge) return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void tune_allocator() {
#if defined(__GLIBC__)
    // Untouched pages of a grown heap cost address space, not memory.
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

#if defined(_WIN32)
void keep_from_children(std::intptr_t) {}
void keep_all_from_children() {}
#else
void keep_from_children(std::intptr_t handle) {
    const int fd = static_cast<int>(handle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void keep_all_from_children() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    // Older kernels: one descriptor at a time, as far as the limit goes.
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                            : 1 << 16;
    for (rlim_t fd = 3; fd < last; ++fd) keep_from_children(static_cast<std::intptr_t>(fd));
}
#endif

#if defined(_WIN32)
void hold_stop_signals() {}
void release_stop_signals() {}
void catch_stop_signals() {}
std::optional<int> wait_stop_signal(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
}
void wake_stop_signal_waiter() {}
std::optional<int> take_held_stop_signal(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
}
#else
namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void hold_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

namespace {
// The caught signals' numbers, a byte each, and 0 for a wake-up. The
// handler only writes: it may interrupt any code of any thread.
int caught_read = -1;
int caught_write = -1;

void keep_signal(int signal) {
    int saved = errno;
    auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto written = ::write(caught_write, &byte, 1);
    errno = saved;
}
}  // namespace

void catch_stop_signals() {
    if (caught_write < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        caught_read = fds[0];
        caught_write = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = keep_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

std::optional<int> wait_stop_signal(std::chrono::milliseconds timeout) {
    if (caught_read < 0) return std::nullopt;
    pollfd ready{caught_read, POLLIN, 0};
    auto ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
    int r = ::poll(&ready, 1, ms);
    if (r <= 0) return std::nullopt;
    unsigned char byte = 0;
    if (::read(caught_read, &byte, 1) != 1 || byte == 0) return std::nullopt;
    return static_cast<int>(byte);
}

void wake_stop_signal_waiter() {
    if (caught_write >= 0) keep_signal(0);
}

std::optional<int> take_held_stop_signal(std::chrono::milliseconds timeout) {
    sigset_t set = stop_signals();
    auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30);
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    int signal = ::sigtimedwait(&set, nullptr, &wait);
    if (signal < 0) return std::nullopt;
    return signal;
}
#endif

namespace {

std::mutex quick_exit_mu;
std::vector<stdfs::path> quick_exit_dirs;

}  // namespace

void remove_at_quick_exit(const stdfs::path& dir) {
    std::lock_guard lock(quick_exit_mu);
    quick_exit_dirs.push_back(dir);
}

void keep_at_quick_exit(const stdfs::path& dir) {
    std::lock_guard lock(quick_exit_mu);
    std::erase(quick_exit_dirs, dir);
}

[[noreturn]] void exit_at_once(int status) {
    // Whoever still writes into such a directory (a body arriving) may add
    // a file between a walk and its last rmdir: a few rounds take that too.
    std::lock_guard lock(quick_exit_mu);
    for (const auto& dir : quick_exit_dirs)
        for (int round = 0; round < 3; ++round) {
            std::error_code ec;
            stdfs::remove_all(dir, ec);
            if (!stdfs::exists(dir, ec) && !ec) break;
        }
    std::_Exit(status);
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    std::error_code ec;
    auto room = stdfs::space(path, ec);
    if (ec) return std::nullopt;
    return room.available;
}

std::uint64_t block_bytes(const std::filesystem::path& path) {
#ifndef _WIN32
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize);
#else
    (void)path;
    return 0;
#endif
}

std::error_code allocate_range(int fd, std::uint64_t offset, std::uint64_t bytes) {
#if defined(__linux__)
    int rc;
    do {
        rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    return errno == EOPNOTSUPP ? std::make_error_code(std::errc::operation_not_supported)
                               : std::error_code(errno, std::generic_category());
#else
    (void)fd;
    (void)offset;
    (void)bytes;
    return std::make_error_code(std::errc::operation_not_supported);
#endif
}

bool mapping_writes_file(int prot, int flags) {
#ifndef _WIN32
    return (flags & MAP_SHARED) != 0 && (prot & PROT_WRITE) != 0;
#else
    (void)prot;
    (void)flags;
    return false;
#endif
}

namespace {

// Writes zeros over the bytes of `fd` from `from` to `to`.
std::error_code write_zero_bytes(int fd, off_t from, off_t to) {
#ifndef _WIN32
    static const char zeros[32 << 10] = {};
    for (off_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(sizeof zeros)));
        const ssize_t wrote = ::pwrite(fd, zeros, n, at);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        at += wrote;
    }
    return {};
#else
    (void)fd;
    (void)from;
    (void)to;
    return std::make_error_code(std::errc::operation_not_supported);
#endif
}

}  // namespace

std::error_code grow_with_zeros(int fd, std::uint64_t from, std::uint64_t to) {
    const std::error_code ec = write_zero_bytes(fd, static_cast<off_t>(from), static_cast<off_t>(to));
#ifndef _WIN32
    if (ec) (void)::ftruncate(fd, static_cast<off_t>(from));
#endif
    return ec;
}

std::optional<bool> locked_by_another_process(int fd, std::uint64_t offset, std::uint64_t bytes) {
#ifndef _WIN32
    // POSIX record locks belong to the process: F_GETLK reports only one
    // that would keep this process out, which its own never do.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(offset);
    probe.l_len = static_cast<off_t>(bytes);
    int rc;
    do {
        rc = ::fcntl(fd, F_GETLK, &probe);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    return probe.l_type != F_UNLCK;
#else
    (void)fd;
    (void)offset;
    (void)bytes;
    return std::nullopt;
#endif
}

namespace {
constexpr unsigned long kFuseMagic = 0x65735546;
}  // namespace

bool on_fuse(int fd) {
#if defined(__linux__)
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kFuseMagic;
#else
    (void)fd;
    return false;
#endif
}

bool on_fuse(const std::filesystem::path& path) {
#if defined(__linux__)
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kFuseMagic;
#else
    (void)path;
    return false;
#endif
}

#if defined(__linux__)
namespace {

bool on_btrfs(int fd) {
    constexpr unsigned long kBtrfsMagic = 0x9123683E;
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kBtrfsMagic;
}

bool marked_in_place(int fd) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

// btrfs keeps the mark only on a directory or an empty file; elsewhere it
// is ignored, so it is read back.
bool mark_in_place(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    if ((flags & FS_NOCOW_FL) != 0) return true;
    flags |= FS_NOCOW_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && marked_in_place(fd);
}

// Runs `body()` while this process holds whole the byte of SQLite's unix
// layer that every process with the database open holds a shared lock on
// (its first one to come holds it whole while it empties the index): only
// when no process has the database open. False when one has.
template <class F>
bool while_unused(int fd, F&& body) {
    constexpr off_t kOpenedLockByte = 128;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kOpenedLockByte;
    lock.l_len = 1;
    if (::fcntl(fd, F_SETLK, &lock) != 0) return false;
    body();
    lock.l_type = F_UNLCK;
    (void)::fcntl(fd, F_SETLK, &lock);
    return true;
}

}  // namespace
#endif

bool write_in_place_from_now(const std::filesystem::path& dir) {
#if defined(__linux__)
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool marked = on_btrfs(fd) && mark_in_place(fd);
    ::close(fd);
    return marked;
#else
    (void)dir;
    return false;
#endif
}

#if defined(__linux__)
namespace {

// An extent size hint of one block on a directory (inherited by what is
// made in it) or on a file that has no blocks yet; a hint already there,
// the operator's, is kept. Whether the file or directory has one now.
bool hint_one_block(int fd, std::uint64_t block, bool directory) {
    struct fsxattr attr {};
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &attr) != 0) return false;
    const unsigned flag = directory ? FS_XFLAG_EXTSZINHERIT : FS_XFLAG_EXTSIZE;
    if ((attr.fsx_xflags & flag) != 0 && attr.fsx_extsize != 0) return true;
    attr.fsx_xflags |= flag;
    attr.fsx_extsize = static_cast<std::uint32_t>(block);
    return ::ioctl(fd, FS_IOC_FSSETXATTR, &attr) == 0;
}

bool hint_one_block_at(const std::filesystem::path& path, std::uint64_t block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool hinted = false;
    if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_blocks == 0)))
        hinted = hint_one_block(fd, block, S_ISDIR(st.st_mode));
    ::close(fd);
    return hinted;
}

}  // namespace
#endif

bool allocate_as_written_from_now(const std::filesystem::path& dir) {
#if defined(__linux__)
    constexpr unsigned long kXfsMagic = 0x58465342;
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kXfsMagic || fs.f_bsize <= 0)
        return false;
    const auto block = static_cast<std::uint64_t>(fs.f_bsize);
    if (!hint_one_block_at(dir, block)) return false;
    // What an earlier build made there: its directories (and theirs, where
    // the blobs' files are written), and its files that have no blocks yet.
    // A file that has blocks keeps xfs's way: xfs takes no hint there.
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
        std::error_code kind;
        if (entry.is_symlink(kind)) continue;
        (void)hint_one_block_at(entry.path(), block);
        if (!entry.is_directory(kind)) continue;
        std::error_code inner;
        for (const auto& sub : stdfs::directory_iterator(entry.path(), inner))
            if (!sub.is_symlink(kind) && sub.is_directory(kind)) (void)hint_one_block_at(sub.path(), block);
    }
    return true;
#else
    (void)dir;
    return false;
#endif
}

bool index_in_place(const std::filesystem::path& path) {
#if defined(__linux__)
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool marked = false;
    struct stat st {};
    if (on_btrfs(fd) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        marked = marked_in_place(fd);
        if (!marked) (void)while_unused(fd, [&] { marked = ::ftruncate(fd, 0) == 0 && mark_in_place(fd); });
    }
    ::close(fd);
    return marked;
#else
    (void)path;
    return false;
#endif
}

std::uint64_t empty_unused_index(const std::filesystem::path& path) {
#if defined(__linux__)
    // The size SQLite's unix layer empties an index to.
    constexpr off_t kEmptied = 3;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    std::uint64_t freed = 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kEmptied) {
        (void)while_unused(fd, [&] {
            const auto had = static_cast<std::uint64_t>(st.st_blocks) * 512;
            if (::ftruncate(fd, kEmptied) == 0 && ::fstat(fd, &st) == 0)
                freed = had - std::min<std::uint64_t>(had, static_cast<std::uint64_t>(st.st_blocks) * 512);
        });
    }
    ::close(fd);
    return freed;
#else
    (void)path;
    return 0;
#endif
}

std::error_code write_holes(int fd, std::uint64_t from, std::uint64_t to) {
#if defined(__linux__) && defined(SEEK_HOLE)
    auto pos = static_cast<off_t>(from);
    const auto end = static_cast<off_t>(to);
    while (pos < end) {
        const off_t hole = ::lseek(fd, pos, SEEK_HOLE);
        if (hole < 0) return errno == ENXIO ? std::error_code() : std::error_code(errno, std::generic_category());
        if (hole >= end) return {};
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO) return {errno, std::generic_category()};
            data = end;  // a hole up to the end of the file
        }
        const off_t stop = std::min(data, end);
        if (auto ec = write_zero_bytes(fd, hole, stop)) return ec;
        pos = stop;
    }
    return {};
#else
    (void)fd;
    (void)from;
    (void)to;
    return std::make_error_code(std::errc::operation_not_supported);
#endif
}

namespace {

#if defined(__linux__)
// The type of the mount of device `dev`, from the mount table of this
// process; empty when not found.
std::string mount_type(dev_t dev) {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return {};
    const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string found;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw":
        // the device third, the type after the dash.
        std::string_view l(line);
        std::size_t at = 0;
        for (int skip = 0; skip < 2 && at != std::string_view::npos; ++skip) {
            at = l.find(' ', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at == std::string_view::npos || l.substr(at, id.size() + 1) != id + " ") continue;
        const std::size_t dash = l.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::string_view rest = l.substr(dash + 3);
        found = std::string(rest.substr(0, rest.find(' ')));
    }
    std::fclose(f);
    return found;
}
#endif

}  // namespace

std::optional<std::string> file_system_without_size(const std::filesystem::path& dir) {
#if defined(__linux__) && defined(SEEK_HOLE)
    const stdfs::path probe = dir / "velk.probe";
    ::unlink(probe.c_str());
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::unlink(probe.c_str());  // nothing stays behind, however the process ends
    std::optional<std::string> leaves;
    struct stat st {};
    constexpr off_t kProbeBytes = 1 << 20;
    // A file system that gives blocks ahead (or says it has no room to)
    // keeps mappings whole; one that fills what a file grows by has no hole;
    // one that says where its holes are has them written; one that reports
    // its size has what velk grows itself written whole. Only one that does
    // none of these is named.
    const bool allocates = allocate_range(fd, 0, 4096) != std::errc::operation_not_supported;
    struct statfs fs {};
    if (!allocates && ::ftruncate(fd, kProbeBytes) == 0 && ::fstat(fd, &st) == 0 &&
        static_cast<off_t>(st.st_blocks) * 512 < kProbeBytes && ::lseek(fd, 0, SEEK_HOLE) != 0 &&
        ::fstatfs(fd, &fs) == 0 && fs.f_blocks == 0) {
        std::string name = mount_type(st.st_dev);
        if (name.empty()) name = fmt::format("file system type {:#x}", static_cast<unsigned long>(fs.f_type));
        leaves = name;
    }
    ::close(fd);
    return leaves;
#else
    (void)dir;
    return std::nullopt;
#endif
}

void settle_file_system(const std::filesystem::path& path) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
#else
    (void)path;
#endif
}

}  // namespace velk::core::platform
