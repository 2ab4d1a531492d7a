// The bucket configuration operations. The request reader has already read
// and checked each document against its record (a required member missing,
// a number, boolean or timestamp that does not read, a body that is not XML:
// 400 before anything is stored); what is kept is the record (config_xml.h),
// so a refused write leaves the earlier configuration in place. The Get
// operations answer what AWS answers when the bucket has none.
#include "services/s3/config_xml.h"
#include "services/s3/operations.h"
#include "services/s3/wire.h"
#include "services/s3/service.h"

#include <type_traits>

namespace velk::s3 {

namespace {

using config::Family;

// Keeps `doc` as the bucket's document of its family, replacing any earlier one.
template <class Req, class Doc>
core::Result<void> put(State& state, const Req& in, const Doc& doc, const Family& family) {
    std::string text = config::stored_text(doc, family);
    return service::in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        auto bucket = wire::load_bucket(db, in.bucket, in.expected_bucket_owner);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return store::save_bucket_config(db, bucket->name, family.kind, text);
    });
}

// The Get outputs hold the kept document either as their payload member or
// as their own body members under the document's member names.
template <class Out, class Doc>
core::Result<Out> answer_of(const Doc& doc) {
    if constexpr (std::is_same_v<Out, Doc>) {
        return doc;
    } else {
        boost::json::value v = protocol::bind::unbind(doc);
        for (const auto& m : protocol::bind::shape_of<Out>.members)
            if (m.location == protocol::shape::Location::payload) {
                v = boost::json::object{{m.name, std::move(v)}};
                break;
            }
        return protocol::bind::bind<Out>(v);
    }
}

// The bucket's document of the family as the Get output `Out`; when it has
// none, the family's 404, or `when_none` for a family without one.
template <class Out, class Doc, class Req>
core::Result<Out> get(State& state, const Req& in, const Family& family, Out when_none = {}) {
    auto kept = service::in_transaction(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<std::optional<Doc>> {
            auto bucket = wire::load_bucket(db, in.bucket, in.expected_bucket_owner);
            if (!bucket) return core::fail(std::move(bucket.error()));
            return config::load<Doc>(db, bucket->name, family);
        });
    if (!kept) return core::fail(std::move(kept.error()));
    if (*kept) return answer_of<Out>(**kept);
    if (family.missing_code.empty()) return when_none;
    auto e = core::AwsError::sender_error(404, family.missing_code, family.missing_message);
    e.extra.emplace_back("BucketName", in.bucket);
    return core::fail(std::move(e));
}

template <class Req>
core::Result<void> remove(State& state, const Req& in, const Family& family) {
    return service::in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        auto bucket = wire::load_bucket(db, in.bucket, in.expected_bucket_owner);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return store::delete_bucket_config(db, bucket->name, family.kind);
    });
}

}  // namespace

using Ctx = core::RequestContext;

// ---- Cors ----
core::Result<void> S3Service::put_bucket_cors(const Ctx&, model::PutBucketCorsRequest in) const {
    return put(*state_, in, in.cors_configuration, config::kCors);
}
core::Result<model::GetBucketCorsOutput> S3Service::get_bucket_cors(const Ctx&, model::GetBucketCorsRequest in) const {
    return get<model::GetBucketCorsOutput, model::CORSConfiguration>(*state_, in, config::kCors);
}
core::Result<void> S3Service::delete_bucket_cors(const Ctx&, model::DeleteBucketCorsRequest in) const {
    return remove(*state_, in, config::kCors);
}

// ---- Encryption ----
core::Result<void> S3Service::put_bucket_encryption(const Ctx&, model::PutBucketEncryptionRequest in) const {
    return put(*state_, in, in.server_side_encryption_configuration, config::kEncryption);
}
core::Result<model::GetBucketEncryptionOutput> S3Service::get_bucket_encryption(
    const Ctx&, model::GetBucketEncryptionRequest in) const {
    return get<model::GetBucketEncryptionOutput, model::ServerSideEncryptionConfiguration>(*state_, in,
                                                                                          config::kEncryption);
}
core::Result<void> S3Service::delete_bucket_encryption(const Ctx&, model::DeleteBucketEncryptionRequest in) const {
    return remove(*state_, in, config::kEncryption);
}

// ---- Lifecycle ----
core::Result<model::PutBucketLifecycleConfigurationOutput> S3Service::put_bucket_lifecycle_configuration(
    const Ctx&, model::PutBucketLifecycleConfigurationRequest in) const {
    // The payload is optional in the model, but a configuration must be sent.
    if (!in.lifecycle_configuration) return core::fail(core::error::missing_parameter("LifecycleConfiguration"));
    if (auto r = put(*state_, in, *in.lifecycle_configuration, config::kLifecycle); !r) return core::fail(r.error());
    model::PutBucketLifecycleConfigurationOutput out;
    out.transition_default_minimum_object_size =
        in.transition_default_minimum_object_size.value_or("all_storage_classes_128K");
    return out;
}
core::Result<model::GetBucketLifecycleConfigurationOutput> S3Service::get_bucket_lifecycle_configuration(
    const Ctx&, model::GetBucketLifecycleConfigurationRequest in) const {
    return get<model::GetBucketLifecycleConfigurationOutput, model::BucketLifecycleConfiguration>(*state_, in,
                                                                                                 config::kLifecycle);
}
core::Result<void> S3Service::delete_bucket_lifecycle(const Ctx&, model::DeleteBucketLifecycleRequest in) const {
    return remove(*state_, in, config::kLifecycle);
}

// ---- Ownership controls ----
core::Result<void> S3Service::put_bucket_ownership_controls(const Ctx&,
                                                            model::PutBucketOwnershipControlsRequest in) const {
    return put(*state_, in, in.ownership_controls, config::kOwnership);
}
core::Result<model::GetBucketOwnershipControlsOutput> S3Service::get_bucket_ownership_controls(
    const Ctx&, model::GetBucketOwnershipControlsRequest in) const {
    return get<model::GetBucketOwnershipControlsOutput, model::OwnershipControls>(*state_, in, config::kOwnership);
}
core::Result<void> S3Service::delete_bucket_ownership_controls(const Ctx&,
                                                               model::DeleteBucketOwnershipControlsRequest in) const {
    return remove(*state_, in, config::kOwnership);
}

// ---- Replication ----
core::Result<void> S3Service::put_bucket_replication(const Ctx&, model::PutBucketReplicationRequest in) const {
    return put(*state_, in, in.replication_configuration, config::kReplication);
}
core::Result<model::GetBucketReplicationOutput> S3Service::get_bucket_replication(
    const Ctx&, model::GetBucketReplicationRequest in) const {
    return get<model::GetBucketReplicationOutput, model::ReplicationConfiguration>(*state_, in, config::kReplication);
}
core::Result<void> S3Service::delete_bucket_replication(const Ctx&, model::DeleteBucketReplicationRequest in) const {
    return remove(*state_, in, config::kReplication);
}

// ---- Website ----
core::Result<void> S3Service::put_bucket_website(const Ctx&, model::PutBucketWebsiteRequest in) const {
    return put(*state_, in, in.website_configuration, config::kWebsite);
}
core::Result<model::GetBucketWebsiteOutput> S3Service::get_bucket_website(const Ctx&,
                                                                          model::GetBucketWebsiteRequest in) const {
    return get<model::GetBucketWebsiteOutput, model::WebsiteConfiguration>(*state_, in, config::kWebsite);
}
core::Result<void> S3Service::delete_bucket_website(const Ctx&, model::DeleteBucketWebsiteRequest in) const {
    return remove(*state_, in, config::kWebsite);
}

// ---- Public access block ----
core::Result<void> S3Service::put_public_access_block(const Ctx&, model::PutPublicAccessBlockRequest in) const {
    return put(*state_, in, in.public_access_block_configuration, config::kPublicAccessBlock);
}
core::Result<model::GetPublicAccessBlockOutput> S3Service::get_public_access_block(
    const Ctx&, model::GetPublicAccessBlockRequest in) const {
    return get<model::GetPublicAccessBlockOutput, model::PublicAccessBlockConfiguration>(*state_, in,
                                                                                        config::kPublicAccessBlock);
}
core::Result<void> S3Service::delete_public_access_block(const Ctx&, model::DeletePublicAccessBlockRequest in) const {
    return remove(*state_, in, config::kPublicAccessBlock);
}

// ---- Accelerate, logging, notification, request payment: no Delete, and an
// empty document when nothing is kept ----
core::Result<void> S3Service::put_bucket_accelerate_configuration(
    const Ctx&, model::PutBucketAccelerateConfigurationRequest in) const {
    return put(*state_, in, in.accelerate_configuration, config::kAccelerate);
}
core::Result<model::GetBucketAccelerateConfigurationOutput> S3Service::get_bucket_accelerate_configuration(
    const Ctx&, model::GetBucketAccelerateConfigurationRequest in) const {
    return get<model::GetBucketAccelerateConfigurationOutput, model::AccelerateConfiguration>(*state_, in,
                                                                                             config::kAccelerate);
}

core::Result<void> S3Service::put_bucket_logging(const Ctx&, model::PutBucketLoggingRequest in) const {
    return put(*state_, in, in.bucket_logging_status, config::kLogging);
}
core::Result<model::GetBucketLoggingOutput> S3Service::get_bucket_logging(const Ctx&,
                                                                          model::GetBucketLoggingRequest in) const {
    return get<model::GetBucketLoggingOutput, model::BucketLoggingStatus>(*state_, in, config::kLogging);
}

core::Result<void> S3Service::put_bucket_notification_configuration(
    const Ctx&, model::PutBucketNotificationConfigurationRequest in) const {
    return put(*state_, in, in.notification_configuration, config::kNotification);
}
core::Result<model::GetBucketNotificationConfigurationOutput> S3Service::get_bucket_notification_configuration(
    const Ctx&, model::GetBucketNotificationConfigurationRequest in) const {
    return get<model::GetBucketNotificationConfigurationOutput, model::NotificationConfiguration>(
        *state_, in, config::kNotification);
}

core::Result<void> S3Service::put_bucket_request_payment(const Ctx&, model::PutBucketRequestPaymentRequest in) const {
    return put(*state_, in, in.request_payment_configuration, config::kRequestPayment);
}
core::Result<model::GetBucketRequestPaymentOutput> S3Service::get_bucket_request_payment(
    const Ctx&, model::GetBucketRequestPaymentRequest in) const {
    model::GetBucketRequestPaymentOutput owner_pays;
    owner_pays.payer = "BucketOwner";
    return get<model::GetBucketRequestPaymentOutput, model::RequestPaymentConfiguration>(
        *state_, in, config::kRequestPayment, std::move(owner_pays));
}

}  // namespace velk::s3
