#include "server/body_sink.h"

#include "server/body_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velk::server {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t allowance = BodyMemory::kConnectionAllowance;

TEST(BodyMemory, ABodyPastTheBudgetWaitsAndIsWokenWhenMemoryIsGivenBack) {
    BodyMemory memory(100 * KiB);
    BodyMemory::Account a(memory), b(memory);
    // The allowance first, then the budget.
    ASSERT_TRUE(a.take(allowance + 100 * KiB));
    EXPECT_EQ(memory.in_use(), 100 * KiB);
    int woken = 0;
    EXPECT_FALSE(b.take(allowance + 1, [&] { ++woken; }));
    // What fits in a connection's own allowance never waits.
    EXPECT_TRUE(b.take(allowance));
    EXPECT_EQ(woken, 0);
    a.give(10 * KiB);
    EXPECT_EQ(woken, 1);
    // Granted as it is woken: charged to it already.
    EXPECT_EQ(memory.in_use(), 90 * KiB + 1);
    // Woken once: a second give finds no waiter.
    a.give(10 * KiB);
    EXPECT_EQ(woken, 1);
}

TEST(BodyMemory, WaitingBodiesAreAdmittedInTheOrderTheyCameTheLargestIncluded) {
    BodyMemory memory(100 * KiB);
    BodyMemory::Account holder(memory), large(memory), small(memory), later(memory);
    BodyMemory::Place large_place(memory), small_place(memory), later_place(memory);
    ASSERT_TRUE(holder.take(allowance + 60 * KiB));
    std::vector<std::string> woken;
    // Larger than the whole budget: it waits for everything else to go.
    EXPECT_FALSE(large.take(allowance + 300 * KiB, [&] { woken.push_back("large"); }, &large_place));
    EXPECT_TRUE(memory.contended());
    // Would fit beside the holder, but came after the large one.
    EXPECT_FALSE(small.take(allowance + 10 * KiB, [&] { woken.push_back("small"); }, &small_place));
    EXPECT_FALSE(later.take(allowance + 10 * KiB));
    holder.give(30 * KiB);
    EXPECT_TRUE(woken.empty());
    holder.give(30 * KiB);
    // Nothing held: the large one goes in alone, the small one still waits.
    ASSERT_EQ(woken, std::vector<std::string>{"large"});
    EXPECT_TRUE(large.take(allowance + 300 * KiB, {}, &large_place));
    EXPECT_EQ(memory.in_use(), 300 * KiB);
    EXPECT_FALSE(small.take(allowance + 10 * KiB, {}, &small_place));
    large.give(allowance + 300 * KiB);
    ASSERT_EQ(woken, (std::vector<std::string>{"large", "small"}));
    EXPECT_TRUE(small.take(allowance + 10 * KiB, {}, &small_place));
    EXPECT_FALSE(memory.contended());
    EXPECT_EQ(memory.in_use(), 10 * KiB);
}

TEST(BodyMemory, APlaceGivenUpPassesItsTurnOnAndAGrantNotClaimedComesBack) {
    BodyMemory memory(100 * KiB);
    BodyMemory::Account holder(memory), first(memory), second(memory);
    ASSERT_TRUE(holder.take(allowance + 100 * KiB));
    int second_woken = 0;
    {
        BodyMemory::Place gone(memory);
        EXPECT_FALSE(first.take(allowance + 100 * KiB, [] {}, &gone));
        BodyMemory::Place place(memory);
        EXPECT_FALSE(second.take(allowance + 50 * KiB, [&] { ++second_woken; }, &place));
        holder.give(allowance + 100 * KiB);
        // Granted to the first, which goes away without taking it.
        EXPECT_EQ(second_woken, 0);
        EXPECT_EQ(memory.in_use(), 100 * KiB);
        gone.reset();
        EXPECT_EQ(second_woken, 1);
        EXPECT_EQ(memory.in_use(), 50 * KiB);
        EXPECT_TRUE(second.take(allowance + 50 * KiB, {}, &place));
    }
    second.give(allowance + 50 * KiB);
    EXPECT_EQ(memory.in_use(), 0u);
    EXPECT_FALSE(memory.contended());
}

TEST(HoldProgress, ABodyStallsWhenItTakesTooLittleForTheGrace) {
    using clock = HoldProgress::clock;
    auto t = clock::now();
    const std::uint64_t step = BodyMemory(1 << 20).hold_step();
    HoldProgress p;
    p.start(0, 32 << 20, step, t);
    // A byte now and then renews nothing.
    for (int i = 1; i <= 3; ++i) p.note(i, t + i * std::chrono::seconds(2));
    EXPECT_TRUE(p.stalled(t + BodyMemory::kHoldGrace));
    // A step renews it.
    p.note(step + 3, t + std::chrono::seconds(7));
    EXPECT_FALSE(p.stalled(t + std::chrono::seconds(8)));
    // So do a short body's last bytes.
    HoldProgress q;
    q.start(0, 1000, step, t);
    q.note(1000, t + std::chrono::seconds(5));
    EXPECT_FALSE(q.stalled(t + std::chrono::seconds(6)));
}

TEST(HoldProgress, TheStepIsTheMinimumRateOverTheGrace) {
    using clock = HoldProgress::clock;
    const auto grace = BodyMemory::kHoldGrace.count();
    EXPECT_EQ(BodyMemory(1 << 20).hold_step(), BodyMemory::kDefaultMinRate * grace);
    EXPECT_EQ(BodyMemory(1 << 20, 100 * KiB).hold_step(), 100 * KiB * grace);
    // Ten parts sharing a 2 Mbit/s uplink (about 24 KiB/s each) keep the
    // default; a byte a second does not.
    auto t = clock::now();
    HoldProgress part, hog;
    part.start(0, 32 << 20, BodyMemory(1 << 20).hold_step(), t);
    hog.start(0, 32 << 20, BodyMemory(1 << 20).hold_step(), t);
    for (int s = 1; s <= 60; ++s) {
        auto now = t + std::chrono::seconds(s);
        part.note(std::uint64_t(s) * 24 * KiB, now);
        hog.note(s, now);
        EXPECT_FALSE(part.stalled(now)) << s;
    }
    EXPECT_TRUE(hog.stalled(t + BodyMemory::kHoldGrace));
    // A rate set higher than a body brings stalls it.
    HoldProgress slow;
    slow.start(0, 32 << 20, BodyMemory(1 << 20, 100 * KiB).hold_step(), t);
    for (int s = 1; s <= 6; ++s) slow.note(std::uint64_t(s) * 40 * KiB, t + std::chrono::seconds(s));
    EXPECT_TRUE(slow.stalled(t + BodyMemory::kHoldGrace));
}

TEST(BodyMemory, ABodyLargerThanTheWholeBudgetIsTakenAlone) {
    BodyMemory memory(100 * KiB);
    BodyMemory::Account a(memory), b(memory);
    ASSERT_TRUE(a.take(allowance + 1));
    EXPECT_FALSE(b.take(allowance + 500 * KiB));
    a.give(allowance + 1);
    EXPECT_TRUE(b.take(allowance + 500 * KiB));
    EXPECT_EQ(memory.in_use(), 500 * KiB);
}

TEST(BodyMemory, ABodyOfUnknownLengthGoesOnWhileItHoldsAllThereIs) {
    BodyMemory memory(100 * KiB);
    BodyMemory::Account a(memory), b(memory);
    a.force(allowance + 300 * KiB);
    // Past the budget, but nothing else holds any: it would wait on itself.
    EXPECT_TRUE(a.room());
    b.force(allowance + 1);
    int woken = 0;
    EXPECT_FALSE(a.room([&] { ++woken; }));
    EXPECT_FALSE(b.room());
    // Once it is the only holder again, it is woken and goes on.
    b.give(allowance + 1);
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(a.room());
}

TEST(BodyMemory, AnAccountGivesBackWhatItStillHoldsWhenItGoes) {
    BodyMemory memory(100 * KiB);
    {
        BodyMemory::Account a(memory);
        a.force(allowance + 300 * KiB);
        EXPECT_EQ(memory.in_use(), 300 * KiB);
    }
    EXPECT_EQ(memory.in_use(), 0u);
}

TEST(BodyMemory, TakesAndGivesFromManyThreadsAddUp) {
    BodyMemory memory(1 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            BodyMemory::Account a(memory);
            for (int i = 0; i < 10000; ++i) {
                if (a.take(allowance + 1000)) a.give(allowance + 1000);
                a.force(allowance + 7);
                a.give(allowance + 7);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(memory.in_use(), 0u);
}

class BodySinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velk-body-sink-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(BodySinkTest, HeldBytesAreChargedUntilReleased) {
    BodyMemory memory(64 << 20);
    BodyMemory::Account account(memory);
    {
        BodySink sink(account, nullptr, true);
        std::string piece(1 << 20, 'x');
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink.append(piece));
        EXPECT_EQ(memory.in_use(), (3u << 20) - allowance);
        EXPECT_EQ(sink.take_held().size(), 3u << 20);
        // Taken by the request, still charged until it has been answered.
        EXPECT_EQ(memory.in_use(), (3u << 20) - allowance);
        sink.release();
        EXPECT_EQ(memory.in_use(), 0u);
    }
    EXPECT_EQ(memory.in_use(), 0u);
}

TEST_F(BodySinkTest, PastTheSpoolThresholdTheBodyGoesToAFileAndItsMemoryBack) {
    BodyMemory memory(64 << 20);
    BodyMemory::Account account(memory);
    BodySink sink(account, &dir_, true);
    std::string piece(1 << 20, 'y');
    for (std::uint64_t i = 0; i < spool_threshold / piece.size(); ++i) ASSERT_TRUE(sink.append(piece));
    EXPECT_FALSE(sink.in_file());
    EXPECT_GT(memory.in_use(), 0u);
    ASSERT_TRUE(sink.append("z"));
    EXPECT_TRUE(sink.in_file());
    EXPECT_EQ(memory.in_use(), 0u);
    EXPECT_TRUE(sink.admitted());
    auto file = sink.take_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->length(), spool_threshold + 1);
    EXPECT_TRUE(sink.take_held().empty());
}

TEST_F(BodySinkTest, ADeclaredBodyReservesItsWholeLengthOrWaits) {
    BodyMemory memory(1 << 20);
    BodyMemory::Account first(memory), second(memory);
    BodySink held(first, nullptr, true);
    ASSERT_TRUE(held.reserve(allowance + (768 << 10)));
    EXPECT_EQ(memory.in_use(), 768u << 10);
    // Its bytes come within what it reserved.
    ASSERT_TRUE(held.append(std::string(allowance + (768 << 10), 'a')));
    EXPECT_EQ(memory.in_use(), 768u << 10);

    BodySink waiting(second, nullptr, true);
    waiting.declare();
    int woken = 0;
    EXPECT_FALSE(waiting.reserve(allowance + (512 << 10), [&] { ++woken; }));
    // What the peer sends unasked meanwhile is held but does not stand in
    // the way of bodies under way.
    ASSERT_TRUE(waiting.append(std::string(16 << 10, 'b')));
    EXPECT_EQ(memory.in_use(), 768u << 10);
    held.release();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(waiting.reserve(allowance + (512 << 10)));
    EXPECT_EQ(memory.in_use(), 512u << 10);
}

TEST_F(BodySinkTest, AFileThatCannotBeMadeIsTheSinksError) {
    BodyMemory memory(1 << 20);
    BodyMemory::Account account(memory);
    auto missing = dir_ / "missing";
    BodySink sink(account, &missing, true);
    EXPECT_FALSE(sink.to_file());
    EXPECT_TRUE(sink.error());
    EXPECT_FALSE(sink.append("after"));
}

}  // namespace
}  // namespace velk::server
