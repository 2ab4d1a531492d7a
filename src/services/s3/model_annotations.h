// The records of the object annotation operations and of the annotation
// metadata table, which botocore's S3 model does not carry yet. Written by
// hand in the form tools/gen_shapes.py gives the others (model.h).
#pragma once

#include "services/s3/model.h"
#include "services/s3/row.h"

namespace velk::s3::model {

struct DeleteObjectAnnotationRequest {
    std::string annotation_name;
    std::string bucket;
    std::optional<std::string> expected_bucket_owner;
    std::string key;
    std::optional<std::string> object_if_match;
    std::optional<std::string> request_payer;
    std::optional<std::string> version_id;
};
constexpr auto describe(protocol::bind::Tag<DeleteObjectAnnotationRequest>) {
    using namespace protocol::bind;
    using R = DeleteObjectAnnotationRequest;
    return record<R>("DeleteObjectAnnotationRequest",
                     field("AnnotationName", &R::annotation_name, required | query("annotationName")),
                     field("Bucket", &R::bucket, required | uri("Bucket")),
                     field("ExpectedBucketOwner", &R::expected_bucket_owner, header("x-amz-expected-bucket-owner")),
                     field("Key", &R::key, required | greedy_uri("Key")),
                     field("ObjectIfMatch", &R::object_if_match, header("x-amz-object-if-match")),
                     field("RequestPayer", &R::request_payer, header("x-amz-request-payer")),
                     field("VersionId", &R::version_id, query("versionId")));
}

struct DeleteObjectAnnotationOutput {
    std::optional<std::string> object_version_id;
    std::optional<std::string> request_charged;
};
constexpr auto describe(protocol::bind::Tag<DeleteObjectAnnotationOutput>) {
    using namespace protocol::bind;
    using R = DeleteObjectAnnotationOutput;
    return record<R>("DeleteObjectAnnotationOutput",
                     field("ObjectVersionId", &R::object_version_id, header("x-amz-object-version-id")),
                     field("RequestCharged", &R::request_charged, header("x-amz-request-charged")));
}

struct GetObjectAnnotationRequest {
    std::string annotation_name;
    std::string bucket;
    std::optional<std::string> checksum_mode;
    std::optional<std::string> expected_bucket_owner;
    std::string key;
    std::optional<std::string> request_payer;
    std::optional<std::string> version_id;
};
constexpr auto describe(protocol::bind::Tag<GetObjectAnnotationRequest>) {
    using namespace protocol::bind;
    using R = GetObjectAnnotationRequest;
    return record<R>("GetObjectAnnotationRequest",
                     field("AnnotationName", &R::annotation_name, required | query("annotationName")),
                     field("Bucket", &R::bucket, required | uri("Bucket")),
                     field("ChecksumMode", &R::checksum_mode, header("x-amz-checksum-mode")),
                     field("ExpectedBucketOwner", &R::expected_bucket_owner, header("x-amz-expected-bucket-owner")),
                     field("Key", &R::key, required | greedy_uri("Key")),
                     field("RequestPayer", &R::request_payer, header("x-amz-request-payer")),
                     field("VersionId", &R::version_id, query("versionId")));
}

struct GetObjectAnnotationOutput {
    std::optional<std::string> checksum_crc32;
    std::optional<std::string> checksum_crc32_c;
    std::optional<std::string> checksum_crc64_nvme;
    std::optional<std::string> checksum_md5;
    std::optional<std::string> checksum_sha1;
    std::optional<std::string> checksum_sha256;
    std::optional<std::string> checksum_sha512;
    std::optional<std::string> checksum_type;
    std::optional<std::string> checksum_xxhash128;
    std::optional<std::string> checksum_xxhash3;
    std::optional<std::string> checksum_xxhash64;
    std::optional<std::int64_t> content_length;
    std::optional<std::string> e_tag;
    std::optional<std::int64_t> last_modified;
    std::optional<std::string> object_version_id;
    std::optional<std::string> body;
};
constexpr auto describe(protocol::bind::Tag<GetObjectAnnotationOutput>) {
    using namespace protocol::bind;
    using R = GetObjectAnnotationOutput;
    return record<R>("GetObjectAnnotationOutput",
                     field("ChecksumCRC32", &R::checksum_crc32, header("x-amz-checksum-crc32")),
                     field("ChecksumCRC32C", &R::checksum_crc32_c, header("x-amz-checksum-crc32c")),
                     field("ChecksumCRC64NVME", &R::checksum_crc64_nvme, header("x-amz-checksum-crc64nvme")),
                     field("ChecksumMD5", &R::checksum_md5, header("x-amz-checksum-md5")),
                     field("ChecksumSHA1", &R::checksum_sha1, header("x-amz-checksum-sha1")),
                     field("ChecksumSHA256", &R::checksum_sha256, header("x-amz-checksum-sha256")),
                     field("ChecksumSHA512", &R::checksum_sha512, header("x-amz-checksum-sha512")),
                     field("ChecksumType", &R::checksum_type, header("x-amz-checksum-type")),
                     field("ChecksumXXHASH128", &R::checksum_xxhash128, header("x-amz-checksum-xxhash128")),
                     field("ChecksumXXHASH3", &R::checksum_xxhash3, header("x-amz-checksum-xxhash3")),
                     field("ChecksumXXHASH64", &R::checksum_xxhash64, header("x-amz-checksum-xxhash64")),
                     field("ContentLength", &R::content_length, header("Content-Length")),
                     field("ETag", &R::e_tag, header("ETag")),
                     field("LastModified", &R::last_modified, timestamp | header("Last-Modified")),
                     field("ObjectVersionId", &R::object_version_id, header("x-amz-object-version-id")),
                     field("Body", &R::body, blob | payload));
}

struct ListObjectAnnotationsRequest {
    std::optional<std::string> annotation_prefix;
    std::string bucket;
    std::optional<std::string> continuation_token;
    std::optional<std::string> expected_bucket_owner;
    std::string key;
    std::optional<std::int32_t> max_annotation_results;
    std::optional<std::string> request_payer;
    std::optional<std::string> version_id;
};
constexpr auto describe(protocol::bind::Tag<ListObjectAnnotationsRequest>) {
    using namespace protocol::bind;
    using R = ListObjectAnnotationsRequest;
    return record<R>("ListObjectAnnotationsRequest",
                     field("AnnotationPrefix", &R::annotation_prefix, query("annotation-prefix")),
                     field("Bucket", &R::bucket, required | uri("Bucket")),
                     field("ContinuationToken", &R::continuation_token, query("continuation-token")),
                     field("ExpectedBucketOwner", &R::expected_bucket_owner, header("x-amz-expected-bucket-owner")),
                     field("Key", &R::key, required | greedy_uri("Key")),
                     field("MaxAnnotationResults", &R::max_annotation_results, query("max-annotation-results")),
                     field("RequestPayer", &R::request_payer, header("x-amz-request-payer")),
                     field("VersionId", &R::version_id, query("versionId")));
}

struct AnnotationEntry {
    std::optional<std::string> annotation_name;
    std::optional<std::int64_t> last_modified;
    std::optional<std::int64_t> size;
    std::optional<std::string> e_tag;
};
constexpr auto describe(protocol::bind::Tag<AnnotationEntry>) {
    using namespace protocol::bind;
    using R = AnnotationEntry;
    return record<R>("AnnotationEntry", field("AnnotationName", &R::annotation_name),
                     field("LastModified", &R::last_modified, timestamp), field("Size", &R::size),
                     field("ETag", &R::e_tag));
}

inline constexpr protocol::shape::Type kAnnotationEntries =
    protocol::shape::list_of(protocol::bind::shape_of<AnnotationEntry>, "Annotations");

struct ListObjectAnnotationsOutput {
    std::optional<std::string> object_version_id;
    std::optional<std::string> request_charged;
    std::optional<std::int32_t> annotation_count;
    std::optional<std::string> annotation_prefix;
    std::vector<AnnotationEntry> annotations;
    std::optional<std::string> bucket;
    std::optional<std::string> continuation_token;
    std::optional<std::string> key;
    std::optional<std::int32_t> max_annotation_results;
    std::optional<std::string> next_continuation_token;
};
constexpr auto describe(protocol::bind::Tag<ListObjectAnnotationsOutput>) {
    using namespace protocol::bind;
    using R = ListObjectAnnotationsOutput;
    return record<R>("ListObjectAnnotationsOutput",
                     field("ObjectVersionId", &R::object_version_id, header("x-amz-object-version-id")),
                     field("RequestCharged", &R::request_charged, header("x-amz-request-charged")),
                     field("AnnotationCount", &R::annotation_count),
                     field("AnnotationPrefix", &R::annotation_prefix),
                     field("Annotations", &R::annotations, skip_empty | as(kAnnotationEntries)),
                     field("Bucket", &R::bucket), field("ContinuationToken", &R::continuation_token),
                     field("Key", &R::key), field("MaxAnnotationResults", &R::max_annotation_results),
                     field("NextContinuationToken", &R::next_continuation_token));
}

struct PutObjectAnnotationRequest {
    std::string annotation_name;
    std::optional<std::string> body;
    std::string bucket;
    std::optional<std::string> checksum_algorithm;
    std::optional<std::string> checksum_crc32;
    std::optional<std::string> checksum_crc32_c;
    std::optional<std::string> checksum_crc64_nvme;
    std::optional<std::string> checksum_md5;
    std::optional<std::string> checksum_sha1;
    std::optional<std::string> checksum_sha256;
    std::optional<std::string> checksum_sha512;
    std::optional<std::string> checksum_xxhash128;
    std::optional<std::string> checksum_xxhash3;
    std::optional<std::string> checksum_xxhash64;
    std::optional<std::string> content_md5;
    std::optional<std::string> expected_bucket_owner;
    std::string key;
    std::optional<std::string> object_if_match;
    std::optional<std::string> request_payer;
    std::optional<std::string> version_id;
};
constexpr auto describe(protocol::bind::Tag<PutObjectAnnotationRequest>) {
    using namespace protocol::bind;
    using R = PutObjectAnnotationRequest;
    return record<R>("PutObjectAnnotationRequest",
                     field("AnnotationName", &R::annotation_name, required | query("annotationName")),
                     field("Body", &R::body, blob | payload),
                     field("Bucket", &R::bucket, required | uri("Bucket")),
                     field("ChecksumAlgorithm", &R::checksum_algorithm, header("x-amz-sdk-checksum-algorithm")),
                     field("ChecksumCRC32", &R::checksum_crc32, header("x-amz-checksum-crc32")),
                     field("ChecksumCRC32C", &R::checksum_crc32_c, header("x-amz-checksum-crc32c")),
                     field("ChecksumCRC64NVME", &R::checksum_crc64_nvme, header("x-amz-checksum-crc64nvme")),
                     field("ChecksumMD5", &R::checksum_md5, header("x-amz-checksum-md5")),
                     field("ChecksumSHA1", &R::checksum_sha1, header("x-amz-checksum-sha1")),
                     field("ChecksumSHA256", &R::checksum_sha256, header("x-amz-checksum-sha256")),
                     field("ChecksumSHA512", &R::checksum_sha512, header("x-amz-checksum-sha512")),
                     field("ChecksumXXHASH128", &R::checksum_xxhash128, header("x-amz-checksum-xxhash128")),
                     field("ChecksumXXHASH3", &R::checksum_xxhash3, header("x-amz-checksum-xxhash3")),
                     field("ChecksumXXHASH64", &R::checksum_xxhash64, header("x-amz-checksum-xxhash64")),
                     field("ContentMD5", &R::content_md5, header("Content-MD5")),
                     field("ExpectedBucketOwner", &R::expected_bucket_owner, header("x-amz-expected-bucket-owner")),
                     field("Key", &R::key, required | greedy_uri("Key")),
                     field("ObjectIfMatch", &R::object_if_match, header("x-amz-object-if-match")),
                     field("RequestPayer", &R::request_payer, header("x-amz-request-payer")),
                     field("VersionId", &R::version_id, query("versionId")));
}

struct PutObjectAnnotationOutput {
    std::optional<std::string> e_tag;
    std::optional<std::string> object_version_id;
    std::optional<std::string> request_charged;
};
constexpr auto describe(protocol::bind::Tag<PutObjectAnnotationOutput>) {
    using namespace protocol::bind;
    using R = PutObjectAnnotationOutput;
    return record<R>("PutObjectAnnotationOutput", field("ETag", &R::e_tag, header("ETag")),
                     field("ObjectVersionId", &R::object_version_id, header("x-amz-object-version-id")),
                     field("RequestCharged", &R::request_charged, header("x-amz-request-charged")));
}

struct AnnotationTableConfigurationUpdates {
    std::string configuration_state;
    std::optional<MetadataTableEncryptionConfiguration> encryption_configuration;
    std::optional<std::string> role;
};
constexpr auto describe(protocol::bind::Tag<AnnotationTableConfigurationUpdates>) {
    using namespace protocol::bind;
    using R = AnnotationTableConfigurationUpdates;
    return record<R>("AnnotationTableConfigurationUpdates",
                     field("ConfigurationState", &R::configuration_state, required),
                     field("EncryptionConfiguration", &R::encryption_configuration), field("Role", &R::role));
}

struct UpdateBucketMetadataAnnotationTableConfigurationRequest {
    AnnotationTableConfigurationUpdates annotation_table_configuration;
    std::string bucket;
    std::optional<std::string> checksum_algorithm;
    std::optional<std::string> content_md5;
    std::optional<std::string> expected_bucket_owner;
};
constexpr auto describe(protocol::bind::Tag<UpdateBucketMetadataAnnotationTableConfigurationRequest>) {
    using namespace protocol::bind;
    using R = UpdateBucketMetadataAnnotationTableConfigurationRequest;
    return record<R>("UpdateBucketMetadataAnnotationTableConfigurationRequest",
                     field("AnnotationTableConfiguration", &R::annotation_table_configuration,
                           required | payload | xmlns(kRow.xml_namespace)),
                     field("Bucket", &R::bucket, required | uri("Bucket")),
                     field("ChecksumAlgorithm", &R::checksum_algorithm, header("x-amz-sdk-checksum-algorithm")),
                     field("ContentMD5", &R::content_md5, header("Content-MD5")),
                     field("ExpectedBucketOwner", &R::expected_bucket_owner, header("x-amz-expected-bucket-owner")));
}

}  // namespace velk::s3::model
