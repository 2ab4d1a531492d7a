#include "protocol/query.h"

#include "protocol/errors.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"

namespace velk::protocol {

std::optional<std::string_view> find_pair(const Pairs& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

namespace query {

namespace {

core::AwsError invalid_value(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidParameterValue", std::move(message));
}

}  // namespace

core::AwsError invalid_value_at(std::string_view value, std::string_view name, std::string_view tail) {
    std::string m = "Value '";
    m += value;
    m += "' at '";
    m += name;
    m += "' ";
    m += tail;
    return invalid_value(std::move(m));
}

std::string decode_component(std::string_view raw) { return url::form_decode(raw); }

Pairs parse_pairs(std::string_view text) {
    Pairs out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(start, amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(decode_component(piece), std::string());
            } else {
                out.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
            }
        }
        start = amp + 1;
    }
    return out;
}

void append_pairs(Pairs& into, Pairs more) {
    into.reserve(into.size() + more.size());
    for (auto& p : more) into.push_back(std::move(p));
}

std::optional<std::string> get_string(const Pairs& pairs, std::string_view name) {
    if (auto v = find_pair(pairs, name)) return std::string(*v);
    return std::nullopt;
}

bool has_member(const Pairs& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs) {
        std::string_view key = k;
        if (key == name) return true;
        if (key.size() > name.size() && key.substr(0, name.size()) == name && key[name.size()] == '.') return true;
    }
    return false;
}

core::Result<std::optional<bool>> get_bool(const Pairs& pairs, std::string_view name) {
    auto v = find_pair(pairs, name);
    if (!v) return std::optional<bool>();
    if (*v == "true") return std::optional<bool>(true);
    if (*v == "false") return std::optional<bool>(false);
    return core::fail(invalid_value_at(*v, name, "must be true or false"));
}

core::Result<std::optional<std::int32_t>> get_i32(const Pairs& pairs, std::string_view name) {
    auto v = find_pair(pairs, name);
    if (!v) return std::optional<std::int32_t>();
    if (auto n = parse_i32_exact(*v)) return std::optional<std::int32_t>(*n);
    return core::fail(invalid_value_at(*v, name, "is not a valid i32"));
}

core::Result<std::optional<std::int64_t>> get_i64(const Pairs& pairs, std::string_view name) {
    auto v = find_pair(pairs, name);
    if (!v) return std::optional<std::int64_t>();
    if (auto n = parse_i64_exact(*v)) return std::optional<std::int64_t>(*n);
    return core::fail(invalid_value_at(*v, name, "is not a valid i64"));
}

core::Result<std::optional<std::string>> get_base64(const Pairs& pairs, std::string_view name) {
    auto v = find_pair(pairs, name);
    if (!v) return std::optional<std::string>();
    if (auto bytes = base64::decode(*v)) return std::optional<std::string>(std::move(*bytes));
    std::string m = "Value at '";
    m += name;
    m += "' is not valid base64";
    return core::fail(invalid_value(std::move(m)));
}

std::string member_key(std::optional<std::string_view> prefix, std::string_view name) {
    if (!prefix) return std::string(name);
    std::string key(*prefix);
    key.push_back('.');
    key += name;
    return key;
}

core::Response http_response(std::uint16_t status, std::string_view request_id, std::string body) {
    core::Response r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/xml");
    r.headers.emplace_back("x-amzn-requestid", std::string(request_id));
    r.body = std::move(body);
    return r;
}

core::Response response(std::string_view xml_namespace, std::string_view operation,
                        std::optional<std::string_view> result_name, std::string_view request_id,
                        std::string_view result_body) {
    std::string body;
    body.reserve(result_body.size() + 2 * operation.size() + xml_namespace.size() + 160);
    body += '<';
    body += operation;
    body += "Response xmlns=\"";
    body += xml_namespace;
    body += "\">";
    if (result_name) {
        body += '<';
        body += *result_name;
        body += '>';
        body += result_body;
        body += "</";
        body += *result_name;
        body += '>';
    }
    body += "<ResponseMetadata><RequestId>";
    body += request_id;
    body += "</RequestId></ResponseMetadata></";
    body += operation;
    body += "Response>";
    return http_response(200, request_id, std::move(body));
}

core::Response error_response(std::string_view xml_namespace, const core::AwsError& error,
                              std::string_view request_id) {
    xml::XmlWriter inner;
    inner.element("Type", error.sender ? "Sender" : "Receiver");
    inner.element("Code", error.code);
    // A message may quote what a request held; whichever service made it,
    // the writer holds it to what XML 1.0 can, so the document parses.
    inner.element("Message", error.message);
    std::string body = "<ErrorResponse";
    if (!xml_namespace.empty()) {
        body += " xmlns=\"";
        body += xml_namespace;
        body += '"';
    }
    body += "><Error>";
    body += inner.str();
    body += "</Error><RequestId>";
    body += request_id;
    body += "</RequestId></ErrorResponse>";
    core::Response r = http_response(error.status, request_id, std::move(body));
    r.error = error;
    return r;
}

}  // namespace query
}  // namespace velk::protocol
