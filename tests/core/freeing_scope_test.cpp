#include "core/freeing_scope.h"

#include "core/commit_group.h"
#include "core/request.h"
#include "core/store.h"
#include "support/items_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace velk::core::store {
namespace {

namespace stdfs = std::filesystem;
using sqlite::Connection;

using test_support::kItems;

// A data directory whose disk was full when the last run stopped (its
// reserve file was given back) and still has no room for the reserve, which
// is far larger than any disk: the store starts short of space and stays so.
class ShortOfSpace : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir);
        stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace);
        std::ofstream(dir / "velk.reserve").close();
        store = Store::open(dir, false, std::uint64_t{1} << 62).value();
        a = store->db("a", kItems).value();
        b = store->db("b", kItems).value();
        ASSERT_TRUE(a->short_of_space());
    }
    void TearDown() override {
        a.reset();
        b.reset();
        store.reset();
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }

    static Result<std::int64_t> add(ServiceDb& db, std::string_view name) { return test_support::add_item(db, name); }
    static std::int64_t count(ServiceDb& db) { return test_support::item_count(db); }
    static void expect_disk_full(const Result<std::int64_t>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 500);
        EXPECT_EQ(r.error().message, "storage error: database or disk is full");
    }

    stdfs::path dir = stdfs::temp_directory_path() / ("velk-freeing-" + new_uuid_string());
    std::shared_ptr<Store> store;
    std::shared_ptr<ServiceDb> a, b;
};

// A write that may not wait leaves a full disk's work to a thread that may.
TEST_F(ShortOfSpace, AGroupedWriteThatMustNotWaitGivesUp) {
    CommitGroup group;
    NoWaitScope no_wait(true);
    bool ran = false;
    auto r = group.run<int>(*a, [&](Connection&) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, busy_error().message);
    EXPECT_TRUE(no_wait.gave_up());
    EXPECT_FALSE(ran);
}

TEST_F(ShortOfSpace, OnlyTransactionsInAFreeingScopeWrite) {
    expect_disk_full(add(*a, "plain"));
    EXPECT_EQ(count(*a), 0);  // reading still works
    {
        FreeingScope scope;
        EXPECT_TRUE(add(*a, "freeing"));
        EXPECT_TRUE(add(*a, "again"));  // every transaction of the operation
    }
    EXPECT_EQ(count(*a), 2);
    expect_disk_full(add(*a, "after the scope"));
}

TEST_F(ShortOfSpace, AScopeFreesOnlyTheFirstDatabaseItWritesTo) {
    FreeingScope scope;
    EXPECT_TRUE(add(*a, "own"));
    // An in-process call into another service adds data there: refused.
    expect_disk_full(add(*b, "other"));
    EXPECT_TRUE(add(*a, "own again"));
}

TEST_F(ShortOfSpace, APlainScopeSuspendsAnEnclosingOne) {
    FreeingScope scope;
    {
        FreeingScope plain(false);
        expect_disk_full(add(*a, "inner"));
        {
            FreeingScope nested;  // an operation that frees, called in process
            EXPECT_TRUE(add(*b, "nested"));
        }
    }
    EXPECT_TRUE(add(*a, "outer"));
    expect_disk_full(add(*b, "claimed by a"));
}

TEST_F(ShortOfSpace, SharedCommitsFollowTheScope) {
    CommitGroup group;
    auto write = [&](std::string_view name) {
        return group.run<std::int64_t>(
            *a, [&](Connection& c) { return c.insert("INSERT INTO items (name) VALUES (?1)", name); });
    };
    auto single = [&](std::string_view name) {
        return group.run_single_write<std::int64_t>(
            *a, [&](Connection& c) { return c.insert("INSERT INTO items (name) VALUES (?1)", name); });
    };
    expect_disk_full(write("plain"));
    expect_disk_full(single("plain single"));
    {
        FreeingScope scope;
        EXPECT_TRUE(write("freeing"));
        EXPECT_TRUE(single("freeing single"));
    }
    EXPECT_EQ(count(*a), 2);
}

// The scope is per thread: another thread's work is not freeing.
TEST_F(ShortOfSpace, AScopeIsTheCallingThreadsOnly) {
    FreeingScope scope;
    Result<std::int64_t> elsewhere = fail(AwsError::receiver(500, "InternalFailure", "not run"));
    std::thread([&] { elsewhere = add(*a, "elsewhere"); }).join();
    expect_disk_full(elsewhere);
}

// The room a freeing transaction's release gave back stays free for its own
// retry and vacuum: a write on another database that finds the disk short
// meanwhile does not make the reserve again, and stays refused.
TEST(SpaceReserveFreeing, NoRestoreWhileFreeingWorkUsesTheRoom) {
    auto dir = stdfs::temp_directory_path() / ("velk-reserve-" + new_uuid_string());
    stdfs::create_directories(dir);
    constexpr std::uint64_t kBytes = 1 << 20;
    auto size = [&] {
        std::error_code ec;
        auto bytes = stdfs::file_size(dir / "velk.reserve", ec);
        return ec ? 0 : bytes;
    };
    // A disk of 4 MiB, with all but the reserve taken.
    std::uint64_t used = 3 * kBytes;
    auto free_space = [&](const stdfs::path&) -> std::optional<std::uint64_t> {
        const std::uint64_t taken = used + size();
        return taken >= 4 * kBytes ? 0 : 4 * kBytes - taken;
    };
    {
        SpaceReserve reserve(dir / "velk.reserve", kBytes, free_space);
        used = 0;
        reserve.restore();
        used = 3 * kBytes;
        ASSERT_FALSE(reserve.short_of_space());
        ASSERT_EQ(size(), kBytes);
        {
            SpaceReserve::Freeing freeing(reserve);
            ASSERT_TRUE(reserve.release());
            used = 0;  // what the freeing work gave back
            reserve.restore();  // as has_room() on another database would
            EXPECT_TRUE(reserve.short_of_space());
            EXPECT_LT(size(), kBytes);
        }
        reserve.restore();
        EXPECT_FALSE(reserve.short_of_space());
        EXPECT_EQ(size(), kBytes);
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

TEST(DiskFull, NoSpaceErrorNumbers) {
    EXPECT_TRUE(is_no_space(ENOSPC));
#ifdef EDQUOT
    EXPECT_TRUE(is_no_space(EDQUOT));
#endif
    EXPECT_FALSE(is_no_space(EIO));
    EXPECT_FALSE(is_no_space(0));
    EXPECT_TRUE(is_disk_full(disk_full_error()));
    EXPECT_EQ(disk_full_error().code, "InternalFailure");
}

}  // namespace
}  // namespace velk::core::store
