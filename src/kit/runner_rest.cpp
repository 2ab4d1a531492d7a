// The REST halves of the kit: route matching, gathering an input document
// from labels, query, headers and body, and spreading an output document over
// headers, status and body.
#include "kit/runner.h"

#include "core/store.h"
#include "protocol/awsjson.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/query_shape.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <charconv>

namespace velk::kit {

// The wire formats this runner drives.
namespace base64 = velk::protocol::base64;
namespace bind = velk::protocol::bind;
namespace json = velk::protocol::json;
namespace query = velk::protocol::query;
namespace rest = velk::protocol::rest;
namespace shape = velk::protocol::shape;
namespace timestamp = velk::protocol::timestamp;
namespace url = velk::protocol::url;
namespace utf8 = velk::protocol::utf8;
namespace xml = velk::protocol::xml;
using velk::protocol::ascii_lower;
using velk::protocol::find_pair;
using velk::protocol::format_i64;
using velk::protocol::Pairs;
using velk::protocol::parse_bool;
using velk::protocol::parse_i32;
using velk::protocol::parse_i64;
using velk::protocol::rest_json_error;
using velk::protocol::rest_xml_error;
using velk::protocol::split;

namespace bj = boost::json;
using shape::Kind;
using shape::Location;

namespace {

// The name a member of a REST-JSON body travels under: the model's
// `locationName` where it gives one (API Gateway's lowerCamel "apiId" for
// the member ApiId), else the member's own name. Documents (what handlers,
// the doorway and the awsJson wire see) key members by their own names.
std::string_view json_key(const shape::Member& m) {
    return m.location_name().empty() ? m.name() : m.location_name();
}

// A request body member's value read as a document: below the top level,
// every structure's members renamed from the names they travel under to
// their own, in place. A member's own name where it travels under another
// is no member, as at the top of the body.
void to_member_keys(const shape::Type& t, bj::value& v) {
    switch (t.kind) {
    case Kind::structure:
        if (bj::object* o = v.if_object()) {
            for (const shape::Member& m : t.members()) {
                if (std::string_view key = json_key(m); key != m.name()) {
                    o->erase(m.name());
                    if (auto it = o->find(key); it != o->end()) {
                        bj::value moved = std::move(it->value());
                        o->erase(it);
                        o->insert_or_assign(m.name(), std::move(moved));
                    }
                }
                if (bj::value* child = o->if_contains(m.name())) to_member_keys(*m.type(), *child);
            }
        }
        return;
    case Kind::list:
        if (bj::array* a = v.if_array())
            for (bj::value& e : *a) to_member_keys(*t.element(), e);
        return;
    case Kind::map:
        if (bj::object* o = v.if_object())
            for (auto& kv : *o) to_member_keys(*t.element(), kv.value());
        return;
    default:
        return;
    }
}

// The body's value of a member, looked up by `rules`; null where the
// member is absent (or null).
bj::value* body_value(bj::object& body, const shape::Member& m, const JsonBodyRules& rules) {
    bj::value* v = body.if_contains(json_key(m));
    if (!v && rules.member_names) v = body.if_contains(m.name());
    if (!v || v->is_null()) return nullptr;
    return v;
}

// Under loose values: whether a member's value counts as absent, being text
// of no characters or a value its type does not read.
bool loosely_absent(const shape::Member& m, const bj::value& v) {
    if (m.type()->kind == Kind::string && v.is_string() && v.get_string().empty()) return true;
    return !json::read_typed(*m.type(), v, m.name());
}

// A body that does not parse, or is not an object.
core::AwsError unparsed_body(const JsonBodyRules& rules, std::string_view description) {
    if (rules.not_an_object) return rules.not_an_object();
    return core::AwsError::sender_owned(400, "InvalidRequestContentException", std::string(description));
}
core::AwsError not_an_object(const JsonBodyRules& rules) {
    if (rules.not_an_object) return rules.not_an_object();
    return core::AwsError::sender_error(400, "InvalidParameterValue", "Request body must be an object");
}

// A written document with every structure's members renamed to the names
// they travel under in a REST-JSON body, all the way down.
bj::value to_json_keys(const shape::Type& t, bj::value v) {
    switch (t.kind) {
    case Kind::structure: {
        bj::object* in = v.if_object();
        if (!in) return v;
        bool renamed = false;
        for (const shape::Member& m : t.members()) renamed = renamed || json_key(m) != m.name();
        if (!renamed) {
            // Keys and their order stay; only what lies below may change.
            for (const shape::Member& m : t.members())
                if (bj::value* child = in->if_contains(m.name())) *child = to_json_keys(*m.type(), std::move(*child));
            return v;
        }
        bj::object out;
        for (const shape::Member& m : t.members()) {
            auto it = in->find(m.name());
            if (it == in->end()) continue;
            out.insert_or_assign(json_key(m), to_json_keys(*m.type(), std::move(it->value())));
        }
        return out;
    }
    case Kind::list:
        if (bj::array* a = v.if_array())
            for (bj::value& e : *a) e = to_json_keys(*t.element(), std::move(e));
        return v;
    case Kind::map:
        if (bj::object* o = v.if_object())
            for (auto& kv : *o) kv.value() = to_json_keys(*t.element(), std::move(kv.value()));
        return v;
    default:
        return v;
    }
}

}  // namespace

namespace {

// Leading "/" removed (only the first one when `strict`), then split at
// every "/", empty pieces kept.
std::vector<std::string_view> segments(std::string_view path, bool strict = false) {
    if (strict) {
        if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    } else {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    }
    return split(path, '/');
}

bool is_label(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

bool match_path(std::string_view tmpl_path, const std::vector<std::string_view>& req,
                std::vector<std::pair<std::string, std::string>>& labels, const PathRules& rules) {
    std::vector<std::string_view> tmpl = segments(tmpl_path);
    labels.clear();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (is_label(tmpl[i]) && tmpl[i][tmpl[i].size() - 2] == '+') {
            // Greedy: the rest of the path, at least one character of it.
            if (i >= req.size()) return false;
            std::string rest;
            for (std::size_t j = i; j < req.size(); ++j) {
                if (j > i) rest.push_back('/');
                rest += req[j];
            }
            if (rest.empty()) return false;
            labels.emplace_back(std::string(tmpl[i].substr(1, tmpl[i].size() - 3)), url::percent_decode(rest));
            return true;
        }
        if (i >= req.size()) return false;
        if (is_label(tmpl[i])) {
            if (rules.strict_segments && req[i].empty()) return false;
            labels.emplace_back(std::string(tmpl[i].substr(1, tmpl[i].size() - 2)), url::percent_decode(req[i]));
        } else if (tmpl[i] != req[i]) {
            return false;
        }
    }
    if (tmpl.size() == req.size()) return true;
    return rules.trailing_slash && req.size() == tmpl.size() + 1 && req.back().empty() && !tmpl.back().empty();
}

// A required value is held against the first pair of that name, the one an
// input member of that name reads.
bool query_requirements_met(std::string_view required, const Pairs& params) {
    for (const auto& [name, value] : query::parse_pairs(required)) {
        auto v = find_pair(params, name);
        if (!v || (!value.empty() && *v != value)) return false;
    }
    return true;
}

core::AwsError bad_value(RestBody body, std::string_view name, std::string_view value) {
    if (body == RestBody::xml) return xml::invalid_argument(name, value);
    return core::AwsError::sender_owned(400, "SerializationException", protocol::invalid_value_message(name, value));
}

std::optional<double> parse_double(std::string_view text) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return d;
}

// A scalar (or, in a header, a comma-separated list) from its text form.
core::Result<bj::value> from_text(const shape::Type& type, std::string_view text, std::string_view name,
                                  RestBody body) {
    switch (type.kind) {
    case Kind::string:
    case Kind::document:
        return bj::value(bj::string(text));
    case Kind::integer:
        if (auto v = parse_i32(text)) return bj::value(static_cast<std::int64_t>(*v));
        break;
    case Kind::long_:
        if (auto v = parse_i64(text)) return bj::value(*v);
        break;
    case Kind::boolean:
        if (auto v = parse_bool(text)) return bj::value(*v);
        break;
    case Kind::double_:
        if (auto v = parse_double(utf8::trim(text))) return bj::value(*v);
        break;
    case Kind::timestamp:
        if (auto v = timestamp::parse_timestamp(text)) return bj::value(*v);
        break;
    case Kind::blob:
        if (auto v = base64::decode(text)) return bj::value(bj::string(*v));
        break;
    case Kind::list: {
        bj::array out;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            auto v = from_text(*type.element(), utf8::trim(piece), name, body);
            if (!v) return v;
            out.push_back(std::move(*v));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return bj::value(std::move(out));
    }
    case Kind::map:
    case Kind::structure:
        break;
    }
    return core::fail(bad_value(body, name, text));
}

// ---- XML bodies -----------------------------------------------------------------------

core::Result<bj::value> xml_value(const shape::Type& type, const pugi::xml_node& node);

// The elements holding a member's value: the member element itself, or for a
// flattened list or map every repeated element.
// Members are read in the shape's order and the first fault decides: a
// member that does not read, or a required member that is absent (named by
// its element name). An absent list or map reads as an empty one, and an
// absent attribute as no value; neither is an error.
core::Result<bj::value> xml_structure(const shape::Type& type, const pugi::xml_node& node) {
    bj::object out;
    for (const shape::Member& m : type.members()) {
        if (!m.in_body()) continue;
        std::string_view wire = m.wire_name();
        if (m.flags & shape::xml_attribute) {
            // By local name, whatever the prefix ("xsi:type" is found as "type").
            std::string_view local = wire.substr(wire.find(':') == std::string_view::npos ? 0 : wire.find(':') + 1);
            for (const pugi::xml_attribute& a : node.attributes()) {
                std::string_view an = a.name();
                auto colon = an.rfind(':');
                if (an == wire || an.substr(colon == std::string_view::npos ? 0 : colon + 1) == local) {
                    out.insert_or_assign(m.name(), bj::string(a.value()));
                    break;
                }
            }
            continue;
        }
        const shape::Type& t = *m.type();
        if (t.flattened && (t.kind == Kind::list || t.kind == Kind::map)) {
            auto items = xml::children_named(node, wire);
            if (items.empty()) continue;
            if (t.kind == Kind::list) {
                bj::array arr;
                for (const auto& item : items) {
                    auto v = xml_value(*t.element(), item);
                    if (!v) return v;
                    arr.push_back(std::move(*v));
                }
                out.insert_or_assign(m.name(), std::move(arr));
            } else {
                bj::object map;
                for (const auto& item : items) {
                    auto v = xml_value(*t.element(), xml::first_child_named(item, t.value_name()));
                    if (!v) return v;
                    map.insert_or_assign(xml::node_text(xml::first_child_named(item, t.key_name())), std::move(*v));
                }
                out.insert_or_assign(m.name(), std::move(map));
            }
            continue;
        }
        pugi::xml_node child = xml::first_child_named(node, wire);
        if (!child) {
            if (m.is_required() && t.kind != Kind::list && t.kind != Kind::map)
                return core::fail(core::error::missing_parameter(wire));
            continue;
        }
        auto v = xml_value(t, child);
        if (!v) return v;
        out.insert_or_assign(m.name(), std::move(*v));
    }
    return bj::value(std::move(out));
}

core::Result<bj::value> xml_value(const shape::Type& type, const pugi::xml_node& node) {
    switch (type.kind) {
    case Kind::structure:
        return xml_structure(type, node);
    case Kind::list: {
        bj::array arr;
        for (const auto& item : xml::children_named(node, type.member_name())) {
            auto v = xml_value(*type.element(), item);
            if (!v) return v;
            arr.push_back(std::move(*v));
        }
        return bj::value(std::move(arr));
    }
    case Kind::map: {
        bj::object map;
        for (const auto& entry : xml::children_named(node, "entry")) {
            auto v = xml_value(*type.element(), xml::first_child_named(entry, type.value_name()));
            if (!v) return v;
            map.insert_or_assign(xml::node_text(xml::first_child_named(entry, type.key_name())), std::move(*v));
        }
        return bj::value(std::move(map));
    }
    default: {
        std::string text = xml::node_text(node);
        if (type.kind == Kind::string || type.kind == Kind::document) return bj::value(bj::string(text));
        auto v = from_text(type, utf8::trim(text), node.name(), RestBody::xml);
        if (!v) return core::fail(xml::malformed_xml());
        return v;
    }
    }
}

// ---- input ------------------------------------------------------------------------------

// A body that is not JSON, or JSON that is not an object, is refused
// whether or not the operation reads members from it, as the REST-JSON
// services answer it.
core::Result<bj::value> read_json_body_members(const shape::Type& type, std::string_view bytes, bj::object& out,
                                               const JsonBodyRules& rules) {
    if (bytes.empty()) return bj::value();
    auto parsed = json::parse(bytes);
    if (!parsed) return core::fail(unparsed_body(rules, parsed.error()));
    bj::object* obj = parsed->if_object();
    if (!obj) return core::fail(not_an_object(rules));
    for (const shape::Member& m : type.members()) {
        if (!m.in_body()) continue;
        bj::value* v = body_value(*obj, m, rules);
        if (!v) continue;
        to_member_keys(*m.type(), *v);
        if (rules.loose_values && loosely_absent(m, *v)) continue;
        auto read = json::read_typed(*m.type(), *v, m.name());
        if (!read) return read;
        out.insert_or_assign(m.name(), std::move(*read));
    }
    return bj::value();
}

core::Result<void> read_xml_body_members(const shape::Type& type, std::string_view bytes, bj::object& out) {
    bool any = false;
    for (const shape::Member& m : type.members()) any = any || m.in_body();
    if (!any || bytes.empty()) return {};
    auto doc = xml::parse_document(bytes);
    if (!doc) return core::fail(std::move(doc.error()));
    auto v = xml_structure(type, doc->document_element());
    if (!v) return core::fail(std::move(v.error()));
    for (auto& kv : v->as_object()) out.insert_or_assign(kv.key(), std::move(kv.value()));
    return {};
}

core::Result<bj::value> read_payload(const shape::Member& m, std::string_view bytes, RestBody body) {
    const shape::Type& t = *m.type();
    if (t.kind == Kind::blob || t.kind == Kind::string) return bj::value(bj::string(bytes));
    if (bytes.empty()) return bj::value();
    if (body == RestBody::xml) {
        auto doc = xml::parse_document(bytes);
        if (!doc) return core::fail(std::move(doc.error()));
        // A document of another kind is no empty one of this kind: read as
        // one, its members all absent, it would replace what is kept.
        // The model names the root element by the member (its XML name, or
        // its own name where the two are one); its shape's name is taken too.
        std::string_view root = xml::local_name(doc->document_element());
        bool named = m.location_name().empty() ? root == m.name() || root == t.name() : root == m.location_name();
        if (t.kind == Kind::structure && !named) return core::fail(xml::malformed_xml());
        return xml_value(t, doc->document_element());
    }
    auto parsed = json::parse(bytes);
    if (!parsed)
        return core::fail(core::AwsError::sender_owned(400, "InvalidParameterValue", std::string(parsed.error())));
    if (t.kind == Kind::document) return std::move(*parsed);
    return json::read_typed(t, *parsed, m.name());
}

}  // namespace

core::Result<bj::value> read_xml_document(const shape::Type& type, std::string_view bytes) {
    auto doc = xml::parse_document(bytes);
    if (!doc) return core::fail(std::move(doc.error()));
    return xml_value(type, doc->document_element());
}

std::optional<RouteMatch> match_route(std::span<const Route> routes, const core::Request& request) {
    return match_route(routes, request, request.path, PathRules{});
}

std::optional<RouteMatch> match_route(std::span<const Route> routes, const core::Request& request, std::string_view path_in,
                                      const PathRules& rules) {
    std::vector<std::string_view> req = segments(path_in, rules.strict_segments);
    if (rules.drop_trailing_slash && req.size() > 1 && req.back().empty()) req.pop_back();
    Pairs params = query::parse_pairs(request.query);
    std::optional<RouteMatch> plain;
    std::vector<std::pair<std::string, std::string>> labels;
    for (const Route& route : routes) {
        if (route.method != request.method) continue;
        if (!route.header.empty() && !request.header(route.header)) continue;
        std::size_t q = route.path.find('?');
        std::string_view path = route.path.substr(0, q);
        std::string_view required = q == std::string_view::npos ? std::string_view() : route.path.substr(q + 1);
        if (!match_path(path, req, labels, rules)) continue;
        if (!required.empty() || !route.header.empty()) {
            if (query_requirements_met(required, params)) return RouteMatch{&route, std::move(labels), std::move(params)};
        } else if (!plain) {
            plain = RouteMatch{&route, labels, {}};
        }
    }
    if (plain) plain->query = std::move(params);
    return plain;
}

core::AwsError default_no_route(RestBody body) {
    if (body == RestBody::xml)
        return core::AwsError::sender_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    return core::AwsError::sender_error(404, "ResourceNotFoundException", "Unknown operation");
}

core::Result<bj::value> read_rest_input(const shape::Type& type, const core::Request& request, const RouteMatch& match,
                                        RestBody body) {
    return read_rest_input(type, request, request.body, match, body);
}

core::Result<bj::value> read_rest_input(const shape::Type& type, const core::Request& request, std::string_view bytes,
                                        const RouteMatch& match, RestBody body) {
    return read_rest_input(type, request, bytes, match, body, core::HeaderList{});
}

core::Result<bj::value> read_rest_input(const shape::Type& type, const core::Request& request, std::string_view bytes,
                                        const RouteMatch& match, RestBody body, const core::HeaderList& trailers,
                                        const JsonBodyRules& json_rules) {
    auto header_or_trailer = [&](const std::string& name) -> std::optional<std::string_view> {
        if (auto v = request.header(name)) return v;
        for (const auto& [k, v] : trailers)
            if (k == name) return std::string_view(v);
        return std::nullopt;
    };
    bj::object out;
    if (body == RestBody::json) {
        bool has_payload = false;
        for (const shape::Member& m : type.members()) has_payload = has_payload || m.location == Location::payload;
        if (!has_payload) {
            auto r = read_json_body_members(type, bytes, out, json_rules);
            if (!r) return r;
        }
    } else {
        bool has_payload = false;
        for (const shape::Member& m : type.members()) has_payload = has_payload || m.location == Location::payload;
        if (!has_payload) {
            if (auto r = read_xml_body_members(type, bytes, out); !r) return core::fail(std::move(r.error()));
        }
    }
    for (const shape::Member& m : type.members()) {
        std::string_view where = m.location_name().empty() ? m.name() : m.location_name();
        // S3 names a header or query value it cannot read as it travels
        // ("If-Modified-Since", "partNumber"), not by its member name.
        std::string_view error_name = body == RestBody::xml ? where : std::string_view(m.name());
        switch (m.location) {
        case Location::body:
            break;
        case Location::uri:
        case Location::uri_greedy:
            for (const auto& [label, value] : match.labels)
                if (label == where) {
                    auto v = from_text(*m.type(), value, error_name, body);
                    if (!v) return v;
                    out.insert_or_assign(m.name(), std::move(*v));
                    break;
                }
            break;
        case Location::query:
            if (m.type()->kind == Kind::list) {
                bj::array arr;
                for (const auto& [k, v] : match.query)
                    if (k == where) {
                        auto e = from_text(*m.type()->element(), v, error_name, body);
                        if (!e) return e;
                        arr.push_back(std::move(*e));
                    }
                if (!arr.empty()) out.insert_or_assign(m.name(), std::move(arr));
            } else if (auto v = find_pair(match.query, where)) {
                auto e = from_text(*m.type(), *v, error_name, body);
                if (!e) return e;
                out.insert_or_assign(m.name(), std::move(*e));
            }
            break;
        case Location::query_map: {
            bj::object map;
            for (const auto& [k, v] : match.query)
                if (!map.contains(k)) map.insert_or_assign(k, bj::string(v));
            if (!map.empty()) out.insert_or_assign(m.name(), std::move(map));
            break;
        }
        case Location::header:
            if (auto v = header_or_trailer(ascii_lower(where))) {
                auto e = from_text(*m.type(), *v, error_name, body);
                if (!e) return e;
                out.insert_or_assign(m.name(), std::move(*e));
            }
            break;
        case Location::headers: {
            bj::object map;
            for (const auto& [k, v] : rest::headers_with_prefix(request, ascii_lower(m.location_name())))
                map.insert_or_assign(k, bj::string(v));
            if (!map.empty()) out.insert_or_assign(m.name(), std::move(map));
            break;
        }
        case Location::payload: {
            auto v = read_payload(m, bytes, body);
            if (!v) return v;
            if (!v->is_null()) out.insert_or_assign(m.name(), std::move(*v));
            break;
        }
        case Location::status_code:
            break;
        }
        if (m.is_required() && !out.contains(m.name())) return core::fail(core::error::missing_parameter(m.name()));
    }
    return bj::value(std::move(out));
}

namespace {

using bind::StoreKind;

// The request's input read straight into a generated record, with the
// answers of read_rest_input followed by bind::read_record on its document:
// the body first (its syntax, then its members in the shape's order), then
// the members outside it in the shape's order, each checked for presence
// when required; every such fault wins over any fault of the record side (a
// custom leaf's own), which is kept aside, the first in the record's member
// order. The usual pairs of wire kind and stored kind are read directly; any
// other (an XML body, a structure payload, a header list) goes through the
// normalized value of that member as before.
class RestRecordReader {
public:
    RestRecordReader(const core::Request& request, std::string_view bytes, const RouteMatch& match, RestBody body,
                     const core::HeaderList& trailers, const JsonBodyRules& json_rules)
        : request_(request), bytes_(bytes), match_(match), body_(body), trailers_(trailers), json_rules_(json_rules) {}

    core::Result<void> read(const bind::RecordShape& r, void* out, std::optional<core::AwsError>& deferred) {
        const shape::Type& type = r.type;
        auto* base = static_cast<unsigned char*>(out);
        here_.assign(type.members().size(), false);
        bool has_payload = false;
        for (const shape::Member& m : type.members()) has_payload = has_payload || m.location == Location::payload;
        if (!has_payload) {
            auto read = body_ == RestBody::json ? json_body(r, base) : xml_body(r, base);
            if (!read) return read;
        }
        const auto members = type.members();
        const auto slots = r.slots();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const shape::Member& m = members[i];
            if (auto read = member(m, i, *slots[i].store(), base + slots[i].offset); !read) return read;
            if (m.is_required() && !here_[i]) return core::fail(core::error::missing_parameter(m.name()));
        }
        if (deferred_) deferred = std::move(deferred_->second);
        return {};
    }

private:
    const core::Request& request_;
    std::string_view bytes_;
    const RouteMatch& match_;
    RestBody body_;
    const core::HeaderList& trailers_;
    const JsonBodyRules& json_rules_;
    std::vector<bool> here_;
    // The first record-side fault in member order, and that member's index.
    std::optional<std::pair<std::size_t, core::AwsError>> deferred_;

    void keep(std::size_t i, core::Result<void> r) {
        if (r) return;
        if (!deferred_ || i < deferred_->first) deferred_.emplace(i, std::move(r.error()));
    }

    // As read_json_body_members.
    core::Result<void> json_body(const bind::RecordShape& r, unsigned char* base) {
        if (bytes_.empty()) return {};
        auto parsed = json::parse(bytes_);
        if (!parsed) return core::fail(unparsed_body(json_rules_, parsed.error()));
        bj::object* obj = parsed->if_object();
        if (!obj) return core::fail(not_an_object(json_rules_));
        const auto members = r.type.members();
        const auto slots = r.slots();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const shape::Member& m = members[i];
            if (!m.in_body()) continue;
            const std::string_view name = m.name();
            bj::value* v = body_value(*obj, m, json_rules_);
            if (!v) continue;
            to_member_keys(*m.type(), *v);
            if (json_rules_.loose_values && loosely_absent(m, *v)) continue;
            std::optional<core::AwsError> aside;
            if (auto read =
                    bind::read_json_member(*m.type(), *slots[i].store(), *v, base + slots[i].offset, name, aside);
                !read)
                return read;
            if (aside) keep(i, core::fail(std::move(*aside)));
            here_[i] = true;
        }
        return {};
    }

    // As read_xml_body_members.
    core::Result<void> xml_body(const bind::RecordShape& r, unsigned char* base) {
        bool any = false;
        for (const shape::Member& m : r.type.members()) any = any || m.in_body();
        if (!any || bytes_.empty()) return {};
        auto doc = xml::parse_document(bytes_);
        if (!doc) return core::fail(std::move(doc.error()));
        auto v = xml_structure(r.type, doc->document_element());
        if (!v) return core::fail(std::move(v.error()));
        const bj::object& read = v->as_object();
        const auto members = r.type.members();
        const auto slots = r.slots();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const shape::Member& m = members[i];
            if (!m.in_body()) continue;
            const std::string_view name = m.name();
            const bj::value* value = read.if_contains(name);
            if (!value) continue;
            here_[i] = true;
            if (!value->is_null()) keep(i, bind::read_stored(*slots[i].store(), *value, base + slots[i].offset, name));
        }
        return {};
    }

    // A normalized value stored by `s`, as bind::read_record stores it.
    void through_document(std::size_t i, std::string_view name, const bind::Store& s, const bj::value& v, void* out) {
        here_[i] = true;
        if (!v.is_null()) keep(i, bind::read_stored(s, v, out, name));
    }

    template <class T>
    core::Result<bool> put(std::optional<T> v, void* out, std::string_view name, std::string_view text) {
        if (!v) return core::fail(bad_value(body_, name, text));
        *static_cast<T*>(out) = std::move(*v);
        return true;
    }

    // A scalar's text straight into its store, as from_text and
    // read_record would have it; false when the pair of kinds is not one
    // read directly.
    core::Result<bool> scalar(const shape::Type& type, const bind::Store& s, std::string_view text,
                              std::string_view name, void* out) {
        if (s.kind == StoreKind::optional || s.kind == StoreKind::shared) {
            if (type.kind == Kind::list || type.kind == Kind::map || type.kind == Kind::structure ||
                s.element()->kind > StoreKind::double_)
                return false;
            return scalar(type, *s.element(), text, name, s.ops()->emplace(out));
        }
        switch (type.kind) {
        case Kind::string:
            if (s.kind != StoreKind::string) return false;
            static_cast<std::string*>(out)->assign(text);
            return true;
        case Kind::integer:
            if (s.kind != StoreKind::int32) return false;
            return put(parse_i32(text), out, name, text);
        case Kind::long_:
            if (s.kind != StoreKind::int64) return false;
            return put(parse_i64(text), out, name, text);
        case Kind::boolean:
            if (s.kind != StoreKind::boolean) return false;
            return put(parse_bool(text), out, name, text);
        case Kind::double_:
            if (s.kind != StoreKind::double_) return false;
            return put(parse_double(utf8::trim(text)), out, name, text);
        case Kind::timestamp:
            if (s.kind != StoreKind::int64) return false;
            return put(timestamp::parse_timestamp(text), out, name, text);
        case Kind::blob:
            if (s.kind != StoreKind::string) return false;
            return put(base64::decode(text), out, name, text);
        default:
            return false;
        }
    }

    // One value given as text (a label, a query parameter, a header).
    core::Result<void> text(std::size_t i, const shape::Member& m, const shape::Type& type, const bind::Store& s,
                            std::string_view text, std::string_view error_name, void* out) {
        auto direct = scalar(type, s, text, error_name, out);
        if (!direct) return core::fail(std::move(direct.error()));
        if (*direct) {
            here_[i] = true;
            return {};
        }
        auto v = from_text(type, text, error_name, body_);
        if (!v) return core::fail(std::move(v.error()));
        through_document(i, m.name(), s, *v, out);
        return {};
    }

    std::optional<std::string_view> header_or_trailer(const std::string& name) const {
        if (auto v = request_.header(name)) return v;
        for (const auto& [k, v] : trailers_)
            if (k == name) return std::string_view(v);
        return std::nullopt;
    }

    core::Result<void> member(const shape::Member& m, std::size_t i, const bind::Store& s, void* out) {
        std::string_view where = m.location_name().empty() ? m.name() : m.location_name();
        std::string_view error_name = body_ == RestBody::xml ? where : std::string_view(m.name());
        switch (m.location) {
        case Location::body:
        case Location::status_code:
            return {};
        case Location::uri:
        case Location::uri_greedy:
            for (const auto& [label, value] : match_.labels)
                if (label == where) return text(i, m, *m.type(), s, value, error_name, out);
            return {};
        case Location::query:
            if (m.type()->kind == Kind::list) return query_list(i, m, s, where, error_name, out);
            if (auto v = find_pair(match_.query, where)) return text(i, m, *m.type(), s, *v, error_name, out);
            return {};
        case Location::query_map: {
            bj::object map;
            for (const auto& [k, v] : match_.query)
                if (!map.contains(k)) map.insert_or_assign(k, bj::string(v));
            if (!map.empty()) through_document(i, m.name(), s, map, out);
            return {};
        }
        case Location::header:
            if (auto v = header_or_trailer(ascii_lower(where))) return text(i, m, *m.type(), s, *v, error_name, out);
            return {};
        case Location::headers: {
            bj::object map;
            for (const auto& [k, v] : rest::headers_with_prefix(request_, ascii_lower(m.location_name())))
                map.insert_or_assign(k, bj::string(v));
            if (!map.empty()) through_document(i, m.name(), s, map, out);
            return {};
        }
        case Location::payload:
            return payload(i, m, s, out);
        }
        return {};
    }

    core::Result<void> query_list(std::size_t i, const shape::Member& m, const bind::Store& s,
                                  std::string_view where, std::string_view error_name, void* out) {
        const shape::Type& element = *m.type()->element();
        const bind::Store* list = s.kind == StoreKind::optional ? s.element() : &s;
        bool direct = list->kind == StoreKind::vector && list->element()->kind <= StoreKind::double_;
        bj::array normalized;
        std::size_t n = 0;
        void* items = nullptr;
        for (const auto& [k, v] : match_.query) {
            if (k != where) continue;
            if (direct) {
                if (n++ == 0) {
                    items = list == &s ? out : s.ops()->emplace(out);
                    list->ops()->clear(items, 0);
                }
                auto read = scalar(element, *list->element(), v, error_name, list->ops()->append(items));
                if (!read) return core::fail(std::move(read.error()));
                if (*read) continue;
                direct = false;  // not a usual pair after all: read the rest as before
                list->ops()->clear(items, 0);
                normalized.clear();
                for (const auto& [k2, v2] : match_.query) {
                    if (k2 != where) continue;
                    auto e = from_text(element, v2, error_name, body_);
                    if (!e) return core::fail(std::move(e.error()));
                    normalized.push_back(std::move(*e));
                }
                break;
            }
            auto e = from_text(element, v, error_name, body_);
            if (!e) return core::fail(std::move(e.error()));
            normalized.push_back(std::move(*e));
        }
        if (direct) {
            here_[i] = n > 0;
            return {};
        }
        if (!normalized.empty()) through_document(i, m.name(), s, normalized, out);
        return {};
    }

    core::Result<void> payload(std::size_t i, const shape::Member& m, const bind::Store& s, void* out) {
        const shape::Type& t = *m.type();
        if (t.kind == Kind::blob || t.kind == Kind::string) {
            // The bytes as they came, whatever they are.
            const bind::Store* leaf = s.kind == StoreKind::optional ? s.element() : &s;
            if (leaf->kind == StoreKind::string) {
                void* at = leaf == &s ? out : s.ops()->emplace(out);
                static_cast<std::string*>(at)->assign(bytes_);
                here_[i] = true;
                return {};
            }
        }
        auto v = read_payload(m, bytes_, body_);
        if (!v) return core::fail(std::move(v.error()));
        if (!v->is_null()) through_document(i, m.name(), s, *v, out);
        return {};
    }
};

}  // namespace

core::Result<void> read_rest_record(const bind::RecordShape& r, const core::Request& request, std::string_view bytes,
                                    const RouteMatch& match, RestBody body, const core::HeaderList& trailers, void* out,
                                    std::optional<core::AwsError>& deferred, const JsonBodyRules& json_rules) {
    return RestRecordReader(request, bytes, match, body, trailers, json_rules).read(r, out, deferred);
}

namespace {

std::string to_text(const shape::Member& m, const bj::value& v) {
    const shape::Type& t = *m.type();
    if (t.kind == Kind::timestamp) {
        auto secs = v.is_int64() ? v.get_int64() : v.is_double() ? static_cast<std::int64_t>(v.get_double()) : 0;
        switch (m.timestamp_format) {
        case shape::TimestampFormat::epoch_seconds: return format_i64(secs);
        case shape::TimestampFormat::iso8601: return timestamp::format_iso8601(secs);
        default: return timestamp::format_http_date(secs);
        }
    }
    if (t.kind == Kind::blob && v.is_string()) return base64::encode(v.get_string());
    if (t.kind == Kind::list && v.is_array()) {
        std::string out;
        for (const bj::value& e : v.get_array()) {
            if (!out.empty()) out += ",";
            shape::Member inner(m.name(), *t.element());
            out += to_text(inner, e);
        }
        return out;
    }
    switch (v.kind()) {
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::bool_: return v.get_bool() ? "true" : "false";
    case bj::kind::int64: return format_i64(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_: return xml::display_double(v.get_double());
    default: return json::value_to_text(v);
    }
}

}  // namespace

core::Response write_rest_output(const shape::Type* type, const bj::value& doc, std::uint16_t status, RestBody body,
                                 const RestOptions& options, std::string_view request_id) {
    core::Response r;
    r.status = status;
    const bj::object* in = doc.if_object();
    bj::object body_members;
    const shape::Member* payload = nullptr;
    bool any_body = false;
    if (type && in) {
        for (const shape::Member& m : type->members()) {
            const bj::value* v = in->if_contains(m.name());
            switch (m.location) {
            case Location::header:
                if (v && !v->is_null())
                    r.headers.emplace_back(ascii_lower(m.location_name().empty() ? m.name() : m.location_name()),
                                           to_text(m, *v));
                break;
            case Location::headers:
                if (v && v->is_object())
                    for (const auto& kv : v->get_object())
                        r.headers.emplace_back(ascii_lower(m.location_name()) + std::string(kv.key()),
                                               kv.value().is_string() ? std::string(kv.value().get_string()) : "");
                break;
            case Location::status_code:
                if (v && v->is_int64() && v->get_int64() >= 100 && v->get_int64() <= 599)
                    r.status = static_cast<std::uint16_t>(v->get_int64());
                break;
            case Location::payload:
                payload = &m;
                break;
            case Location::body:
                any_body = true;
                if (v && !v->is_null()) body_members.insert_or_assign(m.name(), *v);
                break;
            default:
                break;
            }
        }
    }
    if (options.request_id_header)
        r.headers.emplace_back(body == RestBody::json ? "x-amzn-requestid" : "x-amz-request-id", std::string(request_id));
    auto has_header = [&](std::string_view name) {
        for (const auto& [k, v] : r.headers)
            if (k == name) return true;
        return false;
    };
    if (payload) {
        const bj::value* v = in ? in->if_contains(payload->name()) : nullptr;
        const shape::Type& t = *payload->type();
        if (v && !v->is_null()) {
            if (t.kind == Kind::blob || t.kind == Kind::string) {
                r.body = v->is_string() ? std::string(v->get_string()) : std::string();
                if (!has_header("content-type"))
                    r.headers.emplace_back("content-type", t.kind == Kind::blob ? "application/octet-stream" : "text/plain");
            } else if (body == RestBody::json) {
                r.body = json::value_to_text(t.kind == Kind::structure ? to_json_keys(t, json::write_shape(t, *v)) : *v);
                if (!has_header("content-type")) r.headers.emplace_back("content-type", "application/json");
            } else {
                xml::XmlWriter w = xml::answer_writer(*type);
                std::string_view root = payload->location_name().empty() ? t.name() : payload->location_name();
                std::string_view ns =
                    payload->xml_namespace().empty() ? options.xml_namespace : payload->xml_namespace();
                if (ns.empty()) w.start(root);
                else w.start_with_attrs(root, {{"xmlns", std::string(ns)}});
                xml::write_shape(t, *v, w);
                w.end(root);
                r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
                if (!has_header("content-type")) r.headers.emplace_back("content-type", "application/xml");
            }
        }
        return r;
    }
    if (r.status == 204 || !type) return r;
    if (body == RestBody::json) {
        r.headers.emplace_back("content-type", "application/json");
        r.body = json::value_to_text(to_json_keys(*type, json::write_shape(*type, body_members)));
    } else if (any_body) {
        xml::XmlWriter w = xml::answer_writer(*type);
        std::string_view root = options.root.empty() ? type->name() : options.root;
        if (options.xml_namespace.empty()) w.start(root);
        else w.start_with_attrs(root, {{"xmlns", std::string(options.xml_namespace)}});
        xml::write_shape(*type, body_members, w);
        w.end(root);
        r.headers.emplace_back("content-type", "application/xml");
        r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    }
    return r;
}

core::Response write_xml_answer(const shape::Type& type, const bj::value& doc, std::optional<std::string> raw_body,
                                const RestOptions& options) {
    core::Response r = write_rest_output(&type, doc, 200, RestBody::xml, options, {});
    if (raw_body) {
        r.body = std::move(*raw_body);
        bool typed = false;
        for (const auto& [k, v] : r.headers) typed = typed || k == "content-type";
        if (!typed) r.headers.emplace_back("content-type", std::string(options.raw_content_type));
    }
    return r;
}

core::Result<void> run_body_check(const RestOptions& options, const core::Request& request, std::string_view body) {
    if (!options.check_body) return {};
    return options.check_body(request, body);
}

namespace detail {

core::Result<void> read_xml_for_faults(const shape::Type& type, bool raw_body, const RestRequest& in,
                                       const RestOptions& options) {
    const RestInput rest{in.request, raw_body ? std::string_view() : in.body, in.match, RestBody::xml, in.trailers};
    if (auto read = read_for_faults(type, Input{.rest = &rest}); !read) return read;
    if (raw_body) return {};
    return run_body_check(options, in.request, in.body);
}

}  // namespace detail

core::Response rest_failure(RestBody body, std::string_view request_id, const core::AwsError& error) {
    if (core::store::NoWaitScope::missed()) return {};  // dropped: the call runs again (json_failure)
    return body == RestBody::json ? rest_json_error(error, request_id) : rest_xml_error(error, request_id);
}

}  // namespace velk::kit
