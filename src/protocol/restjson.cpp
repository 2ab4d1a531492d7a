#include "protocol/restjson.h"

#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::protocol::restjson {

namespace bj = boost::json;

namespace {

// Leading "/" characters removed, then split at every "/", empty pieces kept.
std::vector<std::string_view> segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return split(path, '/');
}

bool is_label(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

using Labels = std::map<std::string, std::string, std::less<>>;

// Matches the path part of `uri` against the request's segments, collecting
// labels; the query part of the template, if any, is returned in `query`.
bool match_path(std::string_view uri, const std::vector<std::string_view>& request_segments, Labels& labels,
                std::string_view& query) {
    std::size_t q = uri.find('?');
    query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
    std::vector<std::string_view> tmpl = segments(uri.substr(0, q));
    if (tmpl.size() != request_segments.size()) return false;
    labels.clear();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (is_label(tmpl[i])) {
            labels.insert_or_assign(std::string(tmpl[i].substr(1, tmpl[i].size() - 2)),
                                    url::percent_decode(request_segments[i]));
        } else if (tmpl[i] != request_segments[i]) {
            return false;
        }
    }
    return true;
}

// Every "name=value" of the template's query part is present in the request
// (a bare "name" only needs to be present).
bool query_requirements_met(std::string_view required, const Pairs& params) {
    for (const auto& [name, value] : query::parse_pairs(required)) {
        bool found = false;
        for (const auto& [k, v] : params) {
            if (k == name && (value.empty() || v == value)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

core::AwsError invalid_parameter(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidParameterValue", std::move(message));
}

bool converts_as_json(std::string_view shape_type) {
    return shape_type == "long" || shape_type == "integer" || shape_type == "float" || shape_type == "double" ||
           shape_type == "boolean";
}

bool has_payload(std::span<const Binding> bindings) {
    for (const Binding& b : bindings) {
        if (b.location == "payload") return true;
    }
    return false;
}

}  // namespace

core::Result<Bound> bind_request(std::span<const Route> routes, const core::Request& request) {
    const std::vector<std::string_view> request_segments = segments(request.path);
    Pairs params = query::parse_pairs(request.query);

    const Route* chosen = nullptr;
    Labels labels;
    {
        const Route* plain = nullptr;
        Labels plain_labels;
        Labels scratch;
        for (const Route& route : routes) {
            if (route.method != request.method) continue;
            std::string_view required;
            if (!match_path(route.uri, request_segments, scratch, required)) continue;
            if (!required.empty()) {
                if (query_requirements_met(required, params)) {
                    chosen = &route;
                    labels = std::move(scratch);
                    break;
                }
            } else if (!plain) {
                plain = &route;
                plain_labels = scratch;
            }
        }
        if (!chosen && plain) {
            chosen = plain;
            labels = std::move(plain_labels);
        }
    }
    if (!chosen) return core::fail(core::AwsError::sender_error(404, "ResourceNotFoundException", "Unknown operation"));

    Bound bound;
    bound.route = chosen;
    if (!has_payload(chosen->input) && !request.body.empty()) {
        auto parsed = json::parse(request.body);
        if (!parsed) {
            return core::fail(core::AwsError::sender_owned(400, "InvalidRequestContentException", std::move(parsed.error())));
        }
        if (!parsed->is_object()) return core::fail(invalid_parameter("Request body must be an object"));
        bound.input = std::move(parsed->get_object());
    }

    for (const Binding& b : chosen->input) {
        std::optional<std::string> raw;
        if (b.location == "uri") {
            auto it = labels.find(b.location_name);
            if (it == labels.end()) continue;
            raw = it->second;
        } else if (b.location == "querystring") {
            if (b.shape_type == "list") {
                bj::array values;
                for (const auto& [k, v] : params) {
                    if (k == b.location_name) values.emplace_back(bj::string(v));
                }
                if (values.empty()) continue;
                bound.input.insert_or_assign(b.member, std::move(values));
                continue;
            }
            auto v = find_pair(params, b.location_name);
            if (!v) continue;
            raw = std::string(*v);
        } else if (b.location == "header") {
            auto v = request.header(ascii_lower(b.location_name));
            if (!v) continue;
            raw = std::string(*v);
        } else if (b.location == "payload") {
            bj::value payload;
            if (b.shape_type == "blob") {
                payload = bj::string(base64::encode(request.body));
            } else if (b.shape_type == "string") {
                payload = bj::string(utf8::lossy(request.body));
            } else {
                auto parsed = json::parse(request.body);
                if (!parsed) return core::fail(invalid_parameter(std::move(parsed.error())));
                payload = std::move(*parsed);
            }
            bound.input.insert_or_assign(b.member, std::move(payload));
            continue;
        } else {
            continue;
        }

        bj::value converted;
        if (converts_as_json(b.shape_type)) {
            auto parsed = json::parse(*raw);
            if (!parsed) {
                std::string message = "Invalid ";
                message += b.member;
                return core::fail(invalid_parameter(std::move(message)));
            }
            converted = std::move(*parsed);
        } else {
            converted = bj::string(*raw);
        }
        bound.input.insert_or_assign(b.member, std::move(converted));
    }
    return bound;
}

core::Result<core::Response> write_response(const Route& route, core::Response reply) {
    auto parsed = json::parse(reply.body);
    if (!parsed) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(parsed.error())));
    bj::value body = std::move(*parsed);

    core::Response out;
    out.status = route.status;
    for (auto& h : reply.headers) {
        if (h.first != "content-type") out.headers.push_back(std::move(h));
    }
    out.headers.emplace_back("content-type", "application/json");

    std::optional<std::string> payload;
    if (bj::object* obj = body.if_object()) {
        for (const Binding& b : route.output) {
            auto it = obj->find(b.member);
            if (it == obj->end()) continue;
            bj::value member = std::move(it->value());
            obj->erase(it);
            if (b.location == "header") {
                std::string value = member.is_string() ? std::string(member.get_string()) : json::write(member);
                out.headers.emplace_back(ascii_lower(b.location_name), std::move(value));
            } else if (b.location == "statusCode") {
                if (member.is_uint64()) {
                    out.status = static_cast<std::uint16_t>(member.get_uint64() & 0xFFFF);
                } else if (member.is_int64() && member.get_int64() >= 0) {
                    out.status = static_cast<std::uint16_t>(static_cast<std::uint64_t>(member.get_int64()) & 0xFFFF);
                }
            } else if (b.location == "payload") {
                std::string_view text = member.is_string() ? std::string_view(member.get_string()) : std::string_view();
                if (b.shape_type == "string") {
                    payload = std::string(text);
                } else if (b.shape_type == "blob") {
                    auto bytes = base64::decode(text);
                    if (!bytes) return core::fail(core::AwsError::receiver(500, "InternalFailure", "Invalid payload encoding"));
                    payload = std::move(*bytes);
                } else {
                    payload = json::write(member);
                }
            }
        }
    }

    if (has_payload(route.output)) {
        out.body = payload.value_or(std::string());
    } else if (out.status == 204) {
        out.body.clear();
    } else {
        out.body = json::write(body);
    }
    return out;
}

}  // namespace velk::protocol::restjson
