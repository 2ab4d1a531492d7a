#include "services/s3/wire.h"

#include "protocol/timestamp.h"
#include "services/s3/row.h"
#include "services/s3/rules.h"

namespace velk::s3::wire {

core::Response xml_answer(std::string xml) {
    core::Response r;
    r.status = 200;
    r.body.reserve(xml.size() + 40);
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    r.body += xml;
    r.headers.emplace_back("content-type", "application/xml");
    return r;
}

void start_root(protocol::xml::XmlWriter& w, std::string_view root, bool with_namespace) {
    if (with_namespace)
        w.start_with_attrs(root, {{"xmlns", std::string(kRow.xml_namespace)}});
    else
        w.start(root);
}

std::string xml_time(std::int64_t seconds) { return protocol::timestamp::format_iso8601(seconds); }

core::Result<BucketRow> load_bucket(core::sqlite::Connection& db, const std::string& name,
                                    const std::optional<std::string>& expected_owner) {
    auto b = store::find_bucket(db, name);
    if (!b) return core::fail(std::move(b.error()));
    if (!*b) return core::fail(errors::no_such_bucket(name));
    if (expected_owner && *expected_owner != (*b)->account_id) return core::fail(errors::access_denied());
    return std::move(**b);
}

}  // namespace velk::s3::wire
