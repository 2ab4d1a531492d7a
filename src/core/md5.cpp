#include "core/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velk::core::md5 {

namespace {

// The sine-derived constants of RFC 1321.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline std::uint32_t rotl(std::uint32_t x, int n) { return std::rotl(x, n); }

inline std::uint32_t load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// The RFC 1321 block function over `count` whole 64-byte blocks, unrolled.
// MD5 is one long dependency chain through the newest state word, so each
// step is arranged to keep that chain short: everything that does not
// depend on the newest word (message word, constant, the parts of the round
// function built from the two older words) is added first, and the round
// functions are written in forms whose terms can be summed instead of
// or-ed (their bits never overlap), which lets those terms be added early.
void Md5::blocks(const unsigned char* p, std::size_t count) {
    std::uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    for (; count > 0; --count, p += 64) {
        std::uint32_t m[16];
        std::memcpy(m, p, 64);
        if constexpr (std::endian::native == std::endian::big)
            for (auto& w : m) w = load_le32(reinterpret_cast<const unsigned char*>(&w));
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
// F(b,c,d) = (b & c) | (~b & d), as d ^ (b & (c ^ d)).
#define VELK_MD5_F(a, b, c, d, k, s, i) \
    a += m[k] + kSine[i];               \
    a += d ^ (b & (c ^ d));             \
    a = rotl(a, s) + b;
// G(b,c,d) = (b & d) | (c & ~d): the half without b is added first.
#define VELK_MD5_G(a, b, c, d, k, s, i) \
    a += m[k] + kSine[i] + (c & ~d);    \
    a += b & d;                         \
    a = rotl(a, s) + b;
#define VELK_MD5_H(a, b, c, d, k, s, i) \
    a += m[k] + kSine[i];               \
    a += b ^ c ^ d;                     \
    a = rotl(a, s) + b;
#define VELK_MD5_I(a, b, c, d, k, s, i) \
    a += m[k] + kSine[i];               \
    a += c ^ (b | ~d);                  \
    a = rotl(a, s) + b;
        VELK_MD5_F(a, b, c, d, 0, 7, 0)
        VELK_MD5_F(d, a, b, c, 1, 12, 1)
        VELK_MD5_F(c, d, a, b, 2, 17, 2)
        VELK_MD5_F(b, c, d, a, 3, 22, 3)
        VELK_MD5_F(a, b, c, d, 4, 7, 4)
        VELK_MD5_F(d, a, b, c, 5, 12, 5)
        VELK_MD5_F(c, d, a, b, 6, 17, 6)
        VELK_MD5_F(b, c, d, a, 7, 22, 7)
        VELK_MD5_F(a, b, c, d, 8, 7, 8)
        VELK_MD5_F(d, a, b, c, 9, 12, 9)
        VELK_MD5_F(c, d, a, b, 10, 17, 10)
        VELK_MD5_F(b, c, d, a, 11, 22, 11)
        VELK_MD5_F(a, b, c, d, 12, 7, 12)
        VELK_MD5_F(d, a, b, c, 13, 12, 13)
        VELK_MD5_F(c, d, a, b, 14, 17, 14)
        VELK_MD5_F(b, c, d, a, 15, 22, 15)

        VELK_MD5_G(a, b, c, d, 1, 5, 16)
        VELK_MD5_G(d, a, b, c, 6, 9, 17)
        VELK_MD5_G(c, d, a, b, 11, 14, 18)
        VELK_MD5_G(b, c, d, a, 0, 20, 19)
        VELK_MD5_G(a, b, c, d, 5, 5, 20)
        VELK_MD5_G(d, a, b, c, 10, 9, 21)
        VELK_MD5_G(c, d, a, b, 15, 14, 22)
        VELK_MD5_G(b, c, d, a, 4, 20, 23)
        VELK_MD5_G(a, b, c, d, 9, 5, 24)
        VELK_MD5_G(d, a, b, c, 14, 9, 25)
        VELK_MD5_G(c, d, a, b, 3, 14, 26)
        VELK_MD5_G(b, c, d, a, 8, 20, 27)
        VELK_MD5_G(a, b, c, d, 13, 5, 28)
        VELK_MD5_G(d, a, b, c, 2, 9, 29)
        VELK_MD5_G(c, d, a, b, 7, 14, 30)
        VELK_MD5_G(b, c, d, a, 12, 20, 31)

        VELK_MD5_H(a, b, c, d, 5, 4, 32)
        VELK_MD5_H(d, a, b, c, 8, 11, 33)
        VELK_MD5_H(c, d, a, b, 11, 16, 34)
        VELK_MD5_H(b, c, d, a, 14, 23, 35)
        VELK_MD5_H(a, b, c, d, 1, 4, 36)
        VELK_MD5_H(d, a, b, c, 4, 11, 37)
        VELK_MD5_H(c, d, a, b, 7, 16, 38)
        VELK_MD5_H(b, c, d, a, 10, 23, 39)
        VELK_MD5_H(a, b, c, d, 13, 4, 40)
        VELK_MD5_H(d, a, b, c, 0, 11, 41)
        VELK_MD5_H(c, d, a, b, 3, 16, 42)
        VELK_MD5_H(b, c, d, a, 6, 23, 43)
        VELK_MD5_H(a, b, c, d, 9, 4, 44)
        VELK_MD5_H(d, a, b, c, 12, 11, 45)
        VELK_MD5_H(c, d, a, b, 15, 16, 46)
        VELK_MD5_H(b, c, d, a, 2, 23, 47)

        VELK_MD5_I(a, b, c, d, 0, 6, 48)
        VELK_MD5_I(d, a, b, c, 7, 10, 49)
        VELK_MD5_I(c, d, a, b, 14, 15, 50)
        VELK_MD5_I(b, c, d, a, 5, 21, 51)
        VELK_MD5_I(a, b, c, d, 12, 6, 52)
        VELK_MD5_I(d, a, b, c, 3, 10, 53)
        VELK_MD5_I(c, d, a, b, 10, 15, 54)
        VELK_MD5_I(b, c, d, a, 1, 21, 55)
        VELK_MD5_I(a, b, c, d, 8, 6, 56)
        VELK_MD5_I(d, a, b, c, 15, 10, 57)
        VELK_MD5_I(c, d, a, b, 6, 15, 58)
        VELK_MD5_I(b, c, d, a, 13, 21, 59)
        VELK_MD5_I(a, b, c, d, 4, 6, 60)
        VELK_MD5_I(d, a, b, c, 11, 10, 61)
        VELK_MD5_I(c, d, a, b, 2, 15, 62)
        VELK_MD5_I(b, c, d, a, 9, 21, 63)
#undef VELK_MD5_F
#undef VELK_MD5_G
#undef VELK_MD5_H
#undef VELK_MD5_I
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state_[0] = a0;
    state_[1] = b0;
    state_[2] = c0;
    state_[3] = d0;
}

void Md5::update(std::string_view data) { update(data.data(), data.size()); }

void Md5::update(const void* data, std::size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    length_ += size;
    if (buffered_ > 0) {
        std::size_t take = std::min(size, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        if (buffered_ < sizeof buffer_) return;
        blocks(buffer_, 1);
        buffered_ = 0;
    }
    std::size_t whole = size / 64;
    blocks(p, whole);
    p += whole * 64;
    size -= whole * 64;
    if (size > 0) {
        std::memcpy(buffer_, p, size);
        buffered_ = size;
    }
}

Digest Md5::finish() {
    const std::uint64_t bits = length_ * 8;
    // A single 1 bit, zeros up to 56 bytes mod 64, then the bit length.
    static const unsigned char pad[64] = {0x80};
    std::size_t pad_len = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    update(pad, pad_len);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(len, sizeof len);

    Digest out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
    return out;
}

Digest digest(std::string_view data) {
    Md5 m;
    m.update(data);
    return m.finish();
}

std::string to_hex(const Digest& d) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (auto b : d) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 0xf]);
    }
    return s;
}

std::string hex_digest(std::string_view data) { return to_hex(digest(data)); }

}  // namespace velk::core::md5
