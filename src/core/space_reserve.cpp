#include "core/space_reserve.h"

#include "core/platform.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::core::store {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDiskFull = "database or disk is full";
constexpr std::uint64_t kMiB = 1 << 20;
// A database's log waiting to be copied is held to this share of the
// reserve (SpaceReserve::log_bound): a few databases may be written at once.
constexpr std::uint64_t kLogShare = 4;
// While the room left for the logs, as last measured, is above this, a write
// to a log is only counted; the free space is measured again every
// `kMeasureEvery` writes still, as other files take room too.
constexpr std::int64_t kRoomyBytes = 256 * kMiB;
constexpr std::uint32_t kMeasureEvery = 256;

thread_local int log_room_exempt = 0;
thread_local int freeing_writes = 0;
// Set on the reserve's reclaiming thread: what it refuses starts no run.
thread_local bool reclaiming_here = false;

// Appends zero bytes to `file` (owner-only) until it holds `to` bytes, so
// that the file system really sets the space aside; from `from` (what it
// holds now: 0 empties it first). On failure it is cut back to `from`.
bool grow_reserve_file(const stdfs::path& file, std::uint64_t from, std::uint64_t to) {
    std::error_code ec;
    std::FILE* f = from == 0 ? platform::open_private_for_writing(file, ec)
                             : platform::open_private_for_appending(file, ec);
    if (!f) return false;
    std::vector<char> zeros(1 << 20, 0);
    std::uint64_t written = from;
    bool ok = true;
    while (ok && written < to) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), to - written));
        ok = std::fwrite(zeros.data(), 1, n, f) == n;
        written += n;
    }
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) stdfs::resize_file(file, from, ec);
    return ok;
}

std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / kMiB * kMiB; }

}  // namespace

bool is_disk_full(const AwsError& error) { return error.message.find(kDiskFull) != std::string::npos; }

AwsError disk_full_error() { return error::storage_error(kDiskFull); }

bool is_no_space(int error_number) {
#ifdef EDQUOT
    if (error_number == EDQUOT) return true;
#endif
    return error_number == ENOSPC;
}

// ---- LogLedger ------------------------------------------------------------------

namespace {
// Raises `value` to `to` when below it.
void raise_to(std::atomic<std::int64_t>& value, std::int64_t to) {
    std::int64_t was = value.load(std::memory_order_relaxed);
    while (to > was && !value.compare_exchange_weak(was, to, std::memory_order_relaxed)) {
    }
}
}  // namespace

void LogLedger::found(std::int64_t bytes) {
    found_bytes_ = bytes;
    file_bytes_ = bytes;
    copied_ = 0;
    end_ = bytes;
    // Which pages it holds is not read: all of it counts as copy growth.
    committed_end_ = bytes > 0 ? -1 : 0;
    pending_end_ = 0;
    last_frame_ = 0;
}

void LogLedger::restarted(std::int64_t file_bytes) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    end_ = 0;
    copied_ = 0;
    file_bytes_ = file_bytes;
    // Only a log copied whole starts again: its pages are the file's.
    committed_end_ = 0;
    pending_end_ = 0;
    last_frame_ = 0;
    pinned_ = false;
}

// Written under the database's write lock, one frame at a time.
void LogLedger::paged(std::int64_t offset, std::int64_t page_end, std::int64_t commit_end) {
    if (offset <= last_frame_.load(std::memory_order_relaxed)) pending_end_ = 0;
    last_frame_ = offset;
    raise_to(pending_end_, page_end);
    if (commit_end <= 0 || committed_end_.load(std::memory_order_relaxed) < 0) return;
    committed_end_ = commit_end;
    pending_end_ = 0;
}

std::int64_t LogLedger::pages_end() const {
    const std::int64_t committed = committed_end_.load(std::memory_order_relaxed);
    if (committed < 0) return -1;
    return std::max(committed, pending_end_.load(std::memory_order_relaxed));
}

void LogLedger::db_wrote(std::int64_t end) { raise_to(db_bytes_, end); }

std::int64_t LogLedger::copy_growth() const {
    const std::int64_t pages = pages_end();
    if (pages < 0) return waiting();
    const std::int64_t grows = pages - db_bytes();
    return grows > 0 ? grows : 0;
}

void LogLedger::cut(std::int64_t file_bytes) {
    if (file_bytes <= 0) {
        restarted(0);
        return;
    }
    file_bytes_ = file_bytes;
    std::int64_t was = end_.load(std::memory_order_relaxed);
    while (was > file_bytes && !end_.compare_exchange_weak(was, file_bytes, std::memory_order_relaxed)) {
    }
}

void LogLedger::wrote(std::int64_t end) {
    raise_to(end_, end);
    raise_to(file_bytes_, end);
}

void LogLedger::copied(std::uint64_t generation, std::int64_t end) {
    if (generation != this->generation()) return;  // the log started again since
    std::int64_t was = copied_.load(std::memory_order_relaxed);
    while (end > was && !copied_.compare_exchange_weak(was, end, std::memory_order_relaxed)) {
    }
}

FreeingWrites::FreeingWrites() { ++freeing_writes; }
FreeingWrites::~FreeingWrites() { --freeing_writes; }
bool FreeingWrites::active() { return freeing_writes > 0; }

LogRoomExempt::LogRoomExempt() { ++log_room_exempt; }
LogRoomExempt::~LogRoomExempt() { --log_room_exempt; }
bool LogRoomExempt::active() { return log_room_exempt > 0; }

// ---- SpaceReserve ---------------------------------------------------------------

SpaceReserve::SpaceReserve(stdfs::path file, std::uint64_t bytes, FreeSpace free_space)
    : file_(std::move(file)),
      bytes_(bytes),
      free_space_(free_space ? std::move(free_space) : FreeSpace(&platform::free_space)),
      os_free_space_(!free_space) {}

SpaceReserve::~SpaceReserve() {
    {
        std::lock_guard lock(reclaim_mu_);
        reclaim_stops_ = true;
    }
    reclaim_cv_.notify_one();
    if (reclaim_thread_.joinable()) reclaim_thread_.join();
    // The store's databases hold this reserve: they are closed now, their
    // logs copied and their files gone.
    stopped();
}

std::shared_ptr<void> SpaceReserve::add_reclaimer(std::string name, Reclaimer reclaim) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(reclaim_mu_);
        if (!reclaim_thread_.joinable()) {
            try {
                reclaim_thread_ = std::thread([this] { reclaim_loop(); });
            } catch (const std::system_error& e) {
                spdlog::error("the space {} may give back on a full disk cannot be given back: no thread error={}",
                              name, e.what());
                return nullptr;
            }
        }
        id = ++next_reclaimer_;
        reclaimers_.push_back({id, std::move(name), std::move(reclaim)});
        any_reclaimer_ = true;
    }
    // The handle holds nothing itself: its end drops the reclaimer.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, id](void*) { drop_reclaimer(id); });
}

void SpaceReserve::drop_reclaimer(std::uint64_t id) {
    std::lock_guard run(reclaim_run_mu_);
    std::lock_guard lock(reclaim_mu_);
    std::erase_if(reclaimers_, [&](const Reclaiming& r) { return r.id == id; });
    any_reclaimer_ = !reclaimers_.empty();
}

void SpaceReserve::room_refused() {
    if (!any_reclaimer_.load(std::memory_order_relaxed) || reclaiming_here) return;
    {
        std::lock_guard lock(reclaim_mu_);
        if (reclaim_wanted_) return;
        reclaim_wanted_ = true;
    }
    reclaim_cv_.notify_one();
}

void SpaceReserve::reclaim_loop() {
    reclaiming_here = true;
    std::unique_lock lock(reclaim_mu_);
    for (;;) {
        reclaim_cv_.wait(lock, [&] { return reclaim_wanted_ || reclaim_stops_; });
        if (reclaim_stops_) return;
        // Refusals from now on ask for another run: this one may have
        // looked before the space they wanted was there to give.
        reclaim_wanted_ = false;
        lock.unlock();
        {
            std::lock_guard run(reclaim_run_mu_);
            std::vector<Reclaiming> now;
            {
                std::lock_guard again(reclaim_mu_);
                now = reclaimers_;
            }
            for (Reclaiming& r : now) {
                try {
                    if (r.reclaim())
                        spdlog::info("the disk of {} is short of room: {} gave space back", file_.parent_path().string(),
                                     r.name);
                } catch (const std::exception& e) {
                    spdlog::error("the space {} may give back on a full disk could not be given back error={}", r.name,
                                  e.what());
                }
            }
        }
        lock.lock();
    }
}

std::optional<std::uint64_t> SpaceReserve::free_bytes() const { return free_space_(file_.parent_path()); }

// What a start and a stop measure their room by: on a tight disk, once the
// file system has written back what it holds, so that room it counts as
// taken for data still to be written is not taken for room the stop made
// (or the start found), nor the other way round.
std::optional<std::uint64_t> SpaceReserve::settled_free_bytes() const {
    auto free = free_bytes();
    if (os_free_space_ && free && *free / 2 < bytes_ + size_) {
        platform::settle_file_system(file_.parent_path());
        free = free_bytes();
    }
    return free;
}

void SpaceReserve::recall() {
    std::lock_guard lock(mu_);
    recall_locked();
}

namespace {

// The record a held reserve keeps at its start while the room the last stop
// and start made is not room for data: "velk-room {credit}", then zeros.
// Zeros: none. Older builds, which read only their own record, ignore it.
constexpr std::string_view kRoomTag = "velk-room ";
// Older builds' record, written while writes were refused under the margin:
// "velk-low {free they were refused at} {bytes the stop's logs held}".
constexpr std::string_view kLowTag = "velk-low ";
constexpr std::size_t kRecordBytes = 64;
// What no credit is: the record is to be written whatever the credit.
constexpr std::uint64_t kStaleRecord = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void SpaceReserve::recall_locked() {
    if (state_ != State::unknown) return;
    std::error_code ec;
    if (!stdfs::exists(file_, ec)) {
        state_ = State::none;
        return;
    }
    const std::uint64_t size = stdfs::file_size(file_, ec);
    // Given back by an earlier run (it keeps only its size, a few bytes;
    // older runs wrote the room it left after it), or made by one: a larger
    // one than now asked for is cut down.
    if (ec || size < kMiB) {
        state_ = State::given_back;
        short_ = true;
        std::uint64_t was = 0;
        std::ifstream in(file_);
        if (!(in >> was) || was < kMiB || was > bytes_) was = whole_mib(bytes_);
        size_ = was;
        log_bound_ = size_ / kLogShare;
        margin_ = std::max(size_ / kLogShare, kMiB);
        // A stop made while it was given back records its room after the
        // size, as a held one does at its start.
        std::string tag;
        std::uint64_t credit = 0;
        if (in >> tag && tag == kRoomTag.substr(0, kRoomTag.size() - 1) && in >> credit) {
            credit = std::min(credit, held_back_bound_locked());
            credit_ = credit;
            credit_base_ = 0;
        }
        recalled_credit_ = credit;
        recorded_credit_ = credit;
        recorded_credit_hint_ = credit;
        free_at_recall_ = settled_free_bytes();
        recalled_given_back_ = true;
        return;
    }
    state_ = State::held;
    set_held_locked(size);
    if (size > bytes_ && bytes_ >= kMiB) {
        stdfs::resize_file(file_, whole_mib(bytes_), ec);
        if (!ec) {
            size_ = whole_mib(bytes_);
            set_held_locked(size_);
        }
    }
    // Measured before any database opens: the start's own room is what it
    // finds beyond this (`started`).
    free_at_recall_ = settled_free_bytes();
    std::string head(kRecordBytes, '\0');
    {
        std::ifstream in(file_, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
    }
    std::uint64_t credit = 0;
    if (head.starts_with(kRoomTag)) {
        std::istringstream fields(head.substr(kRoomTag.size()));
        if (!(fields >> credit)) credit = 0;
    } else if (head.starts_with(kLowTag)) {
        std::uint64_t low = 0, logs = 0;
        std::istringstream fields(head.substr(kLowTag.size()));
        if (fields >> low) {
            fields >> logs;
            const std::uint64_t free = free_at_recall_.value_or(0);
            credit = std::min(free > low ? free - low : 0, logs);
        }
    }
    // An older build's record, or one past the bound, is written again.
    credit = std::min(credit, held_back_bound_locked());
    recorded_credit_ = head.starts_with(kLowTag) ? kStaleRecord : credit;
    recorded_credit_hint_ = credit;
    recalled_credit_ = credit;
    if (credit == 0) return;
    // Until the start has made its own room, the logs have not grown.
    credit_ = credit;
    credit_base_ = 0;
}

void SpaceReserve::set_held_locked(std::uint64_t bytes) {
    held_ = bytes;
    smaller_ = bytes > 0 && bytes < bytes_;
    size_ = std::max(size_, bytes);
    log_bound_ = size_ / kLogShare;
    margin_ = std::max(size_ / kLogShare, kMiB);
}

// "{size}", then "velk-room {credit}" while the room the last stop and
// start made is not room for data, padded to one length with spaces, so
// that a new record is written over the old one in place. Older builds read
// the size alone.
std::string SpaceReserve::given_back_record_locked(std::uint64_t credit) const {
    std::string text = std::to_string(size_);
    if (credit > 0) text += " " + std::string(kRoomTag) + std::to_string(credit);
    if (text.size() < kRecordBytes - 1) text.resize(kRecordBytes - 1, ' ');
    return text + "\n";
}

void SpaceReserve::record_given_back_locked() {
    std::error_code ec;
    stdfs::resize_file(file_, 0, ec);
    if (ec) stdfs::remove(file_, ec);
    // A few bytes, which a full disk still takes in the block the file keeps.
    // The credit stays: the room the last stop and start made is no more
    // room for data once the reserve is made again than it was before.
    const std::uint64_t credit = discount();
    if (std::FILE* f = platform::open_private_for_writing(file_, ec)) {
        const std::string text = given_back_record_locked(credit);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    credit_base_ = log_files_bytes();
    credit_ = credit;
    recorded_credit_ = credit;
    recorded_credit_hint_ = credit;
}

// Written over the first bytes of the held file, which has their blocks: it
// takes no room, also on a full disk.
void SpaceReserve::record_credit_locked(std::uint64_t credit) {
    if (credit != kStaleRecord) credit = std::min(credit, held_back_bound_locked());
    if (credit == recorded_credit_) return;
    recorded_credit_hint_.store(credit, std::memory_order_relaxed);
    if (state_ == State::given_back) {
        // Written over the few bytes the file keeps, in its block.
        std::error_code ec;
        if (std::FILE* f = platform::open_private_for_updating(file_, ec)) {
            const std::string text = given_back_record_locked(credit);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        recorded_credit_ = credit;
        return;
    }
    if (state_ != State::held) return;
    std::string text(kRecordBytes, '\0');
    if (credit > 0) {
        const std::string fields = std::string(kRoomTag) + std::to_string(credit) + "\n";
        text.replace(0, fields.size(), fields);
    }
    std::error_code ec;
    if (std::FILE* f = platform::open_private_for_updating(file_, ec)) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    recorded_credit_ = credit;
}

std::uint64_t SpaceReserve::held_back_bound_locked() const {
    const std::uint64_t margin = margin_.load(std::memory_order_relaxed);
    return size_ > margin ? size_ - margin : 0;
}

void SpaceReserve::set_credit_locked(std::uint64_t credit) {
    credit = std::min(credit, held_back_bound_locked());
    credit_base_ = log_files_bytes();
    credit_ = credit;
    record_credit_locked(credit);
}

void SpaceReserve::follow_discount(std::uint64_t discount) {
    // A step at a time: each is a write of the record, in place.
    constexpr std::uint64_t kStep = 64 * 1024;
    auto apart = [&](std::uint64_t recorded) {
        return recorded > discount + kStep || discount > recorded + kStep;
    };
    if (!apart(recorded_credit_hint_.load(std::memory_order_relaxed))) return;
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || stopping_.load() || recorded_credit_ == kStaleRecord) return;
    if (apart(recorded_credit_)) record_credit_locked(discount);
}

void SpaceReserve::tell_low(std::uint64_t free, std::uint64_t held_back) {
    if (told_low_.exchange(true)) return;
    const std::uint64_t effective = free > held_back ? free - held_back : 0;
    if (held_back == 0) {
        spdlog::warn("the disk of {} has {} KiB free, less than the {} KiB kept beside its space reserve: writes "
                     "that add data fail until deletes make {} KiB more room",
                     file_.parent_path().string(), effective >> 10, margin_.load() >> 10,
                     (margin_.load() - effective + 1023) >> 10);
        return;
    }
    spdlog::warn("the disk of {} has {} KiB free, of which {} KiB is held back: the room the last stop and start "
                 "made by copying the databases' logs into their files, which is the logs' and not room for data; "
                 "that leaves {} KiB, less than the {} KiB kept beside its space reserve: writes that add data fail "
                 "until deletes make {} KiB more room (the logs also take the held-back room back as they grow)",
                 file_.parent_path().string(), free >> 10, held_back >> 10, effective >> 10, margin_.load() >> 10,
                 (margin_.load() - effective + 1023) >> 10);
}

void SpaceReserve::tell_given_back() {
    if (told_low_.exchange(true)) return;
    const auto free = free_bytes();
    if (!free) return;
    const std::uint64_t held_back = discount();
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mu_);
        size = size_;
    }
    const std::uint64_t margin = margin_.load();
    const std::uint64_t needed = size + margin + held_back;
    const std::uint64_t more = needed > *free ? needed - *free : 0;
    spdlog::warn("the disk of {} has {} KiB free, less than its space reserve of {} KiB, given back, and the {} KiB "
                 "kept beside it{}: writes that add data fail until deletes make {} KiB more room",
                 file_.parent_path().string(), *free >> 10, size >> 10, margin >> 10,
                 held_back == 0 ? std::string()
                                : fmt::format(", beside {} KiB held back (the room the last stop and start made by "
                                              "copying the databases' logs into their files, which is the logs' and "
                                              "not room for data)",
                                              held_back >> 10),
                 (more + 1023) >> 10);
}

void SpaceReserve::clear_credit() {
    std::lock_guard lock(mu_);
    if (stopping_.load() || credit_.load() == 0 || discount() > 0) return;
    credit_ = 0;
    record_credit_locked(0);
}

// Told once a refusal under the margin is well behind: a refused write
// gives its own room back, and the next one may pass, which is no news.
void SpaceReserve::tell_room_again(std::uint64_t effective) {
    if (effective < 2 * margin_.load(std::memory_order_relaxed) || !told_low_.exchange(false)) return;
    spdlog::info("the disk of {} has {} KiB free again beside its space reserve: writes that add data work",
                 file_.parent_path().string(), effective >> 10);
}

std::uint64_t SpaceReserve::discount() {
    const std::uint64_t credit = credit_.load(std::memory_order_relaxed);
    if (credit == 0) return 0;
    const std::uint64_t logs = log_files_bytes();
    const std::uint64_t base = credit_base_.load(std::memory_order_relaxed);
    // Only what the logs hold copied takes the room back: what waits in them
    // is data not yet in the database files, which the free space would not
    // count until its copy grows them, so that the room of a log growing
    // back would go to new data.
    const std::uint64_t waiting = static_cast<std::uint64_t>(std::max<std::int64_t>(0, waiting_in_logs()));
    const std::uint64_t grown = logs > base + waiting ? logs - base - waiting : 0;
    return credit > grown ? credit - grown : 0;
}

// What was room for data when the last run stopped, beside what changed
// while it was stopped (room freed outside, or taken), stays room for data;
// the rest of what is free now, the start made. The credit is recorded at
// once, so that a start after a kill discounts it too.
void SpaceReserve::started() {
    std::lock_guard lock(mu_);
    if (state_ == State::none || state_ == State::unknown || stopping_.load()) return;
    const auto free = settled_free_bytes();
    if (!free) return;
    // Room for data is counted beside the reserve: while it is given back,
    // the free space holds it too, which is never room for data. Signed:
    // what took the free space while velk was stopped may have taken the
    // credit's room too, which its going gives back as credit again.
    const std::int64_t free_now = beside_reserve_locked(*free);
    const std::int64_t free_then =
        free_at_recall_ ? static_cast<std::int64_t>(*free_at_recall_) -
                              static_cast<std::int64_t>(recalled_given_back_ ? size_ : 0)
                        : free_now;
    const std::int64_t room = free_then - static_cast<std::int64_t>(recalled_credit_);
    // On a disk with room to spare, nothing is held back: room for data to
    // spare, not the free space, which the start's own room may make large.
    const bool tight = room / 2 < static_cast<std::int64_t>(bytes_);
    // A log an outside reader held past its bound, which the start copied
    // and cut, gives that part to data.
    const auto held = static_cast<std::int64_t>(
        cut_beyond_bound([](const LogLedger& log) { return log.found_bytes(); }));
    const std::int64_t made = free_now - room - held;
    set_credit_locked(tight && made > 0 ? static_cast<std::uint64_t>(made) : 0);
}

template <class Before>
std::uint64_t SpaceReserve::cut_beyond_bound(Before before) {
    std::uint64_t sum = 0;
    std::lock_guard lock(ledgers_mu_);
    for (const auto& weak : ledgers_) {
        auto log = weak.lock();
        if (!log) continue;
        const std::int64_t was = before(*log);
        const std::int64_t cut = was - std::max<std::int64_t>(0, log->file_bytes());
        if (cut > 0) sum += std::min<std::uint64_t>(held_beyond_bound(was), static_cast<std::uint64_t>(cut));
    }
    return sum;
}

std::uint64_t SpaceReserve::held_beyond_bound(std::int64_t file_bytes) const {
    const std::uint64_t most = log_bound();
    if (most == 0 || file_bytes <= 0 || static_cast<std::uint64_t>(file_bytes) <= most) return 0;
    return static_cast<std::uint64_t>(file_bytes) - most;
}

void SpaceReserve::stopping() {
    std::lock_guard lock(mu_);
    if (state_ == State::none || state_ == State::unknown || stopping_.exchange(true)) return;
    const auto free = settled_free_bytes();
    if (!free || beside_reserve_locked(*free) / 2 >= static_cast<std::int64_t>(bytes_)) {
        record_credit_locked(0);
        return;
    }
    const std::uint64_t discount = this->discount();
    room_at_stop_ = beside_reserve_locked(*free) - static_cast<std::int64_t>(discount);
    {
        std::lock_guard logs(ledgers_mu_);
        for (const auto& weak : ledgers_)
            if (auto log = weak.lock()) logs_at_stop_.emplace_back(weak, log->file_bytes());
    }
    // What the stop's copies will give back, as far as it can be told now:
    // the logs' files.
    record_credit_locked(discount + log_files_bytes());
}

void SpaceReserve::stopped() {
    std::lock_guard lock(mu_);
    if (!room_at_stop_) return;
    const auto free = settled_free_bytes();
    if (!free) return;
    // What the stop cut of a log an outside reader held past its bound is
    // room for data, as it would have been had the reader ended while velk
    // ran.
    auto before = [&](const LogLedger& log) -> std::int64_t {
        for (const auto& [weak, bytes] : logs_at_stop_)
            if (weak.lock().get() == &log) return bytes;
        return 0;
    };
    const auto held = static_cast<std::int64_t>(cut_beyond_bound(before));
    const std::int64_t made = beside_reserve_locked(*free) - *room_at_stop_ - held;
    record_credit_locked(made > 0 ? static_cast<std::uint64_t>(made) : 0);
}

bool SpaceReserve::room_for_data(std::uint64_t beside) {
    if (short_.load()) {
        restore();
        if (short_.load()) {
            tell_given_back();
            return false;
        }
    }
    if (held_.load(std::memory_order_relaxed) == 0) return true;  // no reserve
    // Far from the margin, the free space is looked at only every so many
    // writes, as by the room check of the logs.
    if (roomy_for_.load(std::memory_order_relaxed) > 0 &&
        roomy_for_.fetch_sub(1, std::memory_order_relaxed) > 0)
        return true;
    // What the logs' copies will take of the free space is not room for
    // data either, as for the room rule of the logs. Counted before the
    // free space is looked at: a copy that lands between the two is then
    // counted in both, never in neither (core/checkpointer.h copies beside
    // the writes).
    const std::uint64_t copies = static_cast<std::uint64_t>(std::max<std::int64_t>(0, copy_growth_of_logs()));
    const auto free = free_bytes();
    if (!free) return true;
    const std::uint64_t discount = this->discount();
    // What the logs took back is recorded as it goes, so that a start after
    // a kill holds back only what was still held back, beside the room its
    // own copies of the killed run's logs make.
    follow_discount(discount);
    const std::uint64_t taken = discount + copies;
    const std::uint64_t effective = *free > taken ? *free - taken : 0;
    if (effective >= margin_.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(kRoomyBytes))
        roomy_for_.store(static_cast<std::int32_t>(kMeasureEvery), std::memory_order_relaxed);
    if (beside > 0) return effective >= margin_.load(std::memory_order_relaxed) + beside;
    if (effective >= margin_.load(std::memory_order_relaxed)) {
        if (discount == 0 && credit_.load(std::memory_order_relaxed) > 0) clear_credit();
        if (told_low_.load(std::memory_order_relaxed)) tell_room_again(effective);
        return true;
    }
    tell_low(*free > copies ? *free - copies : 0, discount);
    return false;
}

// The reserve file stays behind with a few bytes once given back, so that a
// restart knows the disk was full, not that the directory is new.
bool SpaceReserve::release() {
    std::lock_guard lock(mu_);
    recall_locked();
    if (state_ != State::held) return false;
    // Refused from now on, before the room appears: it is the deletes'.
    short_ = true;
    state_ = State::given_back;
    held_ = 0;
    smaller_ = false;
    roomy_for_ = 0;
    record_given_back_locked();
    spdlog::warn("the disk of {} is full: its space reserve is given back so that data can be deleted; writes that "
                 "add data fail until there is room again",
                 file_.parent_path().string());
    return true;
}

bool SpaceReserve::tight() const {
    auto free = free_bytes();
    return free && *free / 2 < bytes_;
}

void SpaceReserve::restore() {
    std::lock_guard lock(mu_);
    // Under the lock: a release made after the Freeing began is seen here.
    if (freeing_.load() > 0) return;
    recall_locked();
    if (state_ == State::held && held_ >= bytes_) return;
    auto free = free_bytes();
    if (!free) return;
    const std::string dir = file_.parent_path().string();
    if (state_ == State::given_back) {
        // The whole reserve and the margin beside it: not the room giving it
        // back made, nor a few pages a delete freed, which the next writes
        // would take again at once.
        if (*free < size_ + margin_.load() || !grow_reserve_file(file_, 0, size_)) return;
        spdlog::info("the disk of {} has room again: a space reserve of {} MiB is kept", dir, size_ / kMiB);
        state_ = State::held;
        set_held_locked(size_);
        short_ = false;
        // The file was made again from zeros: its record too.
        recorded_credit_ = 0;
        recorded_credit_hint_ = 0;
        record_credit_locked(discount());
        return;
    }
    const std::uint64_t held = state_ == State::held ? held_.load() : 0;
    // Never the last free bytes: as much stays free beside it as it holds.
    const std::uint64_t fits = std::min(bytes_, whole_mib((*free + held) / 2));
    if (state_ == State::held) {
        // Grown only from zeros on: a record of refused writes stays first.
        if (fits > held && grow_reserve_file(file_, held, fits)) {
            spdlog::debug("the space reserve of {} grows to {} MiB", dir, fits / kMiB);
            set_held_locked(fits);
        }
        return;
    }
    const std::uint64_t least = std::max(kMiB, whole_mib(bytes_ / 16));
    if (fits < least) {
        // A new directory on a disk without that much room is served without
        // a reserve rather than refused.
        if (!told_no_room_) {
            told_no_room_ = true;
            spdlog::warn("no room for a space reserve in {} ({} KiB free): serving without one, so that on a full "
                         "disk deletes fail like other writes",
                         dir, *free >> 10);
        }
        return;
    }
    std::error_code ec;
    if (!grow_reserve_file(file_, 0, fits)) {
        stdfs::remove(file_, ec);
        return;
    }
    if (fits < bytes_)
        spdlog::warn("a space reserve of {} MiB does not fit in {} ({} MiB free): keeping one of {} MiB",
                     bytes_ / kMiB, dir, *free / kMiB, fits / kMiB);
    state_ = State::held;
    size_ = fits;
    set_held_locked(fits);
}

bool SpaceReserve::log_full(const LogLedger& log, bool freeing) const {
    const std::uint64_t bound = log_bound();
    if (bound == 0) return false;
    const std::uint64_t more = freeing ? bound / 2 : 0;
    const auto waiting = static_cast<std::uint64_t>(log.waiting());
    if (waiting <= 2 * bound + more) return false;
    return waiting > 8 * bound + more || log_bound_holds();
}

std::shared_ptr<LogLedger> SpaceReserve::ledger() {
    auto log = std::make_shared<LogLedger>();
    std::lock_guard lock(ledgers_mu_);
    std::erase_if(ledgers_, [](const std::weak_ptr<LogLedger>& l) { return l.expired(); });
    ledgers_.push_back(log);
    slack_ = -1;  // measured at the next write
    return log;
}

template <class Of>
std::int64_t SpaceReserve::sum_over_logs(Of of) {
    std::int64_t sum = 0;
    std::lock_guard lock(ledgers_mu_);
    for (const auto& weak : ledgers_)
        if (auto log = weak.lock()) sum += of(*log);
    return sum;
}

std::int64_t SpaceReserve::waiting_in_logs() {
    return sum_over_logs([](const LogLedger& log) { return log.waiting(); });
}

std::uint64_t SpaceReserve::log_files_bytes() {
    return static_cast<std::uint64_t>(
        sum_over_logs([](const LogLedger& log) { return std::max<std::int64_t>(0, log.file_bytes()); }));
}

std::int64_t SpaceReserve::copy_growth_of_logs() {
    return sum_over_logs([](const LogLedger& log) { return log.copy_growth(); });
}

bool SpaceReserve::admit_log_write(LogLedger& log, std::int64_t offset, std::int64_t amount, std::int64_t page_end) {
    const std::int64_t end = offset + amount;
    // What the write takes of the disk now (the log file's growth), and what
    // its copy may take later (its page past what the database file and the
    // log's other pages reach already). A log found at opening counts all
    // that waits in it as copy growth, so a frame's copy adds nothing there.
    const std::int64_t growth = std::max<std::int64_t>(0, end - log.file_bytes());
    const std::int64_t reach = std::max(log.pages_end() < 0 ? page_end : log.pages_end(), log.db_bytes());
    const std::int64_t copy = page_end > 0 ? std::max<std::int64_t>(0, page_end - reach) : 0;
    const std::int64_t cost = growth + copy;
    if (cost <= 0) return true;  // frames of the log rewritten in place
    if (LogRoomExempt::active()) return true;
    // Only counted while the last measure left much room: the room left only
    // shrinks by the count between measures, as copies are not counted.
    const std::int64_t left = slack_.fetch_sub(cost, std::memory_order_relaxed) - cost;
    if (left > kRoomyBytes && unmeasured_writes_.fetch_add(1, std::memory_order_relaxed) % kMeasureEvery != 0)
        return true;
    // What every log's copy may still add, counted before the free space is
    // looked at: the background copy writes beside this write, and one that
    // grows a database file between the two would otherwise be in neither
    // (no longer to copy, not yet taken), and the write could take the
    // margin's room that the copy took.
    const std::int64_t copies = copy_growth_of_logs();
    const auto free = free_bytes();
    if (!free) return true;
    // The margin stays free once every log is copied. A reserve given back
    // is not room for logs either: the free space holds it until it is made
    // again, for the deletes.
    std::int64_t beside = 0;
    {
        std::lock_guard lock(mu_);
        beside = beside_reserve_locked(*free);
    }
    // A log a reader holds keeps what it is given until the reader ends:
    // writes that add data leave half the margin more beside it, so that
    // the receives and deletes after them still fit, the margin whole.
    const auto margin = static_cast<std::int64_t>(margin_.load(std::memory_order_relaxed));
    const std::int64_t for_freeing = log.pinned() && !FreeingWrites::active() ? margin / 2 : 0;
    const std::int64_t room = beside - margin - for_freeing - copies;
    if (room < cost) {
        slack_.store(room, std::memory_order_relaxed);
        return false;
    }
    slack_.store(room - cost, std::memory_order_relaxed);
    return true;
}

}  // namespace velk::core::store
