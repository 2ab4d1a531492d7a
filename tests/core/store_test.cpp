#include "core/store.h"

#include "core/request.h"
#include "support/held_lock.h"
#include "support/items_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace velk::core::store {
namespace {

namespace stdfs = std::filesystem;
using sqlite::Connection;

constexpr Migration kTwo[] = {
    {1, test_support::kItemsSql},
    {2, "ALTER TABLE items ADD COLUMN note TEXT; CREATE INDEX items_note ON items (note);"},
};
constexpr Migration kThree[] = {
    kTwo[0],
    kTwo[1],
    {3, "CREATE TABLE more (x INTEGER);"},
};

class TempDir {
public:
    TempDir() : path(stdfs::temp_directory_path() / ("velk-test-" + new_uuid_string())) {}
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
    stdfs::path path;
};

unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::vector<std::int64_t> versions(RawConnection& raw) {
    return with_raw_connection(raw, [](Connection& c) {
        return c.query_all<std::int64_t>("SELECT version FROM _velk_migrations ORDER BY version").value();
    });
}

using test_support::add_item;
using test_support::item_count;

// A reader of another process: python3's sqlite3 module, on the same
// SQLite library, holding a read transaction on the database file `file`
// from its first SELECT until its input ends. It prints one line once it
// holds its snapshot.
class OutsideReader {
public:
    explicit OutsideReader(const stdfs::path& file) {
        static constexpr const char* kScript =
            "import pathlib, sqlite3, sys\n"
            "c = sqlite3.connect(pathlib.Path(sys.argv[1]).as_uri() + '?mode=ro', uri=True, isolation_level=None)\n"
            "c.execute('BEGIN')\n"
            "c.execute('SELECT COUNT(*) FROM items').fetchall()\n"
            "print('holding', flush=True)\n"
            "sys.stdin.read()\n";
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        const std::string path = file.string();
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(kScript),
                        const_cast<char*>(path.c_str()), nullptr};
        if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    ~OutsideReader() { end(); }
    OutsideReader(const OutsideReader&) = delete;
    OutsideReader& operator=(const OutsideReader&) = delete;

    // Its first line ("holding" once it holds its snapshot), waited for;
    // whatever it printed before it ended otherwise.
    std::string first_line() {
        std::string line;
        char c = 0;
        while (output_ >= 0) {
            const ssize_t n = ::read(output_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line += c;
        }
        return line;
    }
    // Ends its transaction (its input ends) and waits for it to exit: its
    // exit status, or -1.
    int end() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        input_ = output_ = -1;
        int status = -1;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) != pid_) status = -1;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// A database file made without incremental vacuum (by a build before it)
// is rewritten once when the store opens it, keeping every row, and from
// then on gives the space of deleted rows back to the file system.
TEST(StoreTest, AnOldDatabaseFileIsMadeToVacuumIncrementally) {
    TempDir dir;
    stdfs::create_directories(dir.path);
    stdfs::permissions(dir.path, stdfs::perms::owner_all, stdfs::perm_options::replace);
    const auto file = dir.path / "old.db";
    {
        auto conn = Connection::open(file.string()).value();
        ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE _velk_migrations (version INTEGER PRIMARY KEY, "
                               "applied_at TEXT); INSERT INTO _velk_migrations (version) VALUES (1);"));
        ASSERT_TRUE(conn->exec(test_support::kItemsSql));
        ASSERT_TRUE(conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                               "INSERT INTO items (name) SELECT printf('%d-%0500d', i, 0) FROM n"));
        EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA auto_vacuum").value(), 0);
    }
    auto store = Store::open(dir.path, false).value();
    auto db = store->db("old", test_support::kItems).value();
    EXPECT_EQ(item_count(*db), 2000);
    auto mode = with_raw_connection(*db->raw(), [](Connection& c) {
        return c.query_one<std::int64_t>("PRAGMA auto_vacuum").value();
    });
    EXPECT_EQ(mode, 2);  // incremental
    ASSERT_TRUE(db->with_transaction([](Connection& c) { return c.execute("DELETE FROM items"); }));
    const auto before = stdfs::file_size(file);
    auto freed = with_raw_connection(*db->raw(), [](Connection& c) {
        return c.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)");
    });
    ASSERT_TRUE(freed);
    EXPECT_LT(stdfs::file_size(file), before / 4);
}

// With a space reserve, a database's log holds no more pages waiting to be
// copied into its file than the reserve's size, even with room to spare on
// the disk (where the bound is a quarter of it): on a full disk the copy
// needs that much new room, which only the reserve gives. So the file holds
// all but that much of what was written, whether the background thread or
// the commits copied it. Written in fewer log frames than would have the
// thread copy anything without a bound.
TEST(StoreTest, TheLogWaitingToBeCopiedStaysWithinTheReserve) {
    TempDir dir;
    auto store = Store::open(dir.path, false, 1 << 20).value();
    store->keep_space_reserve();
    ASSERT_EQ(stdfs::file_size(dir.path / "velk.reserve"), 1u << 20);
    auto db = store->db("bounded", test_support::kItems).value();
    const std::string pad(8000, 'p');
    // 130 rows of 8 kB, each in the table and in its unique index: 2 MB.
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(add_item(*db, std::to_string(i) + pad));
    EXPECT_GT(stdfs::file_size(dir.path / "bounded.db"), 2'080'000u - (1u << 20) - (64u << 10));
    EXPECT_EQ(item_count(*db), 130);
}

TEST(StoreTest, MigrationsTableDdlIsExact) {
    auto store = Store::new_ephemeral();
    auto raw = store->open_and_migrate("sqs", {});
    ASSERT_TRUE(raw);
    auto sql = with_raw_connection(**raw, [](Connection& c) {
        return c.query_one<std::string>("SELECT sql FROM sqlite_master WHERE name = '_velk_migrations'").value().value();
    });
    EXPECT_EQ(sql,
              "CREATE TABLE _velk_migrations (\n             version INTEGER PRIMARY KEY,\n             applied_at TEXT "
              "NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))");
}

TEST(StoreTest, OnDiskMigrationsRunOnceAndOnlyNewOnesOnReopen) {
    TempDir dir;
    auto data = dir.path / "nested" / "velk-data";
    {
        auto store = Store::open(data, false);
        ASSERT_TRUE(store) << store.error().message;
        auto db = (*store)->db("sqs", kTwo);
        ASSERT_TRUE(db) << db.error().message;
        auto again = (*store)->db("sqs", kThree);
        ASSERT_TRUE(again);
        EXPECT_EQ(db->get(), again->get());  // same handle, migration 3 not run
        EXPECT_EQ(versions(*(*db)->raw()), (std::vector<std::int64_t>{1, 2}));
        ASSERT_TRUE(add_item(**db, "a"));
        // While open, the write-ahead log exists and is as private as the database.
        ASSERT_TRUE(stdfs::exists(data / "sqs.db-wal"));
        EXPECT_EQ(mode_of(data / "sqs.db-wal"), 0600u);
        EXPECT_EQ(mode_of(data / "sqs.db-shm"), 0600u);

        auto applied = with_raw_connection(*(*db)->raw(), [](Connection& c) {
            return c.query_one<std::string>("SELECT applied_at FROM _velk_migrations WHERE version = 1").value().value();
        });
        // 2024-01-01T12:00:00.000Z
        ASSERT_EQ(applied.size(), 24u);
        EXPECT_EQ(applied[10], 'T');
        EXPECT_EQ(applied[19], '.');
        EXPECT_EQ(applied.back(), 'Z');
        EXPECT_EQ((*store)->location("sqs"), (data / "sqs.db").string());
    }
    EXPECT_TRUE(stdfs::exists(data / "sqs.db"));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(dir.path / "nested"), 0700u);
    EXPECT_EQ(mode_of(data / "sqs.db"), 0600u);

    auto store = Store::open(data, true);
    ASSERT_TRUE(store);
    auto db = (*store)->db("sqs", kThree);
    ASSERT_TRUE(db);
    EXPECT_EQ(versions(*(*db)->raw()), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(item_count(**db), 1);  // data survived, migration 1 did not run again
    auto sync = (*db)->with_transaction([](Connection& c) -> Result<std::int64_t> {
        return c.query_one<std::int64_t>("PRAGMA synchronous").value().value();
    });
    EXPECT_EQ(sync.value(), 2);  // FULL
}

TEST(StoreTest, PragmasOnBothConnections) {
    TempDir dir;
    auto store = Store::open(dir.path, false).value();
    auto db = store->db("s3", kTwo).value();
    auto check = [](Connection& c) -> Result<std::tuple<std::string, std::int64_t, std::int64_t>> {
        auto mode = c.query_one<std::string>("PRAGMA journal_mode").value().value();
        auto sync = c.query_one<std::int64_t>("PRAGMA synchronous").value().value();
        auto fk = c.query_one<std::int64_t>("PRAGMA foreign_keys").value().value();
        return std::tuple{mode, sync, fk};
    };
    auto expected = std::tuple<std::string, std::int64_t, std::int64_t>{"wal", 1, 1};  // NORMAL
    EXPECT_EQ(db->with_transaction(check).value(), expected);
    EXPECT_EQ(with_raw_connection(*db->raw(), check).value(), expected);
}

TEST(StoreTest, InMemoryConnectionsKeepTheirJournalInMemory) {
    auto store = Store::new_ephemeral();
    auto db = store->db("s3", kTwo).value();
    auto mode = [](Connection& c) { return c.query_one<std::string>("PRAGMA journal_mode"); };
    EXPECT_EQ(db->with_transaction(mode).value(), "memory");
    EXPECT_EQ(with_raw_connection(*db->raw(), mode).value(), "memory");
    EXPECT_EQ(db->with_read(mode).value(), "memory");
}

TEST(StoreTest, MigrationsRunInVersionOrder) {
    auto store = Store::new_ephemeral();
    constexpr Migration reversed[] = {
        {2, "INSERT INTO log (v) VALUES (2);"},
        {1, "CREATE TABLE log (v INTEGER); INSERT INTO log (v) VALUES (1);"},
    };
    auto raw = store->open_and_migrate("logs", reversed);
    ASSERT_TRUE(raw) << raw.error().message;
    auto order = with_raw_connection(**raw, [](Connection& c) {
        return c.query_all<std::int64_t>("SELECT v FROM log ORDER BY rowid").value();
    });
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2}));
}

TEST(StoreTest, FailingMigrationRollsBackAloneAndKeepsEarlierOnes) {
    TempDir dir;
    constexpr Migration bad[] = {
        {1, "CREATE TABLE a (x INTEGER);"},
        {2, "CREATE TABLE b (x INTEGER); CREATE TABLE a (y INTEGER);"},
    };
    {
        auto store = Store::open(dir.path, false).value();
        auto db = store->db("kms", bad);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().status, 500);
        EXPECT_EQ(db.error().code, "InternalFailure");
        EXPECT_EQ(db.error().message, "storage error: table a already exists");
        EXPECT_EQ(store->raw_connection("kms"), nullptr);
    }
    auto store = Store::open(dir.path, false).value();
    auto raw = store->open_and_migrate("kms", std::span(bad, 1)).value();
    EXPECT_EQ(versions(*raw), (std::vector<std::int64_t>{1}));
    auto tables = with_raw_connection(*raw, [](Connection& c) {
        return c.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('a', 'b')").value();
    });
    EXPECT_EQ(tables, (std::vector<std::string>{"a"}));
}

TEST(StoreTest, EphemeralStoresAreSeparateAndNamed) {
    auto one = Store::new_ephemeral();
    auto two = Store::new_ephemeral();
    EXPECT_EQ(one->location("sqs"), "file:/velk-" + one->instance_id() + "-sqs?vfs=velk-memory");
    EXPECT_NE(one->instance_id(), two->instance_id());
    auto a = one->db("sqs", kTwo).value();
    auto b = two->db("sqs", kTwo).value();
    ASSERT_TRUE(add_item(*a, "only-in-one"));
    EXPECT_EQ(item_count(*a), 1);
    EXPECT_EQ(item_count(*b), 0);
    EXPECT_EQ(one->raw_connection("sqs"), a->raw());
    EXPECT_EQ(one->raw_connection("never"), nullptr);
}

TEST(StoreTest, RawReadRightAfterServiceWriteInEphemeralMode) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(add_item(*db, "item" + std::to_string(i)));
        // A read through the service connection leaves its statement cached;
        // it must not keep a table lock the raw connection would trip over.
        EXPECT_EQ(item_count(*db), i + 1);
        auto n = with_raw_connection(*db->raw(), [](Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM items");
        });
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->value(), i + 1);
        auto w = with_raw_transaction(*db->raw(), [&](Connection& c) {
            return c.execute("UPDATE items SET note = ?1", "raw");
        });
        ASSERT_TRUE(w) << w.error().message;
    }
    auto notes = db->with_transaction([](Connection& c) {
        return c.query_all<std::optional<std::string>>("SELECT note FROM items");
    });
    EXPECT_EQ(notes.value(), (std::vector<std::optional<std::string>>(3, "raw")));
}

TEST(StoreTest, FailingBodyLeavesDatabaseUsable) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    ASSERT_TRUE(add_item(*db, "a"));

    // An error of the service's own logic, after a write: nothing is kept and
    // the caller sees that error, not a storage error.
    auto own = db->with_transaction([](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.execute("INSERT INTO items (name) VALUES ('b')"));
        return fail(AwsError::sender_error(400, "QueueDoesNotExist", "The specified queue does not exist."));
    });
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().code, "QueueDoesNotExist");

    // A constraint violation after a write: storage error, nothing kept.
    auto dup = db->with_transaction([](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.execute("INSERT INTO items (name) VALUES ('c')"));
        if (auto r = c.execute("INSERT INTO items (name) VALUES ('a')"); !r) return fail(r.error());
        return {};
    });
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().status, 500);
    EXPECT_EQ(dup.error().message, "storage error: UNIQUE constraint failed");

    EXPECT_EQ(item_count(*db), 1);
    EXPECT_TRUE(add_item(*db, "d"));
    EXPECT_EQ(item_count(*db), 2);
}

TEST(StoreTest, ExceptionInBodyRollsBackAndReleasesLocks) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    EXPECT_THROW(db->with_transaction([](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.execute("INSERT INTO items (name) VALUES ('x')"));
        throw std::runtime_error("program fault");
    }),
                 std::runtime_error);
    // Both locks were released (a raw read does not block) and nothing stayed.
    auto n = with_raw_connection(*db->raw(), [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM items"); });
    EXPECT_EQ(n.value().value(), 0);
    EXPECT_TRUE(add_item(*db, "x"));
    EXPECT_EQ(item_count(*db), 1);
}

TEST(StoreTest, SavepointRollbackInsideServiceTransaction) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    auto r = db->with_transaction([](Connection& c) -> Result<void> {
        if (auto e = c.execute("INSERT INTO items (name) VALUES ('outer')"); !e) return fail(e.error());
        auto inner = c.transaction([](Connection& c2) -> Result<void> {
            if (auto e = c2.execute("INSERT INTO items (name) VALUES ('inner')"); !e) return fail(e.error());
            return fail(AwsError::sender_error(400, "InvalidParameterValue", "entry failed"));
        });
        EXPECT_FALSE(inner);
        return {};
    });
    ASSERT_TRUE(r);
    auto names = db->with_transaction([](Connection& c) { return c.query_all<std::string>("SELECT name FROM items"); });
    EXPECT_EQ(names.value(), (std::vector<std::string>{"outer"}));
}

TEST(StoreTest, TwoConnectionsSeeOneInMemoryDatabase) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    // The service connection sees the schema that the raw connection made.
    ASSERT_TRUE(add_item(*db, "shared"));
    auto name = with_raw_connection(*db->raw(), [](Connection& c) { return c.query_one<std::string>("SELECT name FROM items"); });
    EXPECT_EQ(name.value().value(), "shared");
}

TEST(StoreTest, ServiceWorkWaitsForTheDatabaseLock) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    std::atomic<bool> inside{false}, release{false}, done{false};
    std::thread holder([&] {
        (void)db->with_transaction([&](Connection& c) -> Result<void> {
            EXPECT_TRUE(c.execute("INSERT INTO items (name) VALUES ('first')"));
            inside = true;
            while (!release) std::this_thread::yield();
            return {};
        });
    });
    while (!inside) std::this_thread::yield();
    // The transaction holds the lock that raw-connection work takes: a try
    // finds it taken, so a reader cannot get in before the commit.
    {
        RawConnection::Lock probe(*db->raw(), /*wait=*/false);
        EXPECT_FALSE(probe.held());
    }
    std::thread reader([&] {
        auto n = with_raw_connection(*db->raw(), [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM items"); });
        EXPECT_EQ(n.value().value(), 1);  // sees the committed result, never the half-done state
        done = true;
    });
    EXPECT_FALSE(done);
    release = true;
    holder.join();
    reader.join();
    EXPECT_TRUE(done);
}

// Many threads asking for databases at once, two names in memory and on
// disk: each name gets one handle, migrated once, whichever caller opened it.
TEST(StoreTest, DatabasesAskedForAtOnceOpenOncePerName) {
    TempDir dir;
    auto on_disk = Store::open(dir.path, false);
    ASSERT_TRUE(on_disk);
    for (const auto& store : {Store::new_ephemeral(), *on_disk}) {
        constexpr int kThreads = 8;
        std::vector<std::shared_ptr<ServiceDb>> got(kThreads);
        std::vector<std::thread> askers;
        for (int i = 0; i < kThreads; ++i)
            askers.emplace_back([&, i] { got[i] = store->db(i % 2 ? "sqs" : "sns", kTwo).value(); });
        for (auto& t : askers) t.join();
        for (int i = 2; i < kThreads; ++i) EXPECT_EQ(got[i], got[i % 2]) << i;
        ASSERT_NE(got[0], got[1]);
        for (const char* name : {"sns", "sqs"}) {
            auto raw = store->raw_connection(name);
            ASSERT_TRUE(raw) << name;
            EXPECT_EQ(versions(*raw), (std::vector<std::int64_t>{1, 2})) << name;
        }
        EXPECT_EQ(store->raw_connection("sqs"), got[1]->raw());
        ASSERT_TRUE(add_item(*got[1], "one"));
        EXPECT_EQ(item_count(*store->db("sqs", kTwo).value()), 1);
    }
}

// In memory a database wanted ahead is handed out at once and opens at its
// first use: not on a thread that must not wait, which gives up instead, and
// the console's lookup by name opens it too.
TEST(StoreTest, InMemoryDatabasesWantedAheadOpenAtTheirFirstUse) {
    auto store = Store::new_ephemeral();
    const Store::Wanted wanted[] = {{"sqs", kTwo}, {"sns", kThree}};
    store->open_ahead(wanted, 0);
    auto sqs = store->db("sqs", kTwo).value();
    EXPECT_EQ(store->db("sqs", kTwo).value(), sqs);
    {
        NoWaitScope no_wait;
        auto r = add_item(*sqs, "early");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, busy_error().message);
        EXPECT_TRUE(no_wait.gave_up());
    }
    ASSERT_TRUE(add_item(*sqs, "one"));
    EXPECT_EQ(item_count(*sqs), 1);
    EXPECT_EQ(versions(*store->raw_connection("sqs")), (std::vector<std::int64_t>{1, 2}));

    auto sns = store->raw_connection("sns");
    ASSERT_TRUE(sns);
    EXPECT_EQ(versions(*sns), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(store->db("sns", kThree).value()->raw(), sns);
    EXPECT_FALSE(store->raw_connection("kms")) << "never wanted nor opened";
}

// The store's own threads open what is wanted while the same databases are
// used from another thread: each is migrated once, whoever opens it, and the
// store can go while its threads are still at work.
TEST(StoreTest, InMemoryDatabasesWantedAheadOpenOnceWhileInUse) {
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) names.push_back("db" + std::to_string(i));
    std::vector<Store::Wanted> wanted;
    for (const auto& n : names) wanted.push_back({n, kTwo});
    for (int round = 0; round < 10; ++round) {
        auto store = Store::new_ephemeral();
        store->open_ahead(wanted, 3);
        for (std::size_t i = round % 2; i < names.size(); i += 2) {
            auto db = store->db(names[i], kTwo).value();
            ASSERT_TRUE(add_item(*db, "one")) << names[i];
            EXPECT_EQ(item_count(*db), 1) << names[i];
        }
        for (const auto& n : names) {
            auto raw = store->raw_connection(n);
            ASSERT_TRUE(raw) << n;
            EXPECT_EQ(versions(*raw), (std::vector<std::int64_t>{1, 2})) << n;
        }
        Store::new_ephemeral()->open_ahead(wanted, 4);  // goes at once
    }
}

// An opening that fails in memory fails the first use, and is tried again at
// the next; on disk the wanted databases are open when open_ahead returns,
// and one that failed there is reported by `db`.
TEST(StoreTest, DatabasesWantedAheadThatFailToOpenReportItAtTheirUse) {
    constexpr Migration kBroken[] = {{1, test_support::kItemsSql}, {2, test_support::kItemsSql}};
    auto store = Store::new_ephemeral();
    const Store::Wanted broken[] = {{"bad", kBroken}};
    store->open_ahead(broken, 0);
    auto bad = store->db("bad", kBroken).value();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = add_item(*bad, "x");
        ASSERT_FALSE(r) << attempt;
        EXPECT_NE(r.error().message.find("already exists"), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(store->raw_connection("bad"));

    // No store thread, so that nothing opens it before the store goes.
    const Store::Wanted good[] = {{"sqs", kTwo}};
    store->open_ahead(good, 0);
    auto sqs = store->db("sqs", kTwo).value();
    store.reset();
    EXPECT_FALSE(add_item(*sqs, "late")) << "opened after its store has gone";

    TempDir dir;
    auto on_disk = Store::open(dir.path, false);
    ASSERT_TRUE(on_disk);
    const Store::Wanted both[] = {{"sqs", kTwo}, {"bad", kBroken}};
    (*on_disk)->open_ahead(both, 2);
    auto raw = (*on_disk)->raw_connection("sqs");
    ASSERT_TRUE(raw);
    EXPECT_EQ(versions(*raw), (std::vector<std::int64_t>{1, 2}));
    auto reported = (*on_disk)->db("bad", kBroken);
    ASSERT_FALSE(reported);
    EXPECT_NE(reported.error().message.find("already exists"), std::string::npos) << reported.error().message;
}

// Work given for a database's opening runs before anything else uses it:
// in memory, at its first use and in the order given (a step may use the
// database through every method); once it is open, at once. A failing step
// fails that use, and the next opening runs it and those after it again.
TEST(StoreTest, StepsGivenForTheOpeningRunBeforeTheFirstUse) {
    auto store = Store::new_ephemeral();
    const Store::Wanted wanted[] = {{"sqs", kTwo}};
    store->open_ahead(wanted, 0);  // no store thread: the first use opens it
    auto db = store->db("sqs", kTwo).value();
    std::vector<std::string> ran;
    int refusals = 1;
    ASSERT_TRUE(db->when_open([&](ServiceDb& opened) -> Result<void> {
        ran.push_back("first");
        if (auto r = add_item(opened, "from the first step"); !r) return fail(std::move(r.error()));
        return {};
    }));
    ASSERT_TRUE(db->when_open([&](ServiceDb& opened) -> Result<void> {
        ran.push_back("second");
        if (refusals-- > 0) return fail(error::sqlite_error("refused once"));
        EXPECT_EQ(item_count(opened), 1);
        return {};
    }));
    EXPECT_TRUE(ran.empty()) << "nothing runs before the opening";

    auto refused = add_item(*db, "one");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused once"), std::string::npos) << refused.error().message;
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

    ASSERT_TRUE(add_item(*db, "one"));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "second"})) << "the done step is not run again";
    EXPECT_EQ(item_count(*db), 2);

    ASSERT_TRUE(db->when_open([&](ServiceDb&) -> Result<void> {
        ran.push_back("late");
        return {};
    }));
    EXPECT_EQ(ran.back(), "late") << "an open database runs a step at once";
    auto failing = db->when_open([](ServiceDb&) -> Result<void> { return fail(error::sqlite_error("no")); });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, error::sqlite_error("no").message);

    TempDir dir;
    auto on_disk = Store::open(dir.path, false);
    ASSERT_TRUE(on_disk);
    auto disk_db = (*on_disk)->db("sqs", kTwo).value();
    bool disk_ran = false;
    ASSERT_TRUE(disk_db->when_open([&](ServiceDb& opened) -> Result<void> {
        disk_ran = true;
        EXPECT_EQ(item_count(opened), 0);
        return {};
    }));
    EXPECT_TRUE(disk_ran);
}

// The store's own thread opens a database while its service is still being
// made: a step given meanwhile runs on whichever thread opens it, exactly
// once, and always before the first use.
TEST(StoreTest, StepsGivenWhileAStoreThreadOpensRunOnceBeforeTheFirstUse) {
    for (int round = 0; round < 20; ++round) {
        auto store = Store::new_ephemeral();
        const Store::Wanted wanted[] = {{"sqs", kTwo}};
        store->open_ahead(wanted, 1);
        auto db = store->db("sqs", kTwo).value();
        std::atomic<int> runs{0};
        ASSERT_TRUE(db->when_open([&](ServiceDb& opened) -> Result<void> {
            ++runs;
            if (auto r = add_item(opened, "step"); !r) return fail(std::move(r.error()));
            return {};
        }));
        auto id = add_item(*db, "use");
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, 2) << "the step's row comes first";
        EXPECT_EQ(runs.load(), 1);
    }
}

// A thread that must not wait: while another thread holds the database, its
// transaction does not run, fails as busy and marks the scope; once the lock
// is free the same call runs as usual, and a thread outside any scope waits.
TEST(StoreTest, NoWaitScopeGivesUpOnALockedDatabaseInsteadOfWaiting) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    ASSERT_TRUE(add_item(*db, "first"));
    auto count = [&] {
        return db->with_read([](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM items"); });
    };

    test_support::HeldLock holder(*db);
    {
        NoWaitScope outer;
        bool ran = false;
        {
            NoWaitScope inner;
            auto r = db->with_transaction([&](Connection&) -> Result<void> {
                ran = true;
                return {};
            });
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, busy_error().message);
            EXPECT_TRUE(inner.gave_up());
            auto read = count();
            EXPECT_FALSE(read);
        }
        EXPECT_FALSE(ran);
        EXPECT_FALSE(outer.gave_up()) << "a miss is recorded on the innermost scope only";
    }
    EXPECT_FALSE(NoWaitScope::active());
    holder.release();

    NoWaitScope free_now;
    auto n = count();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value(), 1);
    EXPECT_FALSE(free_now.gave_up());
}

// In memory a read holds the database lock shared: other reads run beside
// it, a write waits for it, and it cannot write.
TEST(StoreTest, InMemoryReadsRunBesideEachOtherButNotBesideAWrite) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    ASSERT_TRUE(add_item(*db, "committed"));
    auto count = [](Connection& c) -> Result<std::int64_t> {
        auto n = c.query_one<std::int64_t>("SELECT COUNT(*) FROM items");
        if (!n) return fail(n.error());
        return n->value();
    };

    std::atomic<bool> inside{false}, release{false};
    std::thread reader([&] {
        auto r = db->with_read([&](Connection& c) -> Result<std::int64_t> {
            auto n = count(c);
            inside = true;
            while (!release.load()) std::this_thread::yield();
            return n;
        });
        EXPECT_EQ(r.value(), 1);
    });
    while (!inside.load()) std::this_thread::yield();
    {
        NoWaitScope no_wait(true);
        auto beside = db->with_read(count);
        ASSERT_TRUE(beside) << beside.error().message;
        EXPECT_EQ(*beside, 1);
        EXPECT_FALSE(no_wait.gave_up());
        auto wrote = db->with_transaction([](Connection& c) { return c.insert("INSERT INTO items (name) VALUES ('x')"); });
        ASSERT_FALSE(wrote);
        EXPECT_EQ(wrote.error().message, busy_error().message);
        EXPECT_TRUE(no_wait.gave_up());
    }
    release = true;
    reader.join();

    ASSERT_TRUE(add_item(*db, "after"));
    EXPECT_EQ(db->with_read(count).value(), 2);
    auto sneaked = db->with_read([](Connection& c) { return c.insert("INSERT INTO items (name) VALUES ('sneaked')"); });
    ASSERT_FALSE(sneaked);
    EXPECT_NE(sneaked.error().message.find("readonly"), std::string::npos) << sneaked.error().message;
    EXPECT_EQ(db->with_read(count).value(), 2);
}

TEST(StoreDeathTest, AReadCallingIntoItsOwnInMemoryDatabaseAbortsInsteadOfDeadlocking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    EXPECT_DEATH((void)db->with_read([&](Connection&) -> Result<void> {
        return db->with_transaction([](Connection&) -> Result<void> { return {}; });
    }),
                 "");
}

TEST(StoreDeathTest, CallingIntoOwnDatabaseFromABodyAbortsInsteadOfDeadlocking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kTwo).value();
    EXPECT_DEATH((void)db->with_transaction([&](Connection&) -> Result<void> {
        return with_raw_connection(*db->raw(), [](Connection&) -> Result<void> { return {}; });
    }),
                 "");
}

TEST(StoreTest, BlobDirectories) {
    stdfs::path root;
    {
        auto store = Store::new_ephemeral();
        auto dir = store->blob_dir("s3");
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_TRUE(stdfs::is_directory(*dir));
        EXPECT_EQ(dir->filename(), "s3");
        root = dir->parent_path();
        auto prefix = "velk-" + std::to_string(::getpid()) + "-";
        EXPECT_EQ(root.filename().string().rfind(prefix, 0), 0u);
        EXPECT_EQ(root.filename().string().size(), prefix.size() + 36);
        EXPECT_EQ(root.parent_path(), stdfs::temp_directory_path());
        EXPECT_EQ(mode_of(root), 0700u);
        EXPECT_EQ(store->blob_dir("s3").value(), *dir);
    }
    EXPECT_FALSE(stdfs::exists(root));

    TempDir dir;
    {
        auto store = Store::open(dir.path, false).value();
        auto blobs = store->blob_dir("s3").value();
        EXPECT_EQ(blobs, dir.path / "s3");
    }
    EXPECT_TRUE(stdfs::is_directory(dir.path / "s3"));  // persists with a data directory
}

TEST(StoreTest, CannotCreateDataDir) {
    TempDir dir;
    stdfs::create_directories(dir.path);
    auto file = dir.path / "file";
    { FILE* f = fopen(file.c_str(), "w"); fclose(f); }
    auto store = Store::open(file / "data", false);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().status, 500);
    EXPECT_EQ(store.error().code, "InternalFailure");
    EXPECT_EQ(store.error().message.rfind("cannot create data dir " + (file / "data").string() + ": ", 0), 0u)
        << store.error().message;
}

TEST(StoreTest, RawTransactionCommitsOrRollsBack) {
    auto store = Store::new_ephemeral();
    auto raw = store->open_and_migrate("lua-docs", kTwo).value();
    auto bad = with_raw_transaction(*raw, [](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.in_transaction());
        EXPECT_TRUE(c.execute("INSERT INTO items (name) VALUES ('a')"));
        return fail(AwsError::sender_error(400, "ValidationException", "no"));
    });
    EXPECT_EQ(bad.error().code, "ValidationException");
    auto good = with_raw_transaction(*raw, [](Connection& c) { return c.execute("INSERT INTO items (name) VALUES ('b')"); });
    EXPECT_EQ(good.value(), 1);
    auto names = with_raw_connection(*raw, [](Connection& c) {
        EXPECT_FALSE(c.in_transaction());
        return c.query_all<std::string>("SELECT name FROM items").value();
    });
    EXPECT_EQ(names, (std::vector<std::string>{"b"}));
}

TEST(StoreTest, RelativeDataDirThatLooksLikeAUriIsAPath) {
    TempDir dir;
    stdfs::create_directories(dir.path);
    auto old = stdfs::current_path();
    stdfs::current_path(dir.path);
    {
        auto store = Store::open("file:data?mode=memory", false).value();
        auto db = store->db("sqs", kTwo);
        EXPECT_TRUE(db) << db.error().message;
    }
    stdfs::current_path(old);
    EXPECT_TRUE(stdfs::exists(dir.path / "file:data?mode=memory" / "sqs.db"));
}

TEST(StoreTest, OneStorePerDataDirectory) {
    TempDir dir;
    {
        auto first = Store::open(dir.path, false);
        ASSERT_TRUE(first) << first.error().message;
        auto second = Store::open(dir.path, false);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, "InternalFailure");
        EXPECT_EQ(second.error().message,
                  "data directory " + dir.path.string() + " is in use by another velk-server");
        EXPECT_EQ(mode_of(dir.path / "velk.lock"), 0600u);
        // Another directory is no obstacle.
        EXPECT_TRUE(Store::open(dir.path / "other", false));
    }
    EXPECT_TRUE(Store::open(dir.path, false));  // released with the store
}

// A link planted in the place of a database file or its journal must not make
// the store open, write or chmod what the link points to.
TEST(StoreTest, SymbolicLinksInPlaceOfDatabaseFilesAreRefused) {
    for (std::string planted : {"sqs.db", "sqs.db-wal", "sqs.db-shm"}) {
        SCOPED_TRACE(planted);
        TempDir dir;
        stdfs::create_directories(dir.path / "data");
        auto target = dir.path / "target";
        { FILE* f = fopen(target.c_str(), "w"); fputs("precious", f); fclose(f); }
        ::chmod(target.c_str(), 0644);
        stdfs::create_symlink(target, dir.path / "data" / planted);

        auto store = Store::open(dir.path / "data", false).value();
        auto db = store->db("sqs", kTwo);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message, "storage error: unable to open database file: " +
                                          (dir.path / "data" / planted).string() + " is a symbolic link");
        EXPECT_EQ(mode_of(target), 0644u);
        EXPECT_EQ(stdfs::file_size(target), 8u);
        EXPECT_FALSE(store->db("sqs", kTwo));  // refused again, nothing half-open
    }
}

TEST(StoreTest, ExistingDatabaseFileIsMadePrivate) {
    TempDir dir;
    stdfs::create_directories(dir.path);
    { FILE* f = fopen((dir.path / "sqs.db").c_str(), "w"); fclose(f); }
    ::chmod((dir.path / "sqs.db").c_str(), 0666);
    auto store = Store::open(dir.path, false).value();
    ASSERT_TRUE(store->db("sqs", kTwo));
    EXPECT_EQ(mode_of(dir.path / "sqs.db"), 0600u);
}

TEST(StoreTest, RefusesNamesThatAreNotPlain) {
    auto store = Store::new_ephemeral();
    for (auto name : {"", "../x", "a/b", "x?vfs=unix", ".hidden"}) {
        auto db = store->db(name, kTwo);
        EXPECT_FALSE(db) << name;
    }
}

// Sixteen writers move one unit at a time between two rows and count their
// commits; readers check that both rows always add up (no transaction seen
// half done) and that the count is never below what a writer had been told
// was committed before the read began.
TEST(StoreTest, ReadsSeeWholeAcknowledgedTransactionsBesideSixteenWriters) {
    constexpr Migration kLedger[] = {
        {1, "CREATE TABLE ledger (id INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
            "INSERT INTO ledger VALUES (1, 100000), (2, 0), (3, 0);"},
    };
    TempDir dir;
    struct Mode {
        const char* name;
        std::shared_ptr<Store> store;
    };
    Mode modes[] = {{"on disk", Store::open(dir.path, false).value()}, {"ephemeral", Store::new_ephemeral()}};
    for (auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        auto db = mode.store->db("ledger", kLedger).value();
        std::atomic<std::int64_t> acknowledged{0};
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, torn{0}, stale{0}, failed{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < 16; ++w)
            threads.emplace_back([&] {
                // The readers are under way before the first write, so the
                // two overlap however the threads are scheduled.
                while (reads.load() + failed.load() < 4) std::this_thread::yield();
                for (int i = 0; i < 150; ++i) {
                    auto n = db->with_transaction([](Connection& c) -> Result<std::int64_t> {
                        if (auto r = c.execute("UPDATE ledger SET v = v - 1 WHERE id = 1"); !r) return fail(r.error());
                        if (auto r = c.execute("UPDATE ledger SET v = v + 1 WHERE id = 2"); !r) return fail(r.error());
                        if (auto r = c.execute("UPDATE ledger SET v = v + 1 WHERE id = 3"); !r) return fail(r.error());
                        auto n = c.query_one<std::int64_t>("SELECT v FROM ledger WHERE id = 3");
                        if (!n) return fail(n.error());
                        return **n;
                    });
                    if (!n) { ++failed; continue; }
                    std::int64_t seen = acknowledged.load();
                    while (seen < *n && !acknowledged.compare_exchange_weak(seen, *n)) {}
                }
            });
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                do {
                    const std::int64_t before = acknowledged.load();
                    // One statement per row: the transaction, not the
                    // statement, has to hold them together.
                    auto row = db->with_read([](Connection& c) -> Result<std::array<std::int64_t, 3>> {
                        std::array<std::int64_t, 3> v{};
                        for (int id = 1; id <= 3; ++id) {
                            auto got = c.query_one<std::int64_t>("SELECT v FROM ledger WHERE id = ?1", id);
                            if (!got) return fail(got.error());
                            v[id - 1] = **got;
                        }
                        return v;
                    });
                    if (!row) { ++failed; continue; }
                    ++reads;
                    const auto [from, to, count] = *row;
                    if (from + to != 100000 || to != count) ++torn;
                    if (count < before) ++stale;
                } while (!stop.load());
            });
        for (auto& t : threads) t.join();
        stop = true;
        for (auto& t : readers) t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(stale.load(), 0);
        EXPECT_EQ(acknowledged.load(), 16 * 150);
    }
}

// A database of one committed item on disk, whose log a reader may hold.
struct ReaderDb {
    TempDir dir;
    std::shared_ptr<Store> store = Store::open(dir.path, false, 1 << 20).value();
    std::shared_ptr<ServiceDb> db = store->db("reader", kTwo).value();
    RawConnection& raw = *db->raw();

    ReaderDb() { EXPECT_TRUE(add_item(*db, "committed")); }
    // Whether a copy of the whole log finds a reader of another process in it.
    bool finds_reader() {
        RawConnection::Lock lock(raw);
        return raw.copy_log_finds_reader();
    }
};

// A read begun while the log is empty holds a snapshot of the database file
// alone (SQLite's read lock 0), which the copy of an empty log does not
// wait for. Only one of another process counts as holding the log: this
// process's readers end with their calls, and under steady reads of its
// own clients one of them is on that lock nearly always.
TEST(StoreTest, OnlyAReaderOfAnotherProcessOnAnEmptyLogHoldsIt) {
    ReaderDb r;
    ASSERT_FALSE(r.finds_reader());  // the log copied and emptied
    ASSERT_EQ(stdfs::file_size(r.dir.path / "reader.db-wal"), 0u);

    {
        std::promise<void> holding, release;
        auto released = release.get_future().share();
        std::thread reader([&] {
            auto read = r.db->with_read([&](Connection& c) -> Result<std::int64_t> {
                auto n = c.query_one<std::int64_t>("SELECT COUNT(*) FROM items");
                holding.set_value();
                released.wait();
                if (!n) return fail(n.error());
                return n->value();
            });
            EXPECT_EQ(read.value(), 1);
        });
        holding.get_future().wait();
        EXPECT_FALSE(r.finds_reader());
        EXPECT_FALSE(r.raw.log_pinned());
        release.set_value();
        reader.join();
    }

    OutsideReader outside(r.dir.path / "reader.db");
    ASSERT_EQ(outside.first_line(), "holding");
    EXPECT_TRUE(r.finds_reader());
    EXPECT_TRUE(r.raw.log_pinned());
    EXPECT_EQ(outside.end(), 0);
    EXPECT_FALSE(r.finds_reader());  // its snapshot ended with it
}

// A copy kept from SQLite's checkpoint lock for all of its second (another
// pass holds it: a slow disk's sync under the background copy, a checkpoint
// of another process) learns nothing of the log: a reader of another
// process that a copy last found there still holds it, so that freeing work
// is refused naming it rather than given the margin and the reserve.
TEST(StoreTest, ACopyKeptFromTheCheckpointLockKeepsTheReaderItFound) {
    ReaderDb r;
    ASSERT_FALSE(r.finds_reader());
    OutsideReader outside(r.dir.path / "reader.db");
    ASSERT_EQ(outside.first_line(), "holding");
    ASSERT_TRUE(add_item(*r.db, "kept in the log by the reader"));
    ASSERT_TRUE(r.finds_reader());
    ASSERT_TRUE(r.raw.log_pinned());

    // Another connection's checkpoint waits for that reader in its busy
    // handler, holding the checkpoint lock meanwhile, until let go.
    struct Waiting {
        std::promise<void> holding;
        bool told = false;
        std::atomic<bool> let_go{false};
    } waiting;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((r.dir.path / "reader.db").c_str(), &other), SQLITE_OK);
    // It finds the database in WAL mode on its first read.
    ASSERT_EQ(sqlite3_exec(other, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_handler(
        other,
        [](void* arg, int) -> int {
            auto* w = static_cast<Waiting*>(arg);
            if (!w->told) {
                w->told = true;
                w->holding.set_value();
            }
            if (w->let_go.load()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 1;
        },
        &waiting);
    auto held = waiting.holding.get_future();
    std::thread checkpoint(
        [&] { (void)sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); });
    const bool holding = held.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(holding) << "the other checkpoint never waited for the reader";
    if (holding) {
        EXPECT_TRUE(r.finds_reader());
        EXPECT_TRUE(r.raw.log_pinned());
    }
    waiting.let_go = true;
    checkpoint.join();
    sqlite3_close(other);

    EXPECT_EQ(outside.end(), 0);
    EXPECT_FALSE(r.finds_reader());  // its snapshot ended with it
}

TEST(StoreTest, OnDiskReadsRunWhileTheWriterHoldsTheLockAndCannotWrite) {
    TempDir dir;
    auto store = Store::open(dir.path, false).value();
    auto db = store->db("sqs", kTwo).value();
    ASSERT_TRUE(add_item(*db, "committed"));

    std::atomic<bool> writing{false}, release{false};
    std::thread writer([&] {
        auto r = db->with_transaction([&](Connection& c) -> Result<void> {
            if (auto a = c.insert("INSERT INTO items (name) VALUES ('open')"); !a) return fail(a.error());
            writing = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
        EXPECT_TRUE(r);
    });
    while (!writing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The writer holds the database lock and an open transaction: a read
    // neither waits for it nor sees its row.
    auto count = [](Connection& c) -> Result<std::int64_t> {
        auto n = c.query_one<std::int64_t>("SELECT COUNT(*) FROM items");
        if (!n) return fail(n.error());
        return n->value();
    };
    auto during = db->with_read(count);
    release = true;
    writer.join();
    ASSERT_TRUE(during);
    EXPECT_EQ(*during, 1);
    EXPECT_EQ(db->with_read(count).value(), 2);

    auto wrote = db->with_read([](Connection& c) { return c.insert("INSERT INTO items (name) VALUES ('sneaked')"); });
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().message.find("readonly"), std::string::npos) << wrote.error().message;
    EXPECT_EQ(db->with_read(count).value(), 2);
}

// The operating system's writes as SQLite's unix layer makes them, failing
// with EDQUOT (the user's quota used up) for the logs ("-wal") while
// `quota_used_up` is set: SQLite calls that failed write "disk I/O error".
std::atomic<bool> quota_used_up{false};
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);
PwriteCall os_pwrite = nullptr;
PwriteCall os_pwrite64 = nullptr;
WriteCall os_write = nullptr;

bool refused_for_quota(int fd) {
    if (!quota_used_up.load()) return false;
    std::error_code ec;
    const std::string path = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec || !path.ends_with("-wal")) return false;
    errno = EDQUOT;
    return true;
}
ssize_t pwrite_within_quota(int fd, const void* data, size_t n, off_t at) {
    return refused_for_quota(fd) ? -1 : os_pwrite(fd, data, n, at);
}
ssize_t pwrite64_within_quota(int fd, const void* data, size_t n, off_t at) {
    return refused_for_quota(fd) ? -1 : os_pwrite64(fd, data, n, at);
}
ssize_t write_within_quota(int fd, const void* data, size_t n) {
    return refused_for_quota(fd) ? -1 : os_write(fd, data, n);
}

// Puts the writes above in SQLite's unix layer for the scope's life.
class QuotaOnLogs {
public:
    QuotaOnLogs() : unix_(sqlite3_vfs_find("unix")) {
        os_pwrite = reinterpret_cast<PwriteCall>(unix_->xGetSystemCall(unix_, "pwrite"));
        os_pwrite64 = reinterpret_cast<PwriteCall>(unix_->xGetSystemCall(unix_, "pwrite64"));
        os_write = reinterpret_cast<WriteCall>(unix_->xGetSystemCall(unix_, "write"));
        unix_->xSetSystemCall(unix_, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(pwrite_within_quota));
        unix_->xSetSystemCall(unix_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(pwrite64_within_quota));
        unix_->xSetSystemCall(unix_, "write", reinterpret_cast<sqlite3_syscall_ptr>(write_within_quota));
    }
    ~QuotaOnLogs() {
        quota_used_up = false;
        for (const char* call : {"pwrite", "pwrite64", "write"}) unix_->xSetSystemCall(unix_, call, nullptr);
    }

private:
    sqlite3_vfs* unix_;
};

// A write that fails for want of room, though SQLite words it as an I/O
// error (a sync on a file system that writes back later, as FUSE's cache
// does for fuse-overlayfs; here a write past the quota), is a full disk:
// answered with the full-disk error and rolled back, and the store serves
// the writes after it. With a reserve, whose log the store watches, and
// without one.
TEST(StoreTest, AWriteThatFindsNoRoomIsAFullDiskWhateverSqliteCallsIt) {
    for (const std::uint64_t reserve : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
        SCOPED_TRACE(reserve);
        TempDir dir;
        auto store = Store::open(dir.path, false, reserve).value();
        auto db = store->db("quota", test_support::kItems).value();
        ASSERT_TRUE(add_item(*db, "before"));
        {
            QuotaOnLogs quota;
            quota_used_up = true;
            const std::string pad(20000, 'q');
            auto refused = add_item(*db, "refused" + pad);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, "storage error: database or disk is full");
            EXPECT_EQ(refused.error().status, 500);
        }
        EXPECT_EQ(item_count(*db), 1);
        auto after = add_item(*db, "after");
        EXPECT_TRUE(after) << after.error().message;
        EXPECT_EQ(item_count(*db), 2);
    }
}

}  // namespace
}  // namespace velk::core::store
