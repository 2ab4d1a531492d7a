#include "core/write_back_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace velk::core::store {
namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// A disk of 1 KiB blocks behind a write-back cache: what is written is
// cached, and the free space the disk reports counts it only once it is
// written back (`settle`). Room may also be taken, or given back, beside
// the writer (`outside`). One file, appended to.
struct CachedDisk {
    std::int64_t total = 0;
    std::int64_t on_disk = 0;
    std::int64_t cached = 0;
    std::int64_t outside = 0;
    std::uint64_t file = 0;
    int measures = 0;
    int settles = 0;
    static constexpr std::int64_t kBlock = 1024;

    std::int64_t free() const { return total - on_disk - outside; }
    WriteBackRoom room() {
        return WriteBackRoom(
            [this]() -> std::optional<std::uint64_t> {
                ++measures;
                return static_cast<std::uint64_t>(std::max<std::int64_t>(free(), 0));
            },
            [this] {
                ++settles;
                on_disk += cached;
                cached = 0;
            },
            kBlock);
    }
    // An append of `bytes`: true when it was taken.
    bool append(WriteBackRoom& room, std::uint64_t bytes) {
        if (!room.take(file, file + bytes)) return false;
        cached += room.cost_of(file, file + bytes);
        file += bytes;
        return true;
    }
    // Once everything cached is written back, it all found room, with the
    // slack for the file system's records beside it when anything was.
    bool all_fits() const {
        const std::int64_t slack = on_disk + cached > 0 ? WriteBackRoom::kSlackBlocks * kBlock : 0;
        return on_disk + cached + outside + slack <= total;
    }
};

TEST(WriteBackRoom, AWriteCostsTheBlocksItAddsToTheFile) {
    WriteBackRoom room([] { return std::optional<std::uint64_t>(kMiB); }, [] {}, 1024);
    struct Case {
        std::uint64_t size, end;
        std::int64_t cost;
    } cases[] = {
        {0, 32, 1024},       // a log's header: its first block
        {32, 56, 0},         // a frame's header, in the block the file ends in
        {56, 4152, 4096},    // a frame's page
        {4152, 8272, 4096},  // the next one
        {8192, 8193, 1024},  // a byte past a whole block
        {100, 100, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(room.cost_of(c.size, c.end), c.cost) << c.size << ".." << c.end;
    WriteBackRoom unknown_block([] { return std::optional<std::uint64_t>(kMiB); }, [] {}, 0);
    EXPECT_EQ(unknown_block.cost_of(0, 1), 4096);
}

// However the free space and the writes fall, nothing taken is written
// back onto a full disk, and a write is refused only when, everything
// cached written back, the disk has no room for it.
TEST(WriteBackRoom, NothingTakenMeetsAFullDisk) {
    struct Case {
        const char* name;
        std::int64_t free;
        std::vector<std::uint64_t> writes;
    } cases[] = {
        {"a log's header and three frames at 8 KiB free", 8 * kKiB, {32, 24, 4096, 24, 4096, 24, 4096}},
        {"frames at 64 KiB free", 64 * kKiB, std::vector<std::uint64_t>(40, 4120)},
        {"large writes just under the tight line", WriteBackRoom::kTight + 300 * kKiB,
         std::vector<std::uint64_t>(80, 200 * kKiB)},
        {"large writes on a roomy disk", 64 * kMiB, std::vector<std::uint64_t>(400, 200 * kKiB)},
        {"no room at all", 0, {32, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachedDisk disk{.total = c.free};
        WriteBackRoom room = disk.room();
        int taken = 0;
        for (std::uint64_t bytes : c.writes) {
            if (disk.append(room, bytes)) {
                ++taken;
                continue;
            }
            // Refused: with all of it written back, there is no room.
            EXPECT_EQ(disk.cached, 0);
            EXPECT_LT(disk.free() - WriteBackRoom::kSlackBlocks * CachedDisk::kBlock,
                      room.cost_of(disk.file, disk.file + bytes));
        }
        EXPECT_TRUE(disk.all_fits()) << disk.on_disk << " + " << disk.cached << " of " << disk.total;
        if (c.free == 0) {
            EXPECT_EQ(taken, 0);
        }
        if (c.free == 8 * kKiB) {
            // The header and one frame (5 KiB, 2 KiB beside), and the frame
            // headers after it, which fall in the block the file ends in.
            EXPECT_EQ(taken, 5);
            EXPECT_EQ(disk.file, 32u + 24 + 4096 + 24 + 24);
        }
    }
}

TEST(WriteBackRoom, ARoomyDiskIsMeasuredOnceUntilTheCountNearsTheTightLine) {
    CachedDisk disk{.total = 64 * kMiB};
    WriteBackRoom room = disk.room();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(disk.append(room, 4096));  // 8 MiB
    EXPECT_EQ(disk.measures, 1);
    EXPECT_EQ(disk.settles, 0);
}

TEST(WriteBackRoom, BelowTheTightLineEveryWriteLooksAndSeesRoomTakenBeside) {
    CachedDisk disk{.total = 2 * kMiB};
    WriteBackRoom room = disk.room();
    ASSERT_TRUE(disk.append(room, 4096));
    EXPECT_EQ(disk.measures, 1);
    disk.outside = 2 * kMiB - 64 * kKiB;  // a file beside velk takes the room
    EXPECT_FALSE(disk.append(room, 200 * kKiB));
    EXPECT_TRUE(disk.all_fits());
    // The room comes back (the file removed, or the reserve given back).
    disk.outside = 0;
    EXPECT_TRUE(disk.append(room, 200 * kKiB));
    EXPECT_TRUE(disk.all_fits());
}

TEST(WriteBackRoom, TheCacheIsWrittenBackOnlyWhenWhatItHoldsLeavesNoRoom) {
    CachedDisk disk{.total = 1 * kMiB};
    WriteBackRoom room = disk.room();
    // 128 pages: 512 KiB, still beside the room measured.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(disk.append(room, 4096));
    EXPECT_EQ(disk.settles, 0);
    // The rest, until the count meets the free space: then written back
    // and measured again, which finds that room taken.
    while (disk.append(room, 4096)) {
    }
    EXPECT_EQ(disk.settles, 1);
    EXPECT_EQ(disk.cached, 0);
    EXPECT_TRUE(disk.all_fits());
    EXPECT_LT(disk.free(), 4096 + WriteBackRoom::kSlackBlocks * CachedDisk::kBlock);
}

TEST(WriteBackRoom, AFileSystemThatTellsNoFreeSpaceKeepsItsOwnAnswer) {
    int measures = 0;
    int settles = 0;
    WriteBackRoom room(
        [&]() -> std::optional<std::uint64_t> {
            ++measures;
            return std::nullopt;
        },
        [&] { ++settles; }, 4096);
    for (std::uint64_t i = 0; i < 100; ++i) EXPECT_TRUE(room.take(i * 4096, (i + 1) * 4096));
    EXPECT_EQ(measures, 1);
    EXPECT_EQ(settles, 0);
}

}  // namespace
}  // namespace velk::core::store
