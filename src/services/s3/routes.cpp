#include "services/s3/routes.h"

#include "protocol/query.h"
#include "protocol/scalars.h"


namespace velk::s3::generated {

namespace {

using S = Segment;
constexpr S kBucket[] = {{S::label, "Bucket"}};
constexpr S kObject[] = {{S::label, "Bucket"}, {S::greedy, "Key"}};
constexpr S kWriteGetObjectResponse[] = {{S::literal, "WriteGetObjectResponse"}};

constexpr QueryKey kQUploadPartCopy[] = {{"partNumber", std::nullopt}, {"uploadId", std::nullopt}};
constexpr QueryKey kQDeleteObjectAnnotation[] = {{"annotation", std::nullopt}, {"annotationName", std::nullopt}};
constexpr QueryKey kQGetObjectAnnotation[] = {{"annotation", std::nullopt}, {"annotationName", std::nullopt}};
constexpr QueryKey kQPutObjectAnnotation[] = {{"annotation", std::nullopt}, {"annotationName", std::nullopt}};
constexpr QueryKey kQUploadPart[] = {{"partNumber", std::nullopt}, {"uploadId", std::nullopt}};
constexpr QueryKey kQDeleteBucketAnalyticsConfiguration[] = {{"analytics", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQDeleteBucketIntelligentTieringConfiguration[] = {{"intelligent-tiering", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQDeleteBucketInventoryConfiguration[] = {{"inventory", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQDeleteBucketMetricsConfiguration[] = {{"metrics", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQGetBucketAnalyticsConfiguration[] = {{"analytics", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQGetBucketIntelligentTieringConfiguration[] = {{"intelligent-tiering", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQGetBucketInventoryConfiguration[] = {{"inventory", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQGetBucketMetricsConfiguration[] = {{"metrics", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQPutBucketAnalyticsConfiguration[] = {{"analytics", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQPutBucketIntelligentTieringConfiguration[] = {{"intelligent-tiering", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQPutBucketInventoryConfiguration[] = {{"inventory", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQPutBucketMetricsConfiguration[] = {{"metrics", std::nullopt}, {"id", std::nullopt}};
constexpr QueryKey kQAbortMultipartUpload[] = {{"uploadId", std::nullopt}};
constexpr QueryKey kQCompleteMultipartUpload[] = {{"uploadId", std::nullopt}};
constexpr QueryKey kQCreateMultipartUpload[] = {{"uploads", std::nullopt}};
constexpr QueryKey kQDeleteObjectTagging[] = {{"tagging", std::nullopt}};
constexpr QueryKey kQGetObjectAcl[] = {{"acl", std::nullopt}};
constexpr QueryKey kQGetObjectAttributes[] = {{"attributes", std::nullopt}};
constexpr QueryKey kQGetObjectLegalHold[] = {{"legal-hold", std::nullopt}};
constexpr QueryKey kQGetObjectRetention[] = {{"retention", std::nullopt}};
constexpr QueryKey kQGetObjectTagging[] = {{"tagging", std::nullopt}};
constexpr QueryKey kQGetObjectTorrent[] = {{"torrent", std::nullopt}};
constexpr QueryKey kQListObjectAnnotations[] = {{"annotation", std::nullopt}};
constexpr QueryKey kQListParts[] = {{"uploadId", std::nullopt}};
constexpr QueryKey kQPutObjectAcl[] = {{"acl", std::nullopt}};
constexpr QueryKey kQPutObjectLegalHold[] = {{"legal-hold", std::nullopt}};
constexpr QueryKey kQPutObjectRetention[] = {{"retention", std::nullopt}};
constexpr QueryKey kQPutObjectTagging[] = {{"tagging", std::nullopt}};
constexpr QueryKey kQRenameObject[] = {{"renameObject", std::nullopt}};
constexpr QueryKey kQRestoreObject[] = {{"restore", std::nullopt}};
constexpr QueryKey kQUpdateObjectEncryption[] = {{"encryption", std::nullopt}};
constexpr QueryKey kQCreateBucketMetadataConfiguration[] = {{"metadataConfiguration", std::nullopt}};
constexpr QueryKey kQCreateBucketMetadataTableConfiguration[] = {{"metadataTable", std::nullopt}};
constexpr QueryKey kQCreateSession[] = {{"session", std::nullopt}};
constexpr QueryKey kQDeleteBucketCors[] = {{"cors", std::nullopt}};
constexpr QueryKey kQDeleteBucketEncryption[] = {{"encryption", std::nullopt}};
constexpr QueryKey kQDeleteBucketLifecycle[] = {{"lifecycle", std::nullopt}};
constexpr QueryKey kQDeleteBucketMetadataConfiguration[] = {{"metadataConfiguration", std::nullopt}};
constexpr QueryKey kQDeleteBucketMetadataTableConfiguration[] = {{"metadataTable", std::nullopt}};
constexpr QueryKey kQDeleteBucketOwnershipControls[] = {{"ownershipControls", std::nullopt}};
constexpr QueryKey kQDeleteBucketPolicy[] = {{"policy", std::nullopt}};
constexpr QueryKey kQDeleteBucketReplication[] = {{"replication", std::nullopt}};
constexpr QueryKey kQDeleteBucketTagging[] = {{"tagging", std::nullopt}};
constexpr QueryKey kQDeleteBucketWebsite[] = {{"website", std::nullopt}};
constexpr QueryKey kQDeleteObjects[] = {{"delete", std::nullopt}};
constexpr QueryKey kQDeletePublicAccessBlock[] = {{"publicAccessBlock", std::nullopt}};
constexpr QueryKey kQGetBucketAbac[] = {{"abac", std::nullopt}};
constexpr QueryKey kQGetBucketAccelerateConfiguration[] = {{"accelerate", std::nullopt}};
constexpr QueryKey kQGetBucketAcl[] = {{"acl", std::nullopt}};
constexpr QueryKey kQGetBucketCors[] = {{"cors", std::nullopt}};
constexpr QueryKey kQGetBucketEncryption[] = {{"encryption", std::nullopt}};
constexpr QueryKey kQGetBucketLifecycleConfiguration[] = {{"lifecycle", std::nullopt}};
constexpr QueryKey kQGetBucketLocation[] = {{"location", std::nullopt}};
constexpr QueryKey kQGetBucketLogging[] = {{"logging", std::nullopt}};
constexpr QueryKey kQGetBucketMetadataConfiguration[] = {{"metadataConfiguration", std::nullopt}};
constexpr QueryKey kQGetBucketMetadataTableConfiguration[] = {{"metadataTable", std::nullopt}};
constexpr QueryKey kQGetBucketNotificationConfiguration[] = {{"notification", std::nullopt}};
constexpr QueryKey kQGetBucketOwnershipControls[] = {{"ownershipControls", std::nullopt}};
constexpr QueryKey kQGetBucketPolicy[] = {{"policy", std::nullopt}};
constexpr QueryKey kQGetBucketPolicyStatus[] = {{"policyStatus", std::nullopt}};
constexpr QueryKey kQGetBucketReplication[] = {{"replication", std::nullopt}};
constexpr QueryKey kQGetBucketRequestPayment[] = {{"requestPayment", std::nullopt}};
constexpr QueryKey kQGetBucketTagging[] = {{"tagging", std::nullopt}};
constexpr QueryKey kQGetBucketVersioning[] = {{"versioning", std::nullopt}};
constexpr QueryKey kQGetBucketWebsite[] = {{"website", std::nullopt}};
constexpr QueryKey kQGetObjectLockConfiguration[] = {{"object-lock", std::nullopt}};
constexpr QueryKey kQGetPublicAccessBlock[] = {{"publicAccessBlock", std::nullopt}};
constexpr QueryKey kQListBucketAnalyticsConfigurations[] = {{"analytics", std::nullopt}};
constexpr QueryKey kQListBucketIntelligentTieringConfigurations[] = {{"intelligent-tiering", std::nullopt}};
constexpr QueryKey kQListBucketInventoryConfigurations[] = {{"inventory", std::nullopt}};
constexpr QueryKey kQListBucketMetricsConfigurations[] = {{"metrics", std::nullopt}};
constexpr QueryKey kQListMultipartUploads[] = {{"uploads", std::nullopt}};
constexpr QueryKey kQListObjectVersions[] = {{"versions", std::nullopt}};
constexpr QueryKey kQListObjectsV2[] = {{"list-type", "2"}};
constexpr QueryKey kQPutBucketAbac[] = {{"abac", std::nullopt}};
constexpr QueryKey kQPutBucketAccelerateConfiguration[] = {{"accelerate", std::nullopt}};
constexpr QueryKey kQPutBucketAcl[] = {{"acl", std::nullopt}};
constexpr QueryKey kQPutBucketCors[] = {{"cors", std::nullopt}};
constexpr QueryKey kQPutBucketEncryption[] = {{"encryption", std::nullopt}};
constexpr QueryKey kQPutBucketLifecycleConfiguration[] = {{"lifecycle", std::nullopt}};
constexpr QueryKey kQPutBucketLogging[] = {{"logging", std::nullopt}};
constexpr QueryKey kQPutBucketNotificationConfiguration[] = {{"notification", std::nullopt}};
constexpr QueryKey kQPutBucketOwnershipControls[] = {{"ownershipControls", std::nullopt}};
constexpr QueryKey kQPutBucketPolicy[] = {{"policy", std::nullopt}};
constexpr QueryKey kQPutBucketReplication[] = {{"replication", std::nullopt}};
constexpr QueryKey kQPutBucketRequestPayment[] = {{"requestPayment", std::nullopt}};
constexpr QueryKey kQPutBucketTagging[] = {{"tagging", std::nullopt}};
constexpr QueryKey kQPutBucketVersioning[] = {{"versioning", std::nullopt}};
constexpr QueryKey kQPutBucketWebsite[] = {{"website", std::nullopt}};
constexpr QueryKey kQPutObjectLockConfiguration[] = {{"object-lock", std::nullopt}};
constexpr QueryKey kQPutPublicAccessBlock[] = {{"publicAccessBlock", std::nullopt}};
constexpr QueryKey kQUpdateBucketMetadataAnnotationTableConfiguration[] = {{"metadataAnnotationTable", std::nullopt}};
constexpr QueryKey kQUpdateBucketMetadataInventoryTableConfiguration[] = {{"metadataInventoryTable", std::nullopt}};
constexpr QueryKey kQUpdateBucketMetadataJournalTableConfiguration[] = {{"metadataJournalTable", std::nullopt}};
constexpr QueryKey kQGetBucketLifecycle[] = {{"lifecycle", std::nullopt}};
constexpr QueryKey kQGetBucketNotification[] = {{"notification", std::nullopt}};
constexpr QueryKey kQPutBucketLifecycle[] = {{"lifecycle", std::nullopt}};
constexpr QueryKey kQPutBucketNotification[] = {{"notification", std::nullopt}};

constexpr Route kRoutes[] = {
    Route{"UploadPartCopy", "PUT", kObject, kQUploadPartCopy, "x-amz-copy-source"},
    Route{"DeleteObjectAnnotation", "DELETE", kObject, kQDeleteObjectAnnotation, {}},
    Route{"GetObjectAnnotation", "GET", kObject, kQGetObjectAnnotation, {}},
    Route{"PutObjectAnnotation", "PUT", kObject, kQPutObjectAnnotation, {}},
    Route{"UploadPart", "PUT", kObject, kQUploadPart, {}},
    Route{"DeleteBucketAnalyticsConfiguration", "DELETE", kBucket, kQDeleteBucketAnalyticsConfiguration, {}},
    Route{"DeleteBucketIntelligentTieringConfiguration", "DELETE", kBucket, kQDeleteBucketIntelligentTieringConfiguration, {}},
    Route{"DeleteBucketInventoryConfiguration", "DELETE", kBucket, kQDeleteBucketInventoryConfiguration, {}},
    Route{"DeleteBucketMetricsConfiguration", "DELETE", kBucket, kQDeleteBucketMetricsConfiguration, {}},
    Route{"GetBucketAnalyticsConfiguration", "GET", kBucket, kQGetBucketAnalyticsConfiguration, {}},
    Route{"GetBucketIntelligentTieringConfiguration", "GET", kBucket, kQGetBucketIntelligentTieringConfiguration, {}},
    Route{"GetBucketInventoryConfiguration", "GET", kBucket, kQGetBucketInventoryConfiguration, {}},
    Route{"GetBucketMetricsConfiguration", "GET", kBucket, kQGetBucketMetricsConfiguration, {}},
    Route{"PutBucketAnalyticsConfiguration", "PUT", kBucket, kQPutBucketAnalyticsConfiguration, {}},
    Route{"PutBucketIntelligentTieringConfiguration", "PUT", kBucket, kQPutBucketIntelligentTieringConfiguration, {}},
    Route{"PutBucketInventoryConfiguration", "PUT", kBucket, kQPutBucketInventoryConfiguration, {}},
    Route{"PutBucketMetricsConfiguration", "PUT", kBucket, kQPutBucketMetricsConfiguration, {}},
    Route{"AbortMultipartUpload", "DELETE", kObject, kQAbortMultipartUpload, {}},
    Route{"CompleteMultipartUpload", "POST", kObject, kQCompleteMultipartUpload, {}},
    Route{"CopyObject", "PUT", kObject, {}, "x-amz-copy-source"},
    Route{"CreateMultipartUpload", "POST", kObject, kQCreateMultipartUpload, {}},
    Route{"DeleteObjectTagging", "DELETE", kObject, kQDeleteObjectTagging, {}},
    Route{"GetObjectAcl", "GET", kObject, kQGetObjectAcl, {}},
    Route{"GetObjectAttributes", "GET", kObject, kQGetObjectAttributes, {}},
    Route{"GetObjectLegalHold", "GET", kObject, kQGetObjectLegalHold, {}},
    Route{"GetObjectRetention", "GET", kObject, kQGetObjectRetention, {}},
    Route{"GetObjectTagging", "GET", kObject, kQGetObjectTagging, {}},
    Route{"GetObjectTorrent", "GET", kObject, kQGetObjectTorrent, {}},
    Route{"ListObjectAnnotations", "GET", kObject, kQListObjectAnnotations, {}},
    Route{"ListParts", "GET", kObject, kQListParts, {}},
    Route{"PutObjectAcl", "PUT", kObject, kQPutObjectAcl, {}},
    Route{"PutObjectLegalHold", "PUT", kObject, kQPutObjectLegalHold, {}},
    Route{"PutObjectRetention", "PUT", kObject, kQPutObjectRetention, {}},
    Route{"PutObjectTagging", "PUT", kObject, kQPutObjectTagging, {}},
    Route{"RenameObject", "PUT", kObject, kQRenameObject, {}},
    Route{"RestoreObject", "POST", kObject, kQRestoreObject, {}},
    Route{"UpdateObjectEncryption", "PUT", kObject, kQUpdateObjectEncryption, {}},
    Route{"CreateBucketMetadataConfiguration", "POST", kBucket, kQCreateBucketMetadataConfiguration, {}},
    Route{"CreateBucketMetadataTableConfiguration", "POST", kBucket, kQCreateBucketMetadataTableConfiguration, {}},
    Route{"CreateSession", "GET", kBucket, kQCreateSession, {}},
    Route{"DeleteBucketCors", "DELETE", kBucket, kQDeleteBucketCors, {}},
    Route{"DeleteBucketEncryption", "DELETE", kBucket, kQDeleteBucketEncryption, {}},
    Route{"DeleteBucketLifecycle", "DELETE", kBucket, kQDeleteBucketLifecycle, {}},
    Route{"DeleteBucketMetadataConfiguration", "DELETE", kBucket, kQDeleteBucketMetadataConfiguration, {}},
    Route{"DeleteBucketMetadataTableConfiguration", "DELETE", kBucket, kQDeleteBucketMetadataTableConfiguration, {}},
    Route{"DeleteBucketOwnershipControls", "DELETE", kBucket, kQDeleteBucketOwnershipControls, {}},
    Route{"DeleteBucketPolicy", "DELETE", kBucket, kQDeleteBucketPolicy, {}},
    Route{"DeleteBucketReplication", "DELETE", kBucket, kQDeleteBucketReplication, {}},
    Route{"DeleteBucketTagging", "DELETE", kBucket, kQDeleteBucketTagging, {}},
    Route{"DeleteBucketWebsite", "DELETE", kBucket, kQDeleteBucketWebsite, {}},
    Route{"DeleteObjects", "POST", kBucket, kQDeleteObjects, {}},
    Route{"DeletePublicAccessBlock", "DELETE", kBucket, kQDeletePublicAccessBlock, {}},
    Route{"GetBucketAbac", "GET", kBucket, kQGetBucketAbac, {}},
    Route{"GetBucketAccelerateConfiguration", "GET", kBucket, kQGetBucketAccelerateConfiguration, {}},
    Route{"GetBucketAcl", "GET", kBucket, kQGetBucketAcl, {}},
    Route{"GetBucketCors", "GET", kBucket, kQGetBucketCors, {}},
    Route{"GetBucketEncryption", "GET", kBucket, kQGetBucketEncryption, {}},
    Route{"GetBucketLifecycleConfiguration", "GET", kBucket, kQGetBucketLifecycleConfiguration, {}},
    Route{"GetBucketLocation", "GET", kBucket, kQGetBucketLocation, {}},
    Route{"GetBucketLogging", "GET", kBucket, kQGetBucketLogging, {}},
    Route{"GetBucketMetadataConfiguration", "GET", kBucket, kQGetBucketMetadataConfiguration, {}},
    Route{"GetBucketMetadataTableConfiguration", "GET", kBucket, kQGetBucketMetadataTableConfiguration, {}},
    Route{"GetBucketNotificationConfiguration", "GET", kBucket, kQGetBucketNotificationConfiguration, {}},
    Route{"GetBucketOwnershipControls", "GET", kBucket, kQGetBucketOwnershipControls, {}},
    Route{"GetBucketPolicy", "GET", kBucket, kQGetBucketPolicy, {}},
    Route{"GetBucketPolicyStatus", "GET", kBucket, kQGetBucketPolicyStatus, {}},
    Route{"GetBucketReplication", "GET", kBucket, kQGetBucketReplication, {}},
    Route{"GetBucketRequestPayment", "GET", kBucket, kQGetBucketRequestPayment, {}},
    Route{"GetBucketTagging", "GET", kBucket, kQGetBucketTagging, {}},
    Route{"GetBucketVersioning", "GET", kBucket, kQGetBucketVersioning, {}},
    Route{"GetBucketWebsite", "GET", kBucket, kQGetBucketWebsite, {}},
    Route{"GetObjectLockConfiguration", "GET", kBucket, kQGetObjectLockConfiguration, {}},
    Route{"GetPublicAccessBlock", "GET", kBucket, kQGetPublicAccessBlock, {}},
    Route{"ListBucketAnalyticsConfigurations", "GET", kBucket, kQListBucketAnalyticsConfigurations, {}},
    Route{"ListBucketIntelligentTieringConfigurations", "GET", kBucket, kQListBucketIntelligentTieringConfigurations, {}},
    Route{"ListBucketInventoryConfigurations", "GET", kBucket, kQListBucketInventoryConfigurations, {}},
    Route{"ListBucketMetricsConfigurations", "GET", kBucket, kQListBucketMetricsConfigurations, {}},
    Route{"ListMultipartUploads", "GET", kBucket, kQListMultipartUploads, {}},
    Route{"ListObjectVersions", "GET", kBucket, kQListObjectVersions, {}},
    Route{"ListObjectsV2", "GET", kBucket, kQListObjectsV2, {}},
    Route{"PutBucketAbac", "PUT", kBucket, kQPutBucketAbac, {}},
    Route{"PutBucketAccelerateConfiguration", "PUT", kBucket, kQPutBucketAccelerateConfiguration, {}},
    Route{"PutBucketAcl", "PUT", kBucket, kQPutBucketAcl, {}},
    Route{"PutBucketCors", "PUT", kBucket, kQPutBucketCors, {}},
    Route{"PutBucketEncryption", "PUT", kBucket, kQPutBucketEncryption, {}},
    Route{"PutBucketLifecycleConfiguration", "PUT", kBucket, kQPutBucketLifecycleConfiguration, {}},
    Route{"PutBucketLogging", "PUT", kBucket, kQPutBucketLogging, {}},
    Route{"PutBucketNotificationConfiguration", "PUT", kBucket, kQPutBucketNotificationConfiguration, {}},
    Route{"PutBucketOwnershipControls", "PUT", kBucket, kQPutBucketOwnershipControls, {}},
    Route{"PutBucketPolicy", "PUT", kBucket, kQPutBucketPolicy, {}},
    Route{"PutBucketReplication", "PUT", kBucket, kQPutBucketReplication, {}},
    Route{"PutBucketRequestPayment", "PUT", kBucket, kQPutBucketRequestPayment, {}},
    Route{"PutBucketTagging", "PUT", kBucket, kQPutBucketTagging, {}},
    Route{"PutBucketVersioning", "PUT", kBucket, kQPutBucketVersioning, {}},
    Route{"PutBucketWebsite", "PUT", kBucket, kQPutBucketWebsite, {}},
    Route{"PutObjectLockConfiguration", "PUT", kBucket, kQPutObjectLockConfiguration, {}},
    Route{"PutPublicAccessBlock", "PUT", kBucket, kQPutPublicAccessBlock, {}},
    Route{"UpdateBucketMetadataAnnotationTableConfiguration", "PUT", kBucket, kQUpdateBucketMetadataAnnotationTableConfiguration, {}},
    Route{"UpdateBucketMetadataInventoryTableConfiguration", "PUT", kBucket, kQUpdateBucketMetadataInventoryTableConfiguration, {}},
    Route{"UpdateBucketMetadataJournalTableConfiguration", "PUT", kBucket, kQUpdateBucketMetadataJournalTableConfiguration, {}},
    Route{"GetBucketLifecycle", "GET", kBucket, kQGetBucketLifecycle, {}},
    Route{"GetBucketNotification", "GET", kBucket, kQGetBucketNotification, {}},
    Route{"PutBucketLifecycle", "PUT", kBucket, kQPutBucketLifecycle, {}},
    Route{"PutBucketNotification", "PUT", kBucket, kQPutBucketNotification, {}},
    Route{"DeleteObject", "DELETE", kObject, {}, {}},
    Route{"GetObject", "GET", kObject, {}, {}},
    Route{"HeadObject", "HEAD", kObject, {}, {}},
    Route{"PutObject", "PUT", kObject, {}, {}},
    Route{"WriteGetObjectResponse", "POST", kWriteGetObjectResponse, {}, {}},
    Route{"CreateBucket", "PUT", kBucket, {}, {}},
    Route{"DeleteBucket", "DELETE", kBucket, {}, {}},
    Route{"HeadBucket", "HEAD", kBucket, {}, {}},
    Route{"ListObjects", "GET", kBucket, {}, {}},
    Route{"ListBuckets", "GET", {}, {}, {}},
    Route{"ListDirectoryBuckets", "GET", {}, {}, {}},
};

}  // namespace

const std::span<const Route> ROUTES{kRoutes};
namespace {

// Matches the path against the segments; fills the labels on success.
bool match_path(std::string_view path, std::span<const Segment> segments, Labels& labels) {
    for (const Segment& seg : segments) {
        if (path.empty() || path.front() != '/') return false;
        path.remove_prefix(1);
        switch (seg.kind) {
        case Segment::literal: {
            if (!path.starts_with(seg.name)) return false;
            path.remove_prefix(seg.name.size());
            if (!path.empty() && path.front() != '/') return false;
            break;
        }
        case Segment::label: {
            std::size_t end = path.find('/');
            std::string_view text = path.substr(0, end);
            if (text.empty()) return false;
            labels.bucket = protocol::url::percent_decode(text);
            path.remove_prefix(text.size());
            break;
        }
        case Segment::greedy: {
            if (path.empty()) return false;
            labels.key = protocol::url::percent_decode(path);
            path = {};
            break;
        }
        }
    }
    return path.empty() || path == "/";
}

}  // namespace

std::optional<RouteMatch> route_match(const core::Request& request, const Pairs& pairs) {
    for (const Route& route : ROUTES) {
        if (request.method != route.method) continue;
        if (!route.required_header.empty() && !request.header(route.required_header)) continue;
        bool query_ok = true;
        for (const QueryKey& q : route.required_query) {
            auto v = protocol::find_pair(pairs, q.key);
            if (!v || (q.value && *v != *q.value)) {
                query_ok = false;
                break;
            }
        }
        if (!query_ok) continue;
        Labels labels;
        if (!match_path(request.path, route.segments, labels)) continue;
        return RouteMatch{route.operation, std::move(labels)};
    }
    return std::nullopt;
}

}  // namespace velk::s3::generated
