// The bucket configuration documents as they are kept: one XML text per
// bucket and kind in "bucket_configs", the family's root element without
// namespace or declaration, holding the members of the document's record
// (model.h) as the REST-XML writer writes them (in the record's member order,
// absent members left out). What is kept is the record, not the client's
// body, so a later read gives back exactly the members that were accepted;
// texts kept by earlier versions have the same form and read the same way.
//
//   std::string text = config::stored_text(cors, config::kCors);
//   auto again = config::load<model::CORSConfiguration>(db, bucket, config::kCors);
#pragma once

#include "core/error.h"
#include "protocol/bind.h"
#include "protocol/shape.h"
#include "services/s3/generated_tables.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::s3::config {

// One kept family: its kind, the root it is kept under and, for its Get
// operation, the 404 answer when the bucket has none (no code: the Get
// answers 200 with an empty document instead).
struct Family {
    std::string_view kind;
    std::string_view root;
    std::string_view missing_code = {};
    std::string_view missing_message = {};
};

inline constexpr Family kCors{"cors", "CORSConfiguration", "NoSuchCORSConfiguration",
                              "The CORS configuration does not exist"};
inline constexpr Family kEncryption{"encryption", "ServerSideEncryptionConfiguration",
                                    "ServerSideEncryptionConfigurationNotFoundError",
                                    "The server side encryption configuration was not found"};
inline constexpr Family kLifecycle{"lifecycle", "LifecycleConfiguration", "NoSuchLifecycleConfiguration",
                                   "The lifecycle configuration does not exist"};
inline constexpr Family kWebsite{"website", "WebsiteConfiguration", "NoSuchWebsiteConfiguration",
                                 "The specified bucket does not have a website configuration"};
inline constexpr Family kOwnership{"ownership", "OwnershipControls", "OwnershipControlsNotFoundError",
                                   "The bucket ownership controls were not found"};
inline constexpr Family kPublicAccessBlock{"public_access_block", "PublicAccessBlockConfiguration",
                                           "NoSuchPublicAccessBlockConfiguration",
                                           "The public access block configuration was not found"};
inline constexpr Family kReplication{"replication", "ReplicationConfiguration",
                                     "ReplicationConfigurationNotFoundError",
                                     "The replication configuration was not found"};
inline constexpr Family kNotification{"notification", "NotificationConfiguration"};
inline constexpr Family kLogging{"logging", "BucketLoggingStatus"};
inline constexpr Family kAccelerate{"accelerate", "AccelerateConfiguration"};
inline constexpr Family kRequestPayment{"request_payment", "RequestPaymentConfiguration"};

// The kept text of the normalized document `doc` of `type`.
std::string write_text(const protocol::shape::Type& type, const boost::json::value& doc, std::string_view root);
// The bucket's kept text of `kind` read as `type` (the root's own name is not
// compared); none when the bucket has none. A text that no longer reads
// gives the reader's 400.
core::Result<std::optional<boost::json::value>> load_text(core::sqlite::Connection& db, const std::string& bucket,
                                                          std::string_view kind, const protocol::shape::Type& type);

template <class Doc>
std::string stored_text(const Doc& doc, const Family& family) {
    return write_text(protocol::bind::shape_of<Doc>, protocol::bind::unbind(doc), family.root);
}

template <class Doc>
core::Result<std::optional<Doc>> load(core::sqlite::Connection& db, const std::string& bucket, const Family& family) {
    auto doc = VELK_TRY(load_text(db, bucket, family.kind, protocol::bind::shape_of<Doc>));
    if (!doc) return std::optional<Doc>{};
    auto record = VELK_TRY(protocol::bind::bind<Doc>(*doc));
    return std::optional<Doc>(std::move(record));
}

}  // namespace velk::s3::config
