#include "core/memory_vfs.h"

#include "core/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk::core::sqlite {

namespace {

// The bytes of a database in fixed chunks: growing it never moves what is
// there, and no single allocation grows with the database.
constexpr sqlite3_int64 kChunk = 64 * 1024;

// One database's bytes and the locks its connections hold. The bytes are
// guarded by SQLite's locks, as a file's are: they change only under an
// exclusive lock, which no reader holds beside. `mu` guards the lock state.
struct Content {
    std::string name;
    std::vector<std::unique_ptr<unsigned char[]>> chunks;
    sqlite3_int64 size = 0;
    int opened = 0;  // files open on it; guarded by the registry's mutex

    std::mutex mu;
    int shared = 0;       // files holding at least SHARED
    void* writer = nullptr;  // the file holding RESERVED or more
    bool pending = false;    // the writer waits for the readers to leave
    bool exclusive = false;
};

// Calls `f(bytes, done, n)` for each piece of the `length` bytes from
// `offset` (which the chunks hold): `n` bytes at `bytes`, the `done` bytes
// before them already passed.
template <class F>
void for_each_piece(Content& c, sqlite3_int64 offset, sqlite3_int64 length, F f) {
    for (sqlite3_int64 done = 0; done < length;) {
        const sqlite3_int64 at = offset + done;
        const sqlite3_int64 n = std::min(kChunk - at % kChunk, length - done);
        f(c.chunks[static_cast<std::size_t>(at / kChunk)].get() + at % kChunk, done, static_cast<std::size_t>(n));
        done += n;
    }
}

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Content>, std::less<>> contents;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every connection, closed at exit or not
    return *r;
}

struct MemoryFile {
    sqlite3_file base;
    Content* content;  // held by the registry until its last file closes
    int level;
};

sqlite3_vfs* lower() {
    // Finding it initialises SQLite, after which it takes no settings.
    static sqlite3_vfs* vfs = (configure_library(), sqlite3_vfs_find(nullptr));
    return vfs;
}

MemoryFile& file_of(sqlite3_file* f) { return *reinterpret_cast<MemoryFile*>(f); }

int close_file(sqlite3_file* f) {
    MemoryFile& m = file_of(f);
    std::shared_ptr<Content> last;
    {
        std::lock_guard lock(registry().mu);
        if (--m.content->opened == 0) {
            auto it = registry().contents.find(m.content->name);
            last = std::move(it->second);
            registry().contents.erase(it);
        }
    }
    return SQLITE_OK;  // `last`, when this was the last file, frees the bytes here
}

int read_bytes(Content& c, unsigned char* to, int amount, sqlite3_int64 offset) {
    sqlite3_int64 have = std::clamp<sqlite3_int64>(c.size - offset, 0, amount);
    for_each_piece(c, offset, have, [&](const unsigned char* bytes, sqlite3_int64 done, std::size_t n) {
        std::memcpy(to + done, bytes, n);
    });
    if (have < amount) {
        std::memset(to + have, 0, static_cast<std::size_t>(amount - have));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int read_file(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    MemoryFile& m = file_of(f);
    Content& c = *m.content;
    auto* to = static_cast<unsigned char*>(out);
    if (m.level != SQLITE_LOCK_NONE) return read_bytes(c, to, amount, offset);
    // SQLite reads a database's header as it opens it, before it takes any
    // lock; a disk then gives it whatever bytes are there, but here a writer
    // may be growing the chunks meanwhile. The read counts as a reader's for
    // its length, and finds the file empty while a writer holds it (SQLite
    // reads the header again under its lock).
    std::lock_guard lock(c.mu);
    if (c.exclusive) {
        std::memset(to, 0, static_cast<std::size_t>(amount));
        return SQLITE_IOERR_SHORT_READ;
    }
    return read_bytes(c, to, amount, offset);
}

int write_file(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
    Content& c = *file_of(f).content;
    const sqlite3_int64 end = offset + amount;
    try {
        while (static_cast<sqlite3_int64>(c.chunks.size()) * kChunk < end) {
            // Left as it comes: no byte of it is read before it is written
            // (a gap a write leaves is zeroed below).
            c.chunks.push_back(std::make_unique_for_overwrite<unsigned char[]>(kChunk));
        }
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
    // A write past the end leaves zeros between, as a file would read.
    if (offset > c.size)
        for_each_piece(c, c.size, offset - c.size,
                       [](unsigned char* bytes, sqlite3_int64, std::size_t n) { std::memset(bytes, 0, n); });
    const auto* from = static_cast<const unsigned char*>(in);
    for_each_piece(c, offset, amount, [&](unsigned char* bytes, sqlite3_int64 done, std::size_t n) {
        std::memcpy(bytes, from + done, n);
    });
    c.size = std::max(c.size, end);
    return SQLITE_OK;
}

int truncate_file(sqlite3_file* f, sqlite3_int64 size) {
    Content& c = *file_of(f).content;
    if (size > c.size) {
        // Grown with zeros, as a file is.
        static const unsigned char zero = 0;
        return write_file(f, &zero, 1, size - 1);
    }
    c.size = size;
    c.chunks.resize(static_cast<std::size_t>((size + kChunk - 1) / kChunk));
    return SQLITE_OK;
}

int sync_file(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* f, sqlite3_int64* size) {
    *size = file_of(f).content->size;
    return SQLITE_OK;
}

// The locks as SQLite's own file systems keep them between processes:
// readers share SHARED; one writer takes RESERVED beside them, then waits
// (PENDING, which lets no new reader in) until it is the only one left to
// take EXCLUSIVE.
int lock_file(sqlite3_file* f, int level) {
    MemoryFile& m = file_of(f);
    Content& c = *m.content;
    std::lock_guard lock(c.mu);
    if (m.level >= level) return SQLITE_OK;
    if (level == SQLITE_LOCK_SHARED) {
        if (c.pending || c.exclusive) return SQLITE_BUSY;
        ++c.shared;
        m.level = SQLITE_LOCK_SHARED;
        return SQLITE_OK;
    }
    if (c.writer && c.writer != &m) return SQLITE_BUSY;
    c.writer = &m;
    if (level == SQLITE_LOCK_RESERVED) {
        m.level = SQLITE_LOCK_RESERVED;
        return SQLITE_OK;
    }
    c.pending = true;
    if (c.shared > 1) {
        m.level = SQLITE_LOCK_PENDING;
        return SQLITE_BUSY;
    }
    c.exclusive = true;
    m.level = SQLITE_LOCK_EXCLUSIVE;
    return SQLITE_OK;
}

int unlock_file(sqlite3_file* f, int level) {
    MemoryFile& m = file_of(f);
    Content& c = *m.content;
    std::lock_guard lock(c.mu);
    if (m.level <= level) return SQLITE_OK;
    if (m.level > SQLITE_LOCK_SHARED && c.writer == &m) {
        c.writer = nullptr;
        c.pending = false;
        c.exclusive = false;
    }
    if (level == SQLITE_LOCK_NONE && m.level >= SQLITE_LOCK_SHARED) --c.shared;
    m.level = level;
    return SQLITE_OK;
}

int check_reserved(sqlite3_file* f, int* out) {
    Content& c = *file_of(f).content;
    std::lock_guard lock(c.mu);
    *out = c.writer != nullptr;
    return SQLITE_OK;
}

int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int sector_size(sqlite3_file*) { return 4096; }
int device_characteristics(sqlite3_file*) {
    return SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_SAFE_APPEND |
           SQLITE_IOCAP_SEQUENTIAL;
}

const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = [] {
        sqlite3_io_methods m{};
        m.iVersion = 1;
        m.xClose = close_file;
        m.xRead = read_file;
        m.xWrite = write_file;
        m.xTruncate = truncate_file;
        m.xSync = sync_file;
        m.xFileSize = file_size;
        m.xLock = lock_file;
        m.xUnlock = unlock_file;
        m.xCheckReservedLock = check_reserved;
        m.xFileControl = file_control;
        m.xSectorSize = sector_size;
        m.xDeviceCharacteristics = device_characteristics;
        return m;
    }();
    return &m;
}

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    // Temporary files (sorts, temporary tables) have no name and go to the
    // default file system, as for any database. Nothing named is ever put on
    // a disk: a journal kept in memory needs no file.
    if (!(flags & SQLITE_OPEN_MAIN_DB)) {
        if (name) return SQLITE_CANTOPEN;
        return lower()->xOpen(lower(), name, f, flags, out_flags);
    }
    if (!name) return SQLITE_CANTOPEN;
    MemoryFile& m = file_of(f);
    std::memset(&m, 0, sizeof m);
    try {
        std::lock_guard lock(registry().mu);
        auto& slot = registry().contents[name];
        if (!slot) {
            if (!(flags & SQLITE_OPEN_CREATE)) {
                registry().contents.erase(name);
                return SQLITE_CANTOPEN;
            }
            slot = std::make_shared<Content>();
            slot->name = name;
        }
        m.content = slot.get();
        ++m.content->opened;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    m.level = SQLITE_LOCK_NONE;
    m.base.pMethods = methods();
    // SQLITE_OPEN_MEMORY: SQLite keeps this database's journal in memory.
    if (out_flags) *out_flags = (flags & ~SQLITE_OPEN_CREATE) | SQLITE_OPEN_MEMORY;
    return SQLITE_OK;
}

int delete_file(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }

int access_file(sqlite3_vfs*, const char*, int, int* out) {
    *out = 0;  // no journal or log is ever left to recover
    return SQLITE_OK;
}

int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    sqlite3_snprintf(size, out, "%s", name);
    return SQLITE_OK;
}

int randomness(sqlite3_vfs*, int size, char* out) { return lower()->xRandomness(lower(), size, out); }
int sleep_for(sqlite3_vfs*, int micros) { return lower()->xSleep(lower(), micros); }
int current_time(sqlite3_vfs*, double* out) { return lower()->xCurrentTime(lower(), out); }
int last_error(sqlite3_vfs*, int size, char* out) { return lower()->xGetLastError(lower(), size, out); }
int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    if (lower()->iVersion >= 2 && lower()->xCurrentTimeInt64) return lower()->xCurrentTimeInt64(lower(), out);
    double days = 0;
    int rc = lower()->xCurrentTime(lower(), &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs* make_vfs() {
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // The default file system's files take the same room: temporary files
    // are opened by it.
    vfs.szOsFile = std::max<int>(sizeof(MemoryFile), lower()->szOsFile);
    vfs.mxPathname = 512;
    vfs.zName = "velk-memory";
    vfs.xOpen = open_file;
    vfs.xDelete = delete_file;
    vfs.xAccess = access_file;
    vfs.xFullPathname = full_pathname;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleep_for;
    vfs.xCurrentTime = current_time;
    vfs.xGetLastError = last_error;
    vfs.xCurrentTimeInt64 = current_time_int64;
    sqlite3_vfs_register(&vfs, 0);
    return &vfs;
}

}  // namespace

const char* memory_vfs() {
    static sqlite3_vfs* vfs = make_vfs();
    return vfs->zName;
}

}  // namespace velk::core::sqlite
