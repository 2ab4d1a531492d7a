// What the object, multipart and listing operations share.
#pragma once

#include "core/error.h"
#include "services/s3/service.h"

#include <optional>
#include <string>
#include <string_view>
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

// The stored answer headers, metadata and checksums of a writing request.
NamedValues object_headers_of(const Call& call);
NamedValues metadata_of(const Call& call);
// The x-amz-checksum-* headers and trailers, verified against `data`.
core::Result<NamedValues> checksums_of(const Call& call, std::string_view data);
// Content-MD5 against the body's MD5 when the header is present.
core::Result<void> check_integrity(const Call& call, std::string_view md5_hex);
// The four conditional headers named `{prefix}if-…`; errors name them
// `{wire_prefix}If-…`.
core::Result<Conditions> read_conditions(const Call& call, std::string_view prefix, std::string_view wire_prefix);
// A new version id for a write into `bucket` ("null" unless versioning is on).
core::Result<std::string> new_version_id(const BucketRow& bucket);
// Puts `data` into the row (small) or a new blob file (large); the size too.
core::Result<void> store_object(State& state, ObjectRow& row, std::string_view data);
// Deletes a version, or the key by the bucket's versioning rules.
core::Result<DeleteOutcome> delete_one(core::sqlite::Connection& db, const BucketRow& bucket, const std::string& key,
                                       const std::optional<std::string>& version_id, std::vector<std::string>& freed);
// The x-amz-copy-source object, after its copy conditions (CopyObject and
// UploadPartCopy alike: every failed condition is 412).
core::Result<CopiedSource> read_copy_source(State& state, Call& call);
// Bytes [offset, offset + length) of the source. Its file is read after the
// lookup's transaction; when a concurrent write removed it meanwhile, the
// source is looked up again (and `src` replaced) before the read is retried.
core::Result<std::string> read_copy_source_bytes(State& state, Call& call, CopiedSource& src, std::int64_t offset,
                                                 std::int64_t length);

}  // namespace velk::s3::service

namespace velk::s3::multipart {
// 1–10000, else 400 InvalidArgument with ArgumentName and ArgumentValue.
core::Result<std::int32_t> parse_part_number(std::int32_t n);
}  // namespace velk::s3::multipart
