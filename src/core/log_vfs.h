// SQLite's file layer of the operating system, with the write-ahead logs of
// the store's databases watched: each write that lengthens one is first
// asked of its data directory's space reserve (SpaceReserve::
// admit_log_write, core/space_reserve.h) and fails as on a full disk when
// refused, so that SQLite rolls its transaction back before anything of it
// is logged; each write, restart and cut of a log is recorded in its
// LogLedger. A database file's shared-memory index is given its blocks
// before SQLite maps it larger (taking the reserve when the disk has no room
// for them), so that no store through the mapping can meet a full disk.
// A sync, cut or write of a log or database file that fails for want of room
// is answered as a full disk (SQLITE_FULL), whatever SQLite calls it. On
// FUSE, which may take a write into a cache whatever the room, a write that
// grows a log or database file is first given the room it takes
// (WriteBackRoom, core/write_back_room.h) and fails as on a full disk
// without it. Every other file goes straight to the operating system's
// layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

struct sqlite3;

namespace velk::core::store {

class LogLedger;
class SpaceReserve;

// Makes the layer SQLite's default for files (once; thread-safe).
void install_log_vfs();

// Whether a reader of another process holds a snapshot of the database of
// `db` taken while its log held nothing (SQLite's read lock 0, which reads
// the database file alone): a copy of the log, even of an empty one,
// reaches its end beside it, yet nothing written to the log from then on
// can be copied until that reader ends. This process's readers never count
// (each ends with its call); one that holds on for less than a moment
// neither. With the database lock held, after a copy of the log (the index
// is open).
bool reader_of_the_file_alone(sqlite3* db);

// From now until `unwatch_log`, the log of the database file `db_file` is
// watched for `reserve` and recorded in `ledger`. A log that exists already
// when first opened counts as waiting to be copied, whole.
void watch_log(const std::filesystem::path& db_file, const std::shared_ptr<SpaceReserve>& reserve,
               std::shared_ptr<LogLedger> ledger);
void unwatch_log(const std::filesystem::path& db_file);

// What copying the log left beside the database file `db_file` adds to that
// file, read from the log itself: the pages its last commit gives the
// database past the file's end. 0 without a log, or when it adds none.
std::uint64_t bytes_a_copy_adds(const std::filesystem::path& db_file);

}  // namespace velk::core::store
