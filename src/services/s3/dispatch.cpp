#include "services/s3/dispatch.h"

#include "protocol/kit.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_writer.h"
#include "services/s3/rules.h"

#include <algorithm>

namespace velk::s3::generated {

namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

void optional_element(protocol::xml::XmlWriter& w, std::string_view name, const std::optional<std::string>& v) {
    if (v) w.element(name, *v);
}

void optional_bool(protocol::xml::XmlWriter& w, std::string_view name, const std::optional<bool>& v) {
    if (v) w.element(name, *v ? "true" : "false");
}

void optional_time(protocol::xml::XmlWriter& w, std::string_view name, const std::optional<std::int64_t>& v) {
    if (v) w.element(name, protocol::timestamp::format_iso8601(*v));
}

void write_owner(protocol::xml::XmlWriter& w, const std::optional<model::Owner>& owner) {
    if (!owner) return;
    w.start("Owner");
    optional_element(w, "DisplayName", owner->display_name);
    optional_element(w, "ID", owner->id);
    w.end("Owner");
}

void write_entry(protocol::xml::XmlWriter& w, const model::ObjectVersion& v) {
    w.start("Version");
    optional_element(w, "Key", v.key);
    optional_element(w, "VersionId", v.version_id);
    optional_bool(w, "IsLatest", v.is_latest);
    optional_time(w, "LastModified", v.last_modified);
    optional_element(w, "ETag", v.e_tag);
    if (v.size) w.element("Size", std::to_string(*v.size));
    optional_element(w, "StorageClass", v.storage_class);
    for (const auto& a : v.checksum_algorithm) w.element("ChecksumAlgorithm", a);
    optional_element(w, "ChecksumType", v.checksum_type);
    write_owner(w, v.owner);
    if (v.restore_status) {
        w.start("RestoreStatus");
        optional_bool(w, "IsRestoreInProgress", v.restore_status->is_restore_in_progress);
        optional_time(w, "RestoreExpiryDate", v.restore_status->restore_expiry_date);
        w.end("RestoreStatus");
    }
    w.end("Version");
}

void write_entry(protocol::xml::XmlWriter& w, const model::DeleteMarkerEntry& m) {
    w.start("DeleteMarker");
    optional_element(w, "Key", m.key);
    optional_element(w, "VersionId", m.version_id);
    optional_bool(w, "IsLatest", m.is_latest);
    optional_time(w, "LastModified", m.last_modified);
    write_owner(w, m.owner);
    w.end("DeleteMarker");
}

// Whether the delete marker `m` comes before the version `v` in listing
// order: keys ascending (compared as stored, before any url encoding), then
// newest first. Within one second the latest entry leads and a delete
// marker goes before a version.
bool marker_first(const model::DeleteMarkerEntry& m, const model::ObjectVersion& v, bool url) {
    std::string mk = m.key.value_or(""), vk = v.key.value_or("");
    if (url) {
        mk = protocol::url::percent_decode(mk);
        vk = protocol::url::percent_decode(vk);
    }
    if (mk != vk) return mk < vk;
    if (m.is_latest.value_or(false) || v.is_latest.value_or(false)) return m.is_latest.value_or(false);
    return m.last_modified.value_or(0) >= v.last_modified.value_or(0);
}

}  // namespace

const OperationRow* find_operation(std::string_view name) {
    auto rows = operations();
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const OperationRow& r, std::string_view n) { return r.name < n; });
    if (it == rows.end() || it->name != name) return nullptr;
    return &*it;
}

core::Result<boost::json::value> read_document(const protocol::shape::Type& type, const Input& input, bool raw_body) {
    protocol::kit::RouteMatch match;
    match.labels.emplace_back("Bucket", input.labels.bucket);
    if (input.labels.key) match.labels.emplace_back("Key", *input.labels.key);
    match.query = input.pairs;
    return protocol::kit::read_rest_input(type, input.request, raw_body ? std::string_view() : input.body, match,
                                          protocol::kit::RestBody::xml);
}

core::Result<void> check_body_md5(const Input& input) {
    auto md5 = input.request.header("content-md5");
    if (!md5) return {};
    return check_content_md5(*md5, md5_hex(input.body));
}

core::Response write_document(const protocol::shape::Type& type, const boost::json::value& doc, std::string_view root,
                              std::optional<std::string> raw_body) {
    protocol::kit::RestOptions options;
    options.xml_namespace = kNamespace;
    options.root = root;
    options.request_id_header = false;
    core::Response r = protocol::kit::write_rest_output(&type, doc, 200, protocol::kit::RestBody::xml, options, {});
    if (raw_body) {
        r.body = std::move(*raw_body);
        bool typed = std::any_of(r.headers.begin(), r.headers.end(),
                                 [](const auto& h) { return h.first == "content-type"; });
        if (!typed) r.headers.emplace_back("content-type", "binary/octet-stream");
    }
    return r;
}

core::Response write_location(const model::GetBucketLocationOutput& out) {
    protocol::xml::XmlWriter w;
    w.start_with_attrs("LocationConstraint", {{"xmlns", std::string(kNamespace)}});
    if (out.location_constraint) w.text(*out.location_constraint);
    w.end("LocationConstraint");
    core::Response r;
    r.headers.emplace_back("content-type", "application/xml");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

core::Response write_versions(const model::ListObjectVersionsOutput& out, std::string_view root) {
    protocol::xml::XmlWriter w;
    w.start_with_attrs(root, {{"xmlns", std::string(kNamespace)}});
    optional_element(w, "Name", out.name);
    optional_element(w, "Prefix", out.prefix);
    optional_element(w, "KeyMarker", out.key_marker);
    optional_element(w, "VersionIdMarker", out.version_id_marker);
    optional_element(w, "NextKeyMarker", out.next_key_marker);
    optional_element(w, "NextVersionIdMarker", out.next_version_id_marker);
    if (out.max_keys) w.element("MaxKeys", std::to_string(*out.max_keys));
    optional_element(w, "Delimiter", out.delimiter);
    optional_bool(w, "IsTruncated", out.is_truncated);
    bool url = out.encoding_type == "url";
    std::size_t v = 0, m = 0;
    while (v < out.versions.size() || m < out.delete_markers.size()) {
        if (m < out.delete_markers.size() &&
            (v == out.versions.size() || marker_first(out.delete_markers[m], out.versions[v], url)))
            write_entry(w, out.delete_markers[m++]);
        else
            write_entry(w, out.versions[v++]);
    }
    for (const auto& p : out.common_prefixes) {
        w.start("CommonPrefixes");
        optional_element(w, "Prefix", p.prefix);
        w.end("CommonPrefixes");
    }
    optional_element(w, "EncodingType", out.encoding_type);
    w.end(root);
    core::Response r;
    if (out.request_charged) r.headers.emplace_back("x-amz-request-charged", *out.request_charged);
    r.headers.emplace_back("content-type", "application/xml");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

}  // namespace velk::s3::generated
