// The operations the S3 service carries out, grouped by resource (buckets.cpp,
// objects.cpp, multipart.cpp, listings.cpp). Each reads its input from the
// call, runs in one transaction of the "s3" database and writes its answer.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/s3/service.h"

#include <string>
#include <vector>

namespace velk::s3::service {

using Handler = core::Result<core::Response> (*)(State&, Call&);

// Runs `body(db, freed)` in one transaction; the blobs it lists in `freed`
// are removed once the transaction has committed.
template <class F>
auto in_transaction(State& state, F&& body) {
    std::vector<std::string> freed;
    auto r = state.db->with_transaction([&](core::sqlite::Connection& db) { return body(db, freed); });
    if (r) state.blobs->remove_all(freed);
    return r;
}

// Object bytes [offset, offset + length) of a stored version.
core::Result<std::string> read_object_bytes(State& state, const ObjectRow& row, std::int64_t offset, std::int64_t length);

#define VELK_S3_OPERATION(name) core::Result<core::Response> name(State& state, Call& call)
// Buckets.
VELK_S3_OPERATION(create_bucket);
VELK_S3_OPERATION(head_bucket);
VELK_S3_OPERATION(delete_bucket);
VELK_S3_OPERATION(list_buckets);
VELK_S3_OPERATION(get_bucket_location);
VELK_S3_OPERATION(put_bucket_versioning);
VELK_S3_OPERATION(get_bucket_versioning);
VELK_S3_OPERATION(put_bucket_tagging);
VELK_S3_OPERATION(get_bucket_tagging);
VELK_S3_OPERATION(delete_bucket_tagging);
VELK_S3_OPERATION(put_bucket_acl);
VELK_S3_OPERATION(get_bucket_acl);
VELK_S3_OPERATION(put_bucket_policy);
VELK_S3_OPERATION(get_bucket_policy);
VELK_S3_OPERATION(delete_bucket_policy);
// Configuration documents checked against their tables (bucket_config.cpp).
VELK_S3_OPERATION(put_bucket_document);
VELK_S3_OPERATION(get_bucket_document);
VELK_S3_OPERATION(delete_bucket_document);
// Multipart uploads.
VELK_S3_OPERATION(create_multipart_upload);
VELK_S3_OPERATION(upload_part);
VELK_S3_OPERATION(upload_part_copy);
VELK_S3_OPERATION(complete_multipart_upload);
VELK_S3_OPERATION(abort_multipart_upload);
VELK_S3_OPERATION(list_parts);
VELK_S3_OPERATION(list_multipart_uploads);
// Listings.
VELK_S3_OPERATION(list_objects);
VELK_S3_OPERATION(list_objects_v2);
VELK_S3_OPERATION(list_object_versions);
#undef VELK_S3_OPERATION

}  // namespace velk::s3::service
