#include "core/checkpointer.h"

#include "core/space_reserve.h"
#include "core/sqlite.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace velk::core::store {

namespace {
// What a whole copy waits for this process's readers to leave the log.
constexpr int kReaderWaitMs = 100;
}  // namespace

LogCopy copy_whole_log(sqlite3* db, bool wait_for_readers) {
    // The busy handler would wait the whole timeout for a reader, and a
    // caller may ask again and again (a vacuum's steps): a moment only.
    sqlite3_busy_timeout(db, wait_for_readers ? kReaderWaitMs : 0);
    LogCopy result = LogCopy::no_room;
    for (int attempt = 0; attempt < 200; ++attempt) {
        int log = -1, done = -1;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
        if (rc == SQLITE_OK) {
            result = LogCopy::done;
            break;
        }
        if (rc != SQLITE_BUSY) {
            result = LogCopy::no_room;
            break;
        }
        result = LogCopy::busy;
        // Busy before it ran: the background pass holds the checkpoint lock
        // for a moment. Busy after: a reader holds the log.
        if (log >= 0) {
            result = LogCopy::blocked;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return result;
}

Checkpointer::Checkpointer(std::string location, WriterFirstLock& db_lock, std::shared_ptr<SpaceReserve> reserve,
                           std::shared_ptr<LogLedger> ledger)
    : location_(std::move(location)), db_lock_(db_lock), reserve_(std::move(reserve)), ledger_(std::move(ledger)) {}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Checkpointer::attach(sqlite3* db) {
    if (frame_bytes_.load() == 0) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            frame_bytes_ = sqlite3_column_int(st, 0) + kFrameHeaderBytes;
        sqlite3_finalize(st);
    }
    sqlite3_wal_hook(db, &Checkpointer::on_commit, this);
}

// Whether the log's part not yet copied is past the reserve's bound. While
// the disk has room to spare, only past four times the bound (the reserve's
// size): and once the disk is tight the bound itself holds.
bool Checkpointer::past_log_bound() const {
    if (!reserve_ || !ledger_) return false;
    const std::uint64_t bound = reserve_->log_bound();
    const auto bytes = static_cast<std::uint64_t>(ledger_->waiting());
    if (bound == 0 || bytes <= bound) return false;
    return bytes > 4 * bound || reserve_->log_bound_holds();
}

// Past the bound, or on a tight disk a file larger than it: a log that a
// reader held, copied since, still takes its room until it is cut.
// A log a reader held when last copied too: once the reader ends, the next
// round copies and cuts it, whatever its size.
bool Checkpointer::held_past_bound() const {
    if (!reserve_ || !ledger_) return false;
    const std::uint64_t bound = reserve_->log_bound();
    if (bound == 0) return false;
    return static_cast<std::uint64_t>(ledger_->waiting()) > bound || file_past_bound() || ledger_->pinned();
}

bool Checkpointer::file_past_bound() const {
    if (!reserve_ || !ledger_) return false;
    const std::uint64_t bound = reserve_->log_bound();
    return bound > 0 && static_cast<std::uint64_t>(std::max<std::int64_t>(0, ledger_->file_bytes())) > bound &&
           reserve_->log_bound_holds();
}

// Frames between requests for a round: under a bound, rounds start at half
// of it, so that the thread and not the commits does the copying.
int Checkpointer::request_step() const { return pages_of_bound(1, 2, kRequestPages); }

// The log size from which a round lets the log restart: on a tight disk
// under a bound, twice it, as the log file keeps its largest size and holds
// again what the database file already has.
int Checkpointer::restart_pages() const {
    if (!reserve_ || !reserve_->log_bound_holds()) return kRestartPages;
    return pages_of_bound(2, 1, kRestartPages);
}

// The bound times `times` over `parts`, in frames, at most `most`; `most`
// without a bound.
int Checkpointer::pages_of_bound(std::uint64_t times, std::uint64_t parts, int most) const {
    const int frame = frame_bytes_.load(std::memory_order_relaxed);
    const std::uint64_t bound = reserve_ && frame > 0 ? reserve_->log_bound() : 0;
    if (bound == 0) return most;
    return static_cast<int>(std::clamp<std::uint64_t>(bound * times / parts / frame, 1, most));
}

// Copies the log from the committing connection. While the thread is
// copying, SQLite's checkpoint lock is its and a checkpoint here fails at
// once (a passive one never waits); the bound holds only if this one waits
// its turn, as a commit waits for the database lock, within bounds.
void Checkpointer::copy_now(sqlite3* db, const char* schema) {
    int log = 0;
    (void)copy_in_turn([&] { return copy(db, schema, log); });
}

int copy_in_turn(const std::function<int()>& copy) {
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < 200; ++attempt) {
        rc = copy();
        if (rc != SQLITE_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rc;
}

std::optional<int> copy_taking_the_reserve(SpaceReserve& reserve, const std::function<int()>& copy) {
    if (!reserve.release()) return std::nullopt;
    return copy_in_turn(copy);
}

// One passive checkpoint of `db`; `log` is the log's size in frames. What it
// copied is recorded in the ledger.
int Checkpointer::copy(sqlite3* db, const char* schema, int& log, int mode) {
    int done = 0;
    const std::uint64_t generation = ledger_ ? ledger_->generation() : 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, mode, &log, &done);
    const int frame = frame_bytes_.load(std::memory_order_relaxed);
    if (rc == SQLITE_OK && ledger_ && frame > 0 && done >= 0)
        ledger_->copied(generation, kLogHeaderBytes + static_cast<std::int64_t>(done) * frame);
    // Short of the log's end and left past its bound: a reader holds an old
    // snapshot (this process's readers hold one only for a moment, and
    // rarely while so much waits).
    if (rc == SQLITE_OK && ledger_ && log >= 0 && done >= 0) {
        if (done >= log && log > 0)
            ledger_->clear_pinned();
        else if (reserve_ && reserve_->log_bound() > 0 &&
                 static_cast<std::uint64_t>(ledger_->waiting()) > reserve_->log_bound())
            ledger_->set_pinned();
    }
    return rc;
}

namespace {
bool full_disk(sqlite3* db, int rc) { return sqlite::means_full_disk(rc, sqlite3_system_errno(db)); }
}  // namespace

int Checkpointer::copy_on_full_disk(sqlite3* db, int rc, int& log, int mode) {
    if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (rc == SQLITE_OK) {
            if (told_failure_) spdlog::info("background checkpoint of {} works again", location_);
            told_failure_ = false;
            if (reserve_ && reserve_->short_of_space()) reserve_->restore();
        }
        return rc;
    }
    // Once the reserve is given, the log cutter that the refusals of a full
    // disk start may be copying the same log: given up on at once, the copy
    // the reserve was taken for would be told as failed, and the reserve's
    // taking never.
    std::optional<int> again;
    if (full_disk(db, rc) && reserve_)
        again = copy_taking_the_reserve(*reserve_, [&] { return copy(db, nullptr, log, mode); });
    if (again) {
        rc = *again;
        if (rc == SQLITE_OK) {
            spdlog::info("background checkpoint of {} met a full disk and took the space reserve to copy its log",
                         location_);
            told_failure_ = false;
            return rc;
        }
    }
    if (!told_failure_)
        spdlog::warn("background checkpoint of {} failed: {}{}", location_, sqlite3_errmsg(db),
                     full_disk(db, rc) ? "; tried again every half second while its log waits, told once" : "");
    told_failure_ = true;
    return rc;
}

// Runs after each commit, under the database lock.
int Checkpointer::on_commit(void* arg, sqlite3* db, const char* schema, int pages) {
    auto* self = static_cast<Checkpointer*>(arg);
    if (pages >= kInlinePages || self->past_log_bound()) {
        self->copy_now(db, schema);
        // Still past it: a reader holds the log, which the thread's timer
        // copies once it ends.
        if (self->held_past_bound()) self->request();
        return SQLITE_OK;
    }
    const int step = self->request_step();
    int next = self->next_request_.load(std::memory_order_relaxed);
    if (pages < next - step) next = step;  // the log restarted
    if (pages >= next) {
        next = pages + step;
        self->request();
    }
    self->next_request_.store(next, std::memory_order_relaxed);
    return SQLITE_OK;
}

void Checkpointer::request() {
    if (requested_.exchange(true)) return;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
}

void Checkpointer::loop() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(location_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        spdlog::warn("background checkpoints unavailable for {}: {}", location_,
                     db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return;  // the log still stays bounded: commits checkpoint at kInlinePages
    }
    // A connection finds the database in WAL mode on its first read; until
    // then it has no log to checkpoint.
    sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
        auto wanted = [this] { return stopping_ || requested_.load(); };
        if (held_past_bound())
            cv_.wait_for(lock, kRetryPeriod, wanted);
        else
            cv_.wait(lock, wanted);
        if (stopping_) break;
        lock.unlock();
        requested_.store(false);
        int log = 0;
        const bool was_pinned = ledger_ && ledger_->pinned();
        rc = copy_on_full_disk(db, copy(db, nullptr, log), log, SQLITE_CHECKPOINT_PASSIVE);
        // On a tight disk a log file past its bound (a reader held it) is
        // cut once copied, which waits for no reader: one still in the log
        // leaves it as it is, for the next round. So is a log a reader held
        // when last copied, whatever its size, once this copy reached its
        // end: the room it kept goes back at once.
        const bool cut = rc == SQLITE_OK && (file_past_bound() || (was_pinned && !ledger_->pinned() &&
                                                                   reserve_->log_bound_holds() &&
                                                                   ledger_->file_bytes() > kLogHeaderBytes));
        if (rc == SQLITE_OK && (cut || log >= restart_pages())) {
            std::lock_guard held(db_lock_);
            const int mode = cut ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
            rc = copy_on_full_disk(db, copy(db, nullptr, log, mode), log, mode);
        }
        lock.lock();
    }
    lock.unlock();
    sqlite3_close(db);
}

}  // namespace velk::core::store
