#include "server/http_fields.h"
#include "server/http_server_impl.h"
#include "protocol/scalars.h"

#include <boost/beast/http/field.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::server {

// The request as a service sees it: header names in lower case, grouped by
// name in order of first appearance; the values `service_header_value`
// leaves out left out.
core::Request to_core_request(HttpRequest&& req) {
    core::Request r;
    r.method = std::string(req.method_string());
    auto [path, query] = core::Request::split_target(req.target());
    r.path = std::move(path);
    r.query = std::move(query);
    std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
    for (const auto& f : req) {
        std::string name = protocol::ascii_lower(f.name_string());
        std::string_view value = f.value();
        auto it = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == name; });
        if (it == grouped.end()) {
            grouped.emplace_back(std::move(name), std::vector<std::string>{});
            it = std::prev(grouped.end());
        }
        if (service_header_value(it->first, value)) it->second.emplace_back(value);
    }
    for (auto& [name, values] : grouped)
        for (auto& v : values) r.headers.emplace_back(name, std::move(v));
    r.body = std::move(req.body());
    return r;
}

namespace {

void add_routing_field(core::Request& r, std::string_view field, std::string_view value) {
    std::string name = protocol::ascii_lower(field);
    if (name == "authorization" || name == "host" || name == "x-amz-target" || name == "user-agent")
        r.headers.emplace_back(std::move(name), std::string(value));
}

}  // namespace

// The header of a request as the service resolution sees it: target and
// the header fields the service is found by, no body.
core::Request head_of(const http::request_header<>& h) {
    core::Request r;
    r.method = std::string(h.method_string());
    auto [path, query] = core::Request::split_target(h.target());
    r.path = std::move(path);
    r.query = std::move(query);
    for (const auto& f : h) add_routing_field(r, f.name_string(), f.value());
    return r;
}

core::Request head_of(const http::request_header<>& h,
                      std::span<const std::pair<std::string_view, std::string_view>> more) {
    core::Request r = head_of(h);
    for (const auto& [name, value] : more) add_routing_field(r, name, value);
    return r;
}

// The reply of a core::Response: a status outside 100-999 goes out as 500;
// invalid headers are dropped; the HTTP layer owns the framing headers.
HttpResponse into_http_response(core::Response&& r, unsigned version, bool head) {
    // Where the answer goes out as one message, a file body is read in.
    if (r.file_body) {
        std::error_code ec;
        std::string bytes = core::read_file_body(*r.file_body, ec);
        r.file_body.reset();
        if (ec) return into_http_response(core::Response{{}, {}, 500}, version, head);
        r.body = std::move(bytes);
    }
    std::optional<core::FileBody> none;
    return into_http_response(std::move(r), version, head, none);
}

HttpResponse into_http_response(core::Response&& r, unsigned version, bool head, std::optional<core::FileBody>& file) {
    file.reset();
    HttpResponse res;
    res.version(version);
    unsigned status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    res.result(status);
    std::optional<std::string> declared_length;
    for (auto& [name, value] : r.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        // Longer than a header field can be held (and than any client's
        // limit): dropped like an invalid one, but never unseen.
        if (name.size() > largest_field_part || value.size() > largest_field_part) {
            spdlog::warn("answer's header field {} of {} bytes is longer than the {} a field's name or value may "
                         "have; sent without it",
                         name.substr(0, 64), std::max(name.size(), value.size()), largest_field_part);
            continue;
        }
        if (protocol::ascii_iequals(name, "transfer-encoding")) continue;
        if (protocol::ascii_iequals(name, "content-length")) {
            if (head) declared_length = value;
            continue;
        }
        res.insert(name, value);
    }
    bool bodyless_status = status < 200 || status == 204 || status == 304;
    if (bodyless_status) {
        r.body.clear();
    } else if (head && declared_length) {
        res.set(http::field::content_length, *declared_length);
    } else if (r.file_body) {
        res.content_length(r.file_body->length);
        if (!head) file = std::move(r.file_body);
    } else {
        res.content_length(r.body.size());
    }
    res.body() = std::move(r.body);
    return res;
}

}  // namespace velk::server
