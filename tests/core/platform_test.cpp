#include "core/platform.h"
#include "core/request.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <array>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velk::core::platform {
namespace {

// Every byte asked for is filled, also past what one call of the system's
// source may hand out, and two draws differ.
TEST(PlatformTest, SystemRandomFillsEveryByteAskedFor) {
    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_TRUE(system_random(big.data(), big.size()));
    // A run of 64 zero bytes anywhere in a mebibyte of random bytes would be
    // a fault, not chance.
    std::vector<unsigned char> zeros(64, 0);
    EXPECT_EQ(std::search(big.begin(), big.end(), zeros.begin(), zeros.end()), big.end());

    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(system_random(a.data(), a.size()));
    ASSERT_TRUE(system_random(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_TRUE(system_random(nullptr, 0));
}

TEST(PlatformTest, IdsStayVersionFourUuids) {
    auto id = new_uuid_string();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_NE(id, new_uuid_string());
}

#if defined(__linux__)
// A process pinned to some processors (taskset, a container's cpuset) sizes
// its thread pools to those, not to every processor of the machine.
TEST(PlatformTest, UsableProcessorsAreThoseTheProcessMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
    EXPECT_LE(usable_processors(), std::max(1u, std::thread::hardware_concurrency()));

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    unsigned pinned = usable_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
}
#endif

#if defined(__linux__)
// An index another process has its database open through is left whole;
// once that process is gone (killed, its log and index left behind), the
// index is emptied, and the database opens with every row its log holds.
TEST(PlatformTest, AnIndexIsEmptiedOnlyWhenNoProcessHasItsDatabaseOpen) {
    namespace stdfs = std::filesystem;
    const stdfs::path dir = stdfs::temp_directory_path() / ("velk-index-" + new_uuid_string());
    stdfs::create_directories(dir);
    const std::string db = (dir / "t.db").string();
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* c = nullptr;
        const bool ok = sqlite3_open(db.c_str(), &c) == SQLITE_OK &&
                        sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v);"
                                        "INSERT INTO t VALUES ('kept');",
                                     nullptr, nullptr, nullptr) == SQLITE_OK;
        const char said = ok ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        char none;
        (void)!::read(hold[0], &none, 1);  // until killed
        ::_exit(0);
    }
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 'y');
    const stdfs::path index = db + "-shm";
    const auto size = stdfs::file_size(index);
    ASSERT_GT(size, 3u);

    EXPECT_EQ(empty_unused_index(index), 0u);
    EXPECT_EQ(stdfs::file_size(index), size);

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GT(stdfs::file_size(db + "-wal"), 32u);
    EXPECT_GT(empty_unused_index(index), 0u);
    EXPECT_EQ(stdfs::file_size(index), 3u);
    EXPECT_EQ(empty_unused_index(dir / "missing.db-shm"), 0u);

    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT v FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept");
    sqlite3_finalize(st);
    sqlite3_close(c);
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    stdfs::remove_all(dir);
}
#endif

// A quick exit takes the directories named for it with all they hold, and
// leaves one whose owner took it back: no later start would know either
// was this process's.
TEST(PlatformTest, AQuickExitRemovesTheDirectoriesNamedForIt) {
    const auto base = std::filesystem::temp_directory_path() / ("velk-quick-exit-" + std::to_string(process_id()));
    std::filesystem::remove_all(base);
    const auto named = base / "named", kept = base / "kept";
    std::filesystem::create_directories(named / "spool");
    std::filesystem::create_directories(kept);
    { std::ofstream(named / "spool" / "body") << "arriving"; }
    EXPECT_EXIT(
        {
            remove_at_quick_exit(named);
            remove_at_quick_exit(kept);
            keep_at_quick_exit(kept);
            exit_at_once(130);
        },
        ::testing::ExitedWithCode(130), "");
    EXPECT_FALSE(std::filesystem::exists(named));
    EXPECT_TRUE(std::filesystem::exists(kept));
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace velk::core::platform
