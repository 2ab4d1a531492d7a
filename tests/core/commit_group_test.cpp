#include "core/commit_group.h"

#include "core/store.h"
#include "support/held_lock.h"
#include "support/items_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velk::core::store {
namespace {

using sqlite::Connection;

using test_support::kItems;

// Many writers at once, some of whose bodies fail: each gets the answer a
// transaction of its own would have given it, and only the failed bodies'
// writes are missing.
TEST(CommitGroup, ConcurrentWritersGetTheirOwnAnswers) {
    auto store = Store::new_ephemeral();
    auto db = store->db("items", kItems).value();
    CommitGroup group;
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0}, failed{0}, wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                bool fails = i % 5 == 0;
                auto name = std::to_string(t) + "-" + std::to_string(i);
                auto r = group.run<std::string>(*db, [&](Connection& c) -> Result<std::string> {
                    if (auto w = c.insert("INSERT INTO items (name) VALUES (?1)", name); !w) return fail(w.error());
                    // Written, then refused: the write must not survive.
                    if (fails) return fail(AwsError::sender_error(400, "Refused", name));
                    return name;
                });
                if (fails) {
                    (!r && r.error().message == name) ? ++failed : ++wrong;
                } else {
                    (r && *r == name) ? ++ok : ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), kThreads * kEach / 5);
    EXPECT_EQ(ok.load() + failed.load(), kThreads * kEach);
    EXPECT_EQ(test_support::item_count(*db), ok.load());
}

// A leader's caller gets its answer once its own body is committed: the
// bodies that arrived meanwhile are led by the group's relay, not by their
// callers nor by the leader. A caller alone runs its body itself.
TEST(CommitGroup, BodiesThatArriveWhileAGroupCommitsAreLedByTheRelay) {
    auto store = Store::new_ephemeral();
    auto db = store->db("items", kItems).value();
    CommitGroup group;
    auto insert = [](Connection& c, const std::string& name) -> Result<std::thread::id> {
        if (auto w = c.insert("INSERT INTO items (name) VALUES (?1)", name); !w) return fail(w.error());
        return std::this_thread::get_id();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto alone = group.run<std::thread::id>(*db, [&](Connection& c) { return insert(c, "alone " + std::to_string(round)); });
        ASSERT_TRUE(alone);
        // (After a round the relay may still be on its way to sleep, and
        // then leads a caller that comes meanwhile.)
        if (round == 0) EXPECT_EQ(*alone, std::this_thread::get_id());

        constexpr std::size_t kLater = 4;
        std::atomic<bool> inside{false};
        std::thread::id leader_id;
        std::thread leader([&] {
            leader_id = std::this_thread::get_id();
            auto r = group.run<std::thread::id>(*db, [&](Connection& c) {
                inside = true;
                while (group.waiting() < kLater) std::this_thread::yield();
                return insert(c, "leader " + std::to_string(round));
            });
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, leader_id);
        });
        while (!inside) std::this_thread::yield();
        std::atomic<bool> leader_returned{false};
        std::vector<std::thread> later;
        std::vector<std::thread::id> callers(kLater), runners(kLater);
        for (std::size_t i = 0; i < kLater; ++i)
            later.emplace_back([&, i] {
                callers[i] = std::this_thread::get_id();
                auto r = group.run<std::thread::id>(*db, [&](Connection& c) {
                    // The leader's caller is not kept for these.
                    while (!leader_returned) std::this_thread::yield();
                    return insert(c, "later " + std::to_string(round) + " " + std::to_string(i));
                });
                ASSERT_TRUE(r);
                runners[i] = *r;
            });
        leader.join();
        leader_returned = true;
        for (auto& t : later) t.join();
        for (std::size_t i = 0; i < kLater; ++i) {
            EXPECT_NE(runners[i], callers[i]);
            EXPECT_NE(runners[i], leader_id);
            EXPECT_EQ(runners[i], runners[0]);
        }
    }
    EXPECT_EQ(test_support::item_count(*db), 3 * 6);
}

TEST(CommitGroup, ABodyThatThrowsFailsItsGroupWithoutHangingIt) {
    auto store = Store::new_ephemeral();
    auto db = store->db("items", kItems).value();
    CommitGroup group;
    auto r = group.run<int>(*db, [](Connection&) -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "handler panicked");
    auto next = group.run<int>(*db, [](Connection& c) -> Result<int> {
        if (auto w = c.insert("INSERT INTO items (name) VALUES ('after')"); !w) return fail(w.error());
        return 1;
    });
    EXPECT_TRUE(next);
    EXPECT_EQ(test_support::item_count(*db), 1);
}

// A caller that must not wait (NoWaitScope) writes only when it would lead
// a group of its own on a free database; otherwise it gives up before its
// body runs, and the group goes on as if it had never come.
TEST(CommitGroup, ACallerThatMustNotWaitWritesOnlyWhereNothingIsInItsWay) {
    auto store = Store::new_ephemeral();
    auto db = store->db("items", kItems).value();
    CommitGroup group;
    auto write = [&](const std::string& name, bool* ran) {
        return group.run<int>(*db, [&](Connection& c) -> Result<int> {
            *ran = true;
            if (auto w = c.insert("INSERT INTO items (name) VALUES (?1)", name); !w) return fail(w.error());
            return 1;
        });
    };

    {
        NoWaitScope reads_only;
        bool ran = false;
        auto r = write("refused", &ran);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, busy_error().message);
        EXPECT_TRUE(reads_only.gave_up());
        EXPECT_FALSE(ran);
    }
    {
        NoWaitScope writes(true);
        bool ran = false;
        EXPECT_TRUE(write("alone", &ran));
        EXPECT_TRUE(ran);
        EXPECT_FALSE(writes.gave_up());
    }

    // A group being committed: joining it would mean waiting.
    std::atomic<bool> inside{false}, release{false};
    std::thread leader([&] {
        auto r = group.run<int>(*db, [&](Connection& c) -> Result<int> {
            inside = true;
            while (!release) std::this_thread::yield();
            if (auto w = c.insert("INSERT INTO items (name) VALUES ('led')"); !w) return fail(w.error());
            return 1;
        });
        EXPECT_TRUE(r);
    });
    while (!inside) std::this_thread::yield();
    {
        NoWaitScope writes(true);
        bool ran = false;
        EXPECT_FALSE(write("behind a group", &ran));
        EXPECT_TRUE(writes.gave_up());
        EXPECT_FALSE(ran);
    }
    release = true;
    leader.join();

    // The database locked outside the group: the would-be leader gives up
    // and leaves the group free for the next caller.
    test_support::HeldLock holder(*db);
    {
        NoWaitScope writes(true);
        bool ran = false;
        EXPECT_FALSE(write("behind a lock", &ran));
        EXPECT_TRUE(writes.gave_up());
        EXPECT_FALSE(ran);
    }
    holder.release();
    bool ran = false;
    EXPECT_TRUE(write("after", &ran));
    EXPECT_EQ(test_support::item_count(*db), 3) << "alone, led and after; nothing of the calls that gave up";
}

}  // namespace
}  // namespace velk::core::store
