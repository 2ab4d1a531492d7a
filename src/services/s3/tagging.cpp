#include "services/s3/tagging.h"

#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"
#include "services/s3/row.h"

namespace velk::s3 {

core::Result<TagSet> read_tagging(std::string_view body) {
    if (body.empty()) return core::fail(core::error::missing_parameter("Tagging"));
    auto doc = protocol::xml::parse_document(body);
    if (!doc) return core::fail(std::move(doc.error()));
    TagSet tags;
    auto set = protocol::xml::first_child_named(doc->document_element(), "TagSet");
    for (const auto& tag : protocol::xml::children_named(set, "Tag")) {
        auto key = protocol::xml::first_child_named(tag, "Key");
        if (!key) return core::fail(core::error::missing_parameter("Key"));
        auto value = protocol::xml::first_child_named(tag, "Value");
        if (!value) return core::fail(core::error::missing_parameter("Value"));
        tags.emplace_back(protocol::xml::node_text(key), protocol::xml::node_text(value));
    }
    return tags;
}

std::string write_tagging(std::string_view root, const TagSet& tags) {
    protocol::xml::XmlWriter w;
    w.start_with_attrs(root, {{"xmlns", std::string(kRow.xml_namespace)}});
    w.start("TagSet");
    for (const auto& [k, v] : tags) {
        w.start("Tag");
        w.element("Key", k);
        w.element("Value", v);
        w.end("Tag");
    }
    w.end("TagSet");
    w.end(root);
    return w.take();
}

}  // namespace velk::s3
