// The S3 operation table: every operation of the model, in ascending order
// of name. Those the service carries out run its functions (buckets.cpp,
// bucket_config.cpp, objects.cpp, multipart.cpp, listings.cpp); the others
// read their request (so malformed input gets its 400) and answer 501. Every
// row reads and writes the records generated from the service model
// (model.h); PutObject and UploadPart take the object bytes from the request
// itself, so a large body is not copied into a record.
//
// A row names the root element of its result document where it is not the
// output shape's name, and that the operation only removes data
// (`kit::frees`). The success status is the route's (routes.h).
#include "services/s3/operations.h"

#include "kit/runner.h"
#include "services/s3/generated_operations.h"
#include "services/s3/generated_tables.h"
#include "services/s3/rules.h"

namespace velk::s3 {

namespace {

namespace kit = velk::kit;

constexpr kit::Operation<State> kRows[] = {
    kit::xml_op<abort_multipart_upload>("AbortMultipartUpload", kit::frees),
    kit::xml_op<complete_multipart_upload>("CompleteMultipartUpload", "CompleteMultipartUploadResult"),
    kit::xml_op<copy_object>("CopyObject"),
    kit::xml_op<create_bucket>("CreateBucket"),
    kit::xml_op<create_multipart_upload>("CreateMultipartUpload", "InitiateMultipartUploadResult"),
    kit::xml_op<delete_bucket>("DeleteBucket", kit::frees),
    kit::xml_op<delete_bucket_cors>("DeleteBucketCors"),
    kit::xml_op<delete_bucket_encryption>("DeleteBucketEncryption"),
    kit::xml_op<delete_bucket_lifecycle>("DeleteBucketLifecycle"),
    kit::xml_op<delete_bucket_ownership_controls>("DeleteBucketOwnershipControls"),
    kit::xml_op<delete_bucket_policy>("DeleteBucketPolicy"),
    kit::xml_op<delete_bucket_replication>("DeleteBucketReplication"),
    kit::xml_op<delete_bucket_tagging>("DeleteBucketTagging"),
    kit::xml_op<delete_bucket_website>("DeleteBucketWebsite"),
    kit::xml_op<delete_object>("DeleteObject", kit::frees),
    kit::xml_op<delete_object_tagging>("DeleteObjectTagging"),
    kit::xml_op<delete_objects>("DeleteObjects", kit::frees, "DeleteResult"),
    kit::xml_op<delete_public_access_block>("DeletePublicAccessBlock"),
    kit::xml_op<get_bucket_accelerate_configuration>("GetBucketAccelerateConfiguration", "AccelerateConfiguration"),
    kit::xml_op<get_bucket_acl>("GetBucketAcl", "AccessControlPolicy"),
    kit::xml_op<get_bucket_cors>("GetBucketCors", "CORSConfiguration"),
    kit::xml_op<get_bucket_encryption>("GetBucketEncryption"),
    kit::xml_op<get_bucket_lifecycle_configuration>("GetBucketLifecycleConfiguration", "LifecycleConfiguration"),
    kit::xml_op<get_bucket_location, write_location>("GetBucketLocation", "LocationConstraint"),
    kit::xml_op<get_bucket_logging>("GetBucketLogging", "BucketLoggingStatus"),
    kit::xml_op<get_bucket_notification_configuration>("GetBucketNotificationConfiguration", "NotificationConfiguration"),
    kit::xml_op<get_bucket_ownership_controls>("GetBucketOwnershipControls"),
    kit::xml_op<get_bucket_policy>("GetBucketPolicy"),
    kit::xml_op<get_bucket_replication>("GetBucketReplication"),
    kit::xml_op<get_bucket_request_payment>("GetBucketRequestPayment", "RequestPaymentConfiguration"),
    kit::xml_op<get_bucket_tagging>("GetBucketTagging", "Tagging"),
    kit::xml_op<get_bucket_versioning>("GetBucketVersioning", "VersioningConfiguration"),
    kit::xml_op<get_bucket_website>("GetBucketWebsite", "WebsiteConfiguration"),
    kit::xml_op<get_object, write_get_object>("GetObject", kit::quick),
    kit::xml_op<get_object_acl>("GetObjectAcl", "AccessControlPolicy"),
    kit::xml_op<get_object_attributes>("GetObjectAttributes", "GetObjectAttributesResponse"),
    kit::xml_op<get_object_tagging>("GetObjectTagging", "Tagging"),
    kit::xml_op<get_public_access_block>("GetPublicAccessBlock"),
    kit::xml_op<head_bucket>("HeadBucket"),
    kit::xml_op<head_object>("HeadObject", kit::quick),
    kit::xml_op<list_buckets>("ListBuckets", "ListAllMyBucketsResult"),
    kit::xml_op<list_multipart_uploads>("ListMultipartUploads", "ListMultipartUploadsResult"),
    kit::xml_op<list_object_versions, write_versions>("ListObjectVersions", "ListVersionsResult"),
    kit::xml_op<list_objects>("ListObjects", "ListBucketResult"),
    kit::xml_op<list_objects_v2>("ListObjectsV2", "ListBucketResult"),
    kit::xml_op<list_parts>("ListParts", "ListPartsResult"),
    kit::xml_op<put_bucket_accelerate_configuration>("PutBucketAccelerateConfiguration"),
    kit::xml_op<put_bucket_acl>("PutBucketAcl"),
    kit::xml_op<put_bucket_cors>("PutBucketCors"),
    kit::xml_op<put_bucket_encryption>("PutBucketEncryption"),
    kit::xml_op<put_bucket_lifecycle_configuration>("PutBucketLifecycleConfiguration"),
    kit::xml_op<put_bucket_logging>("PutBucketLogging"),
    kit::xml_op<put_bucket_notification_configuration>("PutBucketNotificationConfiguration"),
    kit::xml_op<put_bucket_ownership_controls>("PutBucketOwnershipControls"),
    kit::xml_op<put_bucket_policy>("PutBucketPolicy"),
    kit::xml_op<put_bucket_replication>("PutBucketReplication"),
    kit::xml_op<put_bucket_request_payment>("PutBucketRequestPayment"),
    kit::xml_op<put_bucket_tagging>("PutBucketTagging"),
    kit::xml_op<put_bucket_versioning>("PutBucketVersioning"),
    kit::xml_op<put_bucket_website>("PutBucketWebsite"),
    kit::xml_op<put_object>("PutObject"),
    kit::xml_op<put_object_acl>("PutObjectAcl"),
    kit::xml_op<put_object_tagging>("PutObjectTagging"),
    kit::xml_op<put_public_access_block>("PutPublicAccessBlock"),
    kit::xml_op<upload_part>("UploadPart"),
    kit::xml_op<upload_part_copy>("UploadPartCopy"),
};
constexpr auto kOperations = kit::with_rows(s3::model::model_operations<State>, kRows);

constexpr kit::Table<State> kTable{kRow.name, kOperations, kRow.storage_error_code};

// A document body is held against its Content-MD5 header (400 InvalidDigest
// or BadDigest); raw object bytes are checked by their operations instead.
core::Result<void> check_body_md5(const core::Request& request, std::string_view body) {
    auto md5 = request.header("content-md5");
    if (!md5) return {};
    return check_content_md5(*md5, md5_hex(body));
}

constexpr kit::RestOptions kOptions{
    .xml_namespace = kRow.xml_namespace,
    .request_id_header = false,
    .check_body = &check_body_md5,
    .raw_content_type = "binary/octet-stream",
};

}  // namespace

const velk::kit::Table<State>& operation_table() { return kTable; }

std::vector<std::string_view> quick_operations() { return velk::kit::quick_rows(kTable); }

core::Result<core::Response> run_call(State& state, const core::RequestContext& ctx, const core::Request& req,
                                      const velk::kit::Call& record) {
    return velk::kit::run_rest_xml(kTable, state, ctx, req, record, kOptions);
}

core::Result<boost::json::value> call_operation(State& state, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input) {
    return velk::kit::run_json(kTable, state, ctx, operation, input);
}

}  // namespace velk::s3
