#include "core/memory_vfs.h"

#include "core/request.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace {

using velk::core::sqlite::memory_vfs;

// A raw SQLite handle on a named in-memory database, without a busy wait:
// a lock conflict shows as SQLITE_BUSY at once.
class Handle {
public:
    explicit Handle(const std::string& name) {
        std::string uri = "file:/" + name + "?vfs=" + memory_vfs();
        rc_ = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    }
    ~Handle() { sqlite3_close_v2(db_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    int opened() const { return rc_; }
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out = "<error>";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            int rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            else if (rc == SQLITE_DONE) out = "<none>";
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    sqlite3* db_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

std::string fresh_name() { return "velk-vfs-test-" + velk::core::new_uuid_string(); }

TEST(MemoryVfs, ConnectionsOfOneNameShareItAndItGoesWithTheLast) {
    const std::string name = fresh_name();
    {
        Handle a(name);
        ASSERT_EQ(a.opened(), SQLITE_OK);
        ASSERT_EQ(a.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one')"), SQLITE_OK) << a.error();
        {
            Handle b(name);
            EXPECT_EQ(b.text("SELECT v FROM t"), "one");
            Handle other(fresh_name());
            EXPECT_EQ(other.text("SELECT count(*) FROM sqlite_schema"), "0");
        }
        EXPECT_EQ(a.text("SELECT v FROM t"), "one") << "the first connection keeps it while the second goes";
    }
    Handle again(name);
    EXPECT_EQ(again.text("SELECT count(*) FROM sqlite_schema"), "0");
    // Finding the file system may be SQLite's first use in the process; the
    // settings made before it must still hold (no allocation statistics,
    // whose mutex every allocation of every database would take).
    EXPECT_EQ(sqlite3_memory_used(), 0);
    EXPECT_FALSE(std::filesystem::exists("/" + name));
    EXPECT_EQ(again.text("PRAGMA journal_mode=WAL"), "memory") << "no log is offered";
}

// The locks between connections are a disk's: a reader inside keeps a commit
// out, a writer's open transaction is invisible to readers, and a rollback
// leaves nothing behind.
TEST(MemoryVfs, AReaderKeepsACommitOutAndSeesNoOpenWrite) {
    const std::string name = fresh_name();
    Handle writer(name), reader(name);
    ASSERT_EQ(writer.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"), SQLITE_OK);

    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT sum(v) FROM t"), "1");
    ASSERT_EQ(writer.exec("BEGIN; INSERT INTO t VALUES (2)"), SQLITE_OK) << writer.error();
    EXPECT_EQ(reader.text("SELECT sum(v) FROM t"), "1");
    EXPECT_EQ(writer.exec("COMMIT"), SQLITE_BUSY);
    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK) << writer.error();
    EXPECT_EQ(reader.text("SELECT sum(v) FROM t"), "3");

    // While a writer holds its lock, a second writer is refused.
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_EQ(reader.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
    ASSERT_EQ(writer.exec("INSERT INTO t VALUES (4); ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT sum(v) FROM t"), "3");
    EXPECT_EQ(reader.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (5); COMMIT"), SQLITE_OK) << reader.error();
    EXPECT_EQ(writer.text("SELECT sum(v) FROM t"), "8");
}

// Many chunks' worth of data, given back by a vacuum (whose temporary
// database goes to the default file system), and savepoints rolled back:
// the database stays whole throughout.
TEST(MemoryVfs, GrowsShrinksAndStaysWhole) {
    const std::string name = fresh_name();
    Handle a(name), b(name);
    ASSERT_EQ(a.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"), SQLITE_OK);
    ASSERT_EQ(a.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                     "INSERT INTO t SELECT i, randomblob(1500) FROM n"),
              SQLITE_OK)
        << a.error();
    const long big = std::stol(b.text("PRAGMA page_count"));
    EXPECT_GT(big, 1000);
    EXPECT_EQ(b.text("SELECT count(*) FROM t"), "3000");

    ASSERT_EQ(a.exec("BEGIN; DELETE FROM t WHERE k > 10; SAVEPOINT s; DELETE FROM t; ROLLBACK TO s; COMMIT"),
              SQLITE_OK)
        << a.error();
    EXPECT_EQ(b.text("SELECT count(*) FROM t"), "10");
    ASSERT_EQ(a.exec("VACUUM"), SQLITE_OK) << a.error();
    EXPECT_LT(std::stol(b.text("PRAGMA page_count")), 20);
    EXPECT_EQ(b.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(b.text("SELECT sum(length(v)) FROM t"), "15000");

    ASSERT_EQ(b.exec("WITH RECURSIVE n(i) AS (SELECT 11 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                     "INSERT INTO t SELECT i, zeroblob(1500) FROM n"),
              SQLITE_OK)
        << b.error();
    EXPECT_EQ(a.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(a.text("SELECT count(*) FROM t"), "2000");
}

}  // namespace
