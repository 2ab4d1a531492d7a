#include "core/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace velk::core::md5 {
namespace {

std::string reference(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    Digest d{};
    std::copy(out, out + 16, d.begin());
    return to_hex(d);
}

TEST(Md5Test, Rfc1321Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hex_digest(in), out) << in;
}

TEST(Md5Test, LengthsAroundTheFinalBlock) {
    for (std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        std::string s(n, 'x');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(hex_digest(s), reference(s)) << n;
    }
}

TEST(Md5Test, LongInputAndStreamingAgree) {
    EXPECT_EQ(hex_digest(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");

    std::mt19937 rng(1321);
    std::string data(300000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const auto whole = hex_digest(data);
    EXPECT_EQ(whole, reference(data));
    Md5 m;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t n = std::min<std::size_t>(rng() % 150, data.size() - pos);
        m.update(std::string_view(data).substr(pos, n));
        pos += n;
    }
    EXPECT_EQ(to_hex(m.finish()), whole);
}

}  // namespace
}  // namespace velk::core::md5
