#include "services/s3/dispatch.h"

#include "protocol/kit.h"
#include "protocol/query_shape.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_writer.h"
#include "services/s3/row.h"
#include "services/s3/rules.h"

#include <algorithm>

namespace velk::s3 {

namespace {

// One listing entry as its record describes it.
template <class T>
void write_entry(protocol::xml::XmlWriter& w, std::string_view name, const T& entry) {
    w.start(name);
    protocol::xml::write_shape(protocol::bind::shape_of<T>, protocol::bind::unbind(entry), w);
    w.end(name);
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
    auto rows = generated::operations();
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const OperationRow& r, std::string_view n) { return r.name < n; });
    if (it == rows.end() || it->name != name) return nullptr;
    return &*it;
}

core::Result<boost::json::value> read_document(const protocol::shape::Type& type, const Input& input, bool raw_body) {
    return protocol::kit::read_rest_input(type, input.request, raw_body ? std::string_view() : input.body,
                                          input.match, protocol::kit::RestBody::xml);
}

core::Result<void> check_body_md5(const Input& input) {
    auto md5 = input.request.header("content-md5");
    if (!md5) return {};
    return check_content_md5(*md5, md5_hex(input.body));
}

core::Response write_document(const protocol::shape::Type& type, const boost::json::value& doc, std::string_view root,
                              std::optional<std::string> raw_body) {
    protocol::kit::RestOptions options;
    options.xml_namespace = kRow.xml_namespace;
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
    w.start_with_attrs("LocationConstraint", {{"xmlns", std::string(kRow.xml_namespace)}});
    if (out.location_constraint) w.text(*out.location_constraint);
    w.end("LocationConstraint");
    core::Response r;
    r.headers.emplace_back("content-type", "application/xml");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

core::Response write_versions(const model::ListObjectVersionsOutput& out, std::string_view root) {
    // Every member but the entries as described; the entries after them, in
    // one sequence.
    model::ListObjectVersionsOutput rest = out;
    rest.versions.clear();
    rest.delete_markers.clear();
    rest.request_charged.reset();  // a header
    protocol::xml::XmlWriter w;
    w.start_with_attrs(root, {{"xmlns", std::string(kRow.xml_namespace)}});
    protocol::xml::write_shape(protocol::bind::shape_of<model::ListObjectVersionsOutput>, protocol::bind::unbind(rest), w);
    bool url = out.encoding_type == "url";
    std::size_t v = 0, m = 0;
    while (v < out.versions.size() || m < out.delete_markers.size()) {
        if (m < out.delete_markers.size() &&
            (v == out.versions.size() || marker_first(out.delete_markers[m], out.versions[v], url)))
            write_entry(w, "DeleteMarker", out.delete_markers[m++]);
        else
            write_entry(w, "Version", out.versions[v++]);
    }
    w.end(root);
    core::Response r;
    if (out.request_charged) r.headers.emplace_back("x-amz-request-charged", *out.request_charged);
    r.headers.emplace_back("content-type", "application/xml");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

}  // namespace velk::s3
