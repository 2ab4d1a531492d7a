#include "core/write_back_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velk::core::store {
namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// A disk behind a write-back cache: what is taken is cached, and the free
// space the disk reports counts it only once it is written back (`settle`).
// Room may also be taken, or given back, beside the writer (`outside`).
struct CachedDisk {
    std::int64_t total = 0;
    std::int64_t on_disk = 0;
    std::int64_t cached = 0;
    std::int64_t outside = 0;
    int measures = 0;
    int settles = 0;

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
            });
    }
    // A write of `bytes` that grows a file: true when it was taken.
    bool write(WriteBackRoom& room, std::int64_t bytes) {
        if (!room.take(static_cast<std::uint64_t>(bytes))) return false;
        cached += WriteBackRoom::cost_of(static_cast<std::uint64_t>(bytes));
        return true;
    }
    // Once everything cached is written back, it all found room.
    bool all_fits() const { return on_disk + cached + outside <= total; }
};

TEST(WriteBackRoom, ACostIsWholePagesAndOneMore) {
    struct Case {
        std::uint64_t bytes;
        std::int64_t cost;
    } cases[] = {{1, 8 * kKiB}, {24, 8 * kKiB}, {4096, 8 * kKiB}, {4097, 12 * kKiB}, {4120, 12 * kKiB},
                 {200 * kKiB, 204 * kKiB}};
    for (const auto& c : cases) EXPECT_EQ(WriteBackRoom::cost_of(c.bytes), c.cost) << c.bytes;
}

// However the free space and the writes fall, nothing taken is written
// back onto a full disk, and a write is refused only when, everything
// cached written back, the disk has no room for it.
TEST(WriteBackRoom, NothingTakenMeetsAFullDisk) {
    struct Case {
        const char* name;
        std::int64_t free;
        std::vector<std::int64_t> writes;
    } cases[] = {
        {"a log's frames at 8 KiB free", 8 * kKiB, {32, 24, 4096, 24, 4096, 24, 4096}},
        {"frames at 64 KiB free", 64 * kKiB, std::vector<std::int64_t>(40, 4120)},
        {"large writes just under the tight line", WriteBackRoom::kTight + 300 * kKiB,
         std::vector<std::int64_t>(80, 200 * kKiB)},
        {"large writes on a roomy disk", 64 * kMiB, std::vector<std::int64_t>(400, 200 * kKiB)},
        {"no room at all", 0, {32, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachedDisk disk{.total = c.free};
        WriteBackRoom room = disk.room();
        int refused = 0;
        for (std::int64_t bytes : c.writes) {
            if (disk.write(room, bytes)) continue;
            ++refused;
            // Refused: with all of it written back, there is no room.
            EXPECT_EQ(disk.cached, 0);
            EXPECT_LT(disk.free(), WriteBackRoom::cost_of(static_cast<std::uint64_t>(bytes)));
        }
        EXPECT_TRUE(disk.all_fits()) << disk.on_disk << " + " << disk.cached << " of " << disk.total;
        if (c.free < 8 * kKiB) {
            EXPECT_EQ(refused, static_cast<int>(c.writes.size()));
        }
    }
}

TEST(WriteBackRoom, ARoomyDiskIsMeasuredOnceUntilTheCountNearsTheTightLine) {
    CachedDisk disk{.total = 64 * kMiB};
    WriteBackRoom room = disk.room();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(disk.write(room, 4096));  // 8 MiB counted
    EXPECT_EQ(disk.measures, 1);
    EXPECT_EQ(disk.settles, 0);
}

TEST(WriteBackRoom, BelowTheTightLineEveryWriteLooksAndSeesRoomTakenBeside) {
    CachedDisk disk{.total = 2 * kMiB};
    WriteBackRoom room = disk.room();
    ASSERT_TRUE(disk.write(room, 4096));
    EXPECT_EQ(disk.measures, 1);
    disk.outside = 2 * kMiB - 64 * kKiB;  // a file beside velk takes the room
    EXPECT_FALSE(disk.write(room, 200 * kKiB));
    EXPECT_TRUE(disk.all_fits());
    // The room comes back (the file removed, or the reserve given back).
    disk.outside = 0;
    EXPECT_TRUE(disk.write(room, 200 * kKiB));
    EXPECT_TRUE(disk.all_fits());
}

TEST(WriteBackRoom, TheCacheIsWrittenBackOnlyWhenWhatItHoldsLeavesNoRoom) {
    CachedDisk disk{.total = 1 * kMiB};
    WriteBackRoom room = disk.room();
    // 64 writes of 8 KiB counted: 512 KiB, still beside the room measured.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(disk.write(room, 4096));
    EXPECT_EQ(disk.settles, 0);
    // The rest, until the count meets the free space: then written back
    // and measured again, which finds that room taken.
    while (disk.write(room, 4096)) {
    }
    EXPECT_EQ(disk.settles, 1);
    EXPECT_EQ(disk.cached, 0);
    EXPECT_LT(disk.free(), 8 * kKiB);
    EXPECT_TRUE(disk.all_fits());
}

TEST(WriteBackRoom, AFileSystemThatTellsNoFreeSpaceKeepsItsOwnAnswer) {
    int measures = 0;
    int settles = 0;
    WriteBackRoom room([&]() -> std::optional<std::uint64_t> { ++measures; return std::nullopt; },
                       [&] { ++settles; });
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(room.take(4096));
    EXPECT_EQ(measures, 1);
    EXPECT_EQ(settles, 0);
}

}  // namespace
}  // namespace velk::core::store
