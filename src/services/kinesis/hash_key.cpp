#include "services/kinesis/hash_key.h"

#include "core/md5.h"

namespace velk::kinesis::hash_key {

Key max_key() { return ~Key(0); }

std::optional<Key> parse(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const Key limit = max_key();
    Key value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string to_text(const Key& k) { return k.str(); }

std::pair<Key, Key> initial_range(std::uint32_t i, std::uint32_t n) {
    // floor(i * 2^128 / n) without 2^128: with M = 2^128 - 1 = q*n + r,
    // i * (M + 1) / n = q*i + (r + 1) * i / n exactly.
    const Key m = max_key();
    const Key q = m / n;
    const Key r = m % n;
    auto start = [&](std::uint32_t j) { return q * j + (r + 1) * j / n; };
    Key end = i + 1 == n ? m : Key(start(i + 1) - 1);
    return {start(i), end};
}

Key of_partition_key(std::string_view partition_key) {
    auto d = core::md5::digest(partition_key);
    Key k = 0;
    for (std::uint8_t b : d) k = (k << 8) | b;
    return k;
}

}  // namespace velk::kinesis::hash_key
