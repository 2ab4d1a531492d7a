// The checksums S3 verifies beside Content-MD5: CRC-32, CRC-32C, CRC-64/NVME,
// MD5, SHA-1, SHA-256 and SHA-512 over what arrived, the checks a writing
// request's x-amz-checksum-* values pass, and the whole-object checksums of
// a multipart upload (full-object CRCs joined from the parts' CRCs, and
// composite checksums over the parts' checksums). The XXHASH algorithms of
// the model are not computed: a request naming one is refused. No state;
// every function is thread-safe.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// OpenSSL's digest context, named here without its header.
struct evp_md_ctx_st;

namespace velk::s3 {

// The x-amz-checksum-{algorithm} members S3 knows, in lower case.
inline constexpr std::string_view kChecksumAlgorithms[] = {"crc32", "crc32c", "crc64nvme", "sha1", "sha256"};

// One algorithm of the model: its name as headers carry it ("crc32"), as
// S3 names it in texts and enumerations ("CRC32"), the size of its binary
// value, and whether velk computes it and can join it as a full-object
// checksum.
struct ChecksumKind {
    std::string_view wire;
    std::string_view name;
    std::size_t bytes;
    bool computed;
    bool full_object;
    bool composite;
};
// The algorithm named in any letter case; none for a name the model lacks.
const ChecksumKind* checksum_kind(std::string_view algorithm);

inline constexpr std::string_view kFullObject = "FULL_OBJECT";
inline constexpr std::string_view kComposite = "COMPOSITE";

// base64 of the checksum of `data`; none for an algorithm not computed here.
std::optional<std::string> compute_checksum(std::string_view algorithm, std::string_view data);
// Verifies each (algorithm, base64 value) this code can compute: 400
// BadDigest ("The CRC32 you specified did not match the calculated
// checksum.") when one differs.
core::Result<void> check_checksums(const std::vector<std::pair<std::string, std::string>>& checksums,
                                   std::string_view data);

// The checksum a writing request (PutObject, UploadPart) asks to be
// verified, before any byte is judged: at most one x-amz-checksum-* value
// ("Expecting a single x-amz-checksum- header..."), of an algorithm
// computed here, holding base64 of a value of that algorithm's size, and an
// x-amz-sdk-checksum-algorithm, when given, that names a computed algorithm
// and comes with its value (a header or an aws-chunked trailer), of that
// algorithm. Each
// failure is 400 InvalidRequest with S3's text.
core::Result<void> check_checksum_request(const std::vector<std::pair<std::string, std::string>>& checksums,
                                          const std::optional<std::string>& sdk_algorithm);

// The checksum settings of CreateMultipartUpload (x-amz-checksum-algorithm
// and x-amz-checksum-type): the type the upload has (FULL_OBJECT for
// CRC64NVME, COMPOSITE for the others unless asked; empty without an
// algorithm). 400 InvalidRequest for an algorithm not computed, a type the
// algorithm cannot have, or a type without an algorithm.
core::Result<std::string> upload_checksum_type(const std::optional<std::string>& algorithm,
                                               const std::optional<std::string>& type);

// The full-object checksum of parts given as (base64 CRC, size) in order:
// the CRC of their bytes joined, from their CRCs alone. None for an
// algorithm that is not a CRC or a value that is not one.
std::optional<std::string> full_object_checksum(std::string_view algorithm,
                                                std::span<const std::pair<std::string, std::int64_t>> parts);
// The composite checksum of parts given by their base64 checksums: the
// checksum of their binary values joined, then "-" and the part count. None
// for an algorithm not computed or a value that is not base64.
std::optional<std::string> composite_checksum(std::string_view algorithm, std::span<const std::string> parts);

// One checksum of data given in pieces.
class ChecksumStream {
public:
    // `algorithm` in any case; one not computed here computes nothing.
    explicit ChecksumStream(std::string_view algorithm);
    ChecksumStream(ChecksumStream&& other) noexcept;
    ChecksumStream& operator=(ChecksumStream&&) = delete;
    ~ChecksumStream();
    bool computed() const { return kind_ != Kind::none; }
    void update(std::string_view data);
    // base64, once, after the last update.
    std::string finish();

private:
    enum class Kind { none, crc32, crc32c, crc64nvme, digest };
    Kind kind_ = Kind::none;
    std::uint64_t crc_ = 0;
    ::evp_md_ctx_st* md_ = nullptr;  // OpenSSL's EVP_MD_CTX
};

// check_checksums over data given in pieces.
class ChecksumCheck {
public:
    explicit ChecksumCheck(const std::vector<std::pair<std::string, std::string>>& checksums);
    // Whether any of the checksums is computed here.
    bool any() const { return !streams_.empty(); }
    void update(std::string_view data);
    // Once, after the last update.
    core::Result<void> verify();

private:
    struct Want {
        std::string algorithm;
        std::string value;
        ChecksumStream stream;
    };
    std::vector<Want> streams_;
};

// 400 BadDigest for a checksum of `algorithm` that did not match.
core::AwsError checksum_mismatch(std::string_view algorithm);

}  // namespace velk::s3
