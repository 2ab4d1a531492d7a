// The S3 service object: the REST-XML entry (`handle`), the state every
// operation works on and the operations, plain functions of that state
// (operations.cpp lists them with the rest of the model's).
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
#include "services/s3/blobs.h"
#include "services/s3/generated_shapes.h"
#include "services/s3/row.h"
#include "services/s3/storage.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::kit {
struct RestOptions;
}  // namespace velk::kit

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
    // Write transactions share commits (operations.h, `in_transaction`).
    core::store::CommitGroup writes;
    // The server's own account: its canonical user is the fixed one
    // (kOwnerId), and it owns a bucket recorded without an account.
    std::string account_id;
};

class S3Service final : public kit::Service {
public:
    // Opens the "s3" database and blob directory through the store and removes
    // blob files no row names (left by a crash).
    static core::Result<std::shared_ptr<S3Service>> create(core::store::Store& store,
                                                           std::string_view account_id = {});
    explicit S3Service(std::shared_ptr<State> state) : state_(std::move(state)) {}
    S3Service(const S3Service&) = delete;
    S3Service& operator=(const S3Service&) = delete;

    std::string_view name() const override { return kRow.name; }
    // The route, its labels and query parameters (`resolve_call`).
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    core::Result<void> reset() override;
    // The in-process doorway: the operation's row on its JSON input
    // (`call_operation`), no route or HTTP.
    core::Result<boost::json::value> call(const core::RequestContext& ctx, std::string_view operation,
                                          const boost::json::value& input) override;
    // Website endpoints ("{bucket}.s3-website…") and the outbox inspection
    // path come without an AWS signature.
    bool claims_request(const core::Request& req) const override;
    std::vector<std::string_view> quick_operations() const override;

    // Starts the "velk-s3-events" worker; the server calls it once it listens.
    void start_background() override;
    void stop_background() override;
    // The Lambda and EventBridge entry points deliveries go to; until set,
    // deliveries stay queued.
    void set_event_targets(std::shared_ptr<notifications::Targets> targets);

    State& state() { return *state_; }

private:
    std::shared_ptr<State> state_;
};

// ---- the operations carried out (operations.cpp lists them with the rest) ----

// Buckets (buckets.cpp).
core::Result<model::CreateBucketOutput> create_bucket(State& state, const core::RequestContext& ctx,
                                                      model::CreateBucketRequest input);
core::Result<model::HeadBucketOutput> head_bucket(State& state, const core::RequestContext& ctx,
                                                  model::HeadBucketRequest input);
core::Result<void> delete_bucket(State& state, const core::RequestContext& ctx, model::DeleteBucketRequest input);
core::Result<model::ListBucketsOutput> list_buckets(State& state, const core::RequestContext& ctx,
                                                    model::ListBucketsRequest input);
core::Result<model::GetBucketLocationOutput> get_bucket_location(State& state, const core::RequestContext& ctx,
                                                                 model::GetBucketLocationRequest input);
core::Result<void> put_bucket_versioning(State& state, const core::RequestContext& ctx,
                                         model::PutBucketVersioningRequest input);
core::Result<model::GetBucketVersioningOutput> get_bucket_versioning(State& state, const core::RequestContext& ctx,
                                                                     model::GetBucketVersioningRequest input);
core::Result<void> put_bucket_tagging(State& state, const core::RequestContext& ctx,
                                      model::PutBucketTaggingRequest input);
core::Result<model::GetBucketTaggingOutput> get_bucket_tagging(State& state, const core::RequestContext& ctx,
                                                               model::GetBucketTaggingRequest input);
core::Result<void> delete_bucket_tagging(State& state, const core::RequestContext& ctx,
                                         model::DeleteBucketTaggingRequest input);
core::Result<void> put_bucket_acl(State& state, const core::RequestContext& ctx, model::PutBucketAclRequest input);
core::Result<model::GetBucketAclOutput> get_bucket_acl(State& state, const core::RequestContext& ctx,
                                                       model::GetBucketAclRequest input);
core::Result<void> put_bucket_policy(State& state, const core::RequestContext& ctx,
                                     model::PutBucketPolicyRequest input);
core::Result<model::GetBucketPolicyOutput> get_bucket_policy(State& state, const core::RequestContext& ctx,
                                                             model::GetBucketPolicyRequest input);
core::Result<void> delete_bucket_policy(State& state, const core::RequestContext& ctx,
                                        model::DeleteBucketPolicyRequest input);

// Bucket configuration documents (bucket_config.cpp).
core::Result<void> put_bucket_cors(State& state, const core::RequestContext& ctx, model::PutBucketCorsRequest input);
core::Result<model::GetBucketCorsOutput> get_bucket_cors(State& state, const core::RequestContext& ctx,
                                                         model::GetBucketCorsRequest input);
core::Result<void> delete_bucket_cors(State& state, const core::RequestContext& ctx,
                                      model::DeleteBucketCorsRequest input);
core::Result<void> put_bucket_encryption(State& state, const core::RequestContext& ctx,
                                         model::PutBucketEncryptionRequest input);
core::Result<model::GetBucketEncryptionOutput> get_bucket_encryption(State& state, const core::RequestContext& ctx,
                                                                     model::GetBucketEncryptionRequest input);
core::Result<void> delete_bucket_encryption(State& state, const core::RequestContext& ctx,
                                            model::DeleteBucketEncryptionRequest input);
core::Result<model::PutBucketLifecycleConfigurationOutput> put_bucket_lifecycle_configuration(
    State& state, const core::RequestContext& ctx, model::PutBucketLifecycleConfigurationRequest input);
core::Result<model::GetBucketLifecycleConfigurationOutput> get_bucket_lifecycle_configuration(
    State& state, const core::RequestContext& ctx, model::GetBucketLifecycleConfigurationRequest input);
core::Result<void> delete_bucket_lifecycle(State& state, const core::RequestContext& ctx,
                                           model::DeleteBucketLifecycleRequest input);
core::Result<void> put_bucket_ownership_controls(State& state, const core::RequestContext& ctx,
                                                 model::PutBucketOwnershipControlsRequest input);
core::Result<model::GetBucketOwnershipControlsOutput> get_bucket_ownership_controls(
    State& state, const core::RequestContext& ctx, model::GetBucketOwnershipControlsRequest input);
core::Result<void> delete_bucket_ownership_controls(State& state, const core::RequestContext& ctx,
                                                    model::DeleteBucketOwnershipControlsRequest input);
core::Result<void> put_bucket_replication(State& state, const core::RequestContext& ctx,
                                          model::PutBucketReplicationRequest input);
core::Result<model::GetBucketReplicationOutput> get_bucket_replication(State& state, const core::RequestContext& ctx,
                                                                       model::GetBucketReplicationRequest input);
core::Result<void> delete_bucket_replication(State& state, const core::RequestContext& ctx,
                                             model::DeleteBucketReplicationRequest input);
core::Result<void> put_bucket_website(State& state, const core::RequestContext& ctx,
                                      model::PutBucketWebsiteRequest input);
core::Result<model::GetBucketWebsiteOutput> get_bucket_website(State& state, const core::RequestContext& ctx,
                                                               model::GetBucketWebsiteRequest input);
core::Result<void> delete_bucket_website(State& state, const core::RequestContext& ctx,
                                         model::DeleteBucketWebsiteRequest input);
core::Result<void> put_public_access_block(State& state, const core::RequestContext& ctx,
                                           model::PutPublicAccessBlockRequest input);
core::Result<model::GetPublicAccessBlockOutput> get_public_access_block(State& state, const core::RequestContext& ctx,
                                                                        model::GetPublicAccessBlockRequest input);
core::Result<void> delete_public_access_block(State& state, const core::RequestContext& ctx,
                                              model::DeletePublicAccessBlockRequest input);
core::Result<void> put_bucket_accelerate_configuration(State& state, const core::RequestContext& ctx,
                                                       model::PutBucketAccelerateConfigurationRequest input);
core::Result<model::GetBucketAccelerateConfigurationOutput> get_bucket_accelerate_configuration(
    State& state, const core::RequestContext& ctx, model::GetBucketAccelerateConfigurationRequest input);
core::Result<void> put_bucket_logging(State& state, const core::RequestContext& ctx,
                                      model::PutBucketLoggingRequest input);
core::Result<model::GetBucketLoggingOutput> get_bucket_logging(State& state, const core::RequestContext& ctx,
                                                               model::GetBucketLoggingRequest input);
core::Result<void> put_bucket_notification_configuration(State& state, const core::RequestContext& ctx,
                                                         model::PutBucketNotificationConfigurationRequest input);
core::Result<model::GetBucketNotificationConfigurationOutput> get_bucket_notification_configuration(
    State& state, const core::RequestContext& ctx, model::GetBucketNotificationConfigurationRequest input);
core::Result<void> put_bucket_request_payment(State& state, const core::RequestContext& ctx,
                                              model::PutBucketRequestPaymentRequest input);
core::Result<model::GetBucketRequestPaymentOutput> get_bucket_request_payment(
    State& state, const core::RequestContext& ctx, model::GetBucketRequestPaymentRequest input);

// Objects (objects.cpp).
core::Result<model::CopyObjectOutput> copy_object(State& state, const core::RequestContext& ctx,
                                                  model::CopyObjectRequest input);
core::Result<model::DeleteObjectOutput> delete_object(State& state, const core::RequestContext& ctx,
                                                      model::DeleteObjectRequest input);
core::Result<model::DeleteObjectTaggingOutput> delete_object_tagging(State& state, const core::RequestContext& ctx,
                                                                     model::DeleteObjectTaggingRequest input);
core::Result<model::DeleteObjectsOutput> delete_objects(State& state, const core::RequestContext& ctx,
                                                        model::DeleteObjectsRequest input);
// A GetObject answer: the record, and for a large object the file its bytes
// are sent from rather than the bytes themselves.
struct GetObjectAnswer {
    model::GetObjectOutput out;
    std::optional<core::FileBody> file;
};
core::Result<GetObjectAnswer> get_object(State& state, const core::RequestContext& ctx,
                                         model::GetObjectRequest input);
core::Response write_get_object(GetObjectAnswer& answer, const velk::kit::RestOptions& options);
core::Result<model::GetObjectAclOutput> get_object_acl(State& state, const core::RequestContext& ctx,
                                                       model::GetObjectAclRequest input);
core::Result<model::GetObjectAttributesOutput> get_object_attributes(State& state, const core::RequestContext& ctx,
                                                                     model::GetObjectAttributesRequest input);
core::Result<model::GetObjectTaggingOutput> get_object_tagging(State& state, const core::RequestContext& ctx,
                                                               model::GetObjectTaggingRequest input);
core::Result<model::HeadObjectOutput> head_object(State& state, const core::RequestContext& ctx,
                                                  model::HeadObjectRequest input);
core::Result<model::PutObjectOutput> put_object(State& state, const core::RequestContext& ctx,
                                                model::PutObjectRequest input, const velk::kit::RestRequest& call);
core::Result<model::PutObjectAclOutput> put_object_acl(State& state, const core::RequestContext& ctx,
                                                       model::PutObjectAclRequest input);
core::Result<model::PutObjectTaggingOutput> put_object_tagging(State& state, const core::RequestContext& ctx,
                                                               model::PutObjectTaggingRequest input);

// Multipart uploads (multipart.cpp).
core::Result<model::AbortMultipartUploadOutput> abort_multipart_upload(State& state, const core::RequestContext& ctx,
                                                                       model::AbortMultipartUploadRequest input);
core::Result<model::CompleteMultipartUploadOutput> complete_multipart_upload(
    State& state, const core::RequestContext& ctx, model::CompleteMultipartUploadRequest input);
core::Result<model::CreateMultipartUploadOutput> create_multipart_upload(State& state, const core::RequestContext& ctx,
                                                                         model::CreateMultipartUploadRequest input);
core::Result<model::ListMultipartUploadsOutput> list_multipart_uploads(State& state, const core::RequestContext& ctx,
                                                                       model::ListMultipartUploadsRequest input);
core::Result<model::ListPartsOutput> list_parts(State& state, const core::RequestContext& ctx,
                                                model::ListPartsRequest input);
core::Result<model::UploadPartOutput> upload_part(State& state, const core::RequestContext& ctx,
                                                  model::UploadPartRequest input,
                                                  const velk::kit::RestRequest& call);
core::Result<model::UploadPartCopyOutput> upload_part_copy(State& state, const core::RequestContext& ctx,
                                                           model::UploadPartCopyRequest input);

// Listings (listings.cpp).
core::Result<model::ListObjectVersionsOutput> list_object_versions(State& state, const core::RequestContext& ctx,
                                                                   model::ListObjectVersionsRequest input);
core::Result<model::ListObjectsOutput> list_objects(State& state, const core::RequestContext& ctx,
                                                    model::ListObjectsRequest input);
core::Result<model::ListObjectsV2Output> list_objects_v2(State& state, const core::RequestContext& ctx,
                                                         model::ListObjectsV2Request input);

// The answers whose shapes do not describe them in full. GetBucketLocation's
// root element holds the region as its text (buckets.cpp).
core::Response write_location(const model::GetBucketLocationOutput& out, const velk::kit::RestOptions& options);
// ListObjectVersions' versions and delete markers are written as one sequence
// in listing order (keys ascending, newest first within a key), as S3 writes
// them and as clients that keep document order rely on; the record holds them
// as two lists, which a generic writer would write one after the other
// (listings.cpp).
core::Response write_versions(const model::ListObjectVersionsOutput& out, const velk::kit::RestOptions& options);

// What a request asks, read once: an aws-chunked body undone first (the data
// and trailers kept in the record; a broken framing is 400 IncompleteBody),
// then the route its path-style form (a virtual-host bucket folded into the
// path) takes, the operation's row, the labels "Bucket" and "Key" (the key
// decoded strictly) and the query pairs; a request no route takes is 405
// MethodNotAllowed.
kit::Call resolve_call(const core::Request& req);
// What S3's entry reads of a request, its host read once: the console's
// notification outbox and a bucket's website pages are marked in the record
// for the answer step; any other request is `resolve_call`'s.
kit::Call resolve_entry(const core::Request& req);
// The entry over a resolved call: always an answer (errors as the S3 XML
// error document, with the request-id headers added once).
core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req, const kit::Call& record);
// Both steps, for callers holding the request alone.
core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req);
// The bucket a Host header names: "{bucket}.s3.{anything}",
// "{bucket}.s3-{region}.{anything}" or "{bucket}.localhost"; none for the
// bare endpoint names and addresses.
std::optional<std::string> bucket_of_virtual_host(std::string_view host);
// The S3 error document of `error`, with the request-id headers (the REST-XML
// renderer every REST-XML service shares).
core::Response write_error_xml(const core::AwsError& error, std::string_view request_id);

}  // namespace velk::s3
