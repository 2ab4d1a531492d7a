// The S3 service object: the REST-XML entry (`handle`), the operation table
// and the state every operation works on.
//
// Bucket, object and upload records live in the "s3" database; object bytes
// live in the row itself when small, else in blob files (blobs.h). Copies of
// the shared handle share that state; every operation may run on any thread
// and serialises on the database's locks for its own transaction only. Blob
// files are written before a transaction and removed after it, outside the
// locks.
#pragma once

#include "core/commit_group.h"
#include "core/error.h"
#include "core/request.h"
#include "kit/call.h"
#include "kit/service.h"
#include "services/s3/row.h"
#include "services/s3/api.h"
#include "services/s3/blobs.h"
#include "services/s3/routes.h"
#include "services/s3/storage.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::s3 {

namespace notifications {
class Worker;
class Targets;
}  // namespace notifications

struct State {
    std::shared_ptr<core::store::ServiceDb> db;
    std::unique_ptr<BlobStore> blobs;
    // Delivers queued object events once started (after the listener binds).
    std::shared_ptr<notifications::Worker> events;
    // The operations, for the requests the entry routes to them.
    const S3Api* api = nullptr;
    // Write transactions share commits (operations.h, `in_transaction`).
    core::store::CommitGroup writes;
};

// A request as the operations receive it: routed path-style, its body after
// aws-chunked decoding, and the checksums that came as trailers.
struct Call {
    const core::RequestContext& ctx;
    const core::Request& req;
    std::string_view body;
    NamedValues trailer_checksums;
};

class S3Service final : public kit::Service, public S3Api {
public:
    // Opens the "s3" database and blob directory through the store and removes
    // blob files no row names (left by a crash).
    static core::Result<std::shared_ptr<S3Service>> create(core::store::Store& store);
    explicit S3Service(std::shared_ptr<State> state) : state_(std::move(state)) { state_->api = this; }
    ~S3Service() override { state_->api = nullptr; }
    S3Service(const S3Service&) = delete;
    S3Service& operator=(const S3Service&) = delete;

    std::string_view name() const override { return kRow.name; }
    // The route, its labels and query parameters (`resolve_call`).
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    core::Result<void> reset() override;
    // Website endpoints ("{bucket}.s3-website…") and the outbox inspection
    // path come without an AWS signature.
    bool claims_request(const core::Request& req) const override;

    // Starts the "velk-s3-events" worker; the server calls it once it listens.
    void start_background() override;
    void stop_background() override;
    // The Lambda and EventBridge entry points deliveries go to; until set,
    // deliveries stay queued.
    void set_event_targets(std::shared_ptr<notifications::Targets> targets);

    State& state() { return *state_; }

    // ---- the operations carried out (the rest keep S3Api's 501 defaults) ----

    // Buckets (buckets.cpp).
    core::Result<model::CreateBucketOutput> create_bucket(const core::RequestContext& ctx,
                                                          model::CreateBucketRequest input) const override;
    core::Result<model::HeadBucketOutput> head_bucket(const core::RequestContext& ctx,
                                                      model::HeadBucketRequest input) const override;
    core::Result<void> delete_bucket(const core::RequestContext& ctx, model::DeleteBucketRequest input) const override;
    core::Result<model::ListBucketsOutput> list_buckets(const core::RequestContext& ctx,
                                                        model::ListBucketsRequest input) const override;
    core::Result<model::GetBucketLocationOutput> get_bucket_location(const core::RequestContext& ctx,
                                                                     model::GetBucketLocationRequest input) const override;
    core::Result<void> put_bucket_versioning(const core::RequestContext& ctx,
                                             model::PutBucketVersioningRequest input) const override;
    core::Result<model::GetBucketVersioningOutput> get_bucket_versioning(
        const core::RequestContext& ctx, model::GetBucketVersioningRequest input) const override;
    core::Result<void> put_bucket_tagging(const core::RequestContext& ctx,
                                          model::PutBucketTaggingRequest input) const override;
    core::Result<model::GetBucketTaggingOutput> get_bucket_tagging(const core::RequestContext& ctx,
                                                                   model::GetBucketTaggingRequest input) const override;
    core::Result<void> delete_bucket_tagging(const core::RequestContext& ctx,
                                             model::DeleteBucketTaggingRequest input) const override;
    core::Result<void> put_bucket_acl(const core::RequestContext& ctx, model::PutBucketAclRequest input) const override;
    core::Result<model::GetBucketAclOutput> get_bucket_acl(const core::RequestContext& ctx,
                                                           model::GetBucketAclRequest input) const override;
    core::Result<void> put_bucket_policy(const core::RequestContext& ctx,
                                         model::PutBucketPolicyRequest input) const override;
    core::Result<model::GetBucketPolicyOutput> get_bucket_policy(const core::RequestContext& ctx,
                                                                 model::GetBucketPolicyRequest input) const override;
    core::Result<void> delete_bucket_policy(const core::RequestContext& ctx,
                                            model::DeleteBucketPolicyRequest input) const override;

    // Bucket configuration documents (bucket_config.cpp).
    core::Result<void> put_bucket_cors(const core::RequestContext& ctx, model::PutBucketCorsRequest input) const override;
    core::Result<model::GetBucketCorsOutput> get_bucket_cors(const core::RequestContext& ctx, model::GetBucketCorsRequest input) const override;
    core::Result<void> delete_bucket_cors(const core::RequestContext& ctx, model::DeleteBucketCorsRequest input) const override;
    core::Result<void> put_bucket_encryption(const core::RequestContext& ctx, model::PutBucketEncryptionRequest input) const override;
    core::Result<model::GetBucketEncryptionOutput> get_bucket_encryption(const core::RequestContext& ctx, model::GetBucketEncryptionRequest input) const override;
    core::Result<void> delete_bucket_encryption(const core::RequestContext& ctx, model::DeleteBucketEncryptionRequest input) const override;
    core::Result<model::PutBucketLifecycleConfigurationOutput> put_bucket_lifecycle_configuration(const core::RequestContext& ctx, model::PutBucketLifecycleConfigurationRequest input) const override;
    core::Result<model::GetBucketLifecycleConfigurationOutput> get_bucket_lifecycle_configuration(const core::RequestContext& ctx, model::GetBucketLifecycleConfigurationRequest input) const override;
    core::Result<void> delete_bucket_lifecycle(const core::RequestContext& ctx, model::DeleteBucketLifecycleRequest input) const override;
    core::Result<void> put_bucket_ownership_controls(const core::RequestContext& ctx, model::PutBucketOwnershipControlsRequest input) const override;
    core::Result<model::GetBucketOwnershipControlsOutput> get_bucket_ownership_controls(const core::RequestContext& ctx, model::GetBucketOwnershipControlsRequest input) const override;
    core::Result<void> delete_bucket_ownership_controls(const core::RequestContext& ctx, model::DeleteBucketOwnershipControlsRequest input) const override;
    core::Result<void> put_bucket_replication(const core::RequestContext& ctx, model::PutBucketReplicationRequest input) const override;
    core::Result<model::GetBucketReplicationOutput> get_bucket_replication(const core::RequestContext& ctx, model::GetBucketReplicationRequest input) const override;
    core::Result<void> delete_bucket_replication(const core::RequestContext& ctx, model::DeleteBucketReplicationRequest input) const override;
    core::Result<void> put_bucket_website(const core::RequestContext& ctx, model::PutBucketWebsiteRequest input) const override;
    core::Result<model::GetBucketWebsiteOutput> get_bucket_website(const core::RequestContext& ctx, model::GetBucketWebsiteRequest input) const override;
    core::Result<void> delete_bucket_website(const core::RequestContext& ctx, model::DeleteBucketWebsiteRequest input) const override;
    core::Result<void> put_public_access_block(const core::RequestContext& ctx, model::PutPublicAccessBlockRequest input) const override;
    core::Result<model::GetPublicAccessBlockOutput> get_public_access_block(const core::RequestContext& ctx, model::GetPublicAccessBlockRequest input) const override;
    core::Result<void> delete_public_access_block(const core::RequestContext& ctx, model::DeletePublicAccessBlockRequest input) const override;
    core::Result<void> put_bucket_accelerate_configuration(const core::RequestContext& ctx, model::PutBucketAccelerateConfigurationRequest input) const override;
    core::Result<model::GetBucketAccelerateConfigurationOutput> get_bucket_accelerate_configuration(const core::RequestContext& ctx, model::GetBucketAccelerateConfigurationRequest input) const override;
    core::Result<void> put_bucket_logging(const core::RequestContext& ctx, model::PutBucketLoggingRequest input) const override;
    core::Result<model::GetBucketLoggingOutput> get_bucket_logging(const core::RequestContext& ctx, model::GetBucketLoggingRequest input) const override;
    core::Result<void> put_bucket_notification_configuration(const core::RequestContext& ctx, model::PutBucketNotificationConfigurationRequest input) const override;
    core::Result<model::GetBucketNotificationConfigurationOutput> get_bucket_notification_configuration(const core::RequestContext& ctx, model::GetBucketNotificationConfigurationRequest input) const override;
    core::Result<void> put_bucket_request_payment(const core::RequestContext& ctx, model::PutBucketRequestPaymentRequest input) const override;
    core::Result<model::GetBucketRequestPaymentOutput> get_bucket_request_payment(const core::RequestContext& ctx, model::GetBucketRequestPaymentRequest input) const override;

    // Objects (objects.cpp).
    core::Result<model::CopyObjectOutput> copy_object(const core::RequestContext& ctx,
                                                      model::CopyObjectRequest input) const override;
    core::Result<model::DeleteObjectOutput> delete_object(const core::RequestContext& ctx,
                                                          model::DeleteObjectRequest input) const override;
    core::Result<model::DeleteObjectTaggingOutput> delete_object_tagging(
        const core::RequestContext& ctx, model::DeleteObjectTaggingRequest input) const override;
    core::Result<model::DeleteObjectsOutput> delete_objects(const core::RequestContext& ctx,
                                                            model::DeleteObjectsRequest input) const override;
    core::Result<model::GetObjectOutput> get_object(const core::RequestContext& ctx,
                                                    model::GetObjectRequest input) const override;
    core::Result<model::GetObjectAclOutput> get_object_acl(const core::RequestContext& ctx,
                                                           model::GetObjectAclRequest input) const override;
    core::Result<model::GetObjectAttributesOutput> get_object_attributes(
        const core::RequestContext& ctx, model::GetObjectAttributesRequest input) const override;
    core::Result<model::GetObjectTaggingOutput> get_object_tagging(const core::RequestContext& ctx,
                                                                   model::GetObjectTaggingRequest input) const override;
    core::Result<model::HeadObjectOutput> head_object(const core::RequestContext& ctx,
                                                      model::HeadObjectRequest input) const override;
    core::Result<model::PutObjectOutput> put_object(const core::RequestContext& ctx,
                                                    model::PutObjectRequest input) const override;
    core::Result<model::PutObjectAclOutput> put_object_acl(const core::RequestContext& ctx,
                                                           model::PutObjectAclRequest input) const override;
    core::Result<model::PutObjectTaggingOutput> put_object_tagging(const core::RequestContext& ctx,
                                                                   model::PutObjectTaggingRequest input) const override;

    // Multipart uploads (multipart.cpp).
    core::Result<model::AbortMultipartUploadOutput> abort_multipart_upload(
        const core::RequestContext& ctx, model::AbortMultipartUploadRequest input) const override;
    core::Result<model::CompleteMultipartUploadOutput> complete_multipart_upload(
        const core::RequestContext& ctx, model::CompleteMultipartUploadRequest input) const override;
    core::Result<model::CreateMultipartUploadOutput> create_multipart_upload(
        const core::RequestContext& ctx, model::CreateMultipartUploadRequest input) const override;
    core::Result<model::ListMultipartUploadsOutput> list_multipart_uploads(
        const core::RequestContext& ctx, model::ListMultipartUploadsRequest input) const override;
    core::Result<model::ListPartsOutput> list_parts(const core::RequestContext& ctx,
                                                    model::ListPartsRequest input) const override;
    core::Result<model::UploadPartOutput> upload_part(const core::RequestContext& ctx,
                                                      model::UploadPartRequest input) const override;
    core::Result<model::UploadPartCopyOutput> upload_part_copy(const core::RequestContext& ctx,
                                                               model::UploadPartCopyRequest input) const override;

    // Listings (listings.cpp).
    core::Result<model::ListObjectVersionsOutput> list_object_versions(
        const core::RequestContext& ctx, model::ListObjectVersionsRequest input) const override;
    core::Result<model::ListObjectsOutput> list_objects(const core::RequestContext& ctx,
                                                        model::ListObjectsRequest input) const override;
    core::Result<model::ListObjectsV2Output> list_objects_v2(const core::RequestContext& ctx,
                                                             model::ListObjectsV2Request input) const override;

private:
    std::shared_ptr<State> state_;
};

// What a request asks, read once: an aws-chunked body undone first (the data
// and trailers kept in the record; a broken framing is 400 IncompleteBody),
// then the route its path-style form (a virtual-host bucket folded into the
// path) takes, the operation's row, the labels "Bucket" and "Key" (the key
// decoded strictly) and the query pairs; a request no route takes is 405
// MethodNotAllowed.
kit::Call resolve_call(const core::Request& req);
// The entry over a resolved call: always an answer (errors as the S3 XML
// error document, with the request-id headers added once).
core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req, const kit::Call& record);
// Both steps, for callers holding the request alone.
core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req);
// The bucket a Host header names: "{bucket}.s3.{anything}",
// "{bucket}.s3-{region}.{anything}" or "{bucket}.localhost"; none for the
// bare endpoint names and addresses.
std::optional<std::string> bucket_of_virtual_host(std::string_view host);
// The operation a request names, for the trace and interceptors.
std::optional<std::string> operation_name_for_request(const core::Request& req);
// The S3 error document of `error`, with the request-id headers (the REST-XML
// renderer every REST-XML service shares).
core::Response write_error_xml(const core::AwsError& error, std::string_view request_id);

// Runs the operation of a resolved call and sets the success status.
core::Result<core::Response> dispatch(State& state, const Call& call, const kit::Call& record);

}  // namespace velk::s3
