// MD5 (RFC 1321). SQS answers carry the MD5 of message bodies and attributes,
// and S3 uses it for ETags; SDKs check both. Not for anything that needs a
// secure digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::core::md5 {

using Digest = std::array<std::uint8_t, 16>;

// Incremental digest: feed bytes with `update` in any number of pieces, then
// `finish` once. Hashes straight from the caller's buffers; only a partial
// block is copied.
class Md5 {
public:
    Md5();
    void update(std::string_view data);
    void update(const void* data, std::size_t size);
    Digest finish();

private:
    void blocks(const unsigned char* p, std::size_t count);

    std::uint32_t state_[4];
    std::uint64_t length_ = 0;  // bytes fed so far
    unsigned char buffer_[64];
    std::size_t buffered_ = 0;
};

// The digest of `data`.
Digest digest(std::string_view data);
// 32 lower-case hexadecimal characters.
std::string to_hex(const Digest& d);
// The digest of `data` as 32 lower-case hexadecimal characters.
std::string hex_digest(std::string_view data);

}  // namespace velk::core::md5
