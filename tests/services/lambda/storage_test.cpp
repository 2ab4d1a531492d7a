// The invocations table stays bounded: finished rows beyond what the
// console lists are dropped, and a finished row keeps no job.
#include "services/lambda/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

using namespace velk;

namespace {

constexpr std::string_view kFunction = "arn:aws:lambda:us-east-1:111111111111:function:f";
constexpr std::string_view kOther = "arn:aws:lambda:us-east-1:111111111111:function:g";
constexpr std::string_view kElsewhere = "arn:aws:lambda:eu-west-1:111111111111:function:f";

class LambdaStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto opened = store->db("lambda", lambda::storage::migrations());
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
    }

    template <class F>
    void tx(F&& body) {
        auto r = db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> { return body(c); });
        ASSERT_TRUE(r) << r.error().display();
    }

    void queue(std::string_view id, std::string_view arn, std::int64_t created) {
        tx([&](core::sqlite::Connection& c) {
            return lambda::storage::insert_invocation_row(c, id, arn, R"({"event":"x"})", "queued", created, "async");
        });
    }

    void finish(std::string_view id, std::string_view state, std::int32_t attempts = 1) {
        tx([&](core::sqlite::Connection& c) -> core::Result<void> {
            auto n = lambda::storage::set_invocation_outcome(c, id, state, attempts, 0, "null", "logs");
            if (!n) return core::fail(std::move(n.error()));
            return {};
        });
    }

    std::int64_t count(std::string_view where) {
        auto n = db->with_transaction([&](core::sqlite::Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM invocations WHERE " + std::string(where));
        });
        EXPECT_TRUE(n);
        return n && *n ? **n : -1;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<core::store::ServiceDb> db;
};

TEST_F(LambdaStorageTest, TenThousandFinishedInvocationsLeaveABoundedTable) {
    // Work that must stay: a run waiting for its retry, one never run, and
    // another region's finished run.
    queue("retry", kFunction, 0);
    finish("retry", "queued", 1);
    queue("waiting", kOther, 1);
    queue("elsewhere", kElsewhere, 2);
    finish("elsewhere", "succeeded");
    for (int i = 0; i < 10000; ++i) {
        std::string id = "i" + std::to_string(i);
        queue(id, i % 2 ? kFunction : kOther, 10 + i);
        finish(id, i % 3 ? "succeeded" : "failed", 3);
    }
    // The newest 100 of the region, the retry and the waiting run, and the
    // other region's row.
    EXPECT_EQ(count("1"), 103);
    EXPECT_EQ(count("id IN ('retry', 'waiting', 'elsewhere')"), 3);
    EXPECT_EQ(count("state IN ('succeeded', 'failed') AND job != ''"), 0);
    EXPECT_EQ(count("state = 'queued' AND job = ''"), 0);

    auto listed = db->with_transaction([](core::sqlite::Connection& c) {
        return lambda::storage::select_recent_invocations(c, "arn:aws:lambda:us-east-1:111111111111:function:", 100);
    });
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 100u);
    EXPECT_EQ(listed->front().id, "i9999");
    EXPECT_EQ(listed->back().id, "i9900");
}

TEST_F(LambdaStorageTest, DeletingAFunctionDiscardsItsQueuedRunsOnly) {
    tx([](core::sqlite::Connection& c) {
        return lambda::storage::insert_function(c, kFunction, "{}", "", "{}");
    });
    queue("mine", kFunction, 1);
    queue("done", kFunction, 2);
    finish("done", "succeeded");
    queue("running", kFunction, 3);
    tx([](core::sqlite::Connection& c) { return lambda::storage::set_invocation_state(c, "running", "running"); });
    queue("theirs", kOther, 4);
    tx([](core::sqlite::Connection& c) -> core::Result<void> {
        auto n = lambda::storage::delete_function(c, kFunction);
        if (!n) return core::fail(std::move(n.error()));
        EXPECT_EQ(*n, 1);
        return {};
    });
    EXPECT_EQ(count("id = 'mine'"), 0);
    EXPECT_EQ(count("id IN ('done', 'running', 'theirs')"), 3);
}

// The worker's claim: the oldest queued row that is due and whose function
// is free, whatever the rows' due times; running rows and later retries
// wait.
TEST_F(LambdaStorageTest, AClaimTakesTheOldestDueRowOfAFreeFunction) {
    queue("f1", kFunction, 1);
    queue("g1", kOther, 2);
    queue("f2", kFunction, 3);
    queue("e1", kElsewhere, 4);
    tx([](core::sqlite::Connection& c) -> core::Result<void> {
        auto r = c.execute("UPDATE invocations SET due = 1000 WHERE id = 'g1'");
        if (!r) return core::fail(std::move(r.error()));
        return {};
    });
    auto claim = [&](std::int64_t now, std::string busy) -> std::string {
        auto row = db->with_transaction([&](core::sqlite::Connection& c) {
            return lambda::storage::select_due_invocation(c, now, busy);
        });
        EXPECT_TRUE(row) << row.error().display();
        return row && *row ? (*row)->id : std::string("none");
    };
    std::string f_busy = "[\"" + std::string(kFunction) + "\"]";
    EXPECT_EQ(claim(10, "[]"), "f1");
    EXPECT_EQ(claim(10, f_busy), "e1") << "g1's retry is not due yet";
    EXPECT_EQ(claim(1000, f_busy), "g1");
    tx([](core::sqlite::Connection& c) { return lambda::storage::set_invocation_state(c, "f1", "running"); });
    EXPECT_EQ(claim(10, "[]"), "f2");
    EXPECT_EQ(claim(1000, "[]"), "g1");
    EXPECT_EQ(claim(10, "[\"" + std::string(kFunction) + "\", \"" + std::string(kElsewhere) + "\"]"), "none");
}

}  // namespace
