// The space reserve of a data directory, and the rules the store's handling
// of a full disk keeps:
//
//   No write takes the disk past its margin once every database's log is
//   copied into its file; velk can always give freed space back, with the
//   reserve if it must; and no log that cannot be copied eats the reserve.
//
// A database's write-ahead log holds pages not yet copied into the database
// file; copying them may grow the file by the pages past its end. So these
// rules are held here, by construction:
// - a write to a log that would leave, once every log is copied, less free
//   than the margin (the log file's growth, and the pages past the database
//   file's end that it and the other logs hold) is refused with the
//   full-disk error before it is logged (`admit_log_write`, asked by the
//   log file itself: core/log_vfs.h). The reserve never counts. Freeing
//   work is held to it first; refused, its log is copied and cut and it
//   runs again exempt (`LogRoomExempt`), taking the reserve if it must,
//   unless a reader of another process holds the log (LogLedger::pinned):
//   it is then refused naming that reader;
// - each log is held to a share of the reserve (`log_bound`); the
//   checkpointer (core/checkpointer.h) copies it at that bound, and a log it
//   cannot copy (a reader holding an old snapshot) takes no more data once
//   past twice it (`log_full`), nor freeing work past half a bound more;
// - writes that add data stop while the free space is under a margin beside
//   the reserve (`room_for_data`), and once the reserve is given back they
//   wait until the free space holds it whole and the margin again: the room
//   it gave goes to freeing work, never to new data. Both are measured on
//   what the file system says is free, nothing else: whoever made the room
//   (deletes, copied logs, space freed outside), the reserve comes back
//   whole, and it is never made smaller than its size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace velk::core::store {

// What a database's log holds, as its file is written (core/log_vfs.h) and
// copied (core/checkpointer.h), in bytes of the log file. Thread-safe.
class LogLedger {
public:
    // Bytes written since the log last started again from its beginning.
    std::int64_t end() const { return end_.load(std::memory_order_relaxed); }
    // Of those, the part not yet known to be copied into the database file.
    std::int64_t waiting() const {
        const std::int64_t w = end() - copied_.load(std::memory_order_relaxed);
        return w > 0 ? w : 0;
    }
    std::int64_t file_bytes() const { return file_bytes_.load(std::memory_order_relaxed); }
    // Counts the log's starts from its beginning: a copy counted under one
    // start says nothing of the log after the next.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // The size of the log file found at opening (`found`); 0 for none.
    std::int64_t found_bytes() const { return found_bytes_.load(std::memory_order_relaxed); }

    // A log found at opening, left by an earlier run: all of it waits.
    void found(std::int64_t bytes);
    // The log starts again: a write of its header, or the file cut.
    void restarted(std::int64_t file_bytes);
    // The file is cut to `file_bytes`: to nothing, a start again; else past
    // what it holds since it started again (SQLite keeps a restarted log to
    // a size), which stays as it was.
    void cut(std::int64_t file_bytes);
    // `bytes` written up to `end`.
    void wrote(std::int64_t end);
    // A checkpoint begun under `generation` copied the log up to `end`.
    void copied(std::uint64_t generation, std::int64_t end);

    // The database's page size, as the log's header gives it; 0 unknown.
    std::int64_t page_bytes() const { return page_bytes_.load(std::memory_order_relaxed); }
    void set_page_bytes(std::int64_t bytes) { page_bytes_.store(bytes, std::memory_order_relaxed); }
    // The end, in the database file, that copying the log takes it to: the
    // size the log's last commit gives it, or the highest page of the
    // transaction written after it; -1 for a log found at opening (unknown).
    std::int64_t pages_end() const;
    // The header of a frame at `offset`, of the page that ends at
    // `page_end` of the database file; `commit_end`: the database's size
    // after the frame's commit, for a commit's last frame, else 0. A frame
    // written before the last one written starts a transaction again, past
    // one rolled back: what that one held is nothing to copy.
    void paged(std::int64_t offset, std::int64_t page_end, std::int64_t commit_end);
    // The database file's size, as last written, cut or found.
    std::int64_t db_bytes() const { return db_bytes_.load(std::memory_order_relaxed); }
    void db_sized(std::int64_t bytes) { db_bytes_.store(bytes, std::memory_order_relaxed); }
    void db_wrote(std::int64_t end);
    // What copying the log into the database file may add to the file:
    // its pages past the file's end; for a log found at opening, all that
    // waits in it.
    std::int64_t copy_growth() const;

    // A copy found a reader of another process in the log (it holds an old
    // snapshot): until a copy empties the log, what is written to it stays
    // there. Cleared when the log starts again from its beginning.
    bool pinned() const { return pinned_.load(std::memory_order_relaxed); }
    void set_pinned() { pinned_.store(true, std::memory_order_relaxed); }
    // A copy reached the log's end: no reader holds it now.
    void clear_pinned() { pinned_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> page_bytes_{0};
    std::atomic<std::int64_t> committed_end_{0};  // -1: found at opening
    std::atomic<std::int64_t> pending_end_{0};
    std::atomic<std::int64_t> last_frame_{0};
    std::atomic<std::int64_t> db_bytes_{0};
    std::atomic<bool> pinned_{false};
    std::atomic<std::int64_t> end_{0};
    std::atomic<std::int64_t> copied_{0};
    std::atomic<std::int64_t> file_bytes_{0};
    std::atomic<std::int64_t> found_bytes_{0};
    std::atomic<std::uint64_t> generation_{0};
};

// While one lives, the calling thread's writes to logs are not held to the
// room rule: freeing work, and the opening of a database (its settling runs
// as freeing work). Nests.
class LogRoomExempt {
public:
    LogRoomExempt();
    ~LogRoomExempt();
    LogRoomExempt(const LogRoomExempt&) = delete;
    LogRoomExempt& operator=(const LogRoomExempt&) = delete;
    static bool active();
};

// While one lives, the calling thread's writes are freeing work held to the
// room rule (a first attempt, before it may take the room the rule keeps):
// to a log a reader holds, they may take the room that the writes adding
// data leave them (`SpaceReserve::admit_log_write`). Nests.
class FreeingWrites {
public:
    FreeingWrites();
    ~FreeingWrites();
    FreeingWrites(const FreeingWrites&) = delete;
    FreeingWrites& operator=(const FreeingWrites&) = delete;
    static bool active();
};

// Space kept back on the data directory's file system ("velk.reserve"), so
// that a full disk can still be emptied through the API. When the disk is
// full, a transaction that frees space (a delete, a purge, or a receive that
// the deletes follow) gives the reserve back to the file system and tries
// again; from then on every other transaction may read but not write, so
// that the room the reserve gave goes to freeing space and not to new data.
//
// Its size is decided when a data directory first gets one: as large as
// asked when the disk has that much free and as much again, else the largest
// whole number of MiB that leaves as much free beside it (it grows as room
// comes), never smaller than a sixteenth of the size asked for, nor than
// 1 MiB; a disk without room for that keeps none. From then on nothing makes
// it smaller, a start no more than a full disk:
// - held, it stays whole however little is free; it is given back only when
//   freeing work, the opening of a database or the copy of a log cannot be
//   done without it. Writes that add data are refused while the free space is
//   under the margin (a quarter of the reserve, at least 1 MiB). A start
//   changes nothing there either: on a tight disk a stop records in the
//   reserve file how much of the free space it leaves is its own (the logs it
//   copied, the files its databases dropped), and the start after it (or
//   after a kill) counts neither that room nor what its own log copies make
//   as room for data, until the logs grow back into it (`discount`); only
//   room made beyond it lets more writes in. What the logs take back is
//   recorded as it goes, so that a start after a kill holds back no more
//   than the killed run did; and what is held back never passes the
//   reserve's size less the margin, so that deletes can always make the
//   room a refusal names;
// - given back, it is made again at its whole size as soon as the free space
//   holds it and the margin beside it. Thread-safe.
class SpaceReserve {
public:
    // The free space of the file system holding a path; none when unknown.
    using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

    // `free_space` defaults to the operating system's.
    SpaceReserve(std::filesystem::path file, std::uint64_t bytes, FreeSpace free_space = nullptr);
    ~SpaceReserve();
    SpaceReserve(const SpaceReserve&) = delete;
    SpaceReserve& operator=(const SpaceReserve&) = delete;

    // What an earlier run left: a reserve file of its size (kept, whatever
    // the free space), a short one (given back: short of space until there is
    // room for it), or none (a new directory: nothing is made until
    // `restore`).
    void recall();
    // The start has opened its databases and copied the logs an earlier run
    // left: of the free space now, what was room for data when the last run
    // stopped is room for data, beside any room made while it was stopped;
    // what the start itself made is not (see `discount`). Counted beside the
    // reserve, held or given back: the free space a given-back one leaves is
    // the reserve's, never room for data.
    void started();
    // The store stops, before it copies its logs and closes its databases:
    // the room for data there is now (the free space less the discount) is
    // all the next start finds. Recorded once the databases are closed (the
    // end of this object, which the store's databases hold), and till then
    // as an estimate, in case that end never comes. Also while the reserve
    // is given back: its record then follows the size it is made again at.
    void stopping();
    // The bytes of the free space that are not room for data: what the last
    // stop and start made by copying logs and dropping their files (the
    // credit), less what the logs have grown by since with pages already
    // copied, as they take that room back (what waits in them is data the
    // files do not hold yet). 0 on a disk that was not tight at the stop.
    std::uint64_t discount();
    // The reserve is given back and not made again yet.
    bool short_of_space() const { return short_.load(); }
    // Gives the reserve's space back; false when there was none to give.
    bool release();
    // Makes the reserve again at its whole size once the free space holds it
    // and the margin (see above); makes a new directory's, or grows one kept
    // smaller than asked, when the disk has room to spare for it.
    void restore();
    // Whether a write may add data now: the reserve is held (or made again
    // now) and the free space is not under the margin, or there is no
    // reserve.
    // `beside`: bytes more to keep free beside the margin (what a read
    // storing a row of its own leaves: core/store.h).
    bool room_for_data(std::uint64_t beside = 0);
    // The free space under which writes that add data are refused: a quarter
    // of the reserve, at least 1 MiB; 0 without a reserve.
    std::uint64_t margin() const { return margin_.load(std::memory_order_relaxed); }
    // Whether the file system has less room left than twice the size asked
    // for: space freed by deletes should then be given back to it at once.
    bool tight() const;
    // Whether freed space should go back to the file system at once: the
    // reserve is given back, held smaller than asked (it grows as room
    // comes), or the disk is tight.
    bool wants_room() const { return short_of_space() || smaller_.load(std::memory_order_relaxed) || tight(); }
    // How many bytes of a database's write-ahead log may wait to be copied
    // into the database file; 0 for no bound: a share of the reserve's size
    // (several databases are written at once).
    std::uint64_t log_bound() const { return log_bound_.load(std::memory_order_relaxed); }
    // Whether the bound a log is held to is the bound itself and not four
    // times it: on a disk with room to spare, holding every commit to the
    // checkpointer's pace would cost writes their speed for a danger still
    // far off.
    bool log_bound_holds() const { return wants_room(); }
    // Whether `log` is so far past its bound (twice it) that writes adding
    // data to its database are refused until it is copied.
    // With `freeing`, for freeing work (receives, deletes, purges): half the
    // bound more, so that the deletes after a refused write are still
    // answered, and then it too is refused.
    bool log_full(const LogLedger& log, bool freeing = false) const;
    // The bytes of a log file of `file_bytes` past what a log holds on a
    // tight disk (its bound: the checkpointer copies it there, and cuts it
    // once copied): room a reader of another process made it keep, which
    // its cut gives to data, as it would have gone had the reader ended
    // while velk ran. 0 without a bound.
    std::uint64_t held_beyond_bound(std::int64_t file_bytes) const;

    // A database's log, written to by the databases of this reserve.
    std::shared_ptr<LogLedger> ledger();
    // Whether a write of `amount` bytes at `offset` of `log`'s file keeps
    // the margin free once every log is copied (see above); false: the
    // write fails as on a full disk. `page_end`: for the header of a frame,
    // the end in the database file of the page it holds (what its copy may
    // grow the file to); else 0. Asked only while the disk may be short: on
    // a roomy one, a count.
    bool admit_log_write(LogLedger& log, std::int64_t offset, std::int64_t amount, std::int64_t page_end = 0);

    // Space a service keeps only while the disk has room and gives up when
    // it has not (the rows of deleted stacks): `reclaim` gives it back, in
    // freeing transactions of its own, and says whether it gave any. The
    // reclaimers run when a write is refused for room (`room_refused`), so
    // that such space goes before any other write is refused for it; they
    // run on a thread of the reserve's own, one run at a time, a run for
    // each burst of refusals. Not inline: the refused write may hold its
    // database's locks, and through a call in process another service's,
    // which a reclaimer's transactions could wait for behind it. So the
    // refused write stays refused, and the writes after the run find the
    // room it gave. Registered while the returned handle lives; its end
    // waits for a run in progress.
    using Reclaimer = std::function<bool()>;
    [[nodiscard]] std::shared_ptr<void> add_reclaimer(std::string name, Reclaimer reclaim);
    // A write was refused for room: the reclaimers are to run. Never waits
    // for them; a refusal of their own work starts no run.
    void room_refused();

    // While one lives, `restore` does nothing: the room that `release` gave
    // back goes to the freeing work that asked for it (its retry, its
    // vacuum), not to the reserve that a write on any other database would
    // otherwise make again first, leaving the freed pages in the database
    // file and the disk still full.
    class Freeing {
    public:
        explicit Freeing(SpaceReserve& reserve) : reserve_(reserve) { reserve_.freeing_.fetch_add(1); }
        ~Freeing() { reserve_.freeing_.fetch_sub(1); }
        Freeing(const Freeing&) = delete;
        Freeing& operator=(const Freeing&) = delete;

    private:
        SpaceReserve& reserve_;
    };

private:
    void recall_locked();
    // Records the size the reserve file now holds.
    void set_held_locked(std::uint64_t bytes);
    // Writes the given-back record: the size it is made again at.
    void record_given_back_locked();
    // Records, at the start of the held reserve file, the credit; 0: none.
    void record_credit_locked(std::uint64_t credit);
    // The store's databases are closed: the credit the stop leaves is the
    // free space now beyond the room for data when it began.
    void stopped();
    // Sets the credit, the logs' size now its base; recorded when it changed.
    void set_credit_locked(std::uint64_t credit);
    // The most that is ever held back: the reserve's size less the margin,
    // so that once deletes have emptied the disk (which then has at least
    // the reserve's size free beside it, as when it was made) the free space
    // holds the held-back room and the margin, and every refusal can be
    // undone by deletes.
    std::uint64_t held_back_bound_locked() const;
    // Records the discount once it is a step away from the record: the
    // logs took a step of it back, or a log cut gave some again.
    void follow_discount(std::uint64_t discount);
    // Writes that add data are refused at `free` bytes free, of which
    // `held_back` is not room for data (`discount`).
    void tell_low(std::uint64_t free, std::uint64_t held_back);
    // Writes that add data are refused while the reserve is given back.
    void tell_given_back();
    // The given-back record: the size, and the credit when there is one.
    std::string given_back_record_locked(std::uint64_t credit) const;
    // The free space beside the reserve: while it is given back, less its
    // size, which the free space holds (or owes) until it is made again.
    std::int64_t beside_reserve_locked(std::uint64_t free) const {
        return static_cast<std::int64_t>(free) - static_cast<std::int64_t>(state_ == State::given_back ? size_ : 0);
    }
    // The logs took the credit's room back: it ends.
    void clear_credit();
    void tell_room_again(std::uint64_t effective);
    std::optional<std::uint64_t> free_bytes() const;
    std::optional<std::uint64_t> settled_free_bytes() const;
    // The bytes of every log not yet copied.
    std::int64_t waiting_in_logs();
    // What copying every log may add to the database files (LogLedger::copy_growth).
    std::int64_t copy_growth_of_logs();
    // The bytes every log file holds: room the disk gets back once they are
    // copied, which is not room that deletes made.
    std::uint64_t log_files_bytes();
    // The sum of `of(log)` over the logs of this reserve.
    template <class Of>
    std::int64_t sum_over_logs(Of of);
    // Of the room the cuts of the logs made since each held `before` bytes
    // (by `file_bytes_of`), what was held past the bound (held_beyond_bound).
    template <class Before>
    std::uint64_t cut_beyond_bound(Before before);

    const std::filesystem::path file_;
    const std::uint64_t bytes_;
    const FreeSpace free_space_;
    const bool os_free_space_;  // the operating system's, which `settled_free_bytes` settles
    std::atomic<int> freeing_{0};
    std::mutex mu_;
    enum class State { unknown, none, held, given_back } state_ = State::unknown;  // guarded by mu_
    std::uint64_t size_ = 0;     // guarded by mu_: the size it is made again at
    std::uint64_t recorded_credit_ = 0;      // guarded by mu_: as the file holds it
    std::atomic<std::uint64_t> recorded_credit_hint_{0};  // recorded_credit_, read without mu_
    std::optional<std::uint64_t> free_at_recall_;  // guarded by mu_: before the databases opened
    std::uint64_t recalled_credit_ = 0;            // guarded by mu_: the credit the file held then
    bool recalled_given_back_ = false;             // guarded by mu_: the reserve was given back then
    // From `stopping` on: the room for data when the stop began, which the
    // credit recorded at the end leaves.
    std::optional<std::int64_t> room_at_stop_;  // guarded by mu_
    // From `stopping` on: each log and its file's size then.
    std::vector<std::pair<std::weak_ptr<LogLedger>, std::int64_t>> logs_at_stop_;  // guarded by mu_
    bool told_no_room_ = false;  // guarded by mu_
    std::atomic<std::uint64_t> held_{0};   // the size of the reserve file while held
    std::atomic<bool> short_{false};       // state_ == given_back
    std::atomic<bool> smaller_{false};     // held, at less than asked
    std::atomic<std::uint64_t> log_bound_{0};  // from the reserve's size, kept while given back
    std::atomic<std::uint64_t> margin_{0};     // from the reserve's size
    std::atomic<bool> told_low_{false};        // the refusal under the margin is in the log
    std::atomic<bool> stopping_{false};        // the credit no longer changes
    // The room the last stop and start made, not room for data (`discount`),
    // and the bytes the logs held when it was set.
    std::atomic<std::uint64_t> credit_{0};
    std::atomic<std::uint64_t> credit_base_{0};
    // Writes to let in without looking at the free space: it was far above
    // the margin when last looked at.
    std::atomic<std::int32_t> roomy_for_{0};

    // The room check: room left (free plus reserve, less all that waits in
    // the logs) as last measured, less what the logs took since.
    std::mutex ledgers_mu_;
    std::vector<std::weak_ptr<LogLedger>> ledgers_;  // guarded by ledgers_mu_
    std::atomic<std::int64_t> slack_{-1};
    std::atomic<std::uint32_t> unmeasured_writes_{0};

    void reclaim_loop();
    void drop_reclaimer(std::uint64_t id);
    struct Reclaiming {
        std::uint64_t id;
        std::string name;
        Reclaimer reclaim;
    };
    std::mutex reclaim_run_mu_;  // held while reclaimers run, and to drop one
    std::mutex reclaim_mu_;
    std::condition_variable reclaim_cv_;
    std::vector<Reclaiming> reclaimers_;  // guarded by reclaim_mu_
    std::uint64_t next_reclaimer_ = 0;    // guarded by reclaim_mu_
    bool reclaim_wanted_ = false;         // guarded by reclaim_mu_
    bool reclaim_stops_ = false;          // guarded by reclaim_mu_
    std::atomic<bool> any_reclaimer_{false};
    std::thread reclaim_thread_;  // started with the first reclaimer, under reclaim_mu_
};

// Whether `error` is SQLite's "database or disk is full".
bool is_disk_full(const AwsError& error);
// The storage error of a full disk, "storage error: database or disk is
// full", whatever ran out of room (a database, or a file written beside it).
AwsError disk_full_error();
// Whether an operating-system error number means the file system has no
// room (or the user's quota is used up).
bool is_no_space(int error_number);

}  // namespace velk::core::store
