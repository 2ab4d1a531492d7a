// The 128-bit hash-key arithmetic: parsing, the even division of a new
// stream's key space, and the key of a partition key.
#include "services/kinesis/hash_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk::kinesis;
using hash_key::Key;

namespace {

Key pow2(unsigned bits) { return Key(1) << bits; }

TEST(KinesisHashKey, ParsesDecimalKeysWithinTheSpace) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"0", true},   {"+12", true}, {"0007", true}, {"340282366920938463463374607431768211455", true},
        {"", false},   {"+", false},  {"-1", false},  {"340282366920938463463374607431768211456", false},
        {"1e3", false}, {"++1", false}, {" 1", false}, {"99999999999999999999999999999999999999999", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_key::parse(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(*hash_key::parse("+0007"), Key(7));
    EXPECT_EQ(*hash_key::parse("340282366920938463463374607431768211455"), hash_key::max_key());
    EXPECT_EQ(hash_key::to_text(hash_key::max_key()), "340282366920938463463374607431768211455");
}

// Every division covers the whole space without gaps or overlaps, and shard i
// starts at floor(i * 2^128 / n).
TEST(KinesisHashKey, InitialRangesDivideTheSpaceEvenly) {
    for (std::uint32_t n : {1u, 2u, 3u, 7u, 10000u}) {
        SCOPED_TRACE(n);
        Key expected_start = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            auto [start, end] = hash_key::initial_range(i, n);
            ASSERT_EQ(start, expected_start) << i;
            ASSERT_LE(start, end);
            // floor(i * 2^128 / n) computed in 256 bits.
            boost::multiprecision::uint256_t exact = (boost::multiprecision::uint256_t(i) << 128) / n;
            ASSERT_EQ(boost::multiprecision::uint256_t(start), exact) << i;
            if (i + 1 == n) {
                EXPECT_EQ(end, hash_key::max_key());
            } else {
                expected_start = end + 1;
            }
        }
    }
    EXPECT_EQ(hash_key::initial_range(0, 1), std::make_pair(Key(0), hash_key::max_key()));
    EXPECT_EQ(hash_key::initial_range(1, 2).first, pow2(127));
    EXPECT_EQ(hash_key::initial_range(1, 3).first, hash_key::max_key() / 3);
    // The widths differ by at most one key: the remainder is spread.
    auto width = [](std::uint32_t i, std::uint32_t n) {
        auto [s, e] = hash_key::initial_range(i, n);
        return Key(e - s);
    };
    EXPECT_LE(width(0, 7) > width(6, 7) ? width(0, 7) - width(6, 7) : width(6, 7) - width(0, 7), Key(1));
}

TEST(KinesisHashKey, PartitionKeyIsItsDigestReadBigEndian) {
    // MD5("a") = 0cc175b9c0f1b6a831c399e269772661
    EXPECT_EQ(hash_key::to_text(hash_key::of_partition_key("a")), "16955237001963240173058271559858726497");
    EXPECT_LT(hash_key::of_partition_key("a"), pow2(127));
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e, top bit set
    EXPECT_GE(hash_key::of_partition_key(""), pow2(127));
}

}  // namespace
