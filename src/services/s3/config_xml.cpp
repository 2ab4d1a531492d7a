#include "services/s3/config_xml.h"

#include "kit/runner.h"
#include "protocol/query_shape.h"
#include "protocol/xml_writer.h"
#include "services/s3/storage.h"

namespace velk::s3::config {

std::string write_text(const protocol::shape::Type& type, const boost::json::value& doc, std::string_view root) {
    protocol::xml::XmlWriter w;
    w.start(root);
    protocol::xml::write_shape(type, doc, w);
    w.end(root);
    return w.take();
}

core::Result<std::optional<boost::json::value>> load_text(core::sqlite::Connection& db, const std::string& bucket,
                                                          std::string_view kind, const protocol::shape::Type& type) {
    auto stored = VELK_TRY(store::load_bucket_config(db, bucket, kind));
    if (!stored) return std::optional<boost::json::value>{};
    auto doc = VELK_TRY(velk::kit::read_xml_document(type, *stored));
    return std::optional<boost::json::value>(std::move(doc));
}

}  // namespace velk::s3::config
