#include "core/error.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace velk::core {
namespace {

AwsError refusal() { return AwsError::sender_error(400, "ValidationError", "no"); }

Result<int> number(bool ok, int* evaluated = nullptr) {
    if (evaluated) ++*evaluated;
    if (!ok) return fail(refusal());
    return 7;
}

Result<void> step(bool ok, int* reached) {
    if (!ok) return fail(refusal());
    ++*reached;
    return {};
}

Result<std::unique_ptr<std::string>> owned(bool ok) {
    if (!ok) return fail(refusal());
    return std::make_unique<std::string>("held");
}

// A caller of another result type: the error passes through unchanged.
Result<std::string> twice(bool ok, int* evaluated) {
    int n = VELK_TRY(number(ok, evaluated));
    return std::to_string(n * 2);
}

TEST(Try, GivesTheValueAndEvaluatesOnce) {
    int evaluated = 0;
    EXPECT_EQ(twice(true, &evaluated), "14");
    EXPECT_EQ(evaluated, 1);
}

TEST(Try, ReturnsTheErrorAndStops) {
    int evaluated = 0;
    int after = 0;
    auto r = [&]() -> Result<std::string> {
        int n = VELK_TRY(number(false, &evaluated));
        ++after;
        return std::to_string(n);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(after, 0);
}

TEST(Try, VoidResultsGiveNoValue) {
    int reached = 0;
    auto both = [&](bool first, bool second) -> Result<int> {
        VELK_TRY(step(first, &reached));
        VELK_TRY(step(second, &reached));
        return reached;
    };
    EXPECT_EQ(both(true, true), 2);
    reached = 0;
    auto r = both(true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal());
    EXPECT_EQ(reached, 1);
    reached = 0;
    EXPECT_FALSE(both(false, true));
    EXPECT_EQ(reached, 0);
}

TEST(Try, MovesTheValueOut) {
    auto f = [](bool ok) -> Result<std::string> {
        auto p = VELK_TRY(owned(ok));
        return *p;
    };
    EXPECT_EQ(f(true), "held");
    EXPECT_EQ(f(false).error(), refusal());

    // A named result is moved out of as well; a const one is copied.
    auto g = [](Result<std::string> named, const Result<std::string>& kept) -> Result<std::string> {
        std::string a = VELK_TRY(named);
        EXPECT_TRUE(named->empty());
        std::string b = VELK_TRY(kept);
        return a + b;
    };
    Result<std::string> kept = std::string("b");
    EXPECT_EQ(g(std::string("a"), kept), "ab");
    EXPECT_EQ(*kept, "b");
    EXPECT_EQ(g(fail(refusal()), kept).error(), refusal());
}

TEST(Try, TakesAnExpressionWithCommas) {
    auto f = []() -> Result<std::size_t> {
        auto m = VELK_TRY(Result<std::map<int, int>>(std::map<int, int>{{1, 2}, {3, 4}}));
        return m.size() + VELK_TRY(number(true));
    };
    EXPECT_EQ(f(), 9u);
}

}  // namespace
}  // namespace velk::core
