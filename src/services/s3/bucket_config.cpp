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
    return service::in_transaction(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
            auto bucket = VELK_TRY(wire::load_bucket(db, in.bucket, in.expected_bucket_owner));
            return store::save_bucket_config(db, bucket.name, family.kind, text);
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
        for (const auto& m : protocol::bind::shape_of<Out>.members())
            if (m.location == protocol::shape::Location::payload) {
                v = boost::json::object{{m.name(), std::move(v)}};
                break;
            }
        return protocol::bind::bind<Out>(v);
    }
}

// The bucket's document of the family as the Get output `Out`; when it has
// none, the family's 404, or `when_none` for a family without one.
template <class Out, class Doc, class Req>
core::Result<Out> get(State& state, const Req& in, const Family& family, Out when_none = {}) {
    auto kept = service::in_read(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<std::optional<Doc>> {
            auto bucket = VELK_TRY(wire::load_bucket(db, in.bucket, in.expected_bucket_owner));
            return config::load<Doc>(db, bucket.name, family);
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
    return service::in_transaction(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
            auto bucket = VELK_TRY(wire::load_bucket(db, in.bucket, in.expected_bucket_owner));
            return store::delete_bucket_config(db, bucket.name, family.kind);
        });
}

}  // namespace

using Ctx = core::RequestContext;

// ---- Cors ----
core::Result<void> put_bucket_cors(State& state, const Ctx&, model::PutBucketCorsRequest in) {
    return put(state, in, in.cors_configuration, config::kCors);
}
core::Result<model::GetBucketCorsOutput> get_bucket_cors(State& state, const Ctx&, model::GetBucketCorsRequest in) {
    return get<model::GetBucketCorsOutput, model::CORSConfiguration>(state, in, config::kCors);
}
core::Result<void> delete_bucket_cors(State& state, const Ctx&, model::DeleteBucketCorsRequest in) {
    return remove(state, in, config::kCors);
}

// ---- Encryption ----
core::Result<void> put_bucket_encryption(State& state, const Ctx&, model::PutBucketEncryptionRequest in) {
    return put(state, in, in.server_side_encryption_configuration, config::kEncryption);
}
core::Result<model::GetBucketEncryptionOutput> get_bucket_encryption(State& state, const Ctx&,
                                                                     model::GetBucketEncryptionRequest in) {
    return get<model::GetBucketEncryptionOutput, model::ServerSideEncryptionConfiguration>(state, in,
                                                                                           config::kEncryption);
}
core::Result<void> delete_bucket_encryption(State& state, const Ctx&, model::DeleteBucketEncryptionRequest in) {
    return remove(state, in, config::kEncryption);
}

// ---- Lifecycle ----
core::Result<model::PutBucketLifecycleConfigurationOutput> put_bucket_lifecycle_configuration(
    State& state, const Ctx&, model::PutBucketLifecycleConfigurationRequest in) {
    // The payload is optional in the model, but a configuration must be sent.
    if (!in.lifecycle_configuration) return core::fail(core::error::missing_parameter("LifecycleConfiguration"));
    if (auto r = put(state, in, *in.lifecycle_configuration, config::kLifecycle); !r) return core::fail(r.error());
    model::PutBucketLifecycleConfigurationOutput out;
    out.transition_default_minimum_object_size =
        in.transition_default_minimum_object_size.value_or("all_storage_classes_128K");
    return out;
}
core::Result<model::GetBucketLifecycleConfigurationOutput> get_bucket_lifecycle_configuration(
    State& state, const Ctx&, model::GetBucketLifecycleConfigurationRequest in) {
    return get<model::GetBucketLifecycleConfigurationOutput, model::BucketLifecycleConfiguration>(state, in,
                                                                                                  config::kLifecycle);
}
core::Result<void> delete_bucket_lifecycle(State& state, const Ctx&, model::DeleteBucketLifecycleRequest in) {
    return remove(state, in, config::kLifecycle);
}

// ---- Ownership controls ----
core::Result<void> put_bucket_ownership_controls(State& state, const Ctx&,
                                                 model::PutBucketOwnershipControlsRequest in) {
    return put(state, in, in.ownership_controls, config::kOwnership);
}
core::Result<model::GetBucketOwnershipControlsOutput> get_bucket_ownership_controls(
    State& state, const Ctx&, model::GetBucketOwnershipControlsRequest in) {
    return get<model::GetBucketOwnershipControlsOutput, model::OwnershipControls>(state, in, config::kOwnership);
}
core::Result<void> delete_bucket_ownership_controls(State& state, const Ctx&,
                                                    model::DeleteBucketOwnershipControlsRequest in) {
    return remove(state, in, config::kOwnership);
}

// ---- Replication ----
core::Result<void> put_bucket_replication(State& state, const Ctx&, model::PutBucketReplicationRequest in) {
    return put(state, in, in.replication_configuration, config::kReplication);
}
core::Result<model::GetBucketReplicationOutput> get_bucket_replication(State& state, const Ctx&,
                                                                       model::GetBucketReplicationRequest in) {
    return get<model::GetBucketReplicationOutput, model::ReplicationConfiguration>(state, in, config::kReplication);
}
core::Result<void> delete_bucket_replication(State& state, const Ctx&, model::DeleteBucketReplicationRequest in) {
    return remove(state, in, config::kReplication);
}

// ---- Website ----
namespace {
// A redirect's protocol is the scheme of the Location the site answers
// with: AWS takes "http" and "https" only, and so no other scheme
// ("javascript") is ever sent.
core::Result<void> check_redirect_protocol(const std::optional<std::string>& protocol) {
    if (!protocol || *protocol == "http" || *protocol == "https") return {};
    return core::fail(core::AwsError::sender_error(
        400, "InvalidRequest",
        "Invalid protocol, protocol can be http or https. If not defined the protocol will be selected "
        "automatically."));
}
}  // namespace

core::Result<void> put_bucket_website(State& state, const Ctx&, model::PutBucketWebsiteRequest in) {
    const model::WebsiteConfiguration& site = in.website_configuration;
    if (site.redirect_all_requests_to) VELK_TRY(check_redirect_protocol(site.redirect_all_requests_to->protocol));
    for (const model::RoutingRule& rule : site.routing_rules) VELK_TRY(check_redirect_protocol(rule.redirect.protocol));
    return put(state, in, in.website_configuration, config::kWebsite);
}
core::Result<model::GetBucketWebsiteOutput> get_bucket_website(State& state, const Ctx&,
                                                               model::GetBucketWebsiteRequest in) {
    return get<model::GetBucketWebsiteOutput, model::WebsiteConfiguration>(state, in, config::kWebsite);
}
core::Result<void> delete_bucket_website(State& state, const Ctx&, model::DeleteBucketWebsiteRequest in) {
    return remove(state, in, config::kWebsite);
}

// ---- Public access block ----
core::Result<void> put_public_access_block(State& state, const Ctx&, model::PutPublicAccessBlockRequest in) {
    return put(state, in, in.public_access_block_configuration, config::kPublicAccessBlock);
}
core::Result<model::GetPublicAccessBlockOutput> get_public_access_block(State& state, const Ctx&,
                                                                        model::GetPublicAccessBlockRequest in) {
    return get<model::GetPublicAccessBlockOutput, model::PublicAccessBlockConfiguration>(state, in,
                                                                                         config::kPublicAccessBlock);
}
core::Result<void> delete_public_access_block(State& state, const Ctx&, model::DeletePublicAccessBlockRequest in) {
    return remove(state, in, config::kPublicAccessBlock);
}

// ---- Accelerate, logging, notification, request payment: no Delete, and an
// empty document when nothing is kept ----
core::Result<void> put_bucket_accelerate_configuration(State& state, const Ctx&,
                                                       model::PutBucketAccelerateConfigurationRequest in) {
    return put(state, in, in.accelerate_configuration, config::kAccelerate);
}
core::Result<model::GetBucketAccelerateConfigurationOutput> get_bucket_accelerate_configuration(
    State& state, const Ctx&, model::GetBucketAccelerateConfigurationRequest in) {
    return get<model::GetBucketAccelerateConfigurationOutput, model::AccelerateConfiguration>(state, in,
                                                                                              config::kAccelerate);
}

core::Result<void> put_bucket_logging(State& state, const Ctx&, model::PutBucketLoggingRequest in) {
    return put(state, in, in.bucket_logging_status, config::kLogging);
}
core::Result<model::GetBucketLoggingOutput> get_bucket_logging(State& state, const Ctx&,
                                                               model::GetBucketLoggingRequest in) {
    return get<model::GetBucketLoggingOutput, model::BucketLoggingStatus>(state, in, config::kLogging);
}

core::Result<void> put_bucket_notification_configuration(State& state, const Ctx&,
                                                         model::PutBucketNotificationConfigurationRequest in) {
    return put(state, in, in.notification_configuration, config::kNotification);
}
core::Result<model::GetBucketNotificationConfigurationOutput> get_bucket_notification_configuration(
    State& state, const Ctx&, model::GetBucketNotificationConfigurationRequest in) {
    return get<model::GetBucketNotificationConfigurationOutput, model::NotificationConfiguration>(
        state, in, config::kNotification);
}

core::Result<void> put_bucket_request_payment(State& state, const Ctx&, model::PutBucketRequestPaymentRequest in) {
    return put(state, in, in.request_payment_configuration, config::kRequestPayment);
}
core::Result<model::GetBucketRequestPaymentOutput> get_bucket_request_payment(
    State& state, const Ctx&, model::GetBucketRequestPaymentRequest in) {
    model::GetBucketRequestPaymentOutput owner_pays;
    owner_pays.payer = "BucketOwner";
    return get<model::GetBucketRequestPaymentOutput, model::RequestPaymentConfiguration>(
        state, in, config::kRequestPayment, std::move(owner_pays));
}

}  // namespace velk::s3
