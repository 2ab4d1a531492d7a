#include "services/s3/checksums.h"

#include "protocol/scalars.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <nmmintrin.h>
#define VELK_S3_HW_CRC32C 1
#endif

namespace velk::s3 {

namespace {

constexpr ChecksumKind kKinds[] = {
    {"crc32", "CRC32", 4, true, true, true},
    {"crc32c", "CRC32C", 4, true, true, true},
    {"crc64nvme", "CRC64NVME", 8, true, true, false},
    {"md5", "MD5", 16, true, false, true},
    {"sha1", "SHA1", 20, true, false, true},
    {"sha256", "SHA256", 32, true, false, true},
    {"sha512", "SHA512", 64, true, false, true},
    {"xxhash64", "XXHASH64", 8, false, false, false},
    {"xxhash3", "XXHASH3", 8, false, false, false},
    {"xxhash128", "XXHASH128", 16, false, false, false},
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

core::AwsError invalid_request(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidRequest", std::move(message));
}

// ---- CRC arithmetic ----------------------------------------------------------------
//
// The three CRCs are reflected, start from all ones and end inverted, so
// that the CRC of A then B is the CRC of A multiplied by x^(8 len B) modulo
// the polynomial, added to the CRC of B: the parts of a multipart upload
// join without their bytes being read again.

constexpr std::uint32_t kCrc32Poly = 0xEDB88320u;   // 0x04C11DB7 reflected
constexpr std::uint32_t kCrc32cPoly = 0x82F63B78u;  // 0x1EDC6F41 reflected
constexpr std::uint64_t kCrc64NvmePoly = 0x9A6C9329AC4BC9B5ull;  // 0xAD93D23594C93659 reflected

template <class W>
W mult_mod(W a, W b, W poly) {
    constexpr W top = W{1} << (sizeof(W) * 8 - 1);
    W m = top, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
    }
    return p;
}

// x^(8 n) modulo the polynomial, by repeated squaring of x^8.
template <class W>
W x8n_mod(std::uint64_t n, W poly) {
    constexpr W one = W{1} << (sizeof(W) * 8 - 1);
    W result = one;
    W square = one >> 8;  // x^8
    while (n) {
        if (n & 1) result = mult_mod<W>(square, result, poly);
        square = mult_mod<W>(square, square, poly);
        n >>= 1;
    }
    return result;
}

template <class W>
W crc_combine(W crc_a, W crc_b, std::uint64_t len_b, W poly) {
    return mult_mod<W>(x8n_mod<W>(len_b, poly), crc_a, poly) ^ crc_b;
}

std::uint32_t crc32c_soft(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32cPoly : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#ifdef VELK_S3_HW_CRC32C
// Asked of the processor on first use rather than through
// __builtin_cpu_supports, whose runtime probes every feature at program
// start (each probe a trap to the hypervisor on a virtual machine).
bool has_sse42() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}

__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    std::uint64_t c = crc;
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    std::uint32_t c32 = static_cast<std::uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
#endif

// CRC-64/NVME eight bytes at a time (slicing by eight).
std::uint64_t crc64nvme_update(std::uint64_t crc, const unsigned char* p, std::size_t n) {
    static const auto tables = [] {
        std::array<std::array<std::uint64_t, 256>, 8> t{};
        for (std::uint64_t i = 0; i < 256; ++i) {
            std::uint64_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64NvmePoly : c >> 1;
            t[0][i] = c;
        }
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
        return t;
    }();
    while (n >= 8) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        v ^= crc;
        crc = tables[7][v & 0xff] ^ tables[6][(v >> 8) & 0xff] ^ tables[5][(v >> 16) & 0xff] ^
              tables[4][(v >> 24) & 0xff] ^ tables[3][(v >> 32) & 0xff] ^ tables[2][(v >> 40) & 0xff] ^
              tables[1][(v >> 48) & 0xff] ^ tables[0][v >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) crc = tables[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

std::string big_endian(std::uint64_t v, std::size_t bytes) {
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
    return s;
}

// The value of a base64 CRC of `bytes` bytes; none when it is not one.
std::optional<std::uint64_t> crc_value(std::string_view text, std::size_t bytes) {
    auto raw = protocol::base64::decode(trim_ascii(text));
    if (!raw || raw->size() != bytes) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned char c : *raw) v = (v << 8) | c;
    return v;
}

const EVP_MD* digest_of(std::string_view wire) {
    if (wire == "md5") return EVP_md5();
    if (wire == "sha1") return EVP_sha1();
    if (wire == "sha256") return EVP_sha256();
    if (wire == "sha512") return EVP_sha512();
    return nullptr;
}

}  // namespace

const ChecksumKind* checksum_kind(std::string_view algorithm) {
    for (const auto& k : kKinds)
        if (algorithm.size() == k.wire.size() &&
            std::equal(algorithm.begin(), algorithm.end(), k.wire.begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; }))
            return &k;
    return nullptr;
}

core::AwsError checksum_mismatch(std::string_view algorithm) {
    const ChecksumKind* k = checksum_kind(algorithm);
    return core::AwsError::sender_owned(
        400, "BadDigest",
        fmt::format("The {} you specified did not match the calculated checksum.", k ? k->name : algorithm));
}

// ---- ChecksumStream ------------------------------------------------------------------

ChecksumStream::ChecksumStream(std::string_view algorithm) {
    const ChecksumKind* k = checksum_kind(algorithm);
    if (!k || !k->computed) return;
    if (k->wire == "crc32") {
        kind_ = Kind::crc32;
        crc_ = ::crc32(0L, Z_NULL, 0);
    } else if (k->wire == "crc32c") {
        kind_ = Kind::crc32c;
        crc_ = 0xFFFFFFFFu;
    } else if (k->wire == "crc64nvme") {
        kind_ = Kind::crc64nvme;
        crc_ = ~std::uint64_t{0};
    } else if (const EVP_MD* md = digest_of(k->wire)) {
        kind_ = Kind::digest;
        md_ = EVP_MD_CTX_new();
        if (!md_ || EVP_DigestInit_ex(md_, md, nullptr) != 1) throw std::bad_alloc();
    }
}

ChecksumStream::ChecksumStream(ChecksumStream&& other) noexcept
    : kind_(other.kind_), crc_(other.crc_), md_(std::exchange(other.md_, nullptr)) {}

ChecksumStream::~ChecksumStream() {
    if (md_) EVP_MD_CTX_free(md_);
}

void ChecksumStream::update(std::string_view data) {
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    switch (kind_) {
        case Kind::none:
            return;
        case Kind::crc32: {
            uLong crc = static_cast<uLong>(crc_);
            std::size_t off = 0;
            while (off < data.size()) {
                uInt chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - off, 1u << 30));
                crc = ::crc32(crc, p + off, chunk);
                off += chunk;
            }
            crc_ = crc;
            return;
        }
        case Kind::crc32c: {
            auto c = static_cast<std::uint32_t>(crc_);
#ifdef VELK_S3_HW_CRC32C
            static const bool hw = has_sse42();
            if (hw) {
                crc_ = crc32c_hw(c, p, data.size());
                return;
            }
#endif
            crc_ = crc32c_soft(c, p, data.size());
            return;
        }
        case Kind::crc64nvme:
            crc_ = crc64nvme_update(crc_, p, data.size());
            return;
        case Kind::digest:
            EVP_DigestUpdate(md_, data.data(), data.size());
            return;
    }
}

std::string ChecksumStream::finish() {
    switch (kind_) {
        case Kind::none:
            return {};
        case Kind::crc32:
            return protocol::base64::encode(big_endian(crc_, 4));
        case Kind::crc32c:
            return protocol::base64::encode(big_endian(~crc_ & 0xFFFFFFFFu, 4));
        case Kind::crc64nvme:
            return protocol::base64::encode(big_endian(~crc_, 8));
        case Kind::digest: {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_DigestFinal_ex(md_, out, &len);
            return protocol::base64::encode(std::string_view(reinterpret_cast<char*>(out), len));
        }
    }
    return {};
}

std::optional<std::string> compute_checksum(std::string_view algorithm, std::string_view data) {
    ChecksumStream stream(algorithm);
    if (!stream.computed()) return std::nullopt;
    stream.update(data);
    return stream.finish();
}

ChecksumCheck::ChecksumCheck(const std::vector<std::pair<std::string, std::string>>& checksums) {
    for (const auto& [algorithm, value] : checksums) {
        ChecksumStream stream(algorithm);
        if (stream.computed()) streams_.push_back({algorithm, value, std::move(stream)});
    }
}

void ChecksumCheck::update(std::string_view data) {
    for (auto& want : streams_) want.stream.update(data);
}

core::Result<void> ChecksumCheck::verify() {
    for (auto& want : streams_)
        if (want.stream.finish() != trim_ascii(want.value)) return core::fail(checksum_mismatch(want.algorithm));
    return {};
}

core::Result<void> check_checksums(const std::vector<std::pair<std::string, std::string>>& checksums,
                                   std::string_view data) {
    ChecksumCheck check(checksums);
    check.update(data);
    return check.verify();
}

// ---- What requests ask ---------------------------------------------------------------

core::Result<void> check_checksum_request(const std::vector<std::pair<std::string, std::string>>& checksums,
                                          const std::optional<std::string>& sdk_algorithm) {
    if (checksums.size() > 1)
        return core::fail(
            invalid_request("Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed."));
    const ChecksumKind* sdk = nullptr;
    if (sdk_algorithm) {
        sdk = checksum_kind(trim_ascii(*sdk_algorithm));
        if (!sdk || !sdk->computed)
            return core::fail(invalid_request("Value for x-amz-sdk-checksum-algorithm header is invalid."));
        if (checksums.empty())
            return core::fail(invalid_request(
                "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or x-amz-trailer "
                "headers were found."));
    }
    for (const auto& [algorithm, value] : checksums) {
        const ChecksumKind* k = checksum_kind(algorithm);
        auto raw = protocol::base64::decode(trim_ascii(value));
        if (!k || !k->computed || !raw || raw->size() != k->bytes)
            return core::fail(invalid_request(fmt::format("Value for x-amz-checksum-{} header is invalid.", algorithm)));
        // The value names another algorithm than the one the SDK says it sent.
        if (sdk && sdk != k)
            return core::fail(invalid_request("Value for x-amz-sdk-checksum-algorithm header is invalid."));
    }
    return {};
}

core::Result<std::string> upload_checksum_type(const std::optional<std::string>& algorithm,
                                               const std::optional<std::string>& type) {
    if (!algorithm) {
        if (type)
            return core::fail(invalid_request(
                "The x-amz-checksum-type header can only be used with the x-amz-checksum-algorithm header."));
        return std::string();
    }
    const ChecksumKind* k = checksum_kind(*algorithm);
    if (!k || !k->computed) return core::fail(invalid_request("Value for x-amz-checksum-algorithm header is invalid."));
    if (!type) return std::string(k->full_object && !k->composite ? kFullObject : kComposite);
    std::string_view t = trim_ascii(*type);
    if (t != kFullObject && t != kComposite)
        return core::fail(invalid_request("Value for x-amz-checksum-type header is invalid."));
    if ((t == kFullObject && !k->full_object) || (t == kComposite && !k->composite))
        return core::fail(invalid_request(
            fmt::format("The {} checksum type cannot be used with the {} checksum algorithm.", t, k->wire)));
    return std::string(t);
}

std::optional<std::string> full_object_checksum(std::string_view algorithm,
                                                std::span<const std::pair<std::string, std::int64_t>> parts) {
    const ChecksumKind* k = checksum_kind(algorithm);
    if (!k || !k->full_object) return std::nullopt;
    std::uint64_t crc = 0;
    bool first = true;
    for (const auto& [text, size] : parts) {
        auto v = crc_value(text, k->bytes);
        if (!v || size < 0) return std::nullopt;
        auto len = static_cast<std::uint64_t>(size);
        if (first) {
            crc = *v;
            first = false;
        } else if (k->wire == "crc32") {
            crc = crc_combine<std::uint32_t>(static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(*v), len,
                                             kCrc32Poly);
        } else if (k->wire == "crc32c") {
            crc = crc_combine<std::uint32_t>(static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(*v), len,
                                             kCrc32cPoly);
        } else {
            crc = crc_combine<std::uint64_t>(crc, *v, len, kCrc64NvmePoly);
        }
    }
    if (first) return compute_checksum(k->wire, {});
    return protocol::base64::encode(big_endian(crc, k->bytes));
}

std::optional<std::string> composite_checksum(std::string_view algorithm, std::span<const std::string> parts) {
    ChecksumStream stream(algorithm);
    if (!stream.computed()) return std::nullopt;
    for (const auto& text : parts) {
        auto raw = protocol::base64::decode(trim_ascii(text));
        if (!raw) return std::nullopt;
        stream.update(*raw);
    }
    return fmt::format("{}-{}", stream.finish(), parts.size());
}

}  // namespace velk::s3
