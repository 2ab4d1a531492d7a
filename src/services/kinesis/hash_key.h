// The 128-bit hash-key space that shards divide between them: parsing and
// writing keys as decimal text, the even division of a new stream, and the
// key a partition key hashes to. Integers end to end: a double cannot tell
// neighbouring keys apart.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::kinesis::hash_key {

using Key = boost::multiprecision::uint128_t;

// 2^128 - 1, the last key.
Key max_key();

// Decimal digits with at most one leading "+" (leading zeros allowed), at
// most 2^128 - 1; nothing for anything else.
std::optional<Key> parse(std::string_view text);
std::string to_text(const Key& k);

// The inclusive range of shard `i` of `n` (n >= 1): floor(i * 2^128 / n) up
// to the next shard's start minus one, the last ending at 2^128 - 1, so the
// remainder is spread rather than given to one shard.
std::pair<Key, Key> initial_range(std::uint32_t i, std::uint32_t n);

// The MD5 digest of the partition key's bytes read as a big-endian integer.
Key of_partition_key(std::string_view partition_key);

}  // namespace velk::kinesis::hash_key
