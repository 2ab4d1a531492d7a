#include "services/s3/dispatch.h"

#include "protocol/kit.h"
#include "protocol/xml_writer.h"
#include "services/s3/rules.h"

#include <algorithm>

namespace velk::s3::generated {

namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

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

}  // namespace velk::s3::generated
