// The store: one SQLite database per service, opened once, migrated, and
// shared by the service object and the components that read it directly.
//
// Usage by a service:
//
//   static constexpr core::store::Migration kMigrations[] = {
//       {1, "CREATE TABLE queues (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"},
//       {2, "ALTER TABLE queues ADD COLUMN tags TEXT NOT NULL DEFAULT '{}';"},
//   };
//   auto db = store->db("sqs", kMigrations);            // Result<shared_ptr<ServiceDb>>
//   if (!db) return core::fail(db.error());
//
//   // Every operation: both locks, one transaction, rolled back unless the
//   // body returns a value.
//   core::Result<std::int64_t> id = (*db)->with_transaction(
//       [&](core::sqlite::Connection& c) -> core::Result<std::int64_t> {
//           auto found = c.query_one<std::int64_t>("SELECT id FROM queues WHERE name = ?1", name);
//           if (!found) return core::fail(found.error());
//           if (*found) return **found;
//           return c.insert("INSERT INTO queues (name) VALUES (?1)", name);
//       });
//
// Nested work inside a body runs through `c.transaction(...)`, which becomes
// a savepoint. A body must never call `with_transaction` of its own database
// (the locks are not re-entrant; doing so aborts with a message instead of
// deadlocking). It may call another service in process, which then takes that
// service's locks.
//
// Locations: with a data directory, "{dir}/{name}.db" (the directory is made
// owner-only when the store creates it, and an existing one open to others is
// warned about; database files are owner-only, and a symbolic link in a
// database file's place is refused). In
// ephemeral mode, the in-memory database "/velk-{instance}-{name}" of our
// own file system (core/memory_vfs.h), which lives as long as the store;
// there the service's statements run on the raw connection itself.
//
// Locks: each database has one database-wide lock, the mutex of its
// RawConnection. Service transactions take it and then the mutex of the
// service's own connection; the inspection console and the Lua host take it
// alone (`with_raw_connection`, `with_raw_transaction`). Reads of an
// in-memory database (`with_read`) share it with each other and with
// nothing else. Inside a NoWaitScope a transaction takes it only if it is
// free. The store's maps and its blob root have mutexes of their own, each
// held only to read or change its map; a database of one name is opened and
// migrated under a lock of that name alone, so that databases of different
// names open side by side.
#pragma once

#include "core/error.h"
#include "core/freeing_scope.h"
#include "core/platform.h"
#include "core/rw_lock.h"
#include "core/space_reserve.h"
#include "core/sqlite.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::core::store {

// One schema step of a service database: its number (from 1, ascending per
// service; gaps allowed) and the SQL run as one batch. Each step runs once
// per database, in its own transaction, and is recorded in
// "_velk_migrations"; a recorded step never runs again, even if its text
// changes.
struct Migration {
    std::uint32_t version;
    std::string_view sql;
};

// Marks the calling thread, while the scope lives, as one that must not wait
// for a database lock: a thread that serves many connections, answering a
// call that only reads. A transaction whose database another thread has
// locked then does not run; it fails with `busy_error()` and the scope
// records it (`gave_up`), so that the caller drops what the call answered
// and runs the whole call again where waiting is allowed. Only for calls
// that change nothing before their one write: a call that gave up may have
// read some databases already. With `writes` a write through a CommitGroup
// runs too when it need not wait (no group is being committed and the lock
// is free); without, it gives up at once. Scopes nest; a miss is recorded on
// the innermost.
class NoWaitScope {
public:
    explicit NoWaitScope(bool writes = false);
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;

    bool gave_up() const { return gave_up_; }

    // Whether the calling thread is inside a scope.
    static bool active();
    // Whether the calling thread's innermost scope lets a grouped write run.
    static bool writes_allowed();
    // Records, on the calling thread's innermost scope, that a lock was busy.
    static void give_up();
    // Whether the calling thread's innermost scope has recorded a miss: what
    // the call answers is dropped, so an answer need not be rendered.
    static bool missed();

private:
    NoWaitScope* outer_;
    bool writes_;
    bool gave_up_ = false;
};

// Whether the calling thread holds a database's lock, shared or whole (a
// call that does is never suspended: core/suspension.h).
bool holds_database_lock();

// What a transaction that did not wait for its database's lock fails with
// (a 500 nobody sees: its caller runs the call again).
AwsError busy_error();

// What a write that adds data to database `name` fails with while its log
// cannot be copied into it because a reader of another process holds an old
// snapshot (SpaceReserve::log_full): a storage error that names both.
AwsError log_held_error(std::string_view name);
// Whether `error` is that refusal: work that frees space runs anyway.
bool is_log_held(const AwsError& error);
// Whether a store refused `error`'s write for room: a full disk, or a log
// such a reader holds. Work refused so is no failure of its own: it can be
// done once room comes.
bool refused_for_room(const AwsError& error);

// The connection that created and migrated a database, behind the
// database-wide mutex. Shared by the store's registry and the database's
// ServiceDb; it keeps an in-memory database alive.
class Checkpointer;
class SpaceReserve;
enum class LogCopy;  // core/checkpointer.h

class RawConnection {
public:
    RawConnection(std::string name, std::unique_ptr<sqlite::Connection> conn);
    ~RawConnection();

    const std::string& name() const { return name_; }

    // Holds the database-wide lock. Aborts with a message when the calling
    // thread already holds it (a body calling an accessor of its own
    // database), which would otherwise deadlock. With `wait` false it
    // takes the lock only if it is free (`held()` tells, and the calling
    // thread's NoWaitScope records the miss).
    class Lock {
    public:
        explicit Lock(RawConnection& raw, bool wait = true);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool held() const { return held_; }

    private:
        RawConnection& raw_;
        bool held_ = true;
    };

    // Holds the database-wide lock shared with other SharedLocks and no
    // Lock: what reads of an in-memory database hold, which have no
    // snapshot of their own beside a writer. Aborts, as Lock does, when the
    // calling thread holds the lock already in either form; `wait` as for
    // Lock.
    class SharedLock {
    public:
        explicit SharedLock(RawConnection& raw, bool wait = true);
        ~SharedLock();
        SharedLock(const SharedLock&) = delete;
        SharedLock& operator=(const SharedLock&) = delete;

        bool held() const { return held_; }

    private:
        RawConnection& raw_;
        bool held_ = true;
    };

    // The connection itself; only while a Lock is held.
    sqlite::Connection& connection() { return *conn_; }

    // Moves this on-disk database's write-ahead-log checkpoints to a
    // background thread with a connection of its own (`location` is the
    // database file), for this connection and for `other` (the service's
    // connection). Without it SQLite checkpoints inside a commit, which holds
    // the database lock meanwhile. With a `reserve`, the part of the log not
    // yet copied is kept within its `log_bound`.
    void checkpoint_in_background(const std::string& location, std::shared_ptr<SpaceReserve> reserve = nullptr,
                                  std::shared_ptr<LogLedger> ledger = nullptr);
    void attach_checkpoints(sqlite::Connection& other);

    // From now on, a write refused for room on `reserve`'s disk has this
    // database's log copied and cut (SpaceReserve::add_reclaimer): a log
    // file keeps its largest size otherwise, room that the refused writes
    // could have. For a database checkpointed in the background with a
    // ledger; until this connection ends.
    void cut_log_when_refused(SpaceReserve& reserve);

    // What the database's log holds (with a reserve, on disk); null without.
    const std::shared_ptr<LogLedger>& ledger() const { return ledger_; }
    // Whether the log is so far past its bound that writes adding data are
    // refused (SpaceReserve::log_full): a reader holds an old snapshot.
    // With the database lock held; what can be copied is copied first.
    // `freeing`: for freeing work (SpaceReserve::log_full).
    bool log_full(bool freeing = false);
    // Copies the whole log into the database file and empties it
    // (copy_whole_log), as freeing work: a reader it waits for in vain (one
    // of another process) marks the log pinned (LogLedger::pinned). With
    // the database lock held.
    LogCopy copy_log(bool wait_for_readers = true);
    // The same, waiting for this process's readers a moment: whether a
    // reader of another process holds the log.
    bool copy_log_finds_reader();
    // Whether a copy last found a reader of another process in the log.
    bool log_pinned() const { return ledger_ && ledger_->pinned(); }

private:
    // Aborts when the calling thread holds this database's lock already.
    void refuse_reentry() const;

    std::string name_;
    WriterFirstLock mu_;
    std::atomic<std::thread::id> owner_{};
    std::shared_ptr<SpaceReserve> reserve_;
    std::shared_ptr<LogLedger> ledger_;
    std::unique_ptr<Checkpointer> checkpointer_;  // outlives the connections it serves
    std::unique_ptr<sqlite::Connection> conn_;
    std::shared_ptr<void> log_cutter_;  // dropped first: its runs use the connection
};

// Read-only connections of an on-disk database, lent one at a time, so that
// reads run beside the writer and beside each other: in write-ahead-log mode
// a reader needs neither the database lock nor the writer's connection, and
// its transaction sees every transaction committed before its first
// statement. Opened on demand, at most `max` of them; a caller finding all of
// them lent waits for one. Thread-safe.
class ReaderPool {
public:
    using Opener = std::function<Result<std::unique_ptr<sqlite::Connection>>()>;
    ReaderPool(Opener open, std::size_t max);
    ~ReaderPool();

    // One lent connection, given back when the lease ends.
    class Lease {
    public:
        Lease(ReaderPool& pool, std::unique_ptr<sqlite::Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() {
            if (conn_) pool_->give_back(std::move(conn_));
        }
        sqlite::Connection& connection() { return *conn_; }

    private:
        ReaderPool* pool_;
        std::unique_ptr<sqlite::Connection> conn_;
    };

    Result<Lease> acquire();

private:
    void give_back(std::unique_ptr<sqlite::Connection> conn);

    Opener open_;
    const std::size_t max_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<sqlite::Connection>> idle_;  // guarded by mu_
    std::size_t opened_ = 0;                                  // guarded by mu_
};

class Store;

// One service's database handle: the raw connection (the database-wide lock)
// and the connection through which the service's statements run: a second
// connection, or (`conn` null) the raw connection's own, which only ever
// runs under the same lock; in memory a second one would hold the schema
// and the pages it caches once more.
class ServiceDb {
public:
    ServiceDb(std::shared_ptr<RawConnection> raw, std::unique_ptr<sqlite::Connection> conn,
              std::shared_ptr<SpaceReserve> reserve = nullptr);
    // An in-memory database of `store`, opened and migrated at its first use
    // (or by `open`; Store::open_ahead); its statements run on the raw
    // connection. Used after its store has gone, it fails.
    ServiceDb(std::string name, std::weak_ptr<Store> store, std::vector<Migration> migrations,
              std::shared_ptr<SpaceReserve> reserve = nullptr);

    // Opens a database made to open at first use, unless it is open (then no
    // more than a flag is read). Every accessor calls it first. A failed
    // opening is tried again at the next use. Inside a NoWaitScope nothing is
    // opened: the scope records the miss and it fails with `busy_error()`.
    Result<void> open() {
        if (opened_.load(std::memory_order_acquire) || opening_here_ == this) return {};
        return open_first(nullptr, true);
    }

    // Work on the database that must be done before anything else uses it,
    // each time the server opens it: indexes derived from the schema,
    // connection settings, settling what an earlier run left unfinished.
    // On an open database it runs now; on one made to open at first use it
    // runs on whichever thread opens it, in the order given, so that a
    // service built while its database is still migrating need not wait.
    // `step` may use every method of the database. A failing step fails
    // that opening; the next opening runs it (and those after it) again.
    using OpenStep = std::function<Result<void>(ServiceDb&)>;
    Result<void> when_open(OpenStep step);

    // Runs `body(sqlite::Connection&) -> Result<T>` under the database lock
    // and the connection's own lock, in one transaction (a savepoint when a
    // transaction is already open on the connection). Commits when the body
    // returns a value; rolls back when it returns an error or throws (the
    // exception travels on, the database stays usable). Begin, commit and
    // rollback failures are "storage error: ..." (500 InternalFailure).
    //
    // While the disk is full (SpaceReserve), or the database's log is far
    // past its bound (a reader of another process holds an old snapshot),
    // a body that changes rows is rolled back with "storage error: database
    // or disk is full". Inside a
    // FreeingScope that this database claims it is a freeing transaction.
    // A refusal for room, once its locks are let go, wakes what services
    // may give up for room (`add_reclaimer`).
    template <class F>
    auto with_transaction(F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
        auto r = transaction_of(std::forward<F>(body));
        if (!r) refused(r.error());
        return r;
    }

    // The same for a body that frees space or leads to freeing it (deletes,
    // purges, receives): it runs also while the disk is full, taking the
    // space reserve when it has to.
    template <class F>
    auto with_freeing_transaction(F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
        auto r = freeing_transaction_of(std::forward<F>(body));
        if (!r) refused(r.error());
        return r;
    }

    // Space this service keeps only while the disk has room, given up when
    // a write is refused for room (SpaceReserve::add_reclaimer); null, and
    // never run, without a reserve. Registered while the handle lives.
    [[nodiscard]] std::shared_ptr<void> add_reclaimer(std::string name, SpaceReserve::Reclaimer reclaim);

    // After freeing work that committed by another path (a shared commit
    // that fitted without the reserve): the same giving back of space as a
    // freeing transaction ends with.
    void give_back_space() {
        // One statfs on the common path; the locks only when there is work.
        if (!reserve_ || !reserve_->wants_room()) return;
        if (!opened_.load(std::memory_order_acquire)) return;  // nothing written to free
        RawConnection::Lock raw_lock(*raw_);
        std::lock_guard conn_lock(conn_mu_);
        give_back_space_locked();
    }

    // True while the disk is full and the reserve is given back.
    bool short_of_space() const { return reserve_ && reserve_->short_of_space(); }
    // Whether space freed now should go back to the file system at once
    // (SpaceReserve::wants_room): what a service may give up to make room
    // is worth giving up. False without a reserve.
    bool wants_room() const { return reserve_ && reserve_->wants_room(); }
    // How many rows one piece of a store emptied on a tight disk deletes:
    // its log (the leaves and index pages of a hundred rows) stays well
    // inside the smallest reserve.
    static constexpr std::int64_t kRowsPerPiece = 100;
    // Runs `piece(rows) -> Result<std::int64_t>`, a transaction of its own
    // that deletes at most `rows` rows and says how many it deleted, until
    // it deletes none. One transaction's log could outgrow the reserve;
    // each piece's commit gives its space back before the next.
    template <class Piece>
    static core::Result<void> delete_in_pieces(Piece&& piece) {
        for (;;) {
            auto n = piece(kRowsPerPiece);
            if (!n) return core::fail(std::move(n.error()));
            if (*n == 0) return {};
        }
    }
    // Whether data may be added (SpaceReserve::room_for_data): the reserve
    // is held, or made again now that the file system has room for it (which
    // space freed outside a freeing transaction, such as files removed after
    // its commit, may have given), and the free space is not under its
    // margin. A refusal asks what services may give up to make room for the
    // writes after it (SpaceReserve::room_refused).
    bool has_room() const {
        if (!reserve_ || reserve_->room_for_data()) return true;
        reserve_->room_refused();
        return false;
    }
    // The same, asked by a read that would store a row of its own (a receipt
    // handle, an iterator): below the margin it stores none, and no room is
    // asked of anyone for it.
    // A read's row is held to the margin and twice the logs' bound beside
    // it: what the logs' files may hold between their copies, whose cut
    // after a refused write gives room back that is not room for a
    // consumer that never deletes.
    bool room_for_data() const { return !reserve_ || reserve_->room_for_data(2 * reserve_->log_bound()); }

    // Runs `body(sqlite::Connection&) -> Result<T>` as one read transaction
    // on a read-only connection of the database's reader pool: it sees every
    // transaction committed before it began and nothing of one still open.
    // A statement that would write fails ("attempt to write a readonly
    // database"). On disk it needs no lock (a write-ahead log gives each
    // reader its snapshot); in memory, where a writer's pages are the
    // readers' pages, it holds the database lock shared, so reads run beside
    // each other but not beside a write. Without a reader pool it runs as
    // `with_transaction`.
    template <class F>
    auto with_read(F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
        if (auto o = open(); !o) return fail(std::move(o.error()));
        if (!readers_) return with_transaction(std::forward<F>(body));
        auto lease = readers_->acquire();
        if (!lease) return fail(std::move(lease.error()));
        if (!readers_share_lock_) return lease->connection().transaction(body);
        RawConnection::SharedLock shared(*raw_, !NoWaitScope::active());
        if (!shared.held()) return fail(busy_error());
        return lease->connection().transaction(body);
    }

    // Gives the database read connections (ServiceDb::with_read); with
    // `share_lock` their reads hold the database lock shared.
    void set_readers(std::unique_ptr<ReaderPool> readers, bool share_lock = false) {
        readers_ = std::move(readers);
        readers_share_lock_ = share_lock;
    }

    // Opens the database first (`open`); null when that failed.
    const std::shared_ptr<RawConnection>& raw() {
        (void)open();
        return raw_;
    }
    const std::string& name() const { return name_; }

private:
    friend class Store;
    // Runs `body` in a transaction that is rolled back with `refusal` if it
    // changes any row: what a refused call may still do is read.
    template <class F>
    auto reading_only(F& body, const AwsError& refusal) -> std::invoke_result_t<F&, sqlite::Connection&> {
        using R = std::invoke_result_t<F&, sqlite::Connection&>;
        return conn_->transaction([&](sqlite::Connection& c) -> R {
            auto before = c.total_changes();
            R out = body(c);
            if (out && c.total_changes() != before) return fail(refusal);
            return out;
        });
    }

    // Why a write finds the log past its bound once its copy was tried: a
    // reader of another process holding it, or a disk without room for
    // the pages its copy adds (a log an earlier run left, say).
    AwsError log_full_error() const { return raw_->log_pinned() ? log_held_error(name_) : disk_full_error(); }

    template <class F>
    auto transaction_of(F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
        using R = std::invoke_result_t<F&, sqlite::Connection&>;
        if (auto o = open(); !o) return fail(std::move(o.error()));
        if (FreeingScope::claims(*this)) return freeing_transaction_of(std::forward<F>(body));
        RawConnection::Lock raw_lock(*raw_, !NoWaitScope::active());
        if (!raw_lock.held()) return fail(busy_error());
        std::lock_guard conn_lock(conn_mu_);
        const std::int64_t log_before = log_file_bytes();
        auto r = [&]() -> R {
            if (!has_room()) return reading_only(body, disk_full_error());
            if (raw_->log_full()) return reading_only(body, log_full_error());
            R out = conn_->transaction(body);
            // Refused for room while a reader holds the log: the room is
            // that reader's to give back, which the answer names.
            if (!out && is_disk_full(out.error()) && raw_->log_pinned() && raw_->copy_log_finds_reader())
                return fail(log_held_error(name_));
            return out;
        }();
        if (!r) cut_back_log_locked(r.error(), log_before);
        return r;
    }

    template <class F>
    auto freeing_transaction_of(F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
        using R = std::invoke_result_t<F&, sqlite::Connection&>;
        if (auto o = open(); !o) return fail(std::move(o.error()));
        RawConnection::Lock raw_lock(*raw_, !NoWaitScope::active());
        if (!raw_lock.held()) return fail(busy_error());
        std::lock_guard conn_lock(conn_mu_);
        const std::int64_t log_before = log_file_bytes();
        // A log a reader of another process holds keeps what freeing work
        // writes to it as well, until that reader ends: it is held to the
        // same bound as every other write.
        if (raw_->log_full(true)) {
            auto r = reading_only(body, log_full_error());
            if (!r) cut_back_log_locked(r.error(), log_before);
            return r;
        }
        // First under the room rule of the logs, as any write: freeing work
        // too keeps the margin while it can (core/space_reserve.h).
        R r = [&] {
            FreeingWrites first;
            return conn_->transaction(body);
        }();
        if (!reserve_) return r;
        if (!r && is_disk_full(r.error())) {
            // Freeing work rewrites pages the files have, and its log is
            // copied and cut once it commits: it may take the room the rule
            // keeps, and the reserve, unless a reader of another process
            // holds the log, which would keep that room for as long as it
            // reads. That log gets neither: the call is refused naming it.
            if (raw_->copy_log_finds_reader()) {
                r = fail(log_held_error(name_));
            } else {
                LogRoomExempt frees;
                r = conn_->transaction(body);
                if (!r && is_disk_full(r.error())) {
                    SpaceReserve::Freeing freeing(*reserve_);
                    reserve_->release();
                    r = conn_->transaction(body);
                }
            }
        }
        if (r)
            give_back_space_locked();
        else
            cut_back_log_locked(r.error(), log_before);
        return r;
    }

    // The size of the database's log file; 0 without a ledger.
    std::int64_t log_file_bytes() const {
        return raw_ && raw_->ledger() ? raw_->ledger()->file_bytes() : 0;
    }
    // A transaction refused for room leaves the disk as it found it: what it
    // grew the log file by goes back to the file system, the log copied and
    // cut (when no reader holds it). Both locks held.
    void cut_back_log_locked(const AwsError& error, std::int64_t log_before);

    // A transaction failed: when for room, what services may give up to
    // make room goes, for the writes after it (SpaceReserve::room_refused).
    // Called once the transaction's locks are let go; it never waits.
    void refused(const AwsError& error) {
        if (reserve_ && is_disk_full(error)) reserve_->room_refused();
    }


    // `by`: the store, when one of its own threads opens the database
    // (which the store outlives); null to find it through `store_`.
    Result<void> open_first(Store* by, bool wait);
    // As one of the store's own threads: busy, at once, when another thread
    // is opening it.
    Result<void> open_ahead_by(Store& store) {
        if (opened_.load(std::memory_order_acquire)) return {};
        return open_first(&store, false);
    }

    // Gives the space of deleted data back to the file system: moves free
    // pages out of the database file's end (databases made by this store
    // vacuum incrementally), copies the write-ahead log into the database and
    // empties the log file. Both locks held. False when the disk had no room
    // even for that.
    bool make_room_locked();
    // Also when the freeing work fitted without the reserve: until the space
    // it freed is given back, the database file and its log keep it as free
    // pages, and new writes, which go to the log first, find no room on the
    // disk. Both locks held.
    void give_back_space_locked() {
        if (!reserve_->wants_room()) return;
        {
            SpaceReserve::Freeing freeing(*reserve_);
            LogRoomExempt frees;
            if (!make_room_locked() && reserve_->release()) make_room_locked();
        }
        reserve_->restore();
    }

    std::string name_;
    std::atomic<bool> opened_{true};  // false until a database made to open at first use is open
    std::mutex open_mu_;              // held while it opens
    std::mutex steps_mu_;             // guards steps_ and the setting of opened_
    std::vector<OpenStep> steps_;     // still to run when it opens
    // The database whose steps the calling thread runs: to it, it is open.
    static thread_local const ServiceDb* opening_here_;
    std::weak_ptr<Store> store_;      // of a database not open yet
    std::vector<Migration> migrations_;
    std::shared_ptr<RawConnection> raw_;  // set once, before opened_
    std::mutex conn_mu_;
    std::unique_ptr<sqlite::Connection> own_conn_;
    sqlite::Connection* conn_ = nullptr;  // own_conn_, or the raw connection's
    std::shared_ptr<SpaceReserve> reserve_;
    std::unique_ptr<ReaderPool> readers_;
    bool readers_share_lock_ = false;
};

// Runs `body(sqlite::Connection&)` on the raw connection under the database
// lock, without a transaction (each statement is its own). Its result is
// whatever the body returns; the body maps its own errors.
template <class F>
auto with_raw_connection(RawConnection& raw, F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
    RawConnection::Lock lock(raw);
    return body(raw.connection());
}

// Runs `body(sqlite::Connection&) -> Result<T>` on the raw connection under
// the database lock in one transaction ("BEGIN DEFERRED"), committed when the
// body returns a value and rolled back otherwise.
template <class F>
auto with_raw_transaction(RawConnection& raw, F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
    RawConnection::Lock lock(raw);
    return raw.connection().transaction(body);
}

// The store of every service database of this process. Create one at
// start-up and hold it in a shared_ptr; thread-safe.
class Store : public std::enable_shared_from_this<Store> {
public:
    // A store whose databases are files in `data_dir` (created with its
    // missing parents if needed). `durable` selects synchronous=FULL
    // (fsync on every commit) over NORMAL. The store holds an exclusive lock
    // on "{data_dir}/velk.lock" while it lives: a second store on the same
    // directory, in this process or another, is refused rather than left to
    // fight over the databases.
    // `reserve_bytes` is the size of the space reserve (SpaceReserve; none
    // when 0).
    static Result<std::shared_ptr<Store>> open(const std::filesystem::path& data_dir, bool durable,
                                               std::uint64_t reserve_bytes = 0);
    // A store that keeps everything in memory; blob directories go to a
    // temporary directory removed with the store.
    static std::shared_ptr<Store> new_ephemeral();

    // What start-up says of database `name` that failed to open, or to take
    // the first writes of its service: on a full disk (or one with less than
    // 1 MiB free), which database, the disk's free space and `error`'s
    // message; otherwise `error` itself.
    AwsError start_failure(std::string_view name, AwsError error) const;

    // Makes the space reserve of a new data directory (sized by the room its
    // databases left), or grows one kept smaller than asked when there is
    // room: start-up calls it once the services have opened their databases.
    void keep_space_reserve();

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The SQLite location of the database `name`.
    std::string location(std::string_view name) const;

    // The service database `name`, opened and migrated on first use; later
    // calls return the same handle and run no migration.
    Result<std::shared_ptr<ServiceDb>> db(std::string_view name, std::span<const Migration> migrations);

    // Databases wanted soon (each a name and its migrations), opened ahead
    // side by side. On disk, where an opening may fail and start-up must say
    // why, they are open (or have failed, for `db` to report) when this
    // returns; the calling thread and `threads - 1` more open them. In
    // memory, where an opening has no file to fail on, `db` hands each one
    // out at once, to open at its first use, and `threads` threads of the
    // store's own open them meanwhile in the order given, so that nothing
    // waits for a database before its first use (the migrations' texts must
    // then live as long as the store, as a service's constant ones do). A
    // database open already is left as it is.
    struct Wanted {
        std::string name;
        std::span<const Migration> migrations;
    };
    void open_ahead(std::span<const Wanted> wanted, std::size_t threads);

    // The raw connection of `name`, opened and migrated on first use. `db`
    // calls this; the Lua service host calls it directly.
    Result<std::shared_ptr<RawConnection>> open_and_migrate(std::string_view name,
                                                             std::span<const Migration> migrations);

    // The registered raw connection of `name`, opened now when it was made
    // to open at first use (`open_ahead`); null when never opened.
    std::shared_ptr<RawConnection> raw_connection(std::string_view name) const;

    // The directory for data a service keeps outside its database (S3's
    // objects), created if missing: "{data dir}/{name}", or in ephemeral mode
    // "{temp}/velk-{pid}-{uuid}/{name}".
    Result<std::filesystem::path> blob_dir(std::string_view name);
    // The same directory, not created: for a caller that makes it (owner-only,
    // platform::create_private_directories) when it first writes there.
    Result<std::filesystem::path> blob_path(std::string_view name);

    // Removes the ephemeral blob root with everything in it (nothing on
    // disk otherwise). Runs when the store is released.
    void drop_blob_root();

    // Copies every on-disk database's write-ahead log into the database
    // file and empties the log, the databases side by side. At shutdown this
    // makes the closes that follow cheap: closing a database with a full log
    // syncs it twice, and fourteen of those one after another are most of an
    // idle server's stop. Nothing else may write meanwhile.
    void checkpoint_all();

    const std::string& instance_id() const { return instance_id_; }
    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    bool ephemeral() const { return !data_dir_.has_value(); }
    bool durable() const { return durable_; }

private:
    Store(std::optional<std::filesystem::path> data_dir, bool durable);
    // The read connections of the database at `location` (as SQLite opens it).
    std::unique_ptr<ReaderPool> reader_pool(const std::string& location) const;
    // The raw connection of `name` if it is open; null otherwise.
    std::shared_ptr<RawConnection> registered_raw(std::string_view name) const;
    // Copies and cuts the logs of the databases open now that nobody is
    // using; whether any file got smaller.
    bool cut_open_logs();
    // The size of the log database `name`'s file has beside it, past its
    // header, before it is opened: what an earlier run left; 0 for none.
    std::uintmax_t leftover_log_bytes(std::string_view name) const;
    // Copies the log an earlier run left into database `name`'s file on a
    // tight disk, through `conn` just opened, before anything is written:
    // when the disk has no room for the pages it adds, with the room of
    // idle indexes, and then with the reserve. A copy that would still not
    // fit is not begun (one cut short keeps the room its pages took, which
    // the other openings need), and is left to the background copy.
    void copy_leftover_log(std::string_view name, sqlite::Connection& conn);
    // Empties the shared-memory indexes of the data directory's databases
    // other than `opening` that no connection has open, in this process or
    // another; the bytes given back.
    std::uint64_t empty_unused_indexes(std::string_view opening);
    // The lock held while `name` is opened and migrated.
    std::shared_ptr<std::mutex> opening_lock(std::string_view name);
    // open_and_migrate with the opening lock of `name` held.
    Result<std::shared_ptr<RawConnection>> open_and_migrate_opening(std::string_view name,
                                                                     std::span<const Migration> migrations);

    std::string instance_id_;
    std::optional<std::filesystem::path> data_dir_;
    platform::FileLock dir_lock_;
    std::shared_ptr<SpaceReserve> reserve_;
    bool durable_ = false;

    std::mutex opening_mu_;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> opening_;  // guarded by opening_mu_
    mutable std::mutex dbs_mu_;
    std::map<std::string, std::shared_ptr<ServiceDb>, std::less<>> dbs_;
    // The threads opening databases ahead in memory; joined (after the one
    // database each may be opening) when the store goes.
    std::atomic<bool> closing_{false};
    std::vector<std::thread> openers_;  // started and joined by the thread that owns the store
    mutable std::mutex raws_mu_;
    std::map<std::string, std::shared_ptr<RawConnection>, std::less<>> raws_;
    std::mutex blob_mu_;
    std::optional<std::filesystem::path> blob_root_;
};

// Free-standing forms of the store's accessors, for callers that hold only
// the store (the Lua service host).
inline Result<std::shared_ptr<RawConnection>> open_and_migrate(Store& store, std::string_view name,
                                                               std::span<const Migration> migrations) {
    return store.open_and_migrate(name, migrations);
}

// The statement that creates the migrations table in every database, kept
// byte for byte.
inline constexpr std::string_view kMigrationsTableSql =
    "CREATE TABLE IF NOT EXISTS _velk_migrations (\n"
    "             version INTEGER PRIMARY KEY,\n"
    "             applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))";

}  // namespace velk::core::store
