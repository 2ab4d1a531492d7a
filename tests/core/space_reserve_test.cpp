#include "core/space_reserve.h"

#include "core/checkpointer.h"
#include "core/request.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace velk::core::store {
namespace {

namespace stdfs = std::filesystem;
constexpr std::uint64_t kMiB = 1 << 20;

// A disk of `total` bytes: the reserve file (a real one, in a temporary
// directory) takes its size of it, everything else `used`. The few bytes a
// reserve given back keeps stay in the block the file already had.
struct FakeDisk {
    stdfs::path dir = stdfs::temp_directory_path() / ("velk-reserve-" + new_uuid_string());
    std::uint64_t total = 0;
    std::uint64_t used = 0;

    explicit FakeDisk(std::uint64_t bytes) : total(bytes) { stdfs::create_directories(dir); }
    ~FakeDisk() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    stdfs::path file() const { return dir / "velk.reserve"; }
    std::uint64_t reserve_file() const {
        std::error_code ec;
        auto size = stdfs::file_size(file(), ec);
        return ec || size < kMiB ? 0 : size;
    }
    std::uint64_t free() const {
        const std::uint64_t taken = used + reserve_file();
        return taken >= total ? 0 : total - taken;
    }
    // Everything but `left` taken.
    void fill_to(std::uint64_t left) { used = total - reserve_file() - left; }
    SpaceReserve::FreeSpace free_space() {
        return [this](const stdfs::path&) -> std::optional<std::uint64_t> { return free(); };
    }
};

TEST(SpaceReserveRules, OneFullDiskEpisodeGivesTheReserveBackOnceAndMakesItAgainWhole) {
    FakeDisk disk(64 * kMiB);
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.restore();
    ASSERT_EQ(disk.reserve_file(), 8 * kMiB);

    disk.fill_to(0);
    ASSERT_TRUE(reserve.release());
    EXPECT_TRUE(reserve.short_of_space());
    EXPECT_FALSE(reserve.release());  // one line per episode: nothing more to give
    EXPECT_EQ(disk.free(), 8 * kMiB);
    // The room it gave is not room for a reserve again, whole or smaller
    // (that was the ratchet: the writers took what was left beside it).
    reserve.restore();
    EXPECT_TRUE(reserve.short_of_space());
    // The deletes' own writes take some and give it back: still not beyond.
    disk.used += 3 * kMiB;
    reserve.restore();
    disk.used -= 3 * kMiB;
    reserve.restore();
    EXPECT_TRUE(reserve.short_of_space());
    // A quarter of the reserve beyond what giving it back made: made again,
    // at its whole size.
    disk.used -= 2 * kMiB - 1;
    reserve.restore();
    EXPECT_TRUE(reserve.short_of_space());
    disk.used -= 1;
    reserve.restore();
    EXPECT_FALSE(reserve.short_of_space());
    EXPECT_EQ(disk.reserve_file(), 8 * kMiB);
}

// A copy that met a full disk takes the reserve and copies again in its
// turn: while another pass of this process holds SQLite's checkpoint lock
// (the log cutter a refused write starts copies the same log, with the room
// the reserve gave), it is waited for, so that the copy the reserve was
// taken for is done, and told, rather than told as failed. A pass that
// never lets go is waited for a second at most; a copy that meets the full
// disk again is not tried more; a reserve given back already gives nothing,
// and no copy is made for it.
TEST(SpaceReserveRules, ACopyThatTakesTheReserveWaitsItsTurnBehindAnotherPass) {
    struct Case {
        std::vector<int> answers;  // the copy's codes, the last one from then on
        int copied;
        int copies;
    };
    const Case cases[] = {
        {{SQLITE_BUSY, SQLITE_BUSY, SQLITE_OK}, SQLITE_OK, 3},
        {{SQLITE_OK}, SQLITE_OK, 1},
        {{SQLITE_BUSY, SQLITE_FULL}, SQLITE_FULL, 2},
        {{SQLITE_BUSY}, SQLITE_BUSY, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copies);
        FakeDisk disk(64 * kMiB);
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.restore();
        ASSERT_EQ(disk.reserve_file(), 8 * kMiB);
        disk.fill_to(0);
        int copies = 0;
        auto copy = [&] { return c.answers[std::min<std::size_t>(copies++, c.answers.size() - 1)]; };
        const std::optional<int> copied = copy_taking_the_reserve(reserve, copy);
        ASSERT_TRUE(copied.has_value());
        EXPECT_EQ(*copied, c.copied);
        EXPECT_EQ(copies, c.copies);
        EXPECT_TRUE(reserve.short_of_space());
        EXPECT_EQ(disk.free(), 8 * kMiB);

        copies = 0;
        EXPECT_FALSE(copy_taking_the_reserve(reserve, copy).has_value());
        EXPECT_EQ(copies, 0);
    }
}

// Measured on the free space alone: what the logs held when it was given
// back, or hold now, counts on neither side.
TEST(SpaceReserveRules, GivenBackItComesBackWholeOnceTheFreeSpaceHoldsItAndTheMargin) {
    struct Case {
        const char* what;
        std::uint64_t reserve;
        std::uint64_t log_at_release;  // the log file's size when it was given back
        std::uint64_t log_after;       // and when the room is looked at
    };
    const Case cases[] = {
        {"deletes", 16 * kMiB, 0, 0},
        {"a log the disk held, copied and cut", 16 * kMiB, 30 * kMiB, 0},
        {"a log still as long", 16 * kMiB, 30 * kMiB, 30 * kMiB},
        {"a small reserve: a margin of 1 MiB", 2 * kMiB, 0, 0},
    };
    for (const auto& c : cases) {
        FakeDisk disk(64 * kMiB);
        SpaceReserve reserve(disk.file(), c.reserve, disk.free_space());
        reserve.restore();
        ASSERT_EQ(disk.reserve_file(), c.reserve) << c.what;
        const std::uint64_t margin = std::max(c.reserve / 4, kMiB);
        EXPECT_EQ(reserve.margin(), margin) << c.what;
        auto log = reserve.ledger();
        log->restarted(static_cast<std::int64_t>(c.log_at_release));
        disk.fill_to(0);
        ASSERT_TRUE(reserve.release()) << c.what;
        EXPECT_FALSE(reserve.room_for_data()) << c.what;
        log->restarted(static_cast<std::int64_t>(c.log_after));
        disk.fill_to(c.reserve + margin - 1);
        EXPECT_FALSE(reserve.room_for_data()) << c.what;
        EXPECT_TRUE(reserve.short_of_space()) << c.what;
        disk.fill_to(c.reserve + margin);
        EXPECT_TRUE(reserve.room_for_data()) << c.what;
        EXPECT_FALSE(reserve.short_of_space()) << c.what;
        EXPECT_EQ(disk.reserve_file(), c.reserve) << c.what;
    }
}

TEST(SpaceReserveRules, EpisodesInARowNeverShrinkIt) {
    FakeDisk disk(40 * kMiB);
    SpaceReserve reserve(disk.file(), 16 * kMiB, disk.free_space());
    reserve.restore();
    ASSERT_EQ(disk.reserve_file(), 16 * kMiB);
    for (int round = 0; round < 5; ++round) {
        disk.fill_to(0);
        ASSERT_TRUE(reserve.release()) << round;
        reserve.restore();
        ASSERT_TRUE(reserve.short_of_space()) << round;
        disk.used -= 6 * kMiB;  // deletes
        reserve.restore();
        ASSERT_FALSE(reserve.short_of_space()) << round;
        EXPECT_EQ(disk.reserve_file(), 16 * kMiB) << round;
        EXPECT_EQ(reserve.log_bound(), 4 * kMiB) << round;
    }
}

TEST(SpaceReserveRules, AnEpisodeGoesOnAcrossARestart) {
    FakeDisk disk(64 * kMiB);
    {
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.restore();
        disk.fill_to(0);
        ASSERT_TRUE(reserve.release());
    }
    disk.used += 1 * kMiB;  // a little more written before the stop
    {
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        reserve.restore();
        EXPECT_TRUE(reserve.short_of_space());
        EXPECT_EQ(reserve.log_bound(), 2 * kMiB);
        disk.used -= 3 * kMiB;  // 10 MiB free: the reserve and its margin
        reserve.restore();
        EXPECT_FALSE(reserve.short_of_space());
        EXPECT_EQ(disk.reserve_file(), 8 * kMiB);
    }
}

// However little is free, a start keeps a held reserve whole; writes that
// add data wait while the free space is under the margin.
TEST(SpaceReserveRules, AStartKeepsAHeldReserveWhole) {
    const std::uint64_t free_at_start[] = {8 * kMiB, 2 * kMiB, 2 * kMiB - 1, 0};
    for (const std::uint64_t free : free_at_start) {
        FakeDisk disk(64 * kMiB);
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.restore();
            ASSERT_EQ(disk.reserve_file(), 8 * kMiB);
        }
        disk.fill_to(free);
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        reserve.restore();
        EXPECT_FALSE(reserve.short_of_space()) << free;
        EXPECT_EQ(disk.reserve_file(), 8 * kMiB) << free;
        EXPECT_EQ(reserve.room_for_data(), free >= 2 * kMiB) << free;
        EXPECT_EQ(disk.reserve_file(), 8 * kMiB) << free;
    }
}

TEST(SpaceReserveRules, WritesThatAddDataStopUnderTheMarginAndTheReserveStaysWhole) {
    FakeDisk disk(64 * kMiB);
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.restore();
    disk.fill_to(2 * kMiB);
    EXPECT_TRUE(reserve.room_for_data());
    disk.fill_to(2 * kMiB - 1);
    EXPECT_FALSE(reserve.room_for_data());
    EXPECT_FALSE(reserve.short_of_space());
    EXPECT_EQ(disk.reserve_file(), 8 * kMiB);
    disk.used -= 1;  // a delete
    EXPECT_TRUE(reserve.room_for_data());
    EXPECT_EQ(disk.reserve_file(), 8 * kMiB);
}

// The head of the reserve file, where a stop records the room it made.
std::string reserve_head(const FakeDisk& disk) {
    std::string head(64, '\0');
    std::ifstream in(disk.file(), std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head.substr(0, head.find('\0'));
}

// The room a stop or a start makes by copying the logs is velk's own
// writers' room, not the deletes': writes refused before stay refused.
TEST(SpaceReserveRules, TheRoomOfLogsCopiedAtAStopOrAStartLetsNoWriteIn) {
    for (const bool killed : {false, true}) {
        FakeDisk disk(64 * kMiB);
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.restore();
            auto log = reserve.ledger();
            log->restarted(3 * kMiB);
            disk.fill_to(kMiB);
            ASSERT_FALSE(reserve.room_for_data());
            if (!killed) {
                // A clean stop copies the logs and drops their files before
                // the databases let the reserve go.
                reserve.stopping();
                disk.used -= 3 * kMiB;
            }
        }
        ASSERT_EQ(disk.reserve_file(), 8 * kMiB);
        for (int start = 0; start < 3; ++start) {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.recall();
            // A killed run left its logs for the start to copy.
            if (killed && start == 0) disk.used -= 3 * kMiB;
            reserve.started();
            reserve.restore();
            EXPECT_FALSE(reserve.room_for_data()) << killed << start;
            EXPECT_EQ(disk.reserve_file(), 8 * kMiB) << killed << start;
            reserve.stopping();
        }
        // Deletes that make the room that was missing let writes in.
        disk.used -= kMiB - 1;
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.recall();
            reserve.started();
            EXPECT_FALSE(reserve.room_for_data()) << killed;
            disk.used -= 1;
            EXPECT_TRUE(reserve.room_for_data()) << killed;
        }
        // And after another start.
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        reserve.started();
        EXPECT_TRUE(reserve.room_for_data()) << killed;
        EXPECT_EQ(disk.reserve_file(), 8 * kMiB) << killed;
    }
}

// Whatever made the room there was when the server stopped (a refused
// write's own give-back, a delete), a start admits what the stop would
// have, and no more: not the logs the stop copied, nor the side files its
// databases dropped and the start makes again.
TEST(SpaceReserveRules, AStartAdmitsWhatTheStopWouldHave) {
    const std::uint64_t margin = 2 * kMiB;
    const std::uint64_t room_at_stop[] = {0, margin - 1, margin, margin + 12 * 1024, margin + 3 * kMiB};
    for (const std::uint64_t room : room_at_stop) {
        FakeDisk disk(64 * kMiB);
        const std::uint64_t logs = 3 * kMiB, side_files = 448 * 1024;
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.restore();
            reserve.ledger()->restarted(static_cast<std::int64_t>(logs));
            disk.fill_to(room);
            ASSERT_EQ(reserve.room_for_data(), room >= margin) << room;
            reserve.stopping();
            disk.used -= logs + side_files;
        }
        for (int start = 0; start < 3; ++start) {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.recall();
            disk.used += side_files;
            reserve.started();
            EXPECT_EQ(reserve.room_for_data(), room >= margin) << room << " " << start;
            if (room >= margin) {
                // Data up to the margin, and not a byte past it.
                disk.used += room - margin;
                EXPECT_TRUE(reserve.room_for_data()) << room << " " << start;
                disk.used += 1;
                EXPECT_FALSE(reserve.room_for_data()) << room << " " << start;
                disk.used -= room - margin + 1;
            }
            reserve.stopping();
            disk.used -= side_files;
        }
    }
}

// A stop made while the reserve is given back records the room it made, as
// any other stop does: a file outside takes every free byte while velk is
// stopped, a start gives the reserve back (and copies logs), a stop copies
// its logs, the file goes; the next start admits what the file held beyond
// what was room for data at the first stop, and not a byte of what the
// starts and stops made.
TEST(SpaceReserveRules, AStopWhileTheReserveIsGivenBackRecordsItsRoom) {
    const std::uint64_t margin = 2 * kMiB;
    // What the file outside takes beyond the room the first stop left.
    for (const std::uint64_t beyond : {std::uint64_t{0}, 3 * kMiB}) {
        FakeDisk disk(64 * kMiB);
        const std::uint64_t logs = 3 * kMiB, room = kMiB;
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.restore();
            reserve.ledger()->restarted(static_cast<std::int64_t>(logs));
            disk.fill_to(room);
            ASSERT_FALSE(reserve.room_for_data());
            reserve.stopping();
            disk.used -= logs;
        }
        // Deletes made outside free `beyond`; then a file takes all.
        disk.used -= beyond;
        const std::uint64_t outside = disk.free();
        disk.used += outside;
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.recall();
            // The opening of a database needed room.
            ASSERT_TRUE(reserve.release());
            auto log = reserve.ledger();
            log->restarted(static_cast<std::int64_t>(kMiB));
            disk.used += kMiB / 2;  // the start's log copies: a log written, one copied
            disk.used -= kMiB;
            reserve.started();
            EXPECT_FALSE(reserve.room_for_data()) << beyond;
            reserve.stopping();
            disk.used -= kMiB;  // the stop copies the log
        }
        ASSERT_EQ(disk.reserve_file(), 0u);
        disk.used -= outside;
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        reserve.started();
        reserve.restore();
        EXPECT_EQ(disk.reserve_file(), 8 * kMiB) << beyond;
        const std::uint64_t admitted = room + beyond;
        EXPECT_EQ(reserve.room_for_data(), admitted >= margin) << beyond;
        if (admitted >= margin) {
            disk.used += admitted - margin;
            EXPECT_TRUE(reserve.room_for_data()) << beyond;
            disk.used += 1;
            EXPECT_FALSE(reserve.room_for_data()) << beyond;
        }
    }
}

// The room a stop made is the logs': as they grow back into it, it is taken
// from the discount, not from the room for data, and once they hold it all
// the record ends.
TEST(SpaceReserveRules, LogsGrowingBackTakeTheRoomTheStopMade) {
    FakeDisk disk(64 * kMiB);
    {
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.restore();
        reserve.ledger()->restarted(3 * kMiB);
        disk.fill_to(3 * kMiB);  // a MiB over the margin
        reserve.stopping();
        disk.used -= 3 * kMiB;
    }
    EXPECT_EQ(reserve_head(disk), "velk-room 3145728\n");
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.recall();
    reserve.started();
    auto log = reserve.ledger();
    EXPECT_EQ(reserve.discount(), 3 * kMiB);
    log->wrote(2 * kMiB);
    disk.used += 2 * kMiB;
    // Frames waiting to be copied are data the database files do not hold
    // yet: they take none of the room back, until the checkpointer copies
    // them.
    EXPECT_EQ(reserve.discount(), 3 * kMiB);
    log->copied(log->generation(), 2 * kMiB);
    EXPECT_EQ(reserve.discount(), 1 * kMiB);
    EXPECT_TRUE(reserve.room_for_data());
    disk.used += kMiB;  // data: at the margin
    EXPECT_TRUE(reserve.room_for_data());
    disk.used += 1;
    EXPECT_FALSE(reserve.room_for_data());
    log->wrote(3 * kMiB);
    log->copied(log->generation(), 3 * kMiB);
    disk.used += kMiB;
    EXPECT_EQ(reserve.discount(), 0u);
    // The record follows what the logs took back, as of the last write
    // asked for: a start after a kill holds back no more than this run did.
    EXPECT_EQ(reserve_head(disk), "velk-room 1048576\n");
    disk.used -= kMiB + 1;  // a delete
    EXPECT_TRUE(reserve.room_for_data());
    EXPECT_EQ(reserve_head(disk), "");
    EXPECT_EQ(disk.reserve_file(), 8 * kMiB);
}

// Runs that each grow their logs back by what the stop before made, and
// end by a kill or a clean stop in turn, hold back no more run after run:
// each start holds back what the run before still did, beside what its own
// copies of a killed run's logs make, never what the logs took back since.
TEST(SpaceReserveRules, KillsAndStopsInTurnHoldBackNoMoreEachTime) {
    FakeDisk disk(64 * kMiB);
    const std::uint64_t logs = 2 * kMiB;
    {
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.restore();
        reserve.ledger()->restarted(static_cast<std::int64_t>(logs));
        disk.fill_to(kMiB);
        ASSERT_FALSE(reserve.room_for_data());
        reserve.stopping();
        disk.used -= logs;
    }
    const std::string first = reserve_head(disk);
    ASSERT_EQ(first, "velk-room 2097152\n");
    bool left = false;  // a killed run's logs, for the next start to copy
    for (int run = 0; run < 12; ++run) {
        const bool killed = run % 2 == 0;
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        if (std::exchange(left, false)) disk.used -= logs;
        reserve.started();
        auto log = reserve.ledger();
        // The logs grow back by what the stop made, all of it copied.
        log->wrote(static_cast<std::int64_t>(logs));
        log->copied(log->generation(), static_cast<std::int64_t>(logs));
        disk.used += logs;
        EXPECT_FALSE(reserve.room_for_data()) << run;
        EXPECT_EQ(reserve.discount(), 0u) << run;
        if (killed) {
            left = true;
            continue;
        }
        reserve.stopping();
        disk.used -= logs;
    }
    EXPECT_LE(reserve_head(disk).size(), first.size());
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.recall();
    reserve.started();
    EXPECT_LE(reserve.discount(), logs);
    EXPECT_FALSE(reserve.room_for_data());
    // Deletes of what the refusal names let writes in.
    disk.used -= kMiB;
    EXPECT_TRUE(reserve.room_for_data());
}

// Whatever a stop measured, what is held back never passes the reserve's
// size less its margin: once deletes have emptied the disk, a write works.
TEST(SpaceReserveRules, WhatIsHeldBackNeverPassesTheReserveLessItsMargin) {
    FakeDisk disk(64 * kMiB);
    {
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.restore();
        reserve.ledger()->restarted(static_cast<std::int64_t>(20 * kMiB));
        disk.fill_to(kMiB);
        reserve.stopping();
        disk.used -= 20 * kMiB;
    }
    EXPECT_EQ(reserve_head(disk), "velk-room 6291456\n");
    // A record past the bound (an older build's) is read as the bound.
    {
        std::ofstream out(disk.file(), std::ios::binary | std::ios::in | std::ios::out);
        out << "velk-room 99999999\n";
    }
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.recall();
    reserve.started();
    EXPECT_EQ(reserve.discount(), 6 * kMiB);
    disk.used = 0;  // everything deleted
    EXPECT_TRUE(reserve.room_for_data());
}

// On a disk with room to spare a stop holds nothing back; an older build's
// record (the free space writes were refused at, the logs' bytes) is read
// and written again in this one's form.
TEST(SpaceReserveRules, ARoomyStopHoldsNothingBackAndAnOlderRecordIsRead) {
    {
        FakeDisk disk(64 * kMiB);
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.restore();
            reserve.ledger()->restarted(3 * kMiB);
            disk.fill_to(20 * kMiB);
            reserve.stopping();
            disk.used -= 3 * kMiB;
        }
        EXPECT_EQ(reserve_head(disk), "");
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        reserve.started();
        EXPECT_EQ(reserve.discount(), 0u);
    }
    FakeDisk disk(64 * kMiB);
    {
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.restore();
    }
    disk.fill_to(4 * kMiB);
    {
        std::fstream f(disk.file(), std::ios::binary | std::ios::in | std::ios::out);
        const std::string old = "velk-low " + std::to_string(kMiB) + " " + std::to_string(3 * kMiB) + "\n";
        f.write(old.data(), static_cast<std::streamsize>(old.size()));
    }
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.recall();
    reserve.started();
    EXPECT_FALSE(reserve.room_for_data());
    EXPECT_EQ(reserve_head(disk), "velk-room 3145728\n");
    disk.used -= kMiB;
    EXPECT_TRUE(reserve.room_for_data());
}

TEST(SpaceReserveRules, ANewDirectoryOnASmallDiskKeepsWhatFitsOrNone) {
    FakeDisk small(3 * kMiB);
    SpaceReserve none(small.file(), 32 * kMiB, small.free_space());
    none.restore();
    EXPECT_FALSE(none.short_of_space());
    EXPECT_EQ(small.reserve_file(), 0u);

    FakeDisk medium(40 * kMiB);
    SpaceReserve some(medium.file(), 32 * kMiB, medium.free_space());
    some.restore();
    EXPECT_EQ(medium.reserve_file(), 20 * kMiB);
    EXPECT_TRUE(some.wants_room());  // kept smaller: grows as room comes
}

// The room rule of the logs: what a write grows its log file by, and what
// copying it may grow its database file by, beside what the copies of every
// log may grow theirs by, within the free space less the margin: the
// reserve is never counted, held or given back.
TEST(SpaceReserveRules, AWriteIsAdmittedOnlyIfTheMarginStaysOnceItIsCopied) {
    FakeDisk disk(64 * kMiB);
    SpaceReserve reserve(disk.file(), 4 * kMiB, disk.free_space());
    reserve.restore();
    ASSERT_EQ(reserve.margin(), kMiB);
    auto log = reserve.ledger();
    log->set_page_bytes(4096);
    const std::int64_t db = kMiB;
    log->db_sized(db);
    disk.fill_to(14 * kMiB);
    // 14 MiB free, 1 MiB of margin: 9.5 MB of new pages needs it in the log
    // and in the file, 19 MB; the reserve's 4 MiB beside does not count.
    EXPECT_FALSE(reserve.admit_log_write(*log, 32, 9'500'000, db + 9'500'000));
    EXPECT_EQ(log->end(), 0);
    // 4 MB of them fit twice.
    ASSERT_TRUE(reserve.admit_log_write(*log, 32, 4'000'000, db + 4'000'000));
    log->wrote(32 + 4'000'000);
    log->paged(32, db + 4'000'000, db + 4'000'000);
    disk.used += 4'000'000;
    EXPECT_EQ(log->copy_growth(), 4'000'000);
    // What the log's copy will take counts: 6 MB more would fit twice in
    // the free space less the margin, not beside the 4 MB still to copy.
    EXPECT_FALSE(reserve.admit_log_write(*log, 32 + 4'000'000, 6'000'000, db + 10'000'000));
    // Rewriting frames the log has, of pages the file has, takes nothing.
    EXPECT_TRUE(reserve.admit_log_write(*log, 32, 4096, 4096));
    // Copied: the file took its room, and nothing waits to grow it.
    log->copied(log->generation(), 32 + 4'000'000);
    log->db_wrote(db + 4'000'000);
    disk.used += 4'000'000;
    EXPECT_EQ(log->copy_growth(), 0);
    // 6.7 MB free, 5.6 MB beside the margin: 2 MB of new pages fit (4 MB
    // in all), 3 MB do not (6 MB).
    EXPECT_TRUE(reserve.admit_log_write(*log, 32 + 4'000'000, 2'000'000, db + 6'000'000));
    EXPECT_FALSE(reserve.admit_log_write(*log, 32 + 4'000'000, 3'000'000, db + 7'000'000));
    // Pages the file has already cost only the log file's growth.
    EXPECT_TRUE(reserve.admit_log_write(*log, 32 + 4'000'000, 5'400'000, 4096));
    // A log a reader holds: writes that add data leave half the margin for
    // the freeing work after them; that work has it.
    log->set_pinned();
    EXPECT_FALSE(reserve.admit_log_write(*log, 32 + 4'000'000, 5'400'000, 4096));
    {
        FreeingWrites first;
        EXPECT_TRUE(reserve.admit_log_write(*log, 32 + 4'000'000, 5'400'000, 4096));
    }
    log->clear_pinned();
    // Given back, the reserve's room is the deletes', not the logs'.
    ASSERT_TRUE(reserve.release());
    ASSERT_EQ(disk.free(), 18 * kMiB - 8'000'000);
    EXPECT_FALSE(reserve.admit_log_write(*log, 32 + 4'000'000, 3'000'000, db + 7'000'000));
    EXPECT_TRUE(reserve.admit_log_write(*log, 32 + 4'000'000, 2'000'000, db + 6'000'000));
    // A log found at opening counts all it holds as copy growth.
    auto found = reserve.ledger();
    found->found(3 * kMiB);
    EXPECT_EQ(found->copy_growth(), 3 * static_cast<std::int64_t>(kMiB));
    EXPECT_FALSE(reserve.admit_log_write(*log, 32 + 4'000'000, 2'000'000, db + 6'000'000));
    // A log started again from its beginning: the old copy says nothing.
    log->restarted(log->file_bytes());
    EXPECT_EQ(log->waiting(), 0);
    EXPECT_EQ(log->copy_growth(), 0);
    // Opening and copying, and freeing work that may take the reserve, are
    // not held to it.
    disk.fill_to(0);
    EXPECT_FALSE(reserve.admit_log_write(*log, 32, 8 * kMiB, db + 8 * kMiB));
    {
        LogRoomExempt frees;
        EXPECT_TRUE(reserve.admit_log_write(*log, 32, 8 * kMiB, db + 8 * kMiB));
    }
}

// The background copy writes a log's pages into its database file beside
// the writes that the rule counts. One that lands just after the free space
// is looked at, and before what the logs' copies may still add is counted,
// is then already out of the count and not yet out of the free space: the
// rule holds only if that copy is counted in both, never in neither.
TEST(SpaceReserveRules, ACopyLandingWhileAWriteIsCountedStillCounts) {
    for (const bool for_data : {false, true}) {
        SCOPED_TRACE(for_data ? "room_for_data" : "admit_log_write");
        FakeDisk disk(64 * kMiB);
        std::function<void()> after_measure;
        SpaceReserve reserve(disk.file(), 4 * kMiB, [&](const stdfs::path&) -> std::optional<std::uint64_t> {
            const std::uint64_t free = disk.free();
            if (after_measure) std::exchange(after_measure, nullptr)();
            return free;
        });
        reserve.restore();
        ASSERT_EQ(reserve.margin(), kMiB);
        auto log = reserve.ledger();
        log->set_page_bytes(4096);
        const std::int64_t db = kMiB;
        const std::int64_t waiting = 2 * kMiB;
        log->db_sized(db);
        // 2 MiB of new pages wait in the log: its copy will take them.
        log->wrote(32 + waiting);
        log->paged(32, db + waiting, db + waiting);
        disk.used += waiting;
        ASSERT_EQ(log->copy_growth(), waiting);
        // Room for the margin and the copy, and 512 KiB of it short of a
        // further 1 MiB of the log's frames (of pages the file will have).
        const std::int64_t write = kMiB;
        disk.fill_to(reserve.margin() + waiting + write - 512 * 1024);
        const auto copy_lands = [&] {
            log->db_wrote(db + waiting);
            log->copied(log->generation(), 32 + waiting);
            disk.used += waiting;
        };
        if (for_data) {
            // Not even the margin is left once the copy is done.
            disk.fill_to(reserve.margin() + waiting / 2);
            after_measure = copy_lands;
            EXPECT_FALSE(reserve.room_for_data());
        } else {
            after_measure = copy_lands;
            EXPECT_FALSE(reserve.admit_log_write(*log, 32 + waiting, write, 4096));
        }
        EXPECT_EQ(log->copy_growth(), 0);
        EXPECT_LT(disk.free(), reserve.margin() + (for_data ? 0 : write));
    }
}

TEST(SpaceReserveRules, ALogTheCheckpointerCannotCopyIsFullAtTwiceItsBound) {
    FakeDisk disk(1024 * kMiB);
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.restore();
    ASSERT_EQ(reserve.log_bound(), 2 * kMiB);
    auto log = reserve.ledger();
    log->found(5 * kMiB);
    // Room to spare: four times the bound before it holds, so twice that.
    EXPECT_FALSE(reserve.log_full(*log));
    log->wrote(17 * kMiB);
    EXPECT_TRUE(reserve.log_full(*log));
    // A tight disk: twice the bound itself.
    log->found(5 * kMiB);
    disk.fill_to(10 * kMiB);
    EXPECT_TRUE(reserve.log_full(*log));
    log->copied(log->generation(), 2 * kMiB);
    EXPECT_FALSE(reserve.log_full(*log));
}

// A log a reader of another process kept past its bound took room that
// would have gone to data had the reader ended while velk ran (the log is
// then copied and cut): a stop or a start that cuts it holds back only what
// a log holds under its bound.
TEST(SpaceReserveRules, TheRoomOfALogHeldPastItsBoundIsRoomForDataOnceCut) {
    for (const bool killed : {false, true}) {
        FakeDisk disk(64 * kMiB);
        std::shared_ptr<LogLedger> log;  // the log layer keeps each ledger
        const std::uint64_t held = 6 * kMiB;
        {
            SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
            reserve.restore();
            ASSERT_EQ(reserve.log_bound(), 2 * kMiB);
            log = reserve.ledger();
            log->restarted(0);
            log->wrote(held);
            disk.fill_to(kMiB);
            ASSERT_FALSE(reserve.room_for_data());
            if (!killed) {
                // The reader has ended: the stop copies the log and cuts it.
                reserve.stopping();
                log->copied(log->generation(), held);
                log->cut(0);
                disk.used -= held;
            }
        }
        SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
        reserve.recall();
        if (killed) {
            log = reserve.ledger();
            log->found(held);
            log->cut(0);  // the start's copy
            disk.used -= held;
        }
        reserve.started();
        // 7 MiB free, of which the bound's 2 MiB is held back: 5 MiB for
        // data, past the 2 MiB margin.
        EXPECT_TRUE(reserve.room_for_data()) << killed;
        EXPECT_EQ(reserve.discount(), 2 * kMiB) << killed;
    }
}

// What copying a log adds to its database file: the size its last commit
// gives the file; a transaction rolled back, written over by the next one,
// adds nothing.
TEST(SpaceReserveRules, ACopyGrowsTheFileToItsLastCommit) {
    LogLedger log;
    log.set_page_bytes(4096);
    log.db_sized(10 * 4096);
    log.paged(32, 12 * 4096, 0);  // a transaction under way
    EXPECT_EQ(log.copy_growth(), 2 * 4096);
    log.paged(32 + 4120, 20 * 4096, 0);  // ... rolled back
    log.paged(32, 11 * 4096, 11 * 4096);  // the next one, committed over it
    EXPECT_EQ(log.copy_growth(), 4096);
    log.db_wrote(11 * 4096);  // copied
    EXPECT_EQ(log.copy_growth(), 0);
}

// A log file cut past what it holds keeps what waits in it.
TEST(SpaceReserveRules, ALogCutToASizeKeepsWhatWaits) {
    LogLedger log;
    log.restarted(0);
    log.wrote(3 * kMiB);
    log.cut(4 * kMiB);
    EXPECT_EQ(log.waiting(), 3 * static_cast<std::int64_t>(kMiB));
    EXPECT_EQ(log.file_bytes(), 4 * static_cast<std::int64_t>(kMiB));
    const auto generation = log.generation();
    log.cut(0);
    EXPECT_EQ(log.waiting(), 0);
    EXPECT_EQ(log.file_bytes(), 0);
    EXPECT_NE(log.generation(), generation);
}

// What a service gives up for room runs beside the refused write, never in
// it: the refusing thread may hold locks the reclaimer's own work needs.
TEST(SpaceReserveReclaimers, ARefusalWakesThemWithoutWaitingForThem) {
    FakeDisk disk(64 * kMiB);
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    reserve.room_refused();  // none registered: nothing to run

    std::mutex database;  // stands for a database lock the refused write holds
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    auto handle = reserve.add_reclaimer("rows", [&] {
        std::lock_guard held(database);
        // Its own work refused for room starts no run of its own.
        reserve.room_refused();
        std::lock_guard lock(m);
        ++runs;
        cv.notify_all();
        return true;
    });
    ASSERT_TRUE(handle);
    {
        std::lock_guard refused_inside(database);
        reserve.room_refused();  // returns while the lock is held
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return runs >= 1; }));
}

TEST(SpaceReserveReclaimers, DroppingOneWaitsForItsRunAndEndsIt) {
    FakeDisk disk(64 * kMiB);
    SpaceReserve reserve(disk.file(), 8 * kMiB, disk.free_space());
    std::promise<void> started;
    std::promise<void> go_on;
    std::shared_future<void> going = go_on.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    auto handle = reserve.add_reclaimer("rows", [&] {
        if (runs.fetch_add(1) == 0) {
            started.set_value();
            going.wait();
        }
        finished = true;
        return false;
    });
    reserve.room_refused();
    started.get_future().wait();
    std::thread dropper([&] { handle.reset(); EXPECT_TRUE(finished.load()); });
    go_on.set_value();
    dropper.join();
    // Dropped: a refusal now runs nothing.
    reserve.room_refused();
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace velk::core::store
