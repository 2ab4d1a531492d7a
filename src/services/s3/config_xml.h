// The bucket configuration documents (CORS, lifecycle, website, logging,
// encryption, replication, notification, ownership, public access block,
// request payment, accelerate, and the bodies of the operations answered
// "not implemented"), each described once as a table of members.
//
// One reader turns any described document into a `Node` tree that holds only
// the members the table names, each in table order and in its one written
// form (integers in decimal, booleans "true"/"false", timestamps as ISO 8601
// without fraction). One writer turns that tree back into XML. What is kept
// for a bucket is the written tree, so a later read gives back exactly the
// members that were accepted, whatever the client's body held besides.
//
//   auto doc = protocol::xml::parse_document(body);
//   auto node = config::read(config::kCORSConfiguration, doc->document_element(), "CORSConfiguration");
//   std::string stored = config::write(*node, false);
#pragma once

#include "core/error.h"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::s3::config {

enum class Type : std::uint8_t { text, i32, i64, boolean, timestamp, marker, structure };
enum class Repeat : std::uint8_t { one, flattened, wrapped };

struct Shape;

struct Member {
    std::string_view name;
    Type type = Type::text;
    bool required = false;
    Repeat repeat = Repeat::one;
    const Shape* shape = nullptr;  // structures and structure items
    std::string_view item = {};    // wrapped lists: the item element name
};

struct Shape {
    std::span<const Member> members;
    // Grantees carry their kind in an xsi:type attribute.
    bool typed = false;
};

// One element of a read document.
struct Node {
    std::string name;
    std::string text;                     // scalars
    std::optional<std::string> xsi_type;  // grantees
    std::vector<Node> children;           // structures, in table order

    const Node* child(std::string_view n) const;
    std::vector<const Node*> all(std::string_view n) const;
    std::optional<std::string> text_of(std::string_view n) const;
};

// Reads `element` (whatever its own name) as `shape`; the tree's root is
// named `root`. Errors: 400 MissingParameter for a required member that is
// absent, 400 MalformedXML for a number, boolean or timestamp that does not
// read; the first failing member in table order decides.
core::Result<Node> read(const Shape& shape, const pugi::xml_node& element, std::string_view root);
// Parses `body` and reads its root element. An empty body is 400
// MissingParameter naming `payload`.
core::Result<Node> read_body(const Shape& shape, std::string_view body, std::string_view root,
                             std::string_view payload);
// The tree as XML without declaration; with `with_namespace` the root carries
// the S3 document namespace.
std::string write(const Node& node, bool with_namespace);

// The documents.
extern const Shape kTagging;
extern const Shape kCORSConfiguration;
extern const Shape kBucketLifecycleConfiguration;
extern const Shape kLifecycleConfiguration;  // the older rule form
extern const Shape kWebsiteConfiguration;
extern const Shape kBucketLoggingStatus;
extern const Shape kServerSideEncryptionConfiguration;
extern const Shape kReplicationConfiguration;
extern const Shape kNotificationConfiguration;
extern const Shape kNotificationConfigurationDeprecated;
extern const Shape kOwnershipControls;
extern const Shape kPublicAccessBlockConfiguration;
extern const Shape kRequestPaymentConfiguration;
extern const Shape kAccelerateConfiguration;
extern const Shape kAbacStatus;
extern const Shape kObjectLockConfiguration;
extern const Shape kLegalHold;
extern const Shape kRetention;
extern const Shape kAnalyticsConfiguration;
extern const Shape kIntelligentTieringConfiguration;
extern const Shape kMetricsConfiguration;
extern const Shape kInventoryConfiguration;
extern const Shape kObjectEncryption;
extern const Shape kRestoreRequest;
extern const Shape kMetadataConfiguration;
extern const Shape kMetadataTableConfiguration;
extern const Shape kJournalTableConfigurationUpdates;
extern const Shape kInventoryTableConfigurationUpdates;
extern const Shape kAnnotationTableConfigurationUpdates;

// The bucket's stored document of `kind` ("website", "notification", …), read
// back through its table; none when the bucket has none.
core::Result<std::optional<Node>> load_bucket_document(core::sqlite::Connection& db, const std::string& bucket,
                                                       std::string_view kind);

}  // namespace velk::s3::config
