// What the object, multipart and listing operations share.
#pragma once

#include "core/error.h"
#include "services/s3/rules.h"
#include "services/s3/service.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::s3::service {

struct DeleteOutcome {
    bool delete_marker = false;
    std::optional<std::string> version_id;
};

struct CopiedSource {
    CopySource source;
    ObjectRow row;  // inline bytes loaded; a blob is read by the caller
};

// ---- from request records ----------------------------------------------------

// The answer headers an object keeps from the request that wrote it, given
// as (stored name, value) pairs; "aws-chunked" is dropped from
// Content-Encoding and Content-Type defaults to "binary/octet-stream".
NamedValues stored_object_headers(std::span<const std::pair<std::string_view, std::optional<std::string>>> values);

// The same from a writing request's record (PutObject, CopyObject,
// CreateMultipartUpload). The customer key itself is never kept: only its
// MD5, which clients send beside it.
template <class R>
NamedValues object_headers_from(const R& in) {
    std::optional<std::string> bucket_key;
    if (in.bucket_key_enabled) bucket_key = *in.bucket_key_enabled ? "true" : "false";
    const std::pair<std::string_view, std::optional<std::string>> values[] = {
        {"Cache-Control", in.cache_control},
        {"Content-Disposition", in.content_disposition},
        {"Content-Encoding", in.content_encoding},
        {"Content-Language", in.content_language},
        {"Content-Type", in.content_type},
        {"Expires", in.expires},
        {"x-amz-website-redirect-location", in.website_redirect_location},
        {"x-amz-server-side-encryption", in.server_side_encryption},
        {"x-amz-server-side-encryption-aws-kms-key-id", in.ssekms_key_id},
        {"x-amz-server-side-encryption-bucket-key-enabled", bucket_key},
        {"x-amz-server-side-encryption-customer-algorithm", in.sse_customer_algorithm},
        {"x-amz-server-side-encryption-customer-key-MD5", in.sse_customer_key_md5},
    };
    return stored_object_headers(values);
}

// x-amz-meta-* entries as kept (sorted by name), their values as
// header_text reads them.
NamedValues metadata_from(const std::map<std::string, std::string>& metadata);

// The checksum members of a record with their algorithm names as they
// travel ("crc32" for x-amz-checksum-crc32).
template <class R>
auto checksum_members(R& r) {
    using P = decltype(&r.checksum_crc32);
    return std::array<std::pair<std::string_view, P>, 10>{{
        {"crc32", &r.checksum_crc32},
        {"crc32c", &r.checksum_crc32_c},
        {"crc64nvme", &r.checksum_crc64_nvme},
        {"md5", &r.checksum_md5},
        {"sha1", &r.checksum_sha1},
        {"sha256", &r.checksum_sha256},
        {"sha512", &r.checksum_sha512},
        {"xxhash128", &r.checksum_xxhash128},
        {"xxhash3", &r.checksum_xxhash3},
        {"xxhash64", &r.checksum_xxhash64},
    }};
}

// The x-amz-checksum-* values of a writing request (headers or trailers).
template <class R>
NamedValues requested_checksums(const R& in) {
    NamedValues out;
    for (auto [name, member] : checksum_members(in))
        if (*member) out.emplace_back(std::string(name), **member);
    return out;
}


// The bytes a PutObject or UploadPart carries: in memory, or in the file the
// HTTP layer kept them in as they arrived, which is never read into memory
// whole.
struct Upload {
    std::string_view bytes;
    std::shared_ptr<core::SpooledBody> file;
    std::int64_t size() const {
        return static_cast<std::int64_t>(file ? file->length() : bytes.size());
    }
};
inline Upload upload_of(const velk::kit::RestRequest& call) { return {call.body, call.body_file}; }

// An upload's MD5 (hex), the verdict of check_checksums on `checksums` and,
// when `also` names an algorithm, its checksum of the bytes, from one pass
// over them at most (none when the file's MD5 was taken as it arrived and
// no checksum is computed).
struct UploadDigest {
    std::string md5_hex;
    core::Result<void> checksums;
    std::string also;
};
core::Result<UploadDigest> digest_upload(const Upload& data, const NamedValues& checksums,
                                         std::string_view also = {});

// Where an upload's bytes went: into the row (small) or a new blob, the
// upload's file moved into place where it has one.
struct PlacedBytes {
    std::int64_t size = 0;
    std::optional<std::string> data;
    std::optional<std::string> blob;
};
core::Result<PlacedBytes> place_upload(State& state, const Upload& data);

// Stored checksums into the members of an answer record, with their type
// where the record names one.
template <class Out>
void set_checksums(Out& out, const NamedValues& checksums, std::string_view type = {}) {
    auto members = checksum_members(out);
    for (const auto& [algorithm, value] : checksums)
        for (auto [name, member] : members)
            if (name == algorithm) *member = value;
    if constexpr (requires { out.checksum_type; })
        if (!checksums.empty() && !type.empty()) out.checksum_type = std::string(type);
}

// The stored encryption headers into the members of an answer record (the
// customer-key members only where the record has them).
template <class Out>
void set_encryption(Out& out, const NamedValues& headers) {
    for (const auto& [n, v] : headers) {
        if (n == "x-amz-server-side-encryption") out.server_side_encryption = v;
        else if (n == "x-amz-server-side-encryption-aws-kms-key-id") out.ssekms_key_id = v;
        else if (n == "x-amz-server-side-encryption-bucket-key-enabled") out.bucket_key_enabled = v == "true";
        if constexpr (requires { out.sse_customer_algorithm; }) {
            if (n == "x-amz-server-side-encryption-customer-algorithm") out.sse_customer_algorithm = v;
            else if (n == "x-amz-server-side-encryption-customer-key-MD5") out.sse_customer_key_md5 = v;
        }
    }
}

// A version id as answered: none for "null".
inline std::optional<std::string> answered_version(const std::string& version_id) {
    if (version_id == "null") return std::nullopt;
    return version_id;
}

// What a copy names as its source: the raw x-amz-copy-source text, its
// x-amz-copy-source-if-* conditions and the expected owner of its bucket.
struct CopySourceRequest {
    std::string_view copy_source;
    Conditions conditions;
    std::optional<std::string> expected_owner;
};
// The same from a copying request's record (CopyObject, UploadPartCopy); it
// points into `in`, which must outlive it.
template <class R>
CopySourceRequest copy_source_request(const R& in) {
    return {in.copy_source,
            Conditions{in.copy_source_if_match, in.copy_source_if_none_match, in.copy_source_if_modified_since,
                       in.copy_source_if_unmodified_since},
            in.expected_source_bucket_owner};
}
// The source object, after its copy conditions (CopyObject and
// UploadPartCopy alike: every failed condition is 412).
core::Result<CopiedSource> read_copy_source(State& state, const CopySourceRequest& in);
// Bytes [offset, offset + length) of the source. Its file is read after the
// lookup's transaction; when a concurrent write removed it meanwhile, the
// source is looked up again (and `src` replaced) before the read is retried.
core::Result<std::string> read_copy_source_bytes(State& state, const CopySourceRequest& in, CopiedSource& src,
                                                 std::int64_t offset, std::int64_t length);

// ---- storage -----------------------------------------------------------------------

// Inserts `row` as a new version in `bucket` (its id "null" unless
// versioning is on) and queues the `event` notifications for it.
core::Result<void> insert_new_version(core::sqlite::Connection& db, const BucketRow& bucket, ObjectRow& row,
                                      std::vector<std::string>& freed, std::string_view event);
// The If-Match and If-None-Match of a write against the current version of
// `key` (check_write_conditions), read inside the writing transaction so
// that no other write comes between the check and the write.
core::Result<void> write_conditions_hold(core::sqlite::Connection& db, const std::string& bucket,
                                         const std::string& key, const std::optional<std::string>& if_match,
                                         const std::optional<std::string>& if_none_match);
// Puts `data` into the row (small) or a new blob file (large); the size too.
core::Result<void> store_object(State& state, ObjectRow& row, std::string_view data);
// Deletes a version, or the key by the bucket's versioning rules.
core::Result<DeleteOutcome> delete_one(core::sqlite::Connection& db, const BucketRow& bucket, const std::string& key,
                                       const std::optional<std::string>& version_id, std::vector<std::string>& freed);

}  // namespace velk::s3::service

namespace velk::s3::multipart {
// 1–10000, else 400 InvalidArgument with ArgumentName and ArgumentValue.
core::Result<std::int32_t> parse_part_number(std::int32_t n);
}  // namespace velk::s3::multipart
