#include "services/s3/config_xml.h"

#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"
#include "services/s3/acl.h"
#include "services/s3/rules.h"

#include <string>

namespace velk::s3::config {

namespace {

// Member builders, so that each table reads like the document it describes.
constexpr Member text(std::string_view n) { return {n, Type::text}; }
constexpr Member req_text(std::string_view n) { return {n, Type::text, true}; }
constexpr Member i32(std::string_view n, bool required = false) { return {n, Type::i32, required}; }
constexpr Member i64(std::string_view n) { return {n, Type::i64}; }
constexpr Member boolean(std::string_view n, bool required = false) { return {n, Type::boolean, required}; }
constexpr Member timestamp(std::string_view n) { return {n, Type::timestamp}; }
constexpr Member marker(std::string_view n) { return {n, Type::marker}; }
constexpr Member one(std::string_view n, const Shape& s) { return {n, Type::structure, false, Repeat::one, &s}; }
constexpr Member req_one(std::string_view n, const Shape& s) { return {n, Type::structure, true, Repeat::one, &s}; }
constexpr Member flat(std::string_view n, const Shape& s) { return {n, Type::structure, false, Repeat::flattened, &s}; }
constexpr Member flat_text(std::string_view n) { return {n, Type::text, false, Repeat::flattened}; }
constexpr Member wrapped(std::string_view n, std::string_view item, const Shape& s) {
    return {n, Type::structure, false, Repeat::wrapped, &s, item};
}
constexpr Member wrapped_text(std::string_view n, std::string_view item) {
    return {n, Type::text, false, Repeat::wrapped, nullptr, item};
}

constexpr Shape kEmpty{};

// Shared pieces.
constexpr Member kTagM[] = {req_text("Key"), req_text("Value")};
constexpr Shape kTag{kTagM};
constexpr Member kGranteeM[] = {text("DisplayName"), text("EmailAddress"), text("ID"), text("URI")};
constexpr Shape kGrantee{kGranteeM, true};
constexpr Member kGrantM[] = {one("Grantee", kGrantee), text("Permission")};
constexpr Shape kGrant{kGrantM};

constexpr Member kAndTagsM[] = {text("Prefix"), flat("Tag", kTag)};
constexpr Shape kAnalyticsAnd{kAndTagsM};
constexpr Member kAnalyticsFilterM[] = {one("And", kAnalyticsAnd), text("Prefix"), one("Tag", kTag)};
constexpr Shape kAnalyticsFilter{kAnalyticsFilterM};

}  // namespace

constexpr Member kTaggingM[] = {wrapped("TagSet", "Tag", kTag)};
const Shape kTagging{kTaggingM};

// CORS.
namespace {
constexpr Member kCORSRuleM[] = {flat_text("AllowedHeader"), flat_text("AllowedMethod"), flat_text("AllowedOrigin"),
                                 flat_text("ExposeHeader"),  text("ID"),              i32("MaxAgeSeconds")};
constexpr Shape kCORSRule{kCORSRuleM};
constexpr Member kCORSConfigurationM[] = {flat("CORSRule", kCORSRule)};
}  // namespace
const Shape kCORSConfiguration{kCORSConfigurationM};

// Lifecycle.
namespace {
constexpr Member kAbortM[] = {i32("DaysAfterInitiation")};
constexpr Shape kAbort{kAbortM};
constexpr Member kExpirationM[] = {timestamp("Date"), i32("Days"), boolean("ExpiredObjectDeleteMarker")};
constexpr Shape kExpiration{kExpirationM};
constexpr Member kLifecycleAndM[] = {i64("ObjectSizeGreaterThan"), i64("ObjectSizeLessThan"), text("Prefix"),
                                     flat("Tag", kTag)};
constexpr Shape kLifecycleAnd{kLifecycleAndM};
constexpr Member kLifecycleFilterM[] = {one("And", kLifecycleAnd), i64("ObjectSizeGreaterThan"),
                                        i64("ObjectSizeLessThan"), text("Prefix"), one("Tag", kTag)};
constexpr Shape kLifecycleFilter{kLifecycleFilterM};
constexpr Member kNoncurrentExpirationM[] = {i32("NewerNoncurrentVersions"), i32("NoncurrentDays")};
constexpr Shape kNoncurrentExpiration{kNoncurrentExpirationM};
constexpr Member kNoncurrentTransitionM[] = {i32("NewerNoncurrentVersions"), i32("NoncurrentDays"),
                                             text("StorageClass")};
constexpr Shape kNoncurrentTransition{kNoncurrentTransitionM};
constexpr Member kTransitionM[] = {timestamp("Date"), i32("Days"), text("StorageClass")};
constexpr Shape kTransition{kTransitionM};
constexpr Member kLifecycleRuleM[] = {
    one("AbortIncompleteMultipartUpload", kAbort),
    one("Expiration", kExpiration),
    one("Filter", kLifecycleFilter),
    text("ID"),
    one("NoncurrentVersionExpiration", kNoncurrentExpiration),
    flat("NoncurrentVersionTransition", kNoncurrentTransition),
    text("Prefix"),
    req_text("Status"),
    flat("Transition", kTransition),
};
constexpr Shape kLifecycleRule{kLifecycleRuleM};
constexpr Member kOldRuleM[] = {
    one("AbortIncompleteMultipartUpload", kAbort),
    one("Expiration", kExpiration),
    text("ID"),
    one("NoncurrentVersionExpiration", kNoncurrentExpiration),
    one("NoncurrentVersionTransition", kNoncurrentTransition),
    req_text("Prefix"),
    req_text("Status"),
    one("Transition", kTransition),
};
constexpr Shape kOldRule{kOldRuleM};
constexpr Member kBucketLifecycleConfigurationM[] = {flat("Rule", kLifecycleRule)};
constexpr Member kLifecycleConfigurationM[] = {flat("Rule", kOldRule)};
}  // namespace
const Shape kBucketLifecycleConfiguration{kBucketLifecycleConfigurationM};
const Shape kLifecycleConfiguration{kLifecycleConfigurationM};

// Website.
namespace {
constexpr Member kErrorDocumentM[] = {req_text("Key")};
constexpr Shape kErrorDocument{kErrorDocumentM};
constexpr Member kIndexDocumentM[] = {req_text("Suffix")};
constexpr Shape kIndexDocument{kIndexDocumentM};
constexpr Member kRedirectAllM[] = {req_text("HostName"), text("Protocol")};
constexpr Shape kRedirectAll{kRedirectAllM};
constexpr Member kConditionM[] = {text("HttpErrorCodeReturnedEquals"), text("KeyPrefixEquals")};
constexpr Shape kCondition{kConditionM};
constexpr Member kRedirectM[] = {text("HostName"), text("HttpRedirectCode"), text("Protocol"),
                                 text("ReplaceKeyPrefixWith"), text("ReplaceKeyWith")};
constexpr Shape kRedirect{kRedirectM};
constexpr Member kRoutingRuleM[] = {one("Condition", kCondition), req_one("Redirect", kRedirect)};
constexpr Shape kRoutingRule{kRoutingRuleM};
constexpr Member kWebsiteConfigurationM[] = {one("ErrorDocument", kErrorDocument), one("IndexDocument", kIndexDocument),
                                             one("RedirectAllRequestsTo", kRedirectAll),
                                             wrapped("RoutingRules", "RoutingRule", kRoutingRule)};
}  // namespace
const Shape kWebsiteConfiguration{kWebsiteConfigurationM};

// Logging.
namespace {
constexpr Member kPartitionedPrefixM[] = {text("PartitionDateSource")};
constexpr Shape kPartitionedPrefix{kPartitionedPrefixM};
constexpr Member kKeyFormatM[] = {one("PartitionedPrefix", kPartitionedPrefix), marker("SimplePrefix")};
constexpr Shape kKeyFormat{kKeyFormatM};
constexpr Member kLoggingEnabledM[] = {req_text("TargetBucket"), wrapped("TargetGrants", "Grant", kGrant),
                                       one("TargetObjectKeyFormat", kKeyFormat), req_text("TargetPrefix")};
constexpr Shape kLoggingEnabled{kLoggingEnabledM};
constexpr Member kBucketLoggingStatusM[] = {one("LoggingEnabled", kLoggingEnabled)};
}  // namespace
const Shape kBucketLoggingStatus{kBucketLoggingStatusM};

// Encryption.
namespace {
constexpr Member kByDefaultM[] = {text("KMSMasterKeyID"), req_text("SSEAlgorithm")};
constexpr Shape kByDefault{kByDefaultM};
constexpr Member kBlockedM[] = {flat_text("EncryptionType")};
constexpr Shape kBlocked{kBlockedM};
constexpr Member kEncryptionRuleM[] = {one("ApplyServerSideEncryptionByDefault", kByDefault),
                                       one("BlockedEncryptionTypes", kBlocked), boolean("BucketKeyEnabled")};
constexpr Shape kEncryptionRule{kEncryptionRuleM};
constexpr Member kServerSideEncryptionConfigurationM[] = {flat("Rule", kEncryptionRule)};
constexpr Member kSseKmsM[] = {boolean("BucketKeyEnabled"), req_text("KMSKeyArn")};
constexpr Shape kSseKms{kSseKmsM};
constexpr Member kObjectEncryptionM[] = {one("SSE-KMS", kSseKms)};
}  // namespace
const Shape kServerSideEncryptionConfiguration{kServerSideEncryptionConfigurationM};
const Shape kObjectEncryption{kObjectEncryptionM};

// Replication.
namespace {
constexpr Member kStatusOnlyM[] = {req_text("Status")};
constexpr Shape kStatusOnly{kStatusOnlyM};
constexpr Member kOptionalStatusM[] = {text("Status")};
constexpr Shape kOptionalStatus{kOptionalStatusM};
constexpr Member kOwnerM[] = {req_text("Owner")};
constexpr Shape kAccessControlTranslation{kOwnerM};
constexpr Member kReplicaKmsM[] = {text("ReplicaKmsKeyID")};
constexpr Shape kReplicaKms{kReplicaKmsM};
constexpr Member kMinutesM[] = {i32("Minutes")};
constexpr Shape kTimeValue{kMinutesM};
constexpr Member kMetricsM[] = {one("EventThreshold", kTimeValue), req_text("Status")};
constexpr Shape kReplicationMetrics{kMetricsM};
constexpr Member kReplicationTimeM[] = {req_text("Status"), req_one("Time", kTimeValue)};
constexpr Shape kReplicationTime{kReplicationTimeM};
constexpr Member kDestinationM[] = {one("AccessControlTranslation", kAccessControlTranslation),
                                    text("Account"),
                                    req_text("Bucket"),
                                    one("EncryptionConfiguration", kReplicaKms),
                                    one("Metrics", kReplicationMetrics),
                                    one("ReplicationTime", kReplicationTime),
                                    text("StorageClass")};
constexpr Shape kDestination{kDestinationM};
constexpr Member kSelectionM[] = {one("ReplicaModifications", kStatusOnly), one("SseKmsEncryptedObjects", kStatusOnly)};
constexpr Shape kSelection{kSelectionM};
constexpr Member kReplicationRuleM[] = {one("DeleteMarkerReplication", kOptionalStatus),
                                        req_one("Destination", kDestination),
                                        one("ExistingObjectReplication", kStatusOnly),
                                        one("Filter", kAnalyticsFilter),
                                        text("ID"),
                                        text("Prefix"),
                                        i32("Priority"),
                                        one("SourceSelectionCriteria", kSelection),
                                        req_text("Status")};
constexpr Shape kReplicationRule{kReplicationRuleM};
constexpr Member kReplicationConfigurationM[] = {req_text("Role"), flat("Rule", kReplicationRule)};
}  // namespace
const Shape kReplicationConfiguration{kReplicationConfigurationM};

// Notifications.
namespace {
constexpr Member kFilterRuleM[] = {text("Name"), text("Value")};
constexpr Shape kFilterRule{kFilterRuleM};
constexpr Member kS3KeyM[] = {flat("FilterRule", kFilterRule)};
constexpr Shape kS3Key{kS3KeyM};
constexpr Member kNotificationFilterM[] = {one("S3Key", kS3Key)};
constexpr Shape kNotificationFilter{kNotificationFilterM};
constexpr Member kLambdaTargetM[] = {flat_text("Event"), one("Filter", kNotificationFilter), text("Id"),
                                     req_text("CloudFunction")};
constexpr Member kQueueTargetM[] = {flat_text("Event"), one("Filter", kNotificationFilter), text("Id"),
                                    req_text("Queue")};
constexpr Member kTopicTargetM[] = {flat_text("Event"), one("Filter", kNotificationFilter), text("Id"),
                                    req_text("Topic")};
constexpr Shape kLambdaTarget{kLambdaTargetM};
constexpr Shape kQueueTarget{kQueueTargetM};
constexpr Shape kTopicTarget{kTopicTargetM};
constexpr Member kNotificationConfigurationM[] = {marker("EventBridgeConfiguration"),
                                                  flat("CloudFunctionConfiguration", kLambdaTarget),
                                                  flat("QueueConfiguration", kQueueTarget),
                                                  flat("TopicConfiguration", kTopicTarget)};
// The older form reads at most one target of each kind; nothing in it fails.
constexpr Member kOldLambdaM[] = {text("CloudFunction"), flat_text("Event"), text("Id"), text("InvocationRole")};
constexpr Member kOldQueueM[] = {flat_text("Event"), text("Id"), text("Queue")};
constexpr Member kOldTopicM[] = {flat_text("Event"), text("Id"), text("Topic")};
constexpr Shape kOldLambda{kOldLambdaM};
constexpr Shape kOldQueue{kOldQueueM};
constexpr Shape kOldTopic{kOldTopicM};
constexpr Member kNotificationConfigurationDeprecatedM[] = {one("CloudFunctionConfiguration", kOldLambda),
                                                            one("QueueConfiguration", kOldQueue),
                                                            one("TopicConfiguration", kOldTopic)};
}  // namespace
const Shape kNotificationConfiguration{kNotificationConfigurationM};
const Shape kNotificationConfigurationDeprecated{kNotificationConfigurationDeprecatedM};

// Small settings.
namespace {
constexpr Member kOwnershipRuleM[] = {req_text("ObjectOwnership")};
constexpr Shape kOwnershipRule{kOwnershipRuleM};
constexpr Member kOwnershipControlsM[] = {flat("Rule", kOwnershipRule)};
constexpr Member kPublicAccessBlockM[] = {boolean("BlockPublicAcls"), boolean("BlockPublicPolicy"),
                                          boolean("IgnorePublicAcls"), boolean("RestrictPublicBuckets")};
constexpr Member kRequestPaymentM[] = {req_text("Payer")};
}  // namespace
const Shape kOwnershipControls{kOwnershipControlsM};
const Shape kPublicAccessBlockConfiguration{kPublicAccessBlockM};
const Shape kRequestPaymentConfiguration{kRequestPaymentM};
const Shape kAccelerateConfiguration{kOptionalStatusM};
const Shape kAbacStatus{kOptionalStatusM};
const Shape kLegalHold{kOptionalStatusM};

// Object lock.
namespace {
constexpr Member kHoldDurationM[] = {i32("Days"), i32("Years")};
constexpr Shape kHoldDuration{kHoldDurationM};
constexpr Member kDefaultRetentionM[] = {i32("Days"), one("DefaultEventHold", kHoldDuration), text("Mode"),
                                         i32("Years")};
constexpr Shape kDefaultRetention{kDefaultRetentionM};
constexpr Member kLockRuleM[] = {one("DefaultRetention", kDefaultRetention)};
constexpr Shape kLockRule{kLockRuleM};
constexpr Member kObjectLockConfigurationM[] = {text("ObjectLockEnabled"), one("Rule", kLockRule)};
constexpr Member kRetentionM[] = {text("EventHold"), one("EventHoldDuration", kHoldDuration), text("Mode"),
                                  timestamp("RetainUntilDate")};
}  // namespace
const Shape kObjectLockConfiguration{kObjectLockConfigurationM};
const Shape kRetention{kRetentionM};

// Analytics, metrics, intelligent tiering, inventory.
namespace {
constexpr Member kAnalyticsBucketM[] = {req_text("Bucket"), text("BucketAccountId"), req_text("Format"),
                                        text("Prefix")};
constexpr Shape kAnalyticsBucket{kAnalyticsBucketM};
constexpr Member kAnalyticsDestinationM[] = {req_one("S3BucketDestination", kAnalyticsBucket)};
constexpr Shape kAnalyticsDestination{kAnalyticsDestinationM};
constexpr Member kDataExportM[] = {req_one("Destination", kAnalyticsDestination), req_text("OutputSchemaVersion")};
constexpr Shape kDataExport{kDataExportM};
constexpr Member kStorageClassAnalysisM[] = {one("DataExport", kDataExport)};
constexpr Shape kStorageClassAnalysis{kStorageClassAnalysisM};
constexpr Member kAnalyticsConfigurationM[] = {one("Filter", kAnalyticsFilter), req_text("Id"),
                                               req_one("StorageClassAnalysis", kStorageClassAnalysis)};
constexpr Member kTieringM[] = {req_text("AccessTier"), i32("Days", true)};
constexpr Shape kTiering{kTieringM};
constexpr Member kIntelligentTieringM[] = {one("Filter", kAnalyticsFilter), req_text("Id"), req_text("Status"),
                                           flat("Tiering", kTiering)};
constexpr Member kMetricsAndM[] = {text("AccessPointArn"), text("Prefix"), flat("Tag", kTag)};
constexpr Shape kMetricsAnd{kMetricsAndM};
constexpr Member kMetricsFilterM[] = {text("AccessPointArn"), one("And", kMetricsAnd), text("Prefix"),
                                      one("Tag", kTag)};
constexpr Shape kMetricsFilter{kMetricsFilterM};
constexpr Member kMetricsConfigurationM[] = {one("Filter", kMetricsFilter), req_text("Id")};
constexpr Member kKeyIdM[] = {req_text("KeyId")};
constexpr Shape kKeyId{kKeyIdM};
constexpr Member kInventoryEncryptionM[] = {one("SSE-KMS", kKeyId), marker("SSE-S3")};
constexpr Shape kInventoryEncryption{kInventoryEncryptionM};
constexpr Member kInventoryBucketM[] = {text("AccountId"), req_text("Bucket"), one("Encryption", kInventoryEncryption),
                                        req_text("Format"), text("Prefix")};
constexpr Shape kInventoryBucket{kInventoryBucketM};
constexpr Member kInventoryDestinationM[] = {req_one("S3BucketDestination", kInventoryBucket)};
constexpr Shape kInventoryDestination{kInventoryDestinationM};
constexpr Member kPrefixM[] = {req_text("Prefix")};
constexpr Shape kInventoryFilter{kPrefixM};
constexpr Member kFrequencyM[] = {req_text("Frequency")};
constexpr Shape kSchedule{kFrequencyM};
constexpr Member kInventoryConfigurationM[] = {req_one("Destination", kInventoryDestination),
                                               one("Filter", kInventoryFilter),
                                               req_text("Id"),
                                               req_text("IncludedObjectVersions"),
                                               boolean("IsEnabled", true),
                                               wrapped_text("OptionalFields", "Field"),
                                               req_one("Schedule", kSchedule)};
}  // namespace
const Shape kAnalyticsConfiguration{kAnalyticsConfigurationM};
const Shape kIntelligentTieringConfiguration{kIntelligentTieringM};
const Shape kMetricsConfiguration{kMetricsConfigurationM};
const Shape kInventoryConfiguration{kInventoryConfigurationM};

// Restore requests and the metadata table configurations: the members these
// bodies must hold to be readable.
namespace {
constexpr Member kGlacierM[] = {req_text("Tier")};
constexpr Shape kGlacier{kGlacierM};
constexpr Member kRestoreRequestM[] = {i32("Days"), text("Description"), one("GlacierJobParameters", kGlacier),
                                       text("Tier"), text("Type")};
constexpr Member kTableEncryptionM[] = {text("KmsKeyArn"), req_text("SseAlgorithm")};
constexpr Shape kTableEncryption{kTableEncryptionM};
constexpr Member kRecordExpirationM[] = {i32("Days"), req_text("Expiration")};
constexpr Shape kRecordExpiration{kRecordExpirationM};
constexpr Member kJournalM[] = {one("EncryptionConfiguration", kTableEncryption),
                                req_one("RecordExpiration", kRecordExpiration)};
constexpr Shape kJournal{kJournalM};
constexpr Member kInventoryTableM[] = {req_text("ConfigurationState"),
                                       one("EncryptionConfiguration", kTableEncryption)};
constexpr Shape kInventoryTable{kInventoryTableM};
constexpr Member kMetadataConfigurationM[] = {one("InventoryTableConfiguration", kInventoryTable),
                                              req_one("JournalTableConfiguration", kJournal)};
constexpr Member kS3TablesDestinationM[] = {req_text("TableBucketArn"), req_text("TableName")};
constexpr Shape kS3TablesDestination{kS3TablesDestinationM};
constexpr Member kMetadataTableM[] = {req_one("S3TablesDestination", kS3TablesDestination)};
constexpr Member kJournalUpdatesM[] = {req_one("RecordExpiration", kRecordExpiration)};
constexpr Member kAnnotationUpdatesM[] = {req_text("ConfigurationState"),
                                          one("EncryptionConfiguration", kTableEncryption)};
}  // namespace
const Shape kRestoreRequest{kRestoreRequestM};
const Shape kMetadataConfiguration{kMetadataConfigurationM};
const Shape kMetadataTableConfiguration{kMetadataTableM};
const Shape kJournalTableConfigurationUpdates{kJournalUpdatesM};
const Shape kInventoryTableConfigurationUpdates{kInventoryTableM};
const Shape kAnnotationTableConfigurationUpdates{kAnnotationUpdatesM};

// ---------------------------------------------------------------------------

const Node* Node::child(std::string_view n) const {
    for (const auto& c : children)
        if (c.name == n) return &c;
    return nullptr;
}

std::vector<const Node*> Node::all(std::string_view n) const {
    std::vector<const Node*> out;
    for (const auto& c : children)
        if (c.name == n) out.push_back(&c);
    return out;
}

std::optional<std::string> Node::text_of(std::string_view n) const {
    if (const Node* c = child(n)) return c->text;
    return std::nullopt;
}

namespace {

core::Result<Node> read_value(const Member& m, const pugi::xml_node& el) {
    Node n{std::string(m.name), {}, std::nullopt, {}};
    switch (m.type) {
    case Type::text: n.text = protocol::xml::node_text(el); break;
    case Type::i32: {
        auto v = protocol::xml::read_i32(el);
        if (!v) return core::fail(std::move(v.error()));
        n.text = std::to_string(*v);
        break;
    }
    case Type::i64: {
        auto v = protocol::xml::read_i64(el);
        if (!v) return core::fail(std::move(v.error()));
        n.text = std::to_string(*v);
        break;
    }
    case Type::boolean: {
        auto v = protocol::xml::read_bool(el);
        if (!v) return core::fail(std::move(v.error()));
        n.text = *v ? "true" : "false";
        break;
    }
    case Type::timestamp: {
        auto v = protocol::xml::read_timestamp(el);
        if (!v) return core::fail(std::move(v.error()));
        protocol::xml::XmlWriter w;
        protocol::xml::write_timestamp_element(*v, w, "t");
        std::string s = w.take();
        n.text = s.substr(3, s.size() - 7);
        break;
    }
    case Type::marker: break;
    case Type::structure: {
        auto inner = read(m.shape ? *m.shape : kEmpty, el, m.name);
        if (!inner) return core::fail(std::move(inner.error()));
        return inner;
    }
    }
    return n;
}

std::optional<std::string> type_attribute(const pugi::xml_node& el) {
    for (auto a = el.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name == "type") return std::string(a.value());
    }
    return std::nullopt;
}

void write_node(const Node& n, protocol::xml::XmlWriter& w, bool with_namespace) {
    if (with_namespace) {
        w.start_with_attrs(n.name, {{"xmlns", std::string(kNamespace)}});
    } else if (n.xsi_type) {
        w.start_with_attrs(n.name, {{"xmlns:xsi", std::string(kXsiNamespace)}, {"xsi:type", *n.xsi_type}});
    } else {
        w.start(n.name);
    }
    if (n.children.empty())
        w.text(n.text);
    else
        for (const auto& c : n.children) write_node(c, w, false);
    w.end(n.name);
}

}  // namespace

core::Result<Node> read(const Shape& shape, const pugi::xml_node& element, std::string_view root) {
    Node out{std::string(root), {}, std::nullopt, {}};
    if (shape.typed) {
        out.xsi_type = type_attribute(element);
        if (!out.xsi_type) return core::fail(protocol::xml::malformed_xml());
    }
    for (const Member& m : shape.members) {
        switch (m.repeat) {
        case Repeat::one: {
            auto el = protocol::xml::first_child_named(element, m.name);
            if (!el) {
                if (m.required) return core::fail(core::error::missing_parameter(m.name));
                continue;
            }
            auto v = read_value(m, el);
            if (!v) return core::fail(std::move(v.error()));
            out.children.push_back(std::move(*v));
            break;
        }
        case Repeat::flattened:
            for (const auto& el : protocol::xml::children_named(element, m.name)) {
                auto v = read_value(m, el);
                if (!v) return core::fail(std::move(v.error()));
                out.children.push_back(std::move(*v));
            }
            break;
        case Repeat::wrapped: {
            auto wrapper = protocol::xml::first_child_named(element, m.name);
            if (!wrapper) continue;
            Node list{std::string(m.name), {}, std::nullopt, {}};
            Member item = m;
            item.name = m.item;
            for (const auto& el : protocol::xml::children_named(wrapper, m.item)) {
                auto v = read_value(item, el);
                if (!v) return core::fail(std::move(v.error()));
                list.children.push_back(std::move(*v));
            }
            // An empty list is not written, not even its wrapper.
            if (!list.children.empty()) out.children.push_back(std::move(list));
            break;
        }
        }
    }
    return out;
}

core::Result<Node> read_body(const Shape& shape, std::string_view body, std::string_view root,
                             std::string_view payload) {
    if (body.empty()) return core::fail(core::error::missing_parameter(payload));
    auto doc = protocol::xml::parse_document(body);
    if (!doc) return core::fail(std::move(doc.error()));
    return read(shape, doc->document_element(), root);
}

std::string write(const Node& node, bool with_namespace) {
    protocol::xml::XmlWriter w;
    write_node(node, w, with_namespace);
    return w.take();
}

}  // namespace velk::s3::config
