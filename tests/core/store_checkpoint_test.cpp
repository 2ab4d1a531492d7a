// Write-ahead-log checkpoints of on-disk databases happen beside the writers:
// committed pages reach the database file without any commit copying them,
// and everything written is there after the store is closed and reopened.
#include "core/store.h"

#include "core/request.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velk::core::store {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr Migration kBlobs[] = {{1, "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data TEXT NOT NULL);"}};

using velk::test_support::eventually;

std::int64_t count_rows(ServiceDb& db) {
    return db
        .with_transaction([](sqlite::Connection& c) -> Result<std::int64_t> {
            auto n = c.query_one<std::int64_t>("SELECT COUNT(*) FROM blobs");
            if (!n) return fail(n.error());
            return n->value_or(-1);
        })
        .value();
}

TEST(StoreCheckpoints, CommittedPagesReachTheFileAndSurviveReopening) {
    auto dir = stdfs::temp_directory_path() / ("velk-test-" + new_uuid_string());
    constexpr int kCommits = 40, kRows = 200;
    const std::string payload(1000, 'p');
    {
        auto store = Store::open(dir, false).value();
        auto db = store->db("sqs", kBlobs).value();
        auto file_before = stdfs::file_size(dir / "sqs.db");
        // About 2,000 pages of log, well past the size that starts a
        // checkpoint and far below the size at which a commit would copy
        // pages itself.
        for (int i = 0; i < kCommits; ++i) {
            auto r = db->with_transaction([&](sqlite::Connection& c) -> Result<void> {
                for (int j = 0; j < kRows; ++j)
                    if (auto ins = c.insert("INSERT INTO blobs (data) VALUES (?1)", payload); !ins)
                        return fail(ins.error());
                return {};
            });
            ASSERT_TRUE(r) << r.error().display();
        }
        EXPECT_TRUE(eventually([&] { return stdfs::file_size(dir / "sqs.db") > file_before + 1'000'000; }))
            << "no pages were copied into the database file";
        EXPECT_EQ(count_rows(*db), kCommits * kRows);
    }
    {
        auto store = Store::open(dir, false).value();
        auto db = store->db("sqs", kBlobs).value();
        EXPECT_EQ(count_rows(*db), kCommits * kRows);
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

// At shutdown every database's log is copied into its file and emptied at
// once, while the services still hold their connections, so that closing
// them afterwards has nothing left to copy or sync.
TEST(StoreCheckpoints, CheckpointAllEmptiesEveryLogAndKeepsEveryRow) {
    auto dir = stdfs::temp_directory_path() / ("velk-test-" + new_uuid_string());
    const std::string names[] = {"sqs", "sns", "kinesis"};
    {
        auto store = Store::open(dir, false).value();
        std::vector<std::shared_ptr<ServiceDb>> dbs;
        for (const auto& name : names) {
            dbs.push_back(store->db(name, kBlobs).value());
            auto r = dbs.back()->with_transaction([&](sqlite::Connection& c) -> Result<void> {
                for (int j = 0; j < 50; ++j)
                    if (auto ins = c.insert("INSERT INTO blobs (data) VALUES (?1)", name); !ins)
                        return fail(ins.error());
                return {};
            });
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_GT(stdfs::file_size(dir / (name + ".db-wal")), 0u);
        }
        store->checkpoint_all();
        for (const auto& name : names) EXPECT_EQ(stdfs::file_size(dir / (name + ".db-wal")), 0u) << name;
        // The connections still work after it.
        for (auto& db : dbs) EXPECT_EQ(count_rows(*db), 50);
    }
    {
        auto store = Store::open(dir, false).value();
        for (const auto& name : names) EXPECT_EQ(count_rows(*store->db(name, kBlobs).value()), 50) << name;
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

TEST(StoreCheckpoints, CheckpointAllOfAnEphemeralStoreDoesNothing) {
    auto store = Store::new_ephemeral();
    auto db = store->db("sqs", kBlobs).value();
    store->checkpoint_all();
    EXPECT_EQ(count_rows(*db), 0);
}

}  // namespace
}  // namespace velk::core::store
