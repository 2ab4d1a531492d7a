#include "core/log_vfs.h"

#include "core/platform.h"
#include "core/space_reserve.h"
#include "core/sqlite.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <new>
#include <optional>
#include <mutex>
#include <string>
#include <system_error>

namespace velk::core::store {

namespace stdfs = std::filesystem;

namespace {

struct Watched {
    std::weak_ptr<SpaceReserve> reserve;
    std::shared_ptr<LogLedger> ledger;
    bool opened = false;  // the first opening counts what an earlier run left
};

struct Registry {
    std::mutex mu;
    std::map<std::string, Watched, std::less<>> logs;  // by the log file's path, canonical
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every connection
    return *r;
}

std::string canonical_log(const stdfs::path& log) {
    std::error_code ec;
    auto dir = stdfs::weakly_canonical(log.parent_path(), ec);
    return ((ec ? log.parent_path() : dir) / log.filename()).string();
}

sqlite3_vfs* lower = nullptr;
sqlite3_vfs layer;

// A watched log, or a database file: our header, then the operating system
// layer's file.
struct LogFile {
    sqlite3_file base;
    std::weak_ptr<SpaceReserve> reserve;
    std::shared_ptr<LogLedger> ledger;  // a log's; none for a database file
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

LogFile& log_of(sqlite3_file* f) { return *reinterpret_cast<LogFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return log_of(f).real(); }

int log_close(sqlite3_file* f) {
    sqlite3_file* real = real_of(f);
    int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    log_of(f).~LogFile();
    return rc;
}
int log_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}
int log_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    LogFile& log = log_of(f);
    if (!log.ledger) return log.real()->pMethods->xWrite(log.real(), data, amount, offset);
    // The header is written at the log's first frame after each start from
    // its beginning.
    if (offset == 0) log.ledger->restarted(log.ledger->file_bytes());
    if (auto reserve = log.reserve.lock(); reserve && !reserve->admit_log_write(*log.ledger, offset, amount))
        return SQLITE_FULL;
    const int rc = log.real()->pMethods->xWrite(log.real(), data, amount, offset);
    if (rc == SQLITE_OK) log.ledger->wrote(offset + amount);
    return rc;
}
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
    const int rc = real_of(f)->pMethods->xTruncate(real_of(f), size);
    if (rc == SQLITE_OK && log_of(f).ledger) log_of(f).ledger->restarted(size);
    return rc;
}
int log_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int log_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int log_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int log_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int log_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int log_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int log_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int log_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// SQLite grows the shared-memory index by writing one byte at the end of
// each 4 KiB page and then maps it: on a file system of smaller blocks that
// leaves holes, and the first store into one on a full disk kills the
// process with SIGBUS. So every writable mapping of an index is given its
// blocks before it is made (`shm_mmap`, in place of SQLite's mmap), on
// SQLite's own descriptor of the file, the reserve given back for them when
// the disk has no room; a disk without even that refuses the opening as
// full. The index's locks stay SQLite's: a descriptor of our own, opened and
// closed, would drop them, and another process opening the database (a
// reader such as the sqlite3 shell) would then empty the index under our
// mapping.

// Set while SQLite maps an index through `log_shm_map`: whether a mapping
// or the bytes that grow the index found no room.
thread_local bool* index_out_of_room = nullptr;

using MmapCall = void* (*)(void*, std::size_t, int, int, int, off_t);
MmapCall real_mmap = nullptr;

void* shm_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && platform::mapping_writes_file(prot, flags)) {
        const std::error_code ec = platform::allocate_range(fd, static_cast<std::uint64_t>(offset), length);
        if (ec && ec.category() == std::generic_category() && is_no_space(ec.value())) {
            if (index_out_of_room) *index_out_of_room = true;
            errno = ec.value();
            return reinterpret_cast<void*>(-1);  // MAP_FAILED
        }
        // Where the file system cannot allocate ahead, SQLite's own way.
    }
    return real_mmap(address, length, prot, flags, fd, offset);
}

int log_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    LogFile& file = log_of(f);
    sqlite3_file* real = file.real();
    bool out_of_room = false;
    auto map = [&] {
        out_of_room = false;
        index_out_of_room = &out_of_room;
        const int rc = real->pMethods->xShmMap(real, region, size, extend, out);
        const int error_number = errno;
        index_out_of_room = nullptr;
        // The bytes SQLite writes to grow the index need blocks too.
        if (rc == SQLITE_IOERR_SHMSIZE && is_no_space(error_number)) out_of_room = true;
        return rc;
    };
    int rc = map();
    if (rc == SQLITE_OK || !out_of_room) return rc;
    // SQLite maps nothing of a failed call: once the reserve has made room,
    // the same call maps the index whole.
    if (auto reserve = file.reserve.lock(); reserve && reserve->release()) rc = map();
    return rc != SQLITE_OK && out_of_room ? SQLITE_FULL : rc;
}
int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void log_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int log_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int log_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int log_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// By the version of the real file's methods: SQLite asks a method only of a
// file whose version has it.
sqlite3_io_methods methods_for(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = log_close;
    m.xRead = log_read;
    m.xWrite = log_write;
    m.xTruncate = log_truncate;
    m.xSync = log_sync;
    m.xFileSize = log_file_size;
    m.xLock = log_lock;
    m.xUnlock = log_unlock;
    m.xCheckReservedLock = log_check_reserved;
    m.xFileControl = log_file_control;
    m.xSectorSize = log_sector_size;
    m.xDeviceCharacteristics = log_device;
    if (version >= 2) {
        m.xShmMap = log_shm_map;
        m.xShmLock = log_shm_lock;
        m.xShmBarrier = log_shm_barrier;
        m.xShmUnmap = log_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = log_fetch;
        m.xUnfetch = log_unfetch;
    }
    return m;
}

const sqlite3_io_methods* methods_of_version(int version) {
    static const sqlite3_io_methods v1 = methods_for(1), v2 = methods_for(2), v3 = methods_for(3);
    return version >= 3 ? &v3 : version == 2 ? &v2 : &v1;
}

int layer_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    std::optional<Watched> watched;
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) && name;
    if (((flags & SQLITE_OPEN_WAL) || database) && name) {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        if (!r.logs.empty()) {
            auto it = r.logs.find(canonical_log(stdfs::path(database ? std::string(name) + "-wal" : name)));
            if (it != r.logs.end()) {
                watched = it->second;
                if (!database) it->second.opened = true;
            }
        }
    }
    // Anything else (an unwatched log, a journal, a temporary file) is the
    // lower layer's file itself, in our place.
    if (!watched && !database) return lower->xOpen(lower, name, f, flags, out_flags);
    auto* log = new (f) LogFile{};
    log->base.pMethods = nullptr;
    if (watched) log->reserve = watched->reserve;
    if (!database) log->ledger = watched->ledger;
    const int rc = lower->xOpen(lower, name, log->real(), flags, out_flags);
    if (rc != SQLITE_OK || !log->real()->pMethods) {
        if (log->real()->pMethods) log->real()->pMethods->xClose(log->real());
        log->~LogFile();
        f->pMethods = nullptr;
        return rc;
    }
    if (!database && !watched->opened) {
        sqlite3_int64 size = 0;
        if (log->real()->pMethods->xFileSize(log->real(), &size) == SQLITE_OK) log->ledger->found(size);
    }
    log->base.pMethods = methods_of_version(log->real()->pMethods->iVersion);
    return SQLITE_OK;
}

}  // namespace

void install_log_vfs() {
    static const bool installed = [] {
        sqlite::configure_library();
        lower = sqlite3_vfs_find(nullptr);
        layer = *lower;
        layer.pNext = nullptr;
        layer.zName = "velk-log";
        layer.szOsFile = static_cast<int>(sizeof(LogFile)) + lower->szOsFile;
        layer.xOpen = layer_open;
        // Every mapping SQLite makes here is of a shared-memory index: the
        // databases are read without mapping (mmap_size 0).
        if (lower->iVersion >= 3 && lower->xGetSystemCall && lower->xSetSystemCall) {
            real_mmap = reinterpret_cast<MmapCall>(lower->xGetSystemCall(lower, "mmap"));
            if (real_mmap)
                lower->xSetSystemCall(lower, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(shm_mmap));
        }
        return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
    }();
    (void)installed;
}

void watch_log(const stdfs::path& db_file, const std::shared_ptr<SpaceReserve>& reserve,
               std::shared_ptr<LogLedger> ledger) {
    install_log_vfs();
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.logs[canonical_log(stdfs::path(db_file.string() + "-wal"))] = Watched{reserve, std::move(ledger)};
}

void unwatch_log(const stdfs::path& db_file) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.logs.erase(canonical_log(stdfs::path(db_file.string() + "-wal")));
}

}  // namespace velk::core::store
