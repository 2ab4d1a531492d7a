// The "s3" database: schema, migrations and every statement, in one place.
// Each function runs on the caller's open transaction and takes no lock.
//
// Keys and bucket names are bound as parameters only. Keys compare in byte
// order (SQLite's binary collation), which is S3's listing order.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "services/s3/rules.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::s3 {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct BucketRow {
    std::string name;
    std::string account_id;
    std::string region;
    std::int64_t created_at = 0;
    std::string versioning;  // "", "Enabled" or "Suspended"
    bool object_lock = false;
};

// One version of one key (or a delete marker).
struct ObjectRow {
    std::int64_t seq = 0;
    std::string bucket;
    std::string key;
    std::string version_id = "null";
    bool is_latest = true;
    bool delete_marker = false;
    std::int64_t size = 0;
    std::string etag;  // quoted
    std::int64_t last_modified = 0;
    NamedValues headers;    // stored answer headers in their wire case (Content-Type, …)
    NamedValues metadata;   // x-amz-meta-* without the prefix
    TagSet tags;
    std::string storage_class = "STANDARD";
    std::optional<std::string> acl;  // AccessControlPolicy text
    NamedValues checksums;  // (algorithm in lower case, base64 value)
    std::string checksum_type;  // FULL_OBJECT, COMPOSITE, or empty without checksums
    std::vector<std::int64_t> parts;  // part sizes of an assembled upload
    std::optional<std::string> data;  // small objects: the bytes themselves
    std::optional<std::string> blob;  // larger ones: the blob file's name
};

struct UploadRow {
    std::string upload_id;
    std::string bucket;
    std::string key;
    std::int64_t initiated = 0;
    NamedValues headers;
    NamedValues metadata;
    TagSet tags;
    std::string storage_class = "STANDARD";
    std::optional<std::string> acl;
    std::string checksum_algorithm;
    std::string checksum_type;  // FULL_OBJECT or COMPOSITE with an algorithm
};

// What a completed upload made, kept to answer the completion again.
struct CompletedUpload {
    std::string upload_id;
    std::string bucket;
    std::string key;
    std::string version_id;
    std::string etag;
    NamedValues checksums;
    std::string checksum_type;
    NamedValues headers;  // the object's encryption headers, as its answer names them
};

// How many completions are kept: past it the oldest are forgotten, and a
// completion sent again for one of those is answered 404 NoSuchUpload.
inline constexpr std::int64_t kCompletedUploadsKept = 10000;

struct PartRow {
    std::int32_t part_number = 0;
    std::string etag;
    std::int64_t size = 0;
    std::int64_t last_modified = 0;
    NamedValues checksums;
    std::optional<std::string> data;
    std::optional<std::string> blob;
};

// Objects up to this size live in the database row.
inline constexpr std::int64_t kInlineLimit = 64 * 1024;
// Answers longer than this are sent from their blob file in pieces rather
// than read into memory; shorter ones cost less read whole.
inline constexpr std::int64_t kStreamAbove = 1024 * 1024;

namespace store {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// "k=v&k2=v2" with both sides percent-encoded; the stored form of the lists.
std::string encode_pairs(const NamedValues& pairs);
NamedValues decode_pairs(std::string_view text);
// The headers, metadata and tags of objects and uploads: a JSON object of
// strings in the pairs' order, which the console shows expanded; reading
// takes that and the form text (`encode_pairs`) of earlier versions alike.
std::string encode_fields(const NamedValues& pairs);
NamedValues decode_fields(std::string_view text);

core::Result<std::optional<BucketRow>> find_bucket(Db& db, const std::string& name);
core::Result<std::vector<BucketRow>> list_buckets(Db& db);
core::Result<void> insert_bucket(Db& db, const BucketRow& b);
core::Result<void> delete_bucket(Db& db, const std::string& name);
core::Result<void> set_versioning(Db& db, const std::string& name, const std::string& status);
core::Result<bool> bucket_has_content(Db& db, const std::string& name);

core::Result<std::optional<std::string>> load_bucket_config(Db& db, const std::string& bucket, std::string_view kind);
core::Result<void> save_bucket_config(Db& db, const std::string& bucket, std::string_view kind, const std::string& body);
core::Result<void> delete_bucket_config(Db& db, const std::string& bucket, std::string_view kind);

// The version named, or the latest version (which may be a delete marker).
core::Result<std::optional<ObjectRow>> find_object(Db& db, const std::string& bucket, const std::string& key,
                                                   const std::optional<std::string>& version_id, bool with_data);
// Adds a version as the latest of its key. A version id "null" replaces the
// key's earlier "null" version; the replaced row's blob name (if any) is
// appended to `freed`.
core::Result<void> insert_object(Db& db, const ObjectRow& row, std::vector<std::string>& freed);
// Removes one version; when it was the latest, the next newest becomes latest.
core::Result<void> delete_object_version(Db& db, const ObjectRow& row, std::vector<std::string>& freed);
core::Result<void> update_object_tags(Db& db, std::int64_t seq, const TagSet& tags);
core::Result<void> update_object_acl(Db& db, std::int64_t seq, const std::string& acl);

// The latest non-deleted versions with key > `after` and key >= `from`, in
// key order, at most `limit` (no data).
core::Result<std::vector<ObjectRow>> list_latest(Db& db, const std::string& bucket, const std::string& from,
                                                 const std::optional<std::string>& after, std::int64_t limit);
// Every version and delete marker from (key, seq) on: keys ascending, newest
// first within a key.
core::Result<std::vector<ObjectRow>> list_versions(Db& db, const std::string& bucket, const std::string& from_key,
                                                   std::int64_t max_seq_of_first_key, std::int64_t limit);

core::Result<void> insert_upload(Db& db, const UploadRow& u);
core::Result<std::optional<UploadRow>> find_upload(Db& db, const std::string& bucket, const std::string& upload_id);
// Removes the upload and its parts; their blob names go to `freed`.
core::Result<void> delete_upload(Db& db, const std::string& upload_id, std::vector<std::string>& freed);
core::Result<void> put_part(Db& db, const std::string& upload_id, const PartRow& part, std::vector<std::string>& freed);
core::Result<std::vector<PartRow>> list_parts(Db& db, const std::string& upload_id, std::int32_t after, std::int64_t limit,
                                              bool with_data);
core::Result<std::vector<UploadRow>> list_uploads(Db& db, const std::string& bucket);
// Keeps what a completion made (in the completing transaction), forgetting
// the oldest beyond kCompletedUploadsKept; the bucket's deletion forgets its own.
core::Result<void> record_completion(Db& db, const CompletedUpload& c);
core::Result<std::optional<CompletedUpload>> find_completion(Db& db, const std::string& bucket,
                                                             const std::string& upload_id);

// Every blob name a row refers to (the start-up sweep).
core::Result<std::vector<std::string>> referenced_blobs(Db& db);
core::Result<void> delete_everything(Db& db, std::vector<std::string>& freed);

}  // namespace store

}  // namespace velk::s3
