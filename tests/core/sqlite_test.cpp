#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <stdexcept>

namespace velk::core::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Connection::open(":memory:");
        ASSERT_TRUE(c) << c.error();
        conn = std::move(*c);
        ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
                               "n INTEGER, data BLOB, x REAL)"));
    }
    std::int64_t count() { return conn->query_one<std::int64_t>("SELECT COUNT(*) FROM t").value().value(); }

    std::unique_ptr<Connection> conn;
};

TEST_F(SqliteTest, BindsAndReadsEveryType) {
    std::optional<std::int64_t> none;
    std::string bytes("a\0b", 3);
    auto id = conn->insert("INSERT INTO t (name, n, data, x) VALUES (?1, ?2, ?3, ?4)", std::string_view("one"), none,
                           blob(bytes), 1.5);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1);
    ASSERT_TRUE(conn->insert("INSERT INTO t (name, n, data) VALUES (?1, ?2, ?3)", "two", std::optional<int>(7), nullptr));

    using Row = std::tuple<std::int64_t, std::string, std::optional<std::int64_t>, std::optional<std::string>, double>;
    auto rows = conn->query_all<Row>("SELECT id, name, n, data, x FROM t ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], Row(1, "one", std::nullopt, bytes, 1.5));
    EXPECT_EQ((*rows)[1], Row(2, "two", 7, std::nullopt, 0.0));

    auto type = conn->query_one<std::string>("SELECT typeof(data) FROM t WHERE id = ?1", 1);
    EXPECT_EQ(type.value().value(), "blob");
    auto empty_blob = conn->query_one<std::string>("SELECT typeof(?1)", blob(""));
    EXPECT_EQ(empty_blob.value().value(), "blob");
    auto truth = conn->query_one<bool>("SELECT ?1", true);
    EXPECT_TRUE(truth.value().value());
}

// The one-call helpers bind text and blobs without SQLite's copy: what they
// stored must not change when the caller's strings do afterwards, also
// where the same cached statement is run again with other values.
TEST_F(SqliteTest, WhatAHelperStoredOutlivesTheStringsItWasGiven) {
    std::string name(100000, 'a');
    std::string bytes(100000, 'b');
    ASSERT_TRUE(conn->execute("INSERT INTO t (name, data) VALUES (?1, ?2)", name, blob(bytes)));
    name.assign(100000, 'x');
    bytes.assign(10, 'y');
    ASSERT_TRUE(conn->execute("INSERT INTO t (name, data) VALUES (?1, ?2)", std::string("second"), blob("z")));
    auto first = conn->query_one<std::tuple<std::string, std::string>>("SELECT name, data FROM t WHERE id = 1");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<0>(**first), std::string(100000, 'a'));
    EXPECT_EQ(std::get<1>(**first), std::string(100000, 'b'));
    std::string key = "second";
    auto found = conn->query_one<std::int64_t>("SELECT id FROM t WHERE name = ?1", key);
    key = "gone";
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, 2);
    // A statement bound by hand still copies: a temporary is fine there.
    auto st = conn->prepare("SELECT COUNT(*) FROM t WHERE name = ?1");
    ASSERT_TRUE(st);
    st->bind(1, std::string("second"));
    auto has = st->step();
    ASSERT_TRUE(has && *has);
    EXPECT_EQ(st->get<std::int64_t>(0), 1);
}

TEST_F(SqliteTest, ValuesAreBoundNotPasted) {
    const char* evil = "x'); DROP TABLE t; --";
    ASSERT_TRUE(conn->execute("INSERT INTO t (name) VALUES (?1)", evil));
    auto name = conn->query_one<std::string>("SELECT name FROM t");
    EXPECT_EQ(name.value().value(), evil);
}

TEST_F(SqliteTest, QueryOneGivesNothingWithoutRowAndMapWorks) {
    auto none = conn->query_one<std::int64_t>("SELECT id FROM t WHERE name = ?1", "missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2)"));
    auto names = conn->query_map("SELECT name, n FROM t ORDER BY n DESC",
                                 [](const Statement& s) { return s.get<std::string>(0) + std::to_string(s.get<int>(1)); });
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"b2", "a1"}));
    auto changed = conn->execute("UPDATE t SET n = n + 1 WHERE n >= ?1", 0);
    EXPECT_EQ(changed.value(), 2);
}

TEST_F(SqliteTest, InsertReturning) {
    auto seq = conn->insert_returning<std::int64_t>("INSERT INTO t (name) VALUES (?1) RETURNING id", "r");
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->value(), 1);
    auto ignored = conn->insert_returning<std::int64_t>("INSERT OR IGNORE INTO t (name) VALUES (?1) RETURNING id", "r");
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(ignored->has_value());
}

// The kind of failure, never the statement's text nor the schema's names:
// a storage error reaches the service's callers.
TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
    ASSERT_TRUE(conn->execute("INSERT INTO t (name) VALUES (?1)", "dup"));
    auto dup = conn->execute("INSERT INTO t (name) VALUES (?1)", "dup");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().status, 500);
    EXPECT_EQ(dup.error().code, "InternalFailure");
    EXPECT_FALSE(dup.error().sender);
    EXPECT_EQ(dup.error().message, "storage error: UNIQUE constraint failed");
    EXPECT_TRUE(conn->last_error_was_constraint());

    auto bad = conn->prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "storage error: SQL logic error");

    auto two = conn->prepare("SELECT 1; SELECT 2");
    EXPECT_FALSE(two);
    EXPECT_TRUE(conn->prepare("SELECT 1; -- trailing comment"));

    auto range = conn->execute("INSERT INTO t (name) VALUES (?1)", "a", "b");
    ASSERT_FALSE(range);
    EXPECT_NE(range.error().message.find("column index out of range"), std::string::npos);
    // The failed binding does not poison the cached statement.
    EXPECT_TRUE(conn->execute("INSERT INTO t (name) VALUES (?1)", "c"));
}

TEST_F(SqliteTest, NestedUseOfOneStatementText) {
    ASSERT_TRUE(conn->execute("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2)"));
    const std::string_view sql = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
    auto outer = conn->prepare(sql);
    ASSERT_TRUE(outer);
    outer->bind_all(1);
    int seen = 0;
    while (outer->step().value()) {
        // The same text while the cached statement is in use gets its own.
        auto inner = conn->query_all<int>(sql, outer->get<int>(0));
        ASSERT_TRUE(inner);
        seen += static_cast<int>(inner->size());
    }
    EXPECT_EQ(seen, 3);
}

TEST_F(SqliteTest, TransactionCommitsAndRollsBack) {
    auto ok = conn->transaction([](Connection& c) -> Result<int> {
        if (auto r = c.execute("INSERT INTO t (name) VALUES ('kept')"); !r) return fail(r.error());
        return 5;
    });
    EXPECT_EQ(ok.value(), 5);
    EXPECT_EQ(count(), 1);

    auto err = conn->transaction([](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.execute("INSERT INTO t (name) VALUES ('gone')"));
        return fail(AwsError::sender_error(400, "QueueDoesNotExist", "no"));
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, "QueueDoesNotExist");
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(conn->depth(), 0);
}

TEST_F(SqliteTest, SavepointRollbackKeepsOuterWrites) {
    auto r = conn->transaction([](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.execute("INSERT INTO t (name) VALUES ('outer')"));
        auto inner = c.transaction([](Connection& c2) -> Result<void> {
            EXPECT_EQ(c2.depth(), 2);
            EXPECT_TRUE(c2.execute("INSERT INTO t (name) VALUES ('inner')"));
            return fail(AwsError::sender_error(400, "X", "inner failed"));
        });
        EXPECT_FALSE(inner);
        auto kept = c.transaction([](Connection& c2) -> Result<void> {
            if (auto r = c2.execute("INSERT INTO t (name) VALUES ('inner2')"); !r) return fail(r.error());
            return {};
        });
        EXPECT_TRUE(kept);
        return {};
    });
    ASSERT_TRUE(r);
    auto names = conn->query_all<std::string>("SELECT name FROM t ORDER BY id");
    EXPECT_EQ(names.value(), (std::vector<std::string>{"outer", "inner2"}));
}

TEST_F(SqliteTest, ExceptionRollsBackAndConnectionStaysUsable) {
    EXPECT_THROW(conn->transaction([](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.execute("INSERT INTO t (name) VALUES ('x')"));
        auto inner = c.transaction([](Connection& c2) -> Result<void> {
            EXPECT_TRUE(c2.execute("INSERT INTO t (name) VALUES ('y')"));
            throw std::runtime_error("fault");
        });
        return inner;
    }),
                 std::runtime_error);
    EXPECT_EQ(conn->depth(), 0);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(count(), 0);
    auto again = conn->transaction([](Connection& c) -> Result<std::int64_t> { return c.insert("INSERT INTO t (name) VALUES ('x')"); });
    EXPECT_TRUE(again);
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, FailedCommitIsRolledBackAndReported) {
    ASSERT_TRUE(conn->exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id INTEGER PRIMARY KEY); "
                           "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    auto r = conn->transaction([](Connection& c) -> Result<int> {
        if (auto e = c.execute("INSERT INTO c (pid) VALUES (42)"); !e) return fail(e.error());
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "storage error: FOREIGN KEY constraint failed");
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM c").value().value(), 0);
}

// SQLite rolls the whole transaction back by itself when a page it must
// write finds no room: a caller that goes on (a member of a shared commit,
// whose failure its neighbours do not see) must not have its next statements
// run one by one outside any transaction, nor be told of a commit that found
// nothing to commit.
TEST_F(SqliteTest, ATransactionSqliteRolledBackForRoomStaysRefusedForRoom) {
    ASSERT_TRUE(conn->exec("CREATE TABLE big (v BLOB)"));
    auto pages = conn->query_one<std::int64_t>("PRAGMA page_count").value().value();
    ASSERT_TRUE(conn->exec("PRAGMA max_page_count = " + std::to_string(pages + 4)));
    Result<std::int64_t> member_result = 0;
    Result<std::int64_t> after_it = 0;
    auto r = conn->transaction([&](Connection& c) -> Result<void> {
        if (auto e = c.insert("INSERT INTO t (name) VALUES ('before')"); !e) return fail(e.error());
        member_result = c.transaction([](Connection& m) -> Result<std::int64_t> {
            return m.insert("INSERT INTO big (v) VALUES (zeroblob(100000))");
        });
        after_it = c.transaction([](Connection& m) -> Result<std::int64_t> {
            return m.insert("INSERT INTO t (name) VALUES ('after')");
        });
        return {};
    });
    ASSERT_FALSE(member_result);
    EXPECT_EQ(member_result.error().message, "storage error: database or disk is full");
    ASSERT_FALSE(after_it);
    EXPECT_EQ(after_it.error().message, "storage error: database or disk is full");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "storage error: database or disk is full");
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(conn->depth(), 0);
    auto again = conn->transaction([](Connection& c) -> Result<std::int64_t> { return c.insert("INSERT INTO t (name) VALUES ('x')"); });
    EXPECT_TRUE(again) << again.error().message;
    EXPECT_EQ(count(), 1);
}

// SQLite words only a write that found no room as a full disk: a sync or a
// cut that found none, or a write past the quota, is an I/O error, and the
// system's error number beside it tells whether room was what it lacked.
TEST(SqliteFullDiskTest, AnIoErrorIsAFullDiskOnlyWhenTheSystemSaysThereIsNoRoom) {
    struct Case {
        int code;
        int system_errno;
        bool full;
    };
    const Case cases[] = {
        {SQLITE_FULL, 0, true},
        {SQLITE_IOERR_FSYNC, ENOSPC, true},
        {SQLITE_IOERR_TRUNCATE, ENOSPC, true},
        {SQLITE_IOERR_WRITE, EDQUOT, true},
        {SQLITE_IOERR_SHMSIZE, ENOSPC, true},
        {SQLITE_IOERR_FSYNC, EIO, false},
        {SQLITE_IOERR_FSYNC, 0, false},
        {SQLITE_IOERR_READ, EIO, false},
        {SQLITE_IOERR, ENOSPC, true},
        {SQLITE_IOERR_NOMEM, ENOSPC, false},
        {SQLITE_CANTOPEN, ENOSPC, false},
        {SQLITE_CONSTRAINT_UNIQUE, ENOSPC, false},
        {SQLITE_BUSY, ENOSPC, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(means_full_disk(c.code, c.system_errno), c.full) << "code " << c.code << ", errno " << c.system_errno;
}

}  // namespace
}  // namespace velk::core::sqlite
