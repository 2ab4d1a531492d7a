#include "services/s3/wire.h"

#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_reader.h"
#include "services/s3/rules.h"

#include <chrono>

namespace velk::s3::wire {

std::optional<std::string> header(const Call& call, std::string_view lower_name) {
    auto v = call.req.header(lower_name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

std::optional<std::string> query(const Call& call, std::string_view name) {
    auto v = protocol::find_pair(call.pairs, name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

core::Result<std::optional<std::int32_t>> query_i32(const Call& call, std::string_view name) {
    auto v = protocol::find_pair(call.pairs, name);
    if (!v) return std::optional<std::int32_t>();
    auto n = protocol::parse_i32(*v);
    if (!n) return core::fail(protocol::xml::invalid_argument(name, *v));
    return std::optional<std::int32_t>(*n);
}

core::Result<std::optional<std::int64_t>> header_i64(const Call& call, std::string_view lower, std::string_view name) {
    auto v = call.req.header(lower);
    if (!v) return std::optional<std::int64_t>();
    auto n = protocol::parse_i64(*v);
    if (!n) return core::fail(protocol::xml::invalid_argument(name, *v));
    return std::optional<std::int64_t>(*n);
}

core::Result<std::optional<std::int64_t>> header_time(const Call& call, std::string_view lower, std::string_view name) {
    auto v = call.req.header(lower);
    if (!v) return std::optional<std::int64_t>();
    auto t = protocol::timestamp::parse_timestamp(*v);
    if (!t) return core::fail(protocol::xml::invalid_argument(name, *v));
    return std::optional<std::int64_t>(*t);
}

core::Result<std::optional<bool>> query_bool(const Call& call, std::string_view name) {
    auto v = protocol::find_pair(call.pairs, name);
    if (!v) return std::optional<bool>();
    auto b = protocol::parse_bool(*v);
    if (!b) return core::fail(protocol::xml::invalid_argument(name, *v));
    return std::optional<bool>(*b);
}

core::Result<std::string> required_key(const Call& call) {
    if (!call.labels.key) return core::fail(core::error::missing_parameter("Key"));
    return *call.labels.key;
}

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
        w.start_with_attrs(root, {{"xmlns", std::string(kNamespace)}});
    else
        w.start(root);
}

std::string xml_time(std::int64_t seconds) { return protocol::timestamp::format_iso8601(seconds); }

core::Result<BucketRow> load_bucket(core::sqlite::Connection& db, const Call& call, const std::string& name,
                                    std::string_view owner_header) {
    auto b = store::find_bucket(db, name);
    if (!b) return core::fail(std::move(b.error()));
    if (!*b) return core::fail(errors::no_such_bucket(name));
    if (auto owner = call.req.header(owner_header); owner && *owner != (*b)->account_id)
        return core::fail(errors::access_denied());
    return std::move(**b);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace velk::s3::wire
