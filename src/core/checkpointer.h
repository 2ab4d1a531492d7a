// Copying a database's write-ahead log into its file: in the background as
// commits come, at a bound tied to the space reserve, and whole on request.
// The bound and the rule it serves are the space reserve's
// (core/space_reserve.h).
#pragma once

#include "core/rw_lock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct sqlite3;

namespace velk::core::store {

class LogLedger;
class SpaceReserve;

// How long a connection of the store waits for another's lock on a database
// file (SQLite's busy timeout): the longest any call waits on a reader or
// writer of another process.
inline constexpr int kBusyTimeoutMs = 5000;

// How a request to copy a whole log ended.
enum class LogCopy {
    done,     // copied, and the log file emptied
    blocked,  // a reader still reads an old snapshot: what it sees stays
    no_room,  // the disk had no room for the pages, or another failure
    busy,     // another pass held SQLite's checkpoint lock the whole time
};

// Copies the log of `db` into the database file and empties the log file.
// It waits its turn behind the background checkpointer's pass (which holds
// SQLite's checkpoint lock for a moment), within a second (`busy` past
// it), and behind this process's readers for a moment; a reader holding an
// old snapshot longer is not waited for (`blocked`), so that no call waits
// on another reader for more than that; without `wait_for_readers`, not
// even for a moment. Call with the database lock held.
LogCopy copy_whole_log(sqlite3* db, bool wait_for_readers = true);

// Copies with `copy` (a checkpoint, which answers SQLite's code) until
// another pass of this process no longer holds SQLite's checkpoint lock
// (SQLITE_BUSY: the background round, a commit's copy past the bound, the
// log cutter a refused write starts), within a second: each waits its turn,
// as a commit waits for the database lock. The last copy's code.
int copy_in_turn(const std::function<int()>& copy);

// A copy that met a full disk: takes `reserve` and copies again with `copy`,
// in turn (`copy_in_turn`): the room the reserve gave is that copy's, and
// another pass that copies the same log meanwhile leaves it no less copied.
// The code of that copy; none when there was no reserve left to take.
std::optional<int> copy_taking_the_reserve(SpaceReserve& reserve, const std::function<int()>& copy);

// The write-ahead log file's own header, before its first frame: a log file
// of this size or less holds nothing to copy.
inline constexpr int kLogHeaderBytes = 32;

// Copies committed pages from the write-ahead log into the database file on
// a thread of its own, so that commits do not pay for it (two file syncs and
// the copying) while holding the database lock. Its passive checkpoints never
// wait for or block a writer. Nothing is lost whichever way the process ends:
// pages not yet copied stay in the log, which SQLite replays on the next open.
//
// The log restarts from its beginning only when a transaction starts after a
// checkpoint that copied all of it, which under steady writes never happens
// beside the writers (they append while it copies). So once the log has grown
// to `kRestartPages`, a round ends with a checkpoint of the few pages still
// left while holding the database lock; that is rare enough to keep the lock
// free nearly always, and keeps the log file bounded.
//
// With a space reserve, a log is not left to hold more waiting to be copied
// than the reserve's `log_bound`: past it, the commit copies it itself. The
// rounds then come at half the bound, and on a tight disk the log restarts
// from twice it: a log file past that would hold again much of what the
// database file holds. What each copy reached is recorded in the log's
// ledger, which the reserve's room rule reads.
//
// A round whose copy meets a full disk (the pages it copies grow the
// database file) gives the space reserve back and copies again, as a
// start's copy does, waiting its turn behind another pass of this process
// that copies the log meanwhile (the log cutter a refused write starts, which
// the room the reserve gave lets copy too); the reserve is made again once the free space holds it
// (SpaceReserve::restore, which a round asks after a copy while it is given
// back). The failure is logged once, not at every round.
//
// While the log is past its bound (a reader of another process holds an
// old snapshot, so that what it holds cannot be copied), a round runs every
// `kRetryPeriod` without waiting for a commit, and on a tight disk (the
// reserve's bound holds) a round cuts a log file past the bound to nothing
// once it is copied, holding the database lock a moment: the margin may
// refuse every write until then, so once the reader ends, the next round
// copies and cuts it and writes come back. (A write refused for room also
// has every log copied and cut: RawConnection::cut_log_when_refused.)
class Checkpointer {
public:
    Checkpointer(std::string location, WriterFirstLock& db_lock, std::shared_ptr<SpaceReserve> reserve,
                 std::shared_ptr<LogLedger> ledger);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Replaces SQLite's checkpoint-on-commit of `db` with requests to this
    // thread.
    void attach(sqlite3* db);

    // Copies what the log holds from `db` (a connection it serves, with the
    // database lock held), as a commit past the bound does.
    void copy_waiting(sqlite3* db) { copy_now(db, nullptr); }

    // How often a round runs while the log is past its bound.
    static constexpr std::chrono::milliseconds kRetryPeriod{500};

private:
    // A round starts each time the log has grown by this many pages (the
    // size at which SQLite would checkpoint by default).
    static constexpr int kRequestPages = 1000;
    // From this log size on, a round also lets the log restart.
    static constexpr int kRestartPages = 8 * kRequestPages;
    // Should the thread fall far behind (or fail), the committing connection
    // checkpoints itself, as SQLite would, so that the log stays bounded.
    static constexpr int kInlinePages = 32 * kRequestPages;
    // What a log frame adds to its page.
    static constexpr int kFrameHeaderBytes = 24;

    bool past_log_bound() const;
    int request_step() const;
    int restart_pages() const;
    int pages_of_bound(std::uint64_t times, std::uint64_t parts, int most) const;
    void copy_now(sqlite3* db, const char* schema);
    int copy(sqlite3* db, const char* schema, int& log, int mode = 0);
    // Whether the thread is to run rounds on its timer: the log waits past
    // its bound.
    bool held_past_bound() const;
    // Whether the log file holds more than the bound on a tight disk: once
    // copied, it is cut.
    bool file_past_bound() const;
    // A round's copy failed: on a full disk it takes the reserve, as a
    // start's copy does, and tries again; the failure is told once until a
    // copy works again.
    int copy_on_full_disk(sqlite3* db, int rc, int& log, int mode);
    static int on_commit(void* arg, sqlite3* db, const char* schema, int pages);
    void request();
    void loop();

    const std::string location_;
    WriterFirstLock& db_lock_;  // the database-wide lock of the connections served
    const std::shared_ptr<SpaceReserve> reserve_;  // null: the log is not bounded by one
    const std::shared_ptr<LogLedger> ledger_;            // with a reserve
    std::atomic<int> frame_bytes_{0};
    std::atomic<int> next_request_{kRequestPages};
    std::atomic<bool> requested_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;  // guarded by mu_
    bool told_failure_ = false;  // on the thread: a failed copy was logged, none has worked since
    std::thread thread_;     // started on the first request
};

}  // namespace velk::core::store
