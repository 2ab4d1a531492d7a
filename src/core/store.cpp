#include "core/store.h"

#include "core/checkpointer.h"
#include "core/log_vfs.h"
#include "core/memory_vfs.h"
#include "core/platform.h"
#include "core/request.h"
#include "core/suspension.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace velk::core::store {

namespace stdfs = std::filesystem;

// ---- RawConnection ----------------------------------------------------------

RawConnection::RawConnection(std::string name, std::unique_ptr<sqlite::Connection> conn)
    : name_(std::move(name)), conn_(std::move(conn)) {
    conn_->set_begin_statement("BEGIN DEFERRED");
}

RawConnection::~RawConnection() = default;

void RawConnection::checkpoint_in_background(const std::string& location,
                                             std::shared_ptr<SpaceReserve> reserve,
                                             std::shared_ptr<LogLedger> ledger) {
    reserve_ = reserve;
    ledger_ = ledger;
    checkpointer_ = std::make_unique<Checkpointer>(location, mu_, std::move(reserve), std::move(ledger));
    checkpointer_->attach(conn_->handle());
}

bool RawConnection::log_full(bool freeing) {
    if (!reserve_ || !ledger_ || !reserve_->log_full(*ledger_, freeing)) return false;
    if (checkpointer_) checkpointer_->copy_waiting(conn_->handle());
    return reserve_->log_full(*ledger_, freeing);
}

LogCopy RawConnection::copy_log(bool wait_for_readers) {
    LogRoomExempt frees;
    LogCopy copied = copy_whole_log(conn_->handle(), wait_for_readers);
    // A reader that began while the log was empty lets the copy end, and
    // holds every frame written after it in the log all the same.
    if (copied == LogCopy::done && wait_for_readers && ledger_ && reader_of_the_file_alone(conn_->handle()))
        copied = LogCopy::blocked;
    // Another pass held the checkpoint lock throughout (a slow disk's sync
    // under the background copy, a checkpoint of another process): nothing
    // was learnt of the log, so a reader a copy last found in it still
    // holds it, and it gets neither the margin nor the reserve.
    if (copied == LogCopy::busy)
        copied = wait_for_readers && ledger_ && ledger_->pinned() ? LogCopy::blocked : LogCopy::no_room;
    if (ledger_ && copied == LogCopy::blocked && wait_for_readers) ledger_->set_pinned();
    return copied;
}

bool RawConnection::copy_log_finds_reader() { return copy_log() == LogCopy::blocked; }

void RawConnection::cut_log_when_refused(SpaceReserve& reserve) {
    if (!ledger_) return;
    // The file's header alone is no room worth a lock.
    log_cutter_ = reserve.add_reclaimer(fmt::format("the log of {}.db", name_), [this] {
        if (ledger_->file_bytes() <= kLogHeaderBytes) return false;
        Lock lock(*this);
        const std::int64_t before = ledger_->file_bytes();
        // Every refusal asks again, and each run holds the database lock:
        // a reader in the log is not waited for at all, so that the calls
        // it holds off are not held off by it too.
        (void)copy_log(false);
        return ledger_->file_bytes() < before;
    });
}

void RawConnection::attach_checkpoints(sqlite::Connection& other) {
    if (checkpointer_) checkpointer_->attach(other.handle());
}

namespace {

// The databases whose lock the calling thread holds shared: a read body may
// call another service's read, never one of its own database. Past the
// bound a holding goes unrecorded, which only loses the check.
struct SharedHoldings {
    static constexpr int kMost = 8;
    const RawConnection* held[kMost];
    int count = 0;

    bool holds(const RawConnection* raw) const {
        for (int i = 0; i < count && i < kMost; ++i)
            if (held[i] == raw) return true;
        return false;
    }
    void add(const RawConnection* raw) {
        if (count < kMost) held[count] = raw;
        ++count;
    }
    // Shared locks are scoped, so they end in the reverse order.
    void remove() { --count; }
};
thread_local SharedHoldings shared_holdings;
// How many databases the calling thread holds whole.
thread_local int whole_holdings = 0;

}  // namespace

void RawConnection::refuse_reentry() const {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() || shared_holdings.holds(this)) {
        spdlog::critical("database {} locked twice by one thread: a transaction body called into its own database",
                         name_);
        std::abort();
    }
}

RawConnection::Lock::Lock(RawConnection& raw, bool wait) : raw_(raw) {
    raw_.refuse_reentry();
    if (wait) {
        raw_.mu_.lock();
    } else if (!raw_.mu_.try_lock()) {
        held_ = false;
        NoWaitScope::give_up();
        return;
    }
    raw_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++whole_holdings;
}

RawConnection::Lock::~Lock() {
    if (!held_) return;
    --whole_holdings;
    raw_.owner_.store(std::thread::id(), std::memory_order_relaxed);
    raw_.mu_.unlock();
}

RawConnection::SharedLock::SharedLock(RawConnection& raw, bool wait) : raw_(raw) {
    raw_.refuse_reentry();
    if (wait) {
        raw_.mu_.lock_shared();
    } else if (!raw_.mu_.try_lock_shared()) {
        held_ = false;
        NoWaitScope::give_up();
        return;
    }
    shared_holdings.add(&raw_);
}

RawConnection::SharedLock::~SharedLock() {
    if (!held_) return;
    shared_holdings.remove();
    raw_.mu_.unlock_shared();
}

// ---- NoWaitScope --------------------------------------------------------------

namespace {
thread_local NoWaitScope* innermost_no_wait = nullptr;

// A call suspended on an I/O thread takes its scopes with it.
const core::CallLocalRegistration follows_no_wait{{
    [](core::CallLocalValue& v) {
        v.p = innermost_no_wait;
        innermost_no_wait = nullptr;
    },
    [](const core::CallLocalValue& v) { innermost_no_wait = static_cast<NoWaitScope*>(v.p); },
}};
}  // namespace

bool holds_database_lock() {
    return shared_holdings.count != 0 || whole_holdings != 0;
}

NoWaitScope::NoWaitScope(bool writes) : outer_(innermost_no_wait), writes_(writes) { innermost_no_wait = this; }
NoWaitScope::~NoWaitScope() { innermost_no_wait = outer_; }
bool NoWaitScope::active() { return innermost_no_wait != nullptr; }
bool NoWaitScope::writes_allowed() { return innermost_no_wait && innermost_no_wait->writes_; }
void NoWaitScope::give_up() {
    if (innermost_no_wait) innermost_no_wait->gave_up_ = true;
}
bool NoWaitScope::missed() { return innermost_no_wait && innermost_no_wait->gave_up_; }

AwsError busy_error() { return error::storage_error("database busy"); }

namespace {
constexpr std::string_view kLogHeld = "a reader of another process holds an old snapshot of it";
}  // namespace

AwsError log_held_error(std::string_view name) {
    return error::storage_error(fmt::format(
        "{}.db takes no more data for now: {}, so its log cannot be copied into it; writes that add data fail "
        "until that reader ends its transaction",
        name, kLogHeld));
}

bool is_log_held(const AwsError& error) { return error.message.find(kLogHeld) != std::string::npos; }

bool refused_for_room(const AwsError& error) { return is_disk_full(error) || is_log_held(error); }

namespace {
constexpr std::uint64_t kStoreMiB = 1 << 20;
// What a failure on a full disk that names its database says after the name.
constexpr std::string_view kNamedFullDisk = " cannot be opened, the disk of";
}  // namespace

// ---- ReaderPool ---------------------------------------------------------------

ReaderPool::ReaderPool(Opener open, std::size_t max) : open_(std::move(open)), max_(std::max<std::size_t>(max, 1)) {}

ReaderPool::~ReaderPool() = default;

Result<ReaderPool::Lease> ReaderPool::acquire() {
    {
        std::unique_lock lock(mu_);
        freed_.wait(lock, [&] { return !idle_.empty() || opened_ < max_; });
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(conn));
        }
        ++opened_;
    }
    // Opened outside the pool's lock: opening reads the schema from disk.
    auto opened = open_();
    if (!opened) {
        std::lock_guard lock(mu_);
        --opened_;
        freed_.notify_one();
        return fail(std::move(opened.error()));
    }
    return Lease(*this, std::move(*opened));
}

void ReaderPool::give_back(std::unique_ptr<sqlite::Connection> conn) {
    {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
}

// ---- ServiceDb ----------------------------------------------------------------

ServiceDb::ServiceDb(std::shared_ptr<RawConnection> raw, std::unique_ptr<sqlite::Connection> conn,
                     std::shared_ptr<SpaceReserve> reserve)
    : name_(raw->name()),
      raw_(std::move(raw)),
      own_conn_(std::move(conn)),
      conn_(own_conn_ ? own_conn_.get() : &raw_->connection()),
      reserve_(std::move(reserve)) {}

ServiceDb::ServiceDb(std::string name, std::weak_ptr<Store> store, std::vector<Migration> migrations,
                     std::shared_ptr<SpaceReserve> reserve)
    : name_(std::move(name)),
      opened_(false),
      store_(std::move(store)),
      migrations_(std::move(migrations)),
      reserve_(std::move(reserve)) {}

std::shared_ptr<void> ServiceDb::add_reclaimer(std::string name, SpaceReserve::Reclaimer reclaim) {
    if (!reserve_) return nullptr;
    auto held = reserve_->add_reclaimer(std::move(name), std::move(reclaim));
    if (!held) return nullptr;
    // The reserve lives on until the reclaimer is dropped from it.
    return std::shared_ptr<void>(reserve_.get(), [held, reserve = reserve_](void*) mutable { held.reset(); });
}

Result<void> ServiceDb::open_first(Store* by, bool wait) {
    // A thread that serves many connections must not spend an opening's
    // milliseconds, nor wait for another thread's.
    if (NoWaitScope::active()) {
        NoWaitScope::give_up();
        return fail(busy_error());
    }
    std::unique_lock lock(open_mu_, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return fail(busy_error());
    if (opened_.load(std::memory_order_relaxed)) return {};
    // A store's own thread holds no share of it: the last share, released
    // there, would have the store wait for that very thread.
    std::shared_ptr<Store> owner = by ? nullptr : store_.lock();
    Store* store = by ? by : owner.get();
    if (!store) return fail(error::sqlite_error("the store is closed"));
    if (!raw_) {
        auto raw = store->open_and_migrate(name_, migrations_);
        if (!raw) return fail(std::move(raw.error()));
        raw_ = std::move(*raw);
        conn_ = &raw_->connection();
    }
    // Steps given while these run are run here too, before the database is
    // published as open: a step given later finds it open and runs itself.
    struct Here {
        const ServiceDb* before;
        explicit Here(const ServiceDb* db) : before(opening_here_) { opening_here_ = db; }
        ~Here() { opening_here_ = before; }
    } here(this);
    for (;;) {
        OpenStep step;
        {
            std::lock_guard steps(steps_mu_);
            if (steps_.empty()) {
                opened_.store(true, std::memory_order_release);
                return {};
            }
            step = steps_.front();
        }
        LogRoomExempt opening;
        if (auto r = step(*this); !r) return r;
        std::lock_guard steps(steps_mu_);
        steps_.erase(steps_.begin());
    }
}

Result<void> ServiceDb::when_open(OpenStep step) {
    {
        std::lock_guard steps(steps_mu_);
        if (!opened_.load(std::memory_order_acquire)) {
            steps_.push_back(std::move(step));
            return {};
        }
    }
    LogRoomExempt opening;
    return step(*this);
}

thread_local const ServiceDb* ServiceDb::opening_here_ = nullptr;

namespace {

// Pages a vacuum step frees (ServiceDb::make_room_locked): 1 MiB of 4 KiB
// pages, the smallest reserve.
constexpr int kVacuumStepPages = 256;

// A database made before its store asked for incremental vacuum keeps the
// space of deleted rows for ever (as free pages, for its own later rows
// only); the setting takes effect on such a file only through a VACUUM,
// which rewrites it whole. Done once, when the disk has room for the copy
// (in the log) and the file is small enough not to hold start-up for long;
// otherwise it is left as it was, which later starts try again. The file
// stays readable by any SQLite, old builds of this store included.
void vacuum_incrementally_from_now(sqlite::Connection& conn, const stdfs::path& file) {
    constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 30;
    auto mode = conn.query_one<std::int64_t>("PRAGMA auto_vacuum");
    auto pages = conn.query_one<std::int64_t>("PRAGMA page_count");
    if (!mode || !*mode || **mode != 0 || !pages || !*pages || **pages <= 1) return;
    std::error_code ec;
    const std::uint64_t size = stdfs::file_size(file, ec);
    if (ec || size > kMostBytes) return;
    auto room = stdfs::space(file.parent_path(), ec);
    if (ec || room.available / 2 < size + kStoreMiB * 8) return;
    if (auto r = conn.exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM"); !r) {
        spdlog::debug("vacuum of {} left for a later start error=\"{}\"", file.string(), r.error().display());
        return;
    }
    copy_whole_log(conn.handle());
    spdlog::info("{} now gives the space of deleted data back to the file system ({} KiB before)", file.string(),
                 size >> 10);
}

}  // namespace

void ServiceDb::cut_back_log_locked(const AwsError& error, std::int64_t log_before) {
    if (!is_disk_full(error) || log_file_bytes() <= log_before) return;
    // What the rolled-back transaction logged waits for nothing: the copy
    // takes only what was committed before it, and cuts the file to nothing.
    (void)raw_->copy_log();
}

bool ServiceDb::make_room_locked() {
    // A vacuum writes each page it takes off the file's end to the log
    // first, so one that freed every free page at once would need about as
    // much room as it gives back, which a full disk does not have. In steps
    // instead, each step's log copied into the shrunk file and emptied
    // before the next: a step needs a few MiB at most, and the room on the
    // disk only grows. A step may fail (still no room) without harm; a later
    // attempt goes on from there. The log first: its pages then need no new
    // frames when they move.
    // While a reader holds an old snapshot, the log cannot be emptied and a
    // step would only lengthen it: left for a later attempt, so that no
    // call waits on that reader.
    if (raw_->copy_log() == LogCopy::blocked) return true;
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    for (;;) {
        auto free_pages = conn_->query_one<std::int64_t>("PRAGMA freelist_count");
        if (!free_pages || !*free_pages || **free_pages <= 0 || **free_pages >= before) return true;
        before = **free_pages;
        auto vacuumed = conn_->exec(fmt::format("PRAGMA incremental_vacuum({})", kVacuumStepPages));
        if (raw_->copy_log() == LogCopy::blocked) return true;
        if (!vacuumed) return !is_disk_full(vacuumed.error());
    }
}

// ---- Store ------------------------------------------------------------------

namespace {

// Database names become file names and URI path segments; the names in use
// are service signing names and Lua service names ([a-z0-9-]). Anything that
// could step out of the data directory or change the URI is refused.
bool plain_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// What SQLite is given to open `location`: a disk path that happens to start
// with "file:" would otherwise be read as a URI, its query as options.
std::string open_location(const std::string& location, bool ephemeral) {
    if (!ephemeral && location.starts_with("file:")) return "./" + location;
    return location;
}

// A read connection: it may only read (a statement that would write fails
// rather than write outside the database lock), and on disk waits like the
// writer's connection when SQLite is busy (recovering a log another process
// left). In memory its page cache is small: a page it lacks is a copy away,
// and the database's bytes are held once already.
Result<std::unique_ptr<sqlite::Connection>> open_reader(const std::string& location, bool in_memory) {
    auto opened = sqlite::Connection::open(location);
    if (!opened) return fail(error::connection_error(opened.error()));
    std::unique_ptr<sqlite::Connection> conn = std::move(*opened);
    if (auto r = conn->exec("PRAGMA busy_timeout=5000; PRAGMA query_only=1;"); !r) return fail(std::move(r.error()));
    if (in_memory) {
        if (auto r = conn->exec("PRAGMA cache_size=-256;"); !r) return fail(std::move(r.error()));
    }
    return conn;
}

// Opens the databases `0 .. count - 1` by `open(i)`, each index taken from
// `next` (shared by the threads doing this side by side), until none is
// left or `stop` is set. A failure is only noted: the database's first use
// opens it again and reports why.
template <class Name, class Open>
void open_in_turn(std::atomic<std::size_t>& next, std::size_t count, const std::atomic<bool>& stop, Name name,
                  Open open) {
    for (std::size_t i = next++; i < count && !stop; i = next++) {
        try {
            if (auto opened = open(i); !opened)
                spdlog::debug("opening database {} ahead failed error=\"{}\"", name(i), opened.error().display());
        } catch (const std::exception& e) {
            spdlog::debug("opening database {} ahead failed error=\"{}\"", name(i), e.what());
        }
    }
}

// As many readers as the machine runs threads at once: more would only wait
// for a core. In memory a reader also waits for the writes before it while
// holding its connection, so this counts the machine's processors, not only
// those the process is pinned to: with fewer, calls waited for a connection.
// Counted once: each count reads a file of the system's.
std::size_t reader_count() {
    static const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 32);
    return count;
}

}  // namespace

Store::Store(std::optional<stdfs::path> data_dir, bool durable)
    : instance_id_(new_uuid_string()), data_dir_(std::move(data_dir)), durable_(durable) {}

Store::~Store() {
    closing_ = true;
    for (auto& t : openers_) t.join();
    drop_blob_root();
}

Result<std::shared_ptr<Store>> Store::open(const stdfs::path& data_dir, bool durable, std::uint64_t reserve_bytes) {
    if (auto ec = platform::create_private_directories(data_dir)) {
        return fail(AwsError::receiver_owned(500, "InternalFailure",
                                             fmt::format("cannot create data dir {}: {}", data_dir.string(), ec.message())));
    }
    if (platform::open_to_others(data_dir))
        spdlog::warn("data directory {} can be read or entered by other users; its databases stay owner-only, but "
                     "consider chmod 700",
                     data_dir.string());
    platform::FileLock lock;
    if (auto ec = platform::FileLock::acquire(data_dir / "velk.lock", lock)) {
        if (ec == std::errc::resource_unavailable_try_again)
            return fail(AwsError::receiver_owned(
                500, "InternalFailure",
                fmt::format("data directory {} is in use by another velk-server", data_dir.string())));
        return fail(AwsError::receiver_owned(
            500, "InternalFailure", fmt::format("cannot lock data dir {}: {}", data_dir.string(), ec.message())));
    }
    // SQLite maps each database's shared-memory index, which velk gives its
    // blocks ahead on every file system that can tell its room
    // (core/log_vfs.h); one that reports no size at all cannot be held to
    // any rule of room.
    if (auto fs = platform::file_system_without_size(data_dir))
        return fail(AwsError::receiver_owned(
            500, "InternalFailure",
            fmt::format("data directory {} is on a file system ({}) that can neither give a file its blocks ahead "
                        "(fallocate) nor tell where its holes are (SEEK_HOLE), and reports no size: velk cannot "
                        "tell how much room is left there, nor keep SQLite's shared-memory index from meeting a "
                        "full disk; choose a data directory on another file system (ext2, ext3, ext4, xfs, btrfs, "
                        "tmpfs, or a FUSE mount of one, serve)",
                        data_dir.string(), *fs)));
    if (platform::write_in_place_from_now(data_dir))
        spdlog::debug("data directory {} is on btrfs: its files are made without copy-on-write", data_dir.string());
    if (platform::allocate_as_written_from_now(data_dir))
        spdlog::debug("data directory {} is on xfs: its files take the blocks their writes reach, no more",
                      data_dir.string());
    std::shared_ptr<Store> store(new Store(data_dir, durable));
    store->dir_lock_ = std::move(lock);
    if (reserve_bytes > 0) {
        store->reserve_ = std::make_shared<SpaceReserve>(data_dir / "velk.reserve", reserve_bytes);
        // A start changes nothing: a held reserve stays whole, however little
        // is free (it is given back only should a database not open without
        // it), and one given back when the last run stopped is made again now
        // only if the disk has room for it. A new directory gets its reserve
        // once its databases are made (keep_space_reserve): made first, it
        // could take the room they need on a small disk.
        store->reserve_->recall();
        if (store->reserve_->short_of_space()) store->reserve_->restore();
        if (store->reserve_->short_of_space())
            spdlog::warn("the disk of {} is still full: until there is room, only deletes and receives can write",
                         data_dir.string());
    }
    return store;
}

void Store::keep_space_reserve() {
    if (!reserve_) return;
    // The logs of a run that stopped on a full disk could not be copied into
    // their files then; they are copied first, with the free space and, when
    // that is not enough, the reserve given back (the room rule counts
    // both). A log that still does not fit stays: its database is read and
    // deleted from, and writes that add data wait for the room (the rule
    // counts it as waiting).
    std::vector<std::shared_ptr<RawConnection>> raws;
    {
        std::lock_guard lock(raws_mu_);
        for (const auto& [name, raw] : raws_) raws.push_back(raw);
    }
    {
        SpaceReserve::Freeing freeing(*reserve_);
        for (const auto& raw : raws) {
            RawConnection::Lock lock(*raw);
            LogCopy copied = raw->copy_log();
            if (copied == LogCopy::no_room && reserve_->release()) copied = raw->copy_log();
            if (copied == LogCopy::no_room)
                spdlog::warn("the log of {} does not fit in its file yet: writes that add data wait for room",
                             raw->name());
        }
    }
    reserve_->started();
    reserve_->restore();
}

std::shared_ptr<Store> Store::new_ephemeral() { return std::shared_ptr<Store>(new Store(std::nullopt, false)); }

std::string Store::location(std::string_view name) const {
    if (!data_dir_) return fmt::format("file:/velk-{}-{}?vfs={}", instance_id_, name, sqlite::memory_vfs());
    return (*data_dir_ / fmt::format("{}.db", name)).string();
}

std::shared_ptr<std::mutex> Store::opening_lock(std::string_view name) {
    std::lock_guard lock(opening_mu_);
    auto it = opening_.find(name);
    if (it == opening_.end()) it = opening_.emplace(std::string(name), std::make_shared<std::mutex>()).first;
    return it->second;
}

Result<std::shared_ptr<RawConnection>> Store::open_and_migrate(std::string_view name,
                                                               std::span<const Migration> migrations) {
    auto opening = opening_lock(name);
    std::lock_guard held(*opening);
    return open_and_migrate_opening(name, migrations);
}

Result<std::shared_ptr<RawConnection>> Store::open_and_migrate_opening(std::string_view name,
                                                                       std::span<const Migration> migrations) {
    if (auto known = registered_raw(name)) return known;
    if (!plain_name(name)) return fail(error::sqlite_error(fmt::format("invalid database name \"{}\"", name)));

    const std::string loc = location(name);
    // Opening and migrating write little, and must work on a full disk.
    LogRoomExempt opening;
    std::shared_ptr<LogLedger> ledger;
    if (data_dir_) {
        // Created owner-only before SQLite creates it with its wider default;
        // the -wal and -shm files take the database file's permissions.
        // A symbolic link in the place of the database or its journal files
        // would have the server write (and chmod) whatever it points to.
        auto path = *data_dir_ / fmt::format("{}.db", name);
        for (const char* suffix : {"-wal", "-shm"}) {
            std::error_code ec;
            auto companion = stdfs::path(path.string() + suffix);
            if (stdfs::is_symlink(companion, ec))
                return fail(error::sqlite_error(
                    fmt::format("unable to open database file: {} is a symbolic link", companion.string())));
        }
        if (auto ec = platform::create_private_file(path)) {
            if (ec == std::errc::too_many_symbolic_link_levels)
                return fail(error::sqlite_error(
                    fmt::format("unable to open database file: {} is a symbolic link", path.string())));
            return fail(error::sqlite_error(fmt::format("unable to open database file: {}", ec.message())));
        }
        // Also without a reserve: the layer gives the shared-memory index
        // its blocks before SQLite maps it, and on btrfs that index must be
        // written in place for those blocks to stay its own.
        install_log_vfs();
        (void)platform::index_in_place(stdfs::path(path.string() + "-shm"));
        if (reserve_) {
            ledger = reserve_->ledger();
            watch_log(path, reserve_, ledger);
        }
    }

    auto opened = sqlite::Connection::open(open_location(loc, ephemeral()));
    if (!opened) return fail(error::sqlite_error(opened.error()));
    std::unique_ptr<sqlite::Connection> conn = std::move(*opened);
    if (sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs) != SQLITE_OK)
        return fail(error::sqlite_error(sqlite3_errmsg(conn->handle())));
    // A log an earlier run left on a tight disk is copied before anything is
    // written here: on a disk that log filled, a write would have to grow
    // it further, while its copy needs only the pages it adds to the
    // database file, and once cut the log gives its room back.
    if (data_dir_ && reserve_ && leftover_log_bytes(name) > 0 && reserve_->tight())
        copy_leftover_log(name, *conn);

    // A new database gives the space of deleted data back to the file system
    // on request (after a full disk); the setting takes effect only before
    // the first table, so existing databases keep theirs. Asked only of a
    // new one: on an existing file the pragma writes its header page again,
    // a write at every start that a full disk refuses.
    auto pages = conn->query_one<std::int64_t>("PRAGMA page_count");
    if (!pages) return fail(std::move(pages.error()));
    if (pages->value_or(0) == 0) {
        if (auto r = conn->exec("PRAGMA auto_vacuum=INCREMENTAL"); !r) return fail(std::move(r.error()));
    }
    // Deleting must not write every freed page again (which some SQLite
    // builds do by default): on a full disk deletes have to fit in little
    // room. Content inside the pages that stay is still overwritten.
    if (auto r = conn->exec("PRAGMA secure_delete=FAST"); !r) return fail(std::move(r.error()));
    const char* sync = durable_ ? "FULL" : "NORMAL";
    // In memory the journal is kept by each connection (the file system
    // offers no log); asking for one anyway answers "memory" too.
    const char* journal = ephemeral() ? "MEMORY" : "WAL";
    for (std::string pragma : {fmt::format("PRAGMA journal_mode={}", journal), fmt::format("PRAGMA synchronous={}", sync),
                               std::string("PRAGMA foreign_keys=ON")}) {
        // journal_mode answers with a row ("wal", or "memory" for an
        // in-memory database); run() steps past it.
        auto st = conn->prepare(pragma);
        if (!st) return fail(std::move(st.error()));
        if (auto r = st->run(); !r) return fail(std::move(r.error()));
    }
    if (data_dir_) vacuum_incrementally_from_now(*conn, *data_dir_ / fmt::format("{}.db", name));
    if (auto r = conn->exec(kMigrationsTableSql); !r) return fail(std::move(r.error()));

    auto current = conn->query_one<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM _velk_migrations");
    if (!current) return fail(std::move(current.error()));
    const std::int64_t have = current->value_or(0);

    std::vector<Migration> pending;
    for (const auto& m : migrations)
        if (static_cast<std::int64_t>(m.version) > have) pending.push_back(m);
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Migration& a, const Migration& b) { return a.version < b.version; });

    for (const auto& m : pending) {
        // Each migration in a transaction of its own: a failing one is rolled
        // back alone, and those before it stay applied and recorded.
        auto applied = conn->transaction([&](sqlite::Connection& c) -> Result<void> {
            // A migration's failure stops start-up, for the developer to
            // read: it keeps SQLite's whole description, which a failure
            // answered to a caller does not.
            if (auto r = c.exec(m.sql); !r) {
                if (c.last_error_was_constraint() || (sqlite3_extended_errcode(c.handle()) & 0xff) == SQLITE_ERROR)
                    return fail(error::storage_error(sqlite3_errmsg(c.handle())));
                return r;
            }
            if (auto r = c.execute("INSERT INTO _velk_migrations (version) VALUES (?1)", static_cast<std::int64_t>(m.version));
                !r)
                return fail(std::move(r.error()));
            return {};
        });
        if (!applied) return fail(std::move(applied.error()));
    }

    // In memory every page the migrations cached is held by the file system
    // as well; it is a copy away when next needed.
    if (!data_dir_) sqlite3_db_release_memory(conn->handle());
    auto raw = std::make_shared<RawConnection>(std::string(name), std::move(conn));
    if (data_dir_) raw->checkpoint_in_background(open_location(loc, false), reserve_, std::move(ledger));
    if (data_dir_ && reserve_) raw->cut_log_when_refused(*reserve_);
    std::lock_guard lock(raws_mu_);
    raws_.emplace(std::string(name), raw);
    return raw;
}

Result<std::shared_ptr<ServiceDb>> Store::db(std::string_view name, std::span<const Migration> migrations) {
    auto known = [&]() -> std::shared_ptr<ServiceDb> {
        std::lock_guard lock(dbs_mu_);
        auto it = dbs_.find(name);
        return it == dbs_.end() ? nullptr : it->second;
    };
    if (auto db = known()) return db;
    // Databases of different names open side by side; a second caller of
    // one name waits for the first and gets its handle.
    auto opening = opening_lock(name);
    std::lock_guard held(*opening);
    if (auto db = known()) return db;

    auto open = [&]() -> Result<std::shared_ptr<ServiceDb>> {
        auto raw = open_and_migrate_opening(name, migrations);
        if (!raw) return fail(std::move(raw.error()));
        const std::string loc = open_location(location(name), ephemeral());
        auto readers = reader_pool(loc);
        if (ephemeral()) {
            auto db = std::make_shared<ServiceDb>(std::move(*raw), nullptr, reserve_);
            db->set_readers(std::move(readers), true);
            return db;
        }
        auto opened = sqlite::Connection::open(loc);
        if (!opened) return fail(error::connection_error(opened.error()));
        std::unique_ptr<sqlite::Connection> conn = std::move(*opened);
        auto pragmas = conn->exec(fmt::format(
            "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous={}; PRAGMA foreign_keys=ON; "
            "PRAGMA secure_delete=FAST;",
            durable_ ? "FULL" : "NORMAL"));
        if (!pragmas) return fail(std::move(pragmas.error()));
        (*raw)->attach_checkpoints(*conn);
        auto db = std::make_shared<ServiceDb>(std::move(*raw), std::move(conn), reserve_);
        db->set_readers(std::move(readers));
        return db;
    };
    auto db = open();
    // On a full disk a database must still open (its migrations, log and
    // shared-memory file need a little room), or nothing could be deleted
    // after a restart. SQLite does not always word that as a full disk (a
    // shared-memory file it cannot extend is "disk I/O error"), so any
    // failure on a disk with less room than the reserve counts.
    // Tried again also when another opening gave the reserve back: opened
    // side by side, it may have met the full disk first.
    if (!db && reserve_ && (is_disk_full(db.error()) || reserve_->tight())) {
        reserve_->release();
        db = open();
    }
    // No reserve left to give (an earlier run gave it, and a log it could
    // not copy took its room): the logs of the databases open already are
    // copied and cut, which gives back the room that log took once its
    // reader is gone.
    if (!db && data_dir_ && (is_disk_full(db.error()) || (reserve_ && reserve_->tight())) && cut_open_logs())
        db = open();
    if (!db) return fail(start_failure(name, std::move(db.error())));
    std::lock_guard lock(dbs_mu_);
    dbs_.emplace(std::string(name), *db);
    return db;
}

bool Store::cut_open_logs() {
    std::vector<std::shared_ptr<RawConnection>> raws;
    {
        std::lock_guard lock(raws_mu_);
        for (const auto& [name, raw] : raws_) raws.push_back(raw);
    }
    bool cut = false;
    for (const auto& raw : raws) {
        // Only a database nobody is using: the caller holds an opening lock,
        // which a transaction of another database may be waiting for.
        RawConnection::Lock lock(*raw, false);
        if (!lock.held() || !raw->ledger() || raw->ledger()->file_bytes() <= kLogHeaderBytes) continue;
        const std::int64_t before = raw->ledger()->file_bytes();
        if (raw->copy_log() == LogCopy::done && raw->ledger()->file_bytes() < before) cut = true;
    }
    return cut;
}

std::uintmax_t Store::leftover_log_bytes(std::string_view name) const {
    if (!data_dir_) return 0;
    std::error_code ec;
    const auto bytes = stdfs::file_size(*data_dir_ / fmt::format("{}.db-wal", name), ec);
    return !ec && bytes > static_cast<std::uintmax_t>(kLogHeaderBytes) ? bytes : 0;
}

void Store::copy_leftover_log(std::string_view name, sqlite::Connection& conn) {
    // A connection finds its log at its first read (and SQLite rebuilds the
    // index then): a copy asked before that has nothing to copy.
    if (!conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master")) return;
    // A copy that does not fit fails part way, and the pages it wrote keep
    // the room they took, which the other databases' openings need: it is
    // begun only once the disk holds what it adds.
    const auto needs = bytes_a_copy_adds(*data_dir_ / fmt::format("{}.db", name));
    auto fits = [&] {
        const auto free = platform::free_space(*data_dir_);
        return free && *free > needs + kStoreMiB / 16;
    };
    // The room idle indexes hold costs nothing to take (their databases'
    // openings rebuild them), so it goes before the reserve.
    if (!fits()) {
        empty_unused_indexes(name);
        if (!fits() && !(reserve_ && reserve_->release() && fits())) return;
    }
    (void)copy_whole_log(conn.handle());
}

std::uint64_t Store::empty_unused_indexes(std::string_view opening) {
    constexpr std::string_view kIndex = ".db-shm";
    std::uint64_t freed = 0;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(*data_dir_, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() <= kIndex.size() || !file.ends_with(kIndex)) continue;
        const std::string name = file.substr(0, file.size() - kIndex.size());
        if (name == opening || !plain_name(name)) continue;
        // Only a database no connection of ours has: a lock of this process
        // never keeps another of its own out, and the emptying's close would
        // drop the locks SQLite holds on the file.
        auto lock = opening_lock(name);
        std::unique_lock held(*lock, std::try_to_lock);
        if (!held.owns_lock() || registered_raw(name)) continue;
        freed += platform::empty_unused_index(entry.path());
    }
    if (freed > 0)
        spdlog::info("the disk of {} had no room to copy a log an earlier run left: emptied the idle shared-memory "
                     "indexes of databases not open yet, {} KiB, which their openings rebuild",
                     data_dir_->string(), freed >> 10);
    return freed;
}

AwsError Store::start_failure(std::string_view name, AwsError error) const {
    if (!data_dir_ || error.message.find(kNamedFullDisk) != std::string::npos) return error;
    const auto free = platform::free_space(*data_dir_);
    if (!is_disk_full(error) && !(free && *free < kStoreMiB)) return error;
    return error::storage_error(fmt::format("database or disk is full: {}.db{} {} has {} KiB free ({})", name,
                                            kNamedFullDisk, data_dir_->string(), free.value_or(0) >> 10,
                                            error.message));
}

std::unique_ptr<ReaderPool> Store::reader_pool(const std::string& loc) const {
    return std::make_unique<ReaderPool>([loc, in_memory = ephemeral()] { return open_reader(loc, in_memory); },
                                        reader_count());
}

void Store::open_ahead(std::span<const Wanted> wanted, std::size_t threads) {
    if (wanted.empty()) return;
    threads = std::min(threads, wanted.size());
    if (!ephemeral()) {
        // A database that fails here is opened again by its first `db`,
        // which reports why in its turn. On a tight disk those whose logs an
        // earlier run left come first, one at a time, the largest log first:
        // on a disk such a log filled, its copy needs what little room there
        // is (and what the other databases' idle indexes give back) before
        // their openings take it.
        const bool tight = reserve_ && reserve_->tight();
        std::vector<std::pair<std::uintmax_t, const Wanted*>> left;
        std::vector<const Wanted*> order;
        for (const auto& w : wanted) {
            const auto log = tight ? leftover_log_bytes(w.name) : 0;
            if (log > 0)
                left.emplace_back(log, &w);
            else
                order.push_back(&w);
        }
        std::stable_sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [bytes, w] : left)
            if (auto opened = db(w->name, w->migrations); !opened)
                spdlog::debug("opening database {} ahead failed error=\"{}\"", w->name, opened.error().display());
        std::atomic<std::size_t> next{0};
        auto name = [&](std::size_t i) -> const std::string& { return order[i]->name; };
        auto open = [&](std::size_t i) { return db(order[i]->name, order[i]->migrations); };
        auto open_some = [&] { open_in_turn(next, order.size(), closing_, name, open); };
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(open_some);
        open_some();
        for (auto& h : helpers) h.join();
        return;
    }
    auto handles = std::make_shared<std::vector<std::shared_ptr<ServiceDb>>>();
    {
        std::lock_guard lock(dbs_mu_);
        for (const auto& w : wanted) {
            auto it = dbs_.find(w.name);
            if (it == dbs_.end()) {
                auto db = std::make_shared<ServiceDb>(
                    w.name, weak_from_this(), std::vector<Migration>(w.migrations.begin(), w.migrations.end()),
                    reserve_);
                db->set_readers(reader_pool(open_location(location(w.name), true)), true);
                it = dbs_.emplace(w.name, std::move(db)).first;
            }
            handles->push_back(it->second);
        }
    }
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    // The store's own threads. They pass over a database that another
    // thread is opening (it is being done), and stop when the store goes.
    auto open_some = [this, handles, next] {
        auto name = [&](std::size_t i) -> const std::string& { return (*handles)[i]->name(); };
        auto open = [&](std::size_t i) { return (*handles)[i]->open_ahead_by(*this); };
        open_in_turn(*next, handles->size(), closing_, name, open);
    };
    // One thread of the store's starts the others, so that the caller goes
    // on at once; it joins them before it ends. Fewer threads (when no more
    // can be made) open the same databases, later; first uses open the rest.
    if (threads == 0) return;
    openers_.emplace_back([open_some, threads] {
        std::vector<std::thread> others;
        try {
            for (std::size_t t = 1; t < threads; ++t) others.emplace_back(open_some);
        } catch (const std::system_error&) {
        }
        open_some();
        for (auto& t : others) t.join();
    });
}

std::shared_ptr<RawConnection> Store::registered_raw(std::string_view name) const {
    std::lock_guard lock(raws_mu_);
    auto it = raws_.find(name);
    return it == raws_.end() ? nullptr : it->second;
}

std::shared_ptr<RawConnection> Store::raw_connection(std::string_view name) const {
    if (auto known = registered_raw(name)) return known;
    std::shared_ptr<ServiceDb> waiting;
    {
        std::lock_guard lock(dbs_mu_);
        auto it = dbs_.find(name);
        if (it != dbs_.end()) waiting = it->second;
    }
    return waiting ? waiting->raw() : nullptr;
}

void Store::checkpoint_all() {
    if (ephemeral()) return;
    if (reserve_) reserve_->stopping();
    std::vector<std::shared_ptr<RawConnection>> raws;
    {
        std::lock_guard lock(raws_mu_);
        for (const auto& [name, raw] : raws_) raws.push_back(raw);
    }
    auto checkpoint = [](RawConnection& raw) {
        RawConnection::Lock lock(raw);
        int rc = sqlite3_wal_checkpoint_v2(raw.connection().handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                           nullptr);
        // The close that follows checkpoints again, so a failure here costs
        // only time.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            spdlog::warn("checkpoint of {} at shutdown failed: {}", raw.name(), sqlite3_errstr(rc));
    };
    std::vector<std::thread> threads;
    for (const auto& raw : raws) {
        try {
            threads.emplace_back([&checkpoint, raw] { checkpoint(*raw); });
        } catch (const std::system_error&) {
            checkpoint(*raw);  // no thread to spare: this one waits its turn
        }
    }
    for (auto& t : threads) t.join();
}

Result<stdfs::path> Store::blob_dir(std::string_view name) {
    auto dir = blob_path(name);
    if (!dir) return dir;
    // Owner-only: in ephemeral mode the root lies in the shared temporary
    // directory.
    if (auto ec = platform::create_private_directories(*dir))
        return fail(AwsError::receiver_owned(500, "InternalFailure",
                                             fmt::format("cannot create {}: {}", dir->string(), ec.message())));
    return dir;
}

Result<stdfs::path> Store::blob_path(std::string_view name) {
    stdfs::path base;
    if (data_dir_) {
        base = *data_dir_;
    } else {
        std::lock_guard lock(blob_mu_);
        if (!blob_root_) {
            std::error_code ec;
            auto tmp = stdfs::temp_directory_path(ec);
            if (ec) tmp = stdfs::path(".");
            blob_root_ = tmp / fmt::format("velk-{}-{}", platform::process_id(), new_uuid_string());
            platform::remove_at_quick_exit(*blob_root_);
        }
        base = *blob_root_;
    }
    stdfs::path dir = base / std::string(name);
    if (!plain_name(name))
        return fail(AwsError::receiver_owned(500, "InternalFailure",
                                             fmt::format("cannot create {}: invalid name", dir.string())));
    return dir;
}

void Store::drop_blob_root() {
    std::optional<stdfs::path> root;
    {
        std::lock_guard lock(blob_mu_);
        root.swap(blob_root_);
    }
    if (root) {
        std::error_code ec;
        stdfs::remove_all(*root, ec);
        platform::keep_at_quick_exit(*root);
    }
}

}  // namespace velk::core::store
