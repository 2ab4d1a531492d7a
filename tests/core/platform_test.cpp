#include "core/platform.h"
#include "core/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velk::core::platform {
namespace {

// Every byte asked for is filled, also past what one call of the system's
// source may hand out, and two draws differ.
TEST(PlatformTest, SystemRandomFillsEveryByteAskedFor) {
    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_TRUE(system_random(big.data(), big.size()));
    // A run of 64 zero bytes anywhere in a mebibyte of random bytes would be
    // a fault, not chance.
    std::vector<unsigned char> zeros(64, 0);
    EXPECT_EQ(std::search(big.begin(), big.end(), zeros.begin(), zeros.end()), big.end());

    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(system_random(a.data(), a.size()));
    ASSERT_TRUE(system_random(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_TRUE(system_random(nullptr, 0));
}

TEST(PlatformTest, IdsStayVersionFourUuids) {
    auto id = new_uuid_string();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_NE(id, new_uuid_string());
}

#if defined(__linux__)
// A process pinned to some processors (taskset, a container's cpuset) sizes
// its thread pools to those, not to every processor of the machine.
TEST(PlatformTest, UsableProcessorsAreThoseTheProcessMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
    EXPECT_LE(usable_processors(), std::max(1u, std::thread::hardware_concurrency()));

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    unsigned pinned = usable_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace velk::core::platform
