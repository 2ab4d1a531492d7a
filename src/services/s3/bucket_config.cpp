// The bucket configuration operations: each document is read and checked
// against its table before anything is stored, kept as the written tree (so
// a refused write leaves the earlier configuration in place) and written back
// under the S3 namespace. The Get operations answer what AWS answers when the
// bucket has none.
#include "services/s3/config_xml.h"
#include "services/s3/operations.h"
#include "services/s3/wire.h"

#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

namespace velk::s3::service {

struct Family {
    std::string_view put, get, del;
    std::string_view kind;
    const config::Shape* shape;
    std::string_view root;     // stored and answered root element
    std::string_view payload;  // the parameter an empty body lacks
    // Nothing stored: a 404 with this code and message, or (no code) a 200
    // with the empty document.
    std::string_view missing_code;
    std::string_view missing_message;
};

const Family kFamilies[] = {
    {"PutBucketCors", "GetBucketCors", "DeleteBucketCors", "cors", &config::kCORSConfiguration, "CORSConfiguration",
     "CORSConfiguration", "NoSuchCORSConfiguration", "The CORS configuration does not exist"},
    {"PutBucketEncryption", "GetBucketEncryption", "DeleteBucketEncryption", "encryption",
     &config::kServerSideEncryptionConfiguration, "ServerSideEncryptionConfiguration",
     "ServerSideEncryptionConfiguration", "ServerSideEncryptionConfigurationNotFoundError",
     "The server side encryption configuration was not found"},
    {"PutBucketLifecycleConfiguration", "GetBucketLifecycleConfiguration", "DeleteBucketLifecycle", "lifecycle",
     &config::kBucketLifecycleConfiguration, "LifecycleConfiguration", "LifecycleConfiguration",
     "NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist"},
    {"PutBucketWebsite", "GetBucketWebsite", "DeleteBucketWebsite", "website", &config::kWebsiteConfiguration,
     "WebsiteConfiguration", "WebsiteConfiguration", "NoSuchWebsiteConfiguration",
     "The specified bucket does not have a website configuration"},
    {"PutBucketOwnershipControls", "GetBucketOwnershipControls", "DeleteBucketOwnershipControls", "ownership",
     &config::kOwnershipControls, "OwnershipControls", "OwnershipControls", "OwnershipControlsNotFoundError",
     "The bucket ownership controls were not found"},
    {"PutPublicAccessBlock", "GetPublicAccessBlock", "DeletePublicAccessBlock", "public_access_block",
     &config::kPublicAccessBlockConfiguration, "PublicAccessBlockConfiguration", "PublicAccessBlockConfiguration",
     "NoSuchPublicAccessBlockConfiguration", "The public access block configuration was not found"},
    {"PutBucketReplication", "GetBucketReplication", "DeleteBucketReplication", "replication",
     &config::kReplicationConfiguration, "ReplicationConfiguration", "ReplicationConfiguration",
     "ReplicationConfigurationNotFoundError", "The replication configuration was not found"},
    {"PutBucketNotificationConfiguration", "GetBucketNotificationConfiguration", "", "notification",
     &config::kNotificationConfiguration, "NotificationConfiguration", "NotificationConfiguration", "", ""},
    {"PutBucketLogging", "GetBucketLogging", "", "logging", &config::kBucketLoggingStatus, "BucketLoggingStatus",
     "BucketLoggingStatus", "", ""},
    {"PutBucketAccelerateConfiguration", "GetBucketAccelerateConfiguration", "", "accelerate",
     &config::kAccelerateConfiguration, "AccelerateConfiguration", "AccelerateConfiguration", "", ""},
    {"PutBucketRequestPayment", "GetBucketRequestPayment", "", "request_payment",
     &config::kRequestPaymentConfiguration, "RequestPaymentConfiguration", "RequestPaymentConfiguration", "", ""},
};

namespace {

const Family* family_of(std::string_view operation) {
    for (const auto& f : kFamilies)
        if (f.put == operation || f.get == operation || f.del == operation) return &f;
    return nullptr;
}

core::Response empty_answer() {
    core::Response r;
    r.status = 200;
    return r;
}

// A header that must read as a boolean when present.
core::Result<void> check_bool_header(const Call& call, std::string_view name) {
    auto v = wire::header(call, name);
    if (!v) return {};
    std::string t = *v;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    std::size_t start = t.find_first_not_of(" \t");
    t = start == std::string::npos ? "" : t.substr(start);
    if (t != "true" && t != "false") return core::fail(protocol::xml::invalid_argument(name, *v));
    return {};
}

}  // namespace

}  // namespace velk::s3::service

namespace velk::s3::config {

core::Result<std::optional<Node>> load_bucket_document(core::sqlite::Connection& db, const std::string& bucket,
                                                       std::string_view kind) {
    const service::Family* f = nullptr;
    for (const auto& c : service::kFamilies)
        if (c.kind == kind) f = &c;
    if (!f) return std::optional<Node>{};
    auto stored = store::load_bucket_config(db, bucket, kind);
    if (!stored) return core::fail(std::move(stored.error()));
    if (!*stored) return std::optional<Node>{};
    auto doc = protocol::xml::parse_document(**stored);
    if (!doc) return core::fail(std::move(doc.error()));
    auto node = read(*f->shape, doc->document_element(), f->root);
    if (!node) return core::fail(std::move(node.error()));
    return std::optional<Node>(std::move(*node));
}

}  // namespace velk::s3::config

namespace velk::s3::service {

core::Result<core::Response> put_bucket_document(State& state, Call& call) {
    const Family* f = family_of(call.operation);
    if (!f) return core::fail(core::error::not_implemented("s3", call.operation));
    auto node = config::read_body(*f->shape, call.body, f->root, f->payload);
    if (!node) return core::fail(std::move(node.error()));
    if (f->kind == "notification")
        if (auto b = check_bool_header(call, "x-amz-skip-destination-validation"); !b) return core::fail(b.error());
    std::string text = config::write(*node, false);
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return store::save_bucket_config(db, bucket->name, f->kind, text);
    });
    if (!r) return core::fail(std::move(r.error()));
    auto out = empty_answer();
    if (f->kind == "lifecycle") {
        auto size = wire::header(call, "x-amz-transition-default-minimum-object-size");
        out.headers.emplace_back("x-amz-transition-default-minimum-object-size",
                                 size.value_or("all_storage_classes_128K"));
    }
    return out;
}

core::Result<core::Response> get_bucket_document(State& state, Call& call) {
    const Family* f = family_of(call.operation);
    if (!f) return core::fail(core::error::not_implemented("s3", call.operation));
    auto stored = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&)
                                            -> core::Result<std::optional<config::Node>> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return config::load_bucket_document(db, bucket->name, f->kind);
    });
    if (!stored) return core::fail(std::move(stored.error()));
    if (*stored) return wire::xml_answer(config::write(**stored, true));
    if (!f->missing_code.empty()) {
        auto e = core::AwsError::sender_error(404, f->missing_code, f->missing_message);
        e.extra.emplace_back("BucketName", call.labels.bucket);
        return core::fail(std::move(e));
    }
    config::Node empty{std::string(f->root), {}, std::nullopt, {}};
    if (f->kind == "request_payment") empty.children.push_back(config::Node{"Payer", "BucketOwner", std::nullopt, {}});
    return wire::xml_answer(config::write(empty, true));
}

core::Result<core::Response> delete_bucket_document(State& state, Call& call) {
    const Family* f = family_of(call.operation);
    if (!f) return core::fail(core::error::not_implemented("s3", call.operation));
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return store::delete_bucket_config(db, bucket->name, f->kind);
    });
    if (!r) return core::fail(std::move(r.error()));
    return empty_answer();
}

}  // namespace velk::s3::service
