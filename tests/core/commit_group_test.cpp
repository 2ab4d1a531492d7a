#include "core/commit_group.h"

#include "core/store.h"
#include "core/suspension.h"
#include "support/held_lock.h"
#include "support/items_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::core::store {
namespace {

using sqlite::Connection;

using test_support::kItems;

// Inserts an item of `name`; gives the thread that ran the body.
Result<std::thread::id> insert_named(Connection& c, const std::string& name) {
    if (auto w = c.insert("INSERT INTO items (name) VALUES (?1)", name); !w) return fail(w.error());
    return std::this_thread::get_id();
}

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
    std::thread::id relay_id;  // known once the first round's later bodies have run
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto alone = group.run<std::thread::id>(*db, [&](Connection& c) { return insert_named(c, "alone " + std::to_string(round)); });
        ASSERT_TRUE(alone);
        // (After a round the relay may still be on its way to sleep, and
        // then leads a caller that comes meanwhile.)
        if (round == 0) {
            EXPECT_EQ(*alone, std::this_thread::get_id());
        }

        constexpr std::size_t kLater = 4;
        std::atomic<bool> inside{false};
        std::thread::id leader_id;
        std::thread leader([&] {
            leader_id = std::this_thread::get_id();
            auto r = group.run<std::thread::id>(*db, [&](Connection& c) {
                inside = true;
                while (group.waiting() < kLater) std::this_thread::yield();
                return insert_named(c, "leader " + std::to_string(round));
            });
            ASSERT_TRUE(r);
            // Likewise a relay still awake from the round before may lead
            // the leader's body; before the first round there is no relay.
            if (round == 0)
                EXPECT_EQ(*r, leader_id);
            else
                EXPECT_TRUE(*r == leader_id || *r == relay_id);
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
                    return insert_named(c, "later " + std::to_string(round) + " " + std::to_string(i));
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
        if (round == 0) relay_id = runners[0];
        EXPECT_EQ(runners[0], relay_id);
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

// A suspension that holds its thread until it is resumed, standing in for the
// server's stacks of their own: what the group does with a caller that may
// be suspended is the same either way.
class HeldSuspension final : public core::Suspension {
public:
    void enter() { set_current(this); }
    void leave() { set_current(nullptr); }
    std::function<void()> resumer() override {
        ++resumers;
        return [this] {
            std::lock_guard lock(m_);
            resumed_ = true;
            cv_.notify_one();
        };
    }
    void suspend() override {
        auto locals = core::CallLocals::take();
        set_current(nullptr);
        scoped_while_suspended = NoWaitScope::active();
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return resumed_; });
        resumed_ = false;
        lock.unlock();
        locals.put();
        set_current(this);
        ++suspensions;
    }
    std::atomic<int> resumers{0}, suspensions{0};
    bool scoped_while_suspended = true;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool resumed_ = false;
};

// A caller that must not wait but may be suspended, meeting a group being
// committed, leaves its body to the relay and goes on once the body's group
// has committed: its body runs once, on the relay, its scope is off its
// thread meanwhile and back afterwards, and nothing is given up. Before the
// group has a relay (nobody else could lead the body) it gives up as before.
TEST(CommitGroup, ACallerThatMayBeSuspendedLeavesItsBodyToTheRelay) {
    auto store = Store::new_ephemeral();
    auto db = store->db("items", kItems).value();
    CommitGroup group;
    // Holds the group busy with a body of `name` until `release`.
    std::atomic<bool> inside{false}, release{false};
    auto hold = [&](const std::string& name) {
        return std::thread([&, name] {
            auto r = group.run<std::thread::id>(*db, [&](Connection& c) {
                inside = true;
                while (!release) std::this_thread::yield();
                return insert_named(c, name);
            });
            EXPECT_TRUE(r);
        });
    };
    auto suspended_write = [&](HeldSuspension& s, const std::string& name, int ahead) {
        NoWaitScope writes(true);
        s.enter();
        // The group is let go once the caller's body waits in it.
        std::thread releaser;
        if (ahead > 0)
            releaser = std::thread([&] {
                while (group.waiting() < static_cast<std::size_t>(ahead)) std::this_thread::yield();
                release = true;
            });
        auto r = group.run<std::thread::id>(*db, [&](Connection& c) { return insert_named(c, name); });
        if (releaser.joinable()) releaser.join();
        EXPECT_EQ(Suspension::current(), &s);
        s.leave();
        EXPECT_TRUE(NoWaitScope::active());
        return std::make_pair(r, writes.gave_up());
    };

    HeldSuspension before;
    auto first = hold("first");
    while (!inside) std::this_thread::yield();
    {
        auto [r, gave_up] = suspended_write(before, "no relay yet", 0);
        EXPECT_FALSE(r);
        EXPECT_TRUE(gave_up);
    }
    EXPECT_EQ(before.resumers.load(), 0);
    // A plain caller behind the group makes the leader hand on: the relay
    // starts.
    std::thread behind([&] { EXPECT_TRUE(group.run<std::thread::id>(*db, [&](Connection& c) { return insert_named(c, "behind"); })); });
    while (group.waiting() < 1) std::this_thread::yield();
    release = true;
    first.join();
    behind.join();

    inside = false;
    release = false;
    auto second = hold("second");
    while (!inside) std::this_thread::yield();
    HeldSuspension s;
    auto [r, gave_up] = suspended_write(s, "suspended", 1);
    second.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(*r, std::this_thread::get_id());
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(s.resumers.load(), 1);
    EXPECT_EQ(s.suspensions.load(), 1);
    EXPECT_FALSE(s.scoped_while_suspended);
    EXPECT_EQ(test_support::item_count(*db), 4) << "first, behind, second and suspended";
}

}  // namespace
}  // namespace velk::core::store
