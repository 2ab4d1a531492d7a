#include "core/log_vfs.h"

#include "core/platform.h"
#include "core/space_reserve.h"
#include "core/sqlite.h"
#include "core/write_back_room.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstddef>
#include <cstring>
#include <fstream>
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

// A database's shared-memory index where the file system cannot give a
// range its blocks without writing it (ext4 without extents, ext3, ext2):
// its holes are written instead, and only while this process holds the
// index's write lock (see `log_shm_lock`). Shared by every connection of
// the process to the database, as SQLite shares the index itself.
struct Index {
    std::mutex mu;
    int fd = -1;  // SQLite's descriptor of the index, as last mapped
    dev_t dev = 0;
    ino_t ino = 0;
    bool writes_holes = false;    // the file system cannot allocate ahead
    std::uint64_t written = 0;  // bytes from the start known to hold no hole
};

struct Registry {
    std::mutex mu;
    std::map<std::string, Watched, std::less<>> logs;  // by the log file's path, canonical
    std::map<std::string, std::weak_ptr<Index>, std::less<>> indexes;  // by the database file's path, canonical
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

// A log, or a database file: our header, then the operating system layer's
// file.
struct LogFile {
    sqlite3_file base;
    std::weak_ptr<SpaceReserve> reserve;
    std::shared_ptr<LogLedger> ledger;  // a log's; none for a database file
    std::shared_ptr<LogLedger> log_of_db;  // a watched database file's: its log's, which counts its size
    std::shared_ptr<Index> index;       // a database file's
    std::shared_ptr<WriteBackRoom> room;  // on FUSE: what a write that grows the file takes first
    const char* name = nullptr;         // a database file's path (SQLite keeps it while the file is open)
    bool holds_write_lock = false;      // this connection holds the index's write lock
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
// A log's header and frame headers, as SQLite lays them out.
constexpr int kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

std::uint32_t big_endian_32(const void* data) {
    const auto* b = static_cast<const unsigned char*>(data);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The page size a log's header gives (1 stands for 65536).
std::int64_t page_bytes_of_header(const void* header) {
    const std::uint32_t bytes = big_endian_32(static_cast<const unsigned char*>(header) + 8);
    return bytes == 1 ? 65536 : bytes;
}

// For a write of a frame's header, the end in the database file of the page
// the frame holds; else 0.
std::int64_t page_end_of(const LogLedger& ledger, const void* data, int amount, sqlite3_int64 offset) {
    const std::int64_t page = ledger.page_bytes();
    if (amount != kFrameHeaderBytes || page <= 0 || offset < kWalHeaderBytes ||
        (offset - kWalHeaderBytes) % (page + kFrameHeaderBytes) != 0)
        return 0;
    return static_cast<std::int64_t>(big_endian_32(data)) * page;
}

// SQLite words a write that found no room as a full disk (SQLITE_FULL), but
// a sync or a cut that found none, and a write past the user's quota, as
// "disk I/O error". Where the file system writes back later (FUSE with its
// write-back cache, as fuse-overlayfs mounts), a write that needs room is
// taken into the cache, and the sync after it is what fails for want of
// room. Each of these is a full disk and is answered as one, so that it
// takes the full-disk path (the freeing retry, the reserve): told by the
// error number the lower layer kept of that failed call itself, since the
// one SQLite reads for its connection later may be another call's by then.
int room_as_full(sqlite3_file* real, int rc) {
    if ((rc & 0xff) != SQLITE_IOERR) return rc;
    int error_number = 0;
    if (real->pMethods->xFileControl(real, SQLITE_FCNTL_LAST_ERRNO, &error_number) != SQLITE_OK) return rc;
    return sqlite::means_full_disk(rc, error_number) ? SQLITE_FULL : rc;
}

// On FUSE, whether a write that grows the file has the room it takes
// (WriteBackRoom): the write itself would be taken whatever the room.
bool has_room_to_grow(LogFile& log, int amount, sqlite3_int64 offset) {
    if (!log.room) return true;
    sqlite3_int64 size = 0;
    if (log.real()->pMethods->xFileSize(log.real(), &size) != SQLITE_OK) return true;
    const sqlite3_int64 end = offset + amount;
    return end <= size || log.room->take(static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(end));
}

int log_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    LogFile& log = log_of(f);
    if (!log.ledger) {
        if (!has_room_to_grow(log, amount, offset)) return SQLITE_FULL;
        const int rc = room_as_full(log.real(), log.real()->pMethods->xWrite(log.real(), data, amount, offset));
        if (rc == SQLITE_OK && log.log_of_db) log.log_of_db->db_wrote(offset + amount);
        return rc;
    }
    // The header is written at the log's first frame after each start from
    // its beginning.
    if (offset == 0) {
        log.ledger->restarted(log.ledger->file_bytes());
        if (amount >= kWalHeaderBytes) log.ledger->set_page_bytes(page_bytes_of_header(data));
    }
    const std::int64_t page_end = page_end_of(*log.ledger, data, amount, offset);
    const std::int64_t commit_end =
        page_end > 0 ? static_cast<std::int64_t>(big_endian_32(static_cast<const unsigned char*>(data) + 4)) *
                           log.ledger->page_bytes()
                     : 0;
    if (auto reserve = log.reserve.lock(); reserve && !reserve->admit_log_write(*log.ledger, offset, amount, page_end))
        return SQLITE_FULL;
    if (!has_room_to_grow(log, amount, offset)) return SQLITE_FULL;
    const int rc = room_as_full(log.real(), log.real()->pMethods->xWrite(log.real(), data, amount, offset));
    if (rc == SQLITE_OK) {
        log.ledger->wrote(offset + amount);
        if (page_end > 0) log.ledger->paged(offset, page_end, commit_end);
    }
    return rc;
}
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
    const int rc = room_as_full(real_of(f), real_of(f)->pMethods->xTruncate(real_of(f), size));
    if (rc == SQLITE_OK && log_of(f).ledger) log_of(f).ledger->cut(size);
    if (rc == SQLITE_OK && log_of(f).log_of_db) log_of(f).log_of_db->db_sized(size);
    return rc;
}
int log_sync(sqlite3_file* f, int flags) {
    return room_as_full(real_of(f), real_of(f)->pMethods->xSync(real_of(f), flags));
}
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
//
// Where the file system cannot give blocks without writing (no fallocate
// that keeps the size), the holes themselves are written with zeros, found
// with SEEK_HOLE and SEEK_DATA. Writing zeros over a hole changes nothing
// anyone reads, but it would undo a store that another mapping made into
// the same page after we looked. It cannot happen while this process holds
// the index's write lock:
// - a store through a mapping makes its whole page data at once (the fault
//   gives every block of the page, or reserves it, before the store; SEEK_DATA
//   sees a reserved block as data): a page that still has a hole has never
//   been stored into since the index was last emptied;
// - past its header, the index is written only by the holder of the write
//   lock (a writer's hash tables, or a recovery), which is us;
// - the header page is stored into without that lock (read marks, the
//   checkpointer's progress) only once a writer has written the header,
//   which made that page whole.
// So the holes are written while this process holds the write lock: when
// SQLite maps more of the index with it held (it grows the index only then),
// and each time one of our connections takes it, for what another process
// grew the index by since (before we store there: only the lock's holder
// does). A full disk then is an error we answer, never a signal.

//
// Where the file system can do neither (FUSE: bindfs, sshfs and the like
// say nothing of holes), what this process grows the index by itself is
// written whole, zeros in every byte, before SQLite maps it (`shm_fstat`):
// SQLite grows the index only while it holds the write lock, and nobody can
// have stored past the end of a file, so nothing another process stored is
// written over. What another process grew it by stays as SQLite left it.
// Bytes written whole have their blocks, wherever the file system keeps
// them, so no store through the mapping needs room later.

// Set while SQLite maps an index through `log_shm_map`.
struct Mapping {
    LogFile* file = nullptr;
    bool out_of_room = false;  // a mapping, or the bytes that grow the index, found no room
    // With the write lock held and growth asked: the size SQLite grows the
    // index to, and which file the index is (its device and inode).
    std::int64_t grows_to = 0;
    dev_t index_dev = 0;
    ino_t index_ino = 0;
};
thread_local Mapping* mapping_now = nullptr;

using MmapCall = void* (*)(void*, std::size_t, int, int, int, off_t);
MmapCall real_mmap = nullptr;
using FstatCall = int (*)(int, struct stat*);
FstatCall real_fstat = nullptr;

// SQLite reads the index's size before it grows it (one byte at the end of
// each 4 KiB page, which leaves holes in between where blocks are smaller):
// where the file system cannot give the new range its blocks ahead, the
// range is written whole here and SQLite finds it grown.
int shm_fstat(int fd, struct stat* st) {
    const int rc = real_fstat(fd, st);
    Mapping* now = mapping_now;
    if (rc != 0 || !now || now->grows_to <= 0 || !S_ISREG(st->st_mode) || st->st_dev != now->index_dev ||
        st->st_ino != now->index_ino || st->st_size >= now->grows_to)
        return rc;
    const auto from = static_cast<std::uint64_t>(st->st_size);
    const auto to = static_cast<std::uint64_t>(now->grows_to);
    std::error_code ec = platform::allocate_range(fd, from, to - from);
    if (!ec || ec != std::errc::operation_not_supported) {
        if (ec && ec.category() == std::generic_category() && is_no_space(ec.value())) {
            now->out_of_room = true;
            errno = ec.value();
            return -1;
        }
        return rc;  // blocks given ahead (or an error SQLite's own growth meets too)
    }
    // Cut back to what it held on failure: nobody stored past that end.
    ec = platform::grow_with_zeros(fd, from, to);
    // On FUSE a store through the mapping never meets the disk itself:
    // without room for the whole range, SQLite's own way, as before, so
    // that a start on a nearly full disk still serves.
    if (ec && ec.category() == std::generic_category() && is_no_space(ec.value()) && platform::on_fuse(fd))
        return rc;
    if (ec) {
        if (ec.category() == std::generic_category() && is_no_space(ec.value())) now->out_of_room = true;
        errno = ec.category() == std::generic_category() ? ec.value() : EIO;
        return -1;
    }
    st->st_size = now->grows_to;
    return 0;
}

// The size of the index file through SQLite's descriptor of it as last
// mapped, while that descriptor is still of that file (`index.mu` held);
// none before the first mapping, or once SQLite closed it.
std::optional<std::uint64_t> mapped_index_size(const Index& index) {
    struct stat st {};
    if (index.fd < 0 || ::fstat(index.fd, &st) != 0 || st.st_dev != index.dev || st.st_ino != index.ino)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Writes the holes `index` gained since last written (the index's write
// lock held): all of it again when the file was emptied meanwhile.
std::error_code write_index_holes(Index& index) {
    std::lock_guard lock(index.mu);
    const std::optional<std::uint64_t> mapped = mapped_index_size(index);
    if (!mapped) return {};  // not mapped here yet: the mapping writes them
    const std::uint64_t size = *mapped;
    if (size < index.written) index.written = 0;
    if (size == index.written) return {};
    const std::error_code ec = platform::write_holes(index.fd, index.written, size);
    if (!ec) index.written = size;
    return ec;
}

void* shm_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && platform::mapping_writes_file(prot, flags)) {
        Index* index = mapping_now && mapping_now->file ? mapping_now->file->index.get() : nullptr;
        if (index) {
            struct stat st {};
            std::lock_guard lock(index->mu);
            // SQLite maps an index from its start: a first mapping is of a
            // descriptor (and perhaps a file) that may be new.
            if ((offset == 0 || index->fd != fd) && ::fstat(fd, &st) == 0) {
                index->fd = fd;
                index->dev = st.st_dev;
                index->ino = st.st_ino;
                index->written = 0;
            }
        }
        std::error_code ec = platform::allocate_range(fd, static_cast<std::uint64_t>(offset), length);
        if (ec == std::errc::operation_not_supported && index) {
            {
                std::lock_guard lock(index->mu);
                index->writes_holes = true;
            }
            ec = mapping_now->file->holds_write_lock ? write_index_holes(*index) : std::error_code();
        }
        if (ec && ec.category() == std::generic_category() && is_no_space(ec.value())) {
            if (mapping_now) mapping_now->out_of_room = true;
            errno = ec.value();
            return reinterpret_cast<void*>(-1);  // MAP_FAILED
        }
        // Where the file system can do neither, SQLite's own way for what
        // another process grew (what this one grows is written whole first:
        // `shm_fstat`).
    }
    return real_mmap(address, length, prot, flags, fd, offset);
}

int log_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    LogFile& file = log_of(f);
    sqlite3_file* real = file.real();
    Mapping now{&file};
    struct stat index {};
    if (extend && file.holds_write_lock && file.name && region >= 0 && size > 0 &&
        ::stat((std::string(file.name) + "-shm").c_str(), &index) == 0) {
        now.grows_to = static_cast<std::int64_t>(region + 1) * size;
        now.index_dev = index.st_dev;
        now.index_ino = index.st_ino;
    }
    auto map = [&] {
        now.out_of_room = false;
        mapping_now = &now;
        const int rc = real->pMethods->xShmMap(real, region, size, extend, out);
        const int error_number = errno;
        mapping_now = nullptr;
        // The bytes SQLite writes to grow the index need blocks too.
        if (rc == SQLITE_IOERR_SHMSIZE && is_no_space(error_number)) now.out_of_room = true;
        return rc;
    };
    int rc = map();
    if (rc == SQLITE_OK || !now.out_of_room) return rc;
    // SQLite maps nothing of a failed call: once the reserve has made room,
    // the same call maps the index whole.
    if (auto reserve = file.reserve.lock(); reserve && reserve->release()) rc = map();
    return rc != SQLITE_OK && now.out_of_room ? SQLITE_FULL : rc;
}

// Whether a call of xShmLock takes or lets go of the write lock (lock 0).
bool touches_write_lock(int offset, int n) { return offset <= 0 && offset + n > 0; }

int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    LogFile& file = log_of(f);
    sqlite3_file* real = file.real();
    int rc = real->pMethods->xShmLock(real, offset, n, flags);
    if (rc != SQLITE_OK || !touches_write_lock(offset, n)) return rc;
    if (flags & SQLITE_SHM_UNLOCK) {
        file.holds_write_lock = false;
        return rc;
    }
    if (!(flags & SQLITE_SHM_EXCLUSIVE)) return rc;
    file.holds_write_lock = true;
    Index* index = file.index.get();
    if (!index) return rc;
    {
        std::lock_guard lock(index->mu);
        if (!index->writes_holes) return rc;
    }
    std::error_code ec = write_index_holes(*index);
    if (ec && ec.category() == std::generic_category() && is_no_space(ec.value())) {
        if (auto reserve = file.reserve.lock(); reserve && reserve->release()) ec = write_index_holes(*index);
    }
    if (!ec) return rc;
    // Without its blocks the index is not ours to store into: the lock goes
    // back, and the work that asked for it fails as on a full disk.
    real->pMethods->xShmLock(real, offset, n, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    file.holds_write_lock = false;
    return ec.category() == std::generic_category() && is_no_space(ec.value()) ? SQLITE_FULL : SQLITE_IOERR_SHMSIZE;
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

// The index of database file `name`, shared by the process's connections.
std::shared_ptr<Index> index_of(const char* name) {
    const std::string key = canonical_log(stdfs::path(name));
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.indexes, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = r.indexes[key];
    auto index = slot.lock();
    if (!index) {
        index = std::make_shared<Index>();
        slot = index;
    }
    return index;
}

int layer_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    std::optional<Watched> watched;
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) && name;
    const bool log_file = (flags & SQLITE_OPEN_WAL) && name;
    if (log_file || database) {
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
    // Anything else (a journal, a temporary file) is the lower layer's file
    // itself, in our place. A log nobody watches (no reserve) is only told
    // a full disk from an I/O error (`room_as_full`), as a database file.
    if (!log_file && !database) return lower->xOpen(lower, name, f, flags, out_flags);
    auto* log = new (f) LogFile{};
    log->base.pMethods = nullptr;
    if (watched) log->reserve = watched->reserve;
    if (watched && !database) log->ledger = watched->ledger;
    if (database) {
        log->index = index_of(name);
        log->name = name;
        if (watched) log->log_of_db = watched->ledger;
    }
    log->room = WriteBackRoom::of(stdfs::path(name).parent_path());
    const int rc = lower->xOpen(lower, name, log->real(), flags, out_flags);
    if (rc != SQLITE_OK || !log->real()->pMethods) {
        if (log->real()->pMethods) log->real()->pMethods->xClose(log->real());
        log->~LogFile();
        f->pMethods = nullptr;
        return rc;
    }
    sqlite3_int64 size = 0;
    if (log->log_of_db && log->real()->pMethods->xFileSize(log->real(), &size) == SQLITE_OK)
        log->log_of_db->db_sized(size);
    if (log->ledger && !watched->opened) {
        if (log->real()->pMethods->xFileSize(log->real(), &size) == SQLITE_OK) log->ledger->found(size);
        unsigned char header[kWalHeaderBytes];
        if (size >= kWalHeaderBytes &&
            log->real()->pMethods->xRead(log->real(), header, kWalHeaderBytes, 0) == SQLITE_OK)
            log->ledger->set_page_bytes(page_bytes_of_header(header));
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
            real_fstat = reinterpret_cast<FstatCall>(lower->xGetSystemCall(lower, "fstat"));
            if (real_fstat)
                lower->xSetSystemCall(lower, "fstat", reinterpret_cast<sqlite3_syscall_ptr>(shm_fstat));
        }
        return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
    }();
    (void)installed;
}

namespace {

// SQLite's own numbering of the index's locks: the write lock, the
// checkpoint lock, the recovery lock, then the read locks.
constexpr int kReadLockZero = 3;
// Where its unix layer keeps them in the index file, as POSIX record
// locks: lock i is the byte at 120 + i ((22 + SQLITE_SHM_NLOCK) * 4, the
// header's bytes set aside for them), a layout every process that shares
// the file keeps alike.
constexpr std::uint64_t kShmLockBytes = 120;

// Whether another process holds read lock 0 of the index of `file`, from
// its record lock on the index file (through SQLite's own descriptor, as
// last mapped: one of our own would drop the process's locks when closed);
// none where that cannot be told.
std::optional<bool> read_lock_zero_of_another_process(LogFile& file) {
    Index* index = file.index.get();
    if (!index) return std::nullopt;
    std::lock_guard lock(index->mu);
    if (!mapped_index_size(*index)) return std::nullopt;
    return platform::locked_by_another_process(index->fd, kShmLockBytes + kReadLockZero, 1);
}

// Whether any reader, of this process or another, holds read lock 0 of
// the index of `file`: whether that lock cannot be taken whole for a
// moment.
bool read_lock_zero_held(sqlite3_file* file) {
    const int rc = file->pMethods->xShmLock(file, kReadLockZero, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc == SQLITE_OK) file->pMethods->xShmLock(file, kReadLockZero, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    return rc == SQLITE_BUSY;
}

}  // namespace

bool reader_of_the_file_alone(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
        file->pMethods->iVersion < 2 || file->pMethods->xShmLock != log_shm_lock)
        return false;
    // A reader of this process sits on that lock too whenever it reads
    // beside an empty log, and under steady reads one nearly always does:
    // but its snapshot ends with its call, so only another process's lock
    // counts. Where the system cannot tell whose it is, any reader's counts
    // that stays for the whole moment. Another process's reader that is
    // gone within it (a short read, a checkpoint's pass) holds nothing.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::optional<bool> other = read_lock_zero_of_another_process(log_of(file));
        if (!(other ? *other : read_lock_zero_held(file))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint64_t bytes_a_copy_adds(const stdfs::path& db_file) {
    std::ifstream log(db_file.string() + "-wal", std::ios::binary);
    unsigned char header[kWalHeaderBytes];
    if (!log.read(reinterpret_cast<char*>(header), kWalHeaderBytes)) return 0;
    const std::int64_t page = page_bytes_of_header(header);
    if (page < 512 || page > 65536) return 0;
    // The log's end: the first frame of another generation (its salts
    // differ) or a short one. The last commit's frame gives the size the
    // database has once copied.
    std::int64_t pages = 0;
    unsigned char frame[kFrameHeaderBytes];
    for (std::int64_t at = kWalHeaderBytes;; at += kFrameHeaderBytes + page) {
        log.seekg(at);
        if (!log.read(reinterpret_cast<char*>(frame), kFrameHeaderBytes) ||
            std::memcmp(frame + 8, header + 16, 8) != 0)
            break;
        log.seekg(at + kFrameHeaderBytes + page - 1);
        if (log.get() == std::char_traits<char>::eof()) break;
        if (const std::uint32_t commit = big_endian_32(frame + 4); commit > 0) pages = commit;
    }
    std::error_code ec;
    const auto file = stdfs::file_size(db_file, ec);
    const auto after = static_cast<std::uint64_t>(pages * page);
    return !ec && after > file ? after - file : 0;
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
