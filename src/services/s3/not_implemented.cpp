// The operations velk answers 501 "NotImplemented". Each still reads its
// whole input first, so that a client sending a malformed request gets the
// same 400 it would get from a working endpoint, and only a well-formed one is
// told the operation is missing (and lands in the unsupported-call log). No
// bucket is looked up and nothing is stored.
#include "services/s3/config_xml.h"
#include "services/s3/operations.h"
#include "services/s3/wire.h"

#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_reader.h"

#include <algorithm>
#include <initializer_list>

namespace velk::s3::service {

namespace {

enum class Check : std::uint8_t { required, boolean, integer, timestamp };

struct HeaderCheck {
    std::string_view name;
    Check check;
};

struct Input {
    std::string_view operation;
    // Required query parameters, by their wire names.
    std::initializer_list<std::string_view> query = {};
    std::initializer_list<HeaderCheck> headers = {};
    const config::Shape* payload = nullptr;
    std::string_view payload_name = {};
    bool payload_required = false;
    // Members are read in the byte order of their names; in most of these
    // the payload's name sorts first, in a few the headers' names do.
    bool headers_first = false;
};

const Input kInputs[] = {
    {"CreateBucketMetadataConfiguration", {}, {}, &config::kMetadataConfiguration, "MetadataConfiguration", true},
    {"CreateBucketMetadataTableConfiguration", {}, {}, &config::kMetadataTableConfiguration,
     "MetadataTableConfiguration", true},
    {"DeleteBucketAnalyticsConfiguration", {"id"}},
    {"DeleteBucketIntelligentTieringConfiguration", {"id"}},
    {"DeleteBucketInventoryConfiguration", {"id"}},
    {"DeleteBucketMetricsConfiguration", {"id"}},
    {"DeleteObjectAnnotation", {"annotationName"}},
    {"GetBucketAnalyticsConfiguration", {"id"}},
    {"GetBucketIntelligentTieringConfiguration", {"id"}},
    {"GetBucketInventoryConfiguration", {"id"}},
    {"GetBucketMetricsConfiguration", {"id"}},
    {"GetObjectAnnotation", {"annotationName"}},
    {"PutBucketAbac", {}, {}, &config::kAbacStatus, "AbacStatus", true},
    {"PutBucketAnalyticsConfiguration", {"id"}, {}, &config::kAnalyticsConfiguration, "AnalyticsConfiguration", true},
    {"PutBucketIntelligentTieringConfiguration", {"id"}, {}, &config::kIntelligentTieringConfiguration,
     "IntelligentTieringConfiguration", true},
    {"PutBucketInventoryConfiguration", {"id"}, {}, &config::kInventoryConfiguration, "InventoryConfiguration", true},
    {"PutBucketLifecycle", {}, {}, &config::kLifecycleConfiguration, "LifecycleConfiguration", false},
    {"PutBucketMetricsConfiguration", {"id"}, {}, &config::kMetricsConfiguration, "MetricsConfiguration", true},
    {"PutBucketNotification", {}, {}, &config::kNotificationConfigurationDeprecated, "NotificationConfiguration",
     true},
    {"PutObjectAnnotation", {"annotationName"}},
    {"PutObjectLegalHold", {}, {}, &config::kLegalHold, "LegalHold", false},
    {"PutObjectLockConfiguration", {}, {}, &config::kObjectLockConfiguration, "ObjectLockConfiguration", false},
    {"PutObjectRetention",
     {},
     {{"x-amz-bypass-governance-retention", Check::boolean}},
     &config::kRetention,
     "Retention",
     false,
     true},
    {"RenameObject",
     {},
     {{"if-modified-since", Check::timestamp},
      {"if-unmodified-since", Check::timestamp},
      {"x-amz-rename-source-if-modified-since", Check::timestamp},
      {"x-amz-rename-source-if-unmodified-since", Check::timestamp},
      {"x-amz-rename-source", Check::required}}},
    {"RestoreObject", {}, {}, &config::kRestoreRequest, "RestoreRequest", false},
    {"UpdateBucketMetadataAnnotationTableConfiguration", {}, {}, &config::kAnnotationTableConfigurationUpdates,
     "AnnotationTableConfiguration", true},
    {"UpdateBucketMetadataInventoryTableConfiguration", {}, {}, &config::kInventoryTableConfigurationUpdates,
     "InventoryTableConfiguration", true},
    {"UpdateBucketMetadataJournalTableConfiguration", {}, {}, &config::kJournalTableConfigurationUpdates,
     "JournalTableConfiguration", true},
    {"UpdateObjectEncryption", {}, {}, &config::kObjectEncryption, "ObjectEncryption", true},
    {"WriteGetObjectResponse",
     {},
     {{"x-amz-request-route", Check::required},
      {"x-amz-request-token", Check::required},
      {"x-amz-fwd-status", Check::integer},
      {"content-length", Check::integer},
      {"x-amz-fwd-header-x-amz-delete-marker", Check::boolean},
      {"x-amz-fwd-header-x-amz-mp-parts-count", Check::integer},
      {"x-amz-fwd-header-x-amz-tagging-count", Check::integer},
      {"x-amz-fwd-header-x-amz-server-side-encryption-bucket-key-enabled", Check::boolean},
      {"x-amz-fwd-header-last-modified", Check::timestamp},
      {"x-amz-fwd-header-x-amz-object-lock-retain-until-date", Check::timestamp}}},
};

std::string trimmed(std::string_view v) {
    auto b = v.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = v.find_last_not_of(" \t");
    return std::string(v.substr(b, e - b + 1));
}

core::Result<void> check_header(const Call& call, const HeaderCheck& h) {
    auto v = wire::header(call, h.name);
    if (!v) {
        if (h.check == Check::required) return core::fail(core::error::missing_parameter(h.name));
        return {};
    }
    std::string t = trimmed(*v);
    bool ok = true;
    switch (h.check) {
    case Check::required: break;
    case Check::boolean: ok = t == "true" || t == "false"; break;
    case Check::integer: {
        ok = !t.empty() && t.size() <= 10 &&
             std::all_of(t.begin() + (t[0] == '-' || t[0] == '+' ? 1 : 0), t.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) &&
             !(t.size() == 1 && (t[0] == '-' || t[0] == '+'));
        if (ok) ok = std::stoll(t) >= INT32_MIN && std::stoll(t) <= INT32_MAX;
        break;
    }
    case Check::timestamp: ok = protocol::timestamp::parse_timestamp(t).has_value(); break;
    }
    if (!ok) return core::fail(protocol::xml::invalid_argument(h.name, *v));
    return {};
}

}  // namespace

core::Result<core::Response> not_implemented(State&, Call& call) {
    auto it = std::find_if(std::begin(kInputs), std::end(kInputs),
                           [&](const Input& i) { return i.operation == call.operation; });
    if (it != std::end(kInputs)) {
        const Input& in = *it;
        auto read_headers = [&]() -> core::Result<void> {
            for (const auto& h : in.headers)
                if (auto r = check_header(call, h); !r) return r;
            return {};
        };
        if (in.headers_first)
            if (auto r = read_headers(); !r) return core::fail(std::move(r.error()));
        if (in.payload && (in.payload_required || !call.body.empty())) {
            auto node = config::read_body(*in.payload, call.body, in.payload_name, in.payload_name);
            if (!node) return core::fail(std::move(node.error()));
        }
        if (!in.headers_first)
            if (auto r = read_headers(); !r) return core::fail(std::move(r.error()));
        for (std::string_view q : in.query)
            if (!wire::query(call, q)) return core::fail(core::error::missing_parameter(q));
    }
    return core::fail(core::error::not_implemented("s3", call.operation));
}

}  // namespace velk::s3::service
