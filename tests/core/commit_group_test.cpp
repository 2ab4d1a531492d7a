#include "core/commit_group.h"

#include "core/store.h"
#include "support/items_db.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velk::core::store {
namespace {

using sqlite::Connection;

constexpr Migration kItems[] = {{1, test_support::kItemsSql}};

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

}  // namespace
}  // namespace velk::core::store
