#include "server/lua_service/wire.h"

#include "kit/call.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_writer.h"
#include "server/lua_service/host.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace velk::server::lua_wire {

namespace {

namespace json = boost::json;

constexpr int kMaxQueryListItems = 10'000;

core::AwsError client_error(std::string_view code, std::string_view message, std::uint16_t status = 400) {
    return core::AwsError::sender_error(status, code, message);
}

const json::value* member(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->value();
}

std::optional<std::string_view> string_at(const json::value& v, std::string_view key) {
    const json::value* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_string());
}

// The shape a reference names; none when it names none.
const json::value* shape_of(const json::value& model, const json::value& reference) {
    auto name = string_at(reference, "shape");
    if (!name) return nullptr;
    const json::value* shapes = member(model, "shapes");
    const json::value* shape = shapes ? member(*shapes, *name) : nullptr;
    return shape && shape->is_object() ? shape : nullptr;
}

std::string_view type_of(const json::value* shape) {
    if (!shape) return {};
    return string_at(*shape, "type").value_or(std::string_view());
}

const json::value* operation_of(const json::value& model, std::string_view name) {
    const json::value* ops = member(model, "operations");
    const json::value* op = ops ? member(*ops, name) : nullptr;
    return op && !op->is_null() ? op : nullptr;
}

const json::value& input_reference(const json::value* operation) {
    static const json::value none;
    const json::value* ref = operation ? member(*operation, "input") : nullptr;
    return ref ? *ref : none;
}

protocol::Pairs query_parameters(const core::Request& req) { return velk::kit::query_parameters(req); }

bool has_parameter_under(const protocol::Pairs& pairs, std::string_view prefix) {
    for (const auto& [name, value] : pairs) {
        if (name == prefix) return true;
        if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.') return true;
    }
    return false;
}

std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool is_integer_value(const json::value& v) {
    if (v.is_int64()) return true;
    return v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// --- query input -------------------------------------------------------------------------

core::Result<std::optional<json::value>> read_query_members(const json::value& model, const json::value& reference,
                                                           const protocol::Pairs& params, const std::string& prefix) {
    const json::value* shape = shape_of(model, reference);
    if (!prefix.empty() && !has_parameter_under(params, prefix)) return std::optional<json::value>();
    std::string_view type = type_of(shape);
    if (type == "list") {
        static const json::value none;
        const json::value* element = member(*shape, "member");
        const json::value& element_ref = element ? *element : none;
        std::string wire(string_at(element_ref, "locationName").value_or("member"));
        const json::value* flattened = member(reference, "flattened");
        bool flat = flattened && flattened->is_bool() && flattened->get_bool();
        std::string base = flat ? prefix : prefix + "." + wire;
        json::array items;
        for (int i = 1; i <= kMaxQueryListItems; ++i) {
            auto item = read_query_members(model, element_ref, params, base + "." + std::to_string(i));
            if (!item) return core::fail(std::move(item.error()));
            if (!*item) break;
            items.push_back(std::move(**item));
        }
        return std::optional<json::value>(std::move(items));
    }
    if (type == "structure") {
        json::object out;
        if (const json::value* members = member(*shape, "members"); members && members->is_object()) {
            for (const auto& kv : members->get_object()) {
                std::string wire(string_at(kv.value(), "locationName").value_or(std::string_view(kv.key())));
                std::string name = prefix.empty() ? wire : prefix + "." + wire;
                auto value = read_query_members(model, kv.value(), params, name);
                if (!value) return core::fail(std::move(value.error()));
                if (*value) out[kv.key()] = std::move(**value);
            }
        }
        return std::optional<json::value>(std::move(out));
    }
    if (type == "map") return core::fail(client_error("InvalidParameterValue", "Query maps are unsupported"));
    auto text = protocol::find_pair(params, prefix);
    if (!text) return std::optional<json::value>();
    auto value = check_scalar(model, reference, *text);
    if (!value) return core::fail(std::move(value.error()));
    return std::optional<json::value>(std::move(*value));
}

// --- decoding per protocol ------------------------------------------------------------------

core::AwsError serialization_error(std::string_view description) {
    return client_error("SerializationException", description);
}

// The operation follows the service's own prefix (not the target's last
// dot), and an empty body is no JSON here: both are read before the kit's
// reader parses the body.
core::Result<Decoded> decode_json(const LuaServiceHost& service, const core::Request& req) {
    const std::string& prefix = service.spec().target_prefix;
    auto target = req.header("x-amz-target");
    if (!target || target->size() <= prefix.size() || !target->starts_with(prefix))
        return core::fail(client_error("UnknownOperationException", "Expected target prefix " + prefix));
    if (req.body.empty()) return core::fail(serialization_error(protocol::json::parse(req.body).error()));
    velk::kit::CallRecord call = velk::kit::read_json(req, {.invalid_json = serialization_error});
    if (call.error) return core::fail(std::move(*call.error));
    auto& body = std::get<velk::kit::JsonCall>(call.input).input;
    if (!body.is_object()) return core::fail(serialization_error("Expected an object"));
    return Decoded{std::string(target->substr(prefix.size())), std::move(body.get_object())};
}

core::Result<Decoded> decode_query(const json::value& model, const protocol::Pairs& params) {
    auto action = protocol::find_pair(params, "Action");
    if (!action) return core::fail(client_error("InvalidParameterValue", "Action is required"));
    const json::value* operation = operation_of(model, *action);
    if (!operation) return core::fail(client_error("InvalidAction", "Unknown action"));
    const json::value& input_ref = input_reference(operation);
    auto input = read_query_members(model, input_ref, params, "");
    if (!input) return core::fail(std::move(input.error()));
    json::value value = *input ? std::move(**input) : json::value(json::object());
    if (auto r = check_required(model, input_ref, value); !r) return core::fail(std::move(r.error()));
    if (!value.is_object()) value = json::object();
    return Decoded{std::string(*action), std::move(value.get_object())};
}

core::Result<Decoded> decode_rest_inner(const json::value& model, const core::Request& req,
                                        std::optional<RestMatch>& match) {
    match = match_rest_operation(model, req);
    if (!match) return core::fail(client_error("UnknownOperationException", "Unknown route", 404));
    json::object input;
    if (!req.body.empty()) {
        auto body = protocol::json::parse(req.body);
        if (!body) return core::fail(client_error("ValidationException", "Invalid JSON body"));
        if (!body->is_object()) return core::fail(client_error("InvalidParameterValue", "Expected an object"));
        input = std::move(body->get_object());
    }
    const json::value& input_ref = input_reference(operation_of(model, match->operation));
    const json::value* shape = shape_of(model, input_ref);
    const json::value* members = shape ? member(*shape, "members") : nullptr;
    if (members && members->is_object()) {
        protocol::Pairs url_pairs;
        bool url_read = false;
        for (const auto& kv : members->get_object()) {
            auto location = string_at(kv.value(), "location");
            if (!location) continue;
            std::string wire(string_at(kv.value(), "locationName").value_or(std::string_view(kv.key())));
            std::optional<std::string> text;
            if (*location == "querystring") {
                if (!url_read) url_pairs = protocol::query::parse_pairs(req.query), url_read = true;
                if (auto v = protocol::find_pair(url_pairs, wire)) text = std::string(*v);
            } else if (*location == "header") {
                for (char& c : wire)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (auto v = req.header(wire)) text = std::string(*v);
            } else if (*location == "uri") {
                for (const auto& [label, value] : match->labels)
                    if (label == wire) text = value;
            } else {
                continue;
            }
            if (!text) continue;
            // Path labels are typed like the other locations: an integer
            // label is usable as an integer member.
            auto value = check_scalar(model, kv.value(), *text);
            if (!value) return core::fail(std::move(value.error()));
            input[kv.key()] = std::move(*value);
        }
    }
    json::value whole(std::move(input));
    if (auto r = check_required(model, input_ref, whole); !r) return core::fail(std::move(r.error()));
    return Decoded{match->operation, std::move(whole.get_object())};
}

core::Result<Decoded> decode_rest(const json::value& model, const core::Request& req,
                                  std::optional<RestMatch>& match) {
    auto decoded = decode_rest_inner(model, req, match);
    if (!decoded && (decoded.error().code == "InvalidParameterValue" || decoded.error().code == "MissingParameter"))
        decoded.error().code = "ValidationException";
    return decoded;
}

// --- replies -----------------------------------------------------------------------------

void write_query_member(const json::value& model, const json::value& reference, std::string_view name,
                        const json::value& value, protocol::xml::XmlWriter& w);

void write_structure_members(const json::value& model, const json::value* shape, const json::value& value,
                             protocol::xml::XmlWriter& w) {
    const json::value* members = shape ? member(*shape, "members") : nullptr;
    if (!members || !members->is_object() || !value.is_object()) return;
    // boost::json objects keep insertion order: walk the keys sorted.
    std::vector<std::string_view> keys;
    for (const auto& kv : value.get_object()) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
        const json::value* ref = member(*members, key);
        if (!ref) continue;
        std::string element(string_at(*ref, "locationName").value_or(key));
        write_query_member(model, *ref, element, value.get_object().at(key), w);
    }
}

void write_query_member(const json::value& model, const json::value& reference, std::string_view name,
                        const json::value& value, protocol::xml::XmlWriter& w) {
    const json::value* shape = shape_of(model, reference);
    std::string_view type = type_of(shape);
    w.start(name);
    if (type == "list") {
        if (value.is_array()) {
            static const json::value none;
            const json::value* element = member(*shape, "member");
            const json::value& element_ref = element ? *element : none;
            std::string inner(string_at(element_ref, "locationName").value_or("member"));
            for (const auto& item : value.get_array()) write_query_member(model, element_ref, inner, item, w);
        }
    } else if (type == "structure") {
        write_structure_members(model, shape, value, w);
    } else if (type == "timestamp") {
        std::int64_t seconds = value.is_int64()                                                  ? value.get_int64()
                               : is_integer_value(value)                                         ? static_cast<std::int64_t>(value.get_uint64())
                                                                                                 : 0;
        w.text(protocol::timestamp::format_iso8601(seconds));
    } else if (value.is_string()) {
        w.text(value.get_string());
    } else {
        w.text(protocol::json::write(value));
    }
    w.end(name);
}

core::Response query_reply(const LuaServiceHost& service, const core::RequestContext& ctx,
                           const std::string& operation, const core::Result<json::value>& result) {
    const json::value& model = *service.model();
    const json::value* meta = member(model, "metadata");
    velk::kit::QueryOptions options{meta ? string_at(*meta, "xmlNamespace").value_or("") : ""};
    if (!result) return velk::kit::query_failure(options, ctx.request_id, result.error());
    const json::value* op = operation_of(model, operation);
    const json::value* output = op ? member(*op, "output") : nullptr;
    if (!output || output->is_null())
        return velk::kit::query_success(options, operation, std::nullopt, ctx.request_id, "");
    const json::value* shape = shape_of(model, *output);
    auto wrapper = shape ? string_at(*shape, "resultWrapper") : std::nullopt;
    std::string element = wrapper ? std::string(*wrapper) : operation + "Result";
    protocol::xml::XmlWriter w;
    write_structure_members(model, shape, *result, w);
    return velk::kit::query_success(options, operation, std::string_view(element), ctx.request_id, w.str());
}

void json_content_type(core::Response& r) {
    std::erase_if(r.headers, [](const auto& h) { return h.first == "content-type"; });
    r.headers.emplace_back("content-type", "application/json");
}

// The request read once: the operation and input, or the error, and the
// operation the trace names either way (none for json: the dispatcher
// names it from the target).
struct Reading {
    std::optional<std::string> named;
    core::Result<Decoded> decoded;
};

Reading read_request(const LuaServiceHost& service, const core::Request& req) {
    std::string_view protocol = service.protocol();
    if (protocol == "query") {
        auto params = query_parameters(req);
        auto action = protocol::find_pair(params, "Action");
        return {action ? std::optional<std::string>(*action) : std::nullopt, decode_query(*service.model(), params)};
    }
    if (protocol == "rest-json") {
        std::optional<RestMatch> match;
        auto decoded = decode_rest(*service.model(), req, match);
        return {match ? std::optional<std::string>(std::move(match->operation)) : std::nullopt, std::move(decoded)};
    }
    return {std::nullopt, decode_json(service, req)};
}

}  // namespace

std::optional<RestMatch> match_rest_operation(const json::value& model, const core::Request& req) {
    const json::value* ops = member(model, "operations");
    if (!ops || !ops->is_object()) return std::nullopt;
    std::vector<std::string_view> names;
    for (const auto& kv : ops->get_object()) names.push_back(kv.key());
    std::sort(names.begin(), names.end());
    auto segments = split_segments(req.path);
    for (std::string_view name : names) {
        const json::value& op = ops->get_object().at(name);
        const json::value* http = member(op, "http");
        auto method = http ? string_at(*http, "method") : std::nullopt;
        if (!method) return std::nullopt;
        if (*method != req.method) continue;
        auto uri = string_at(*http, "requestUri");
        if (!uri) return std::nullopt;
        auto templ = split_segments(*uri);
        if (templ.size() != segments.size()) continue;
        RestMatch m;
        m.operation = std::string(name);
        bool fits = true;
        for (std::size_t i = 0; i < templ.size() && fits; ++i) {
            const std::string& t = templ[i];
            if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
                std::string label = t.substr(1, t.size() - 2);
                std::string value = protocol::url::percent_decode(segments[i]);
                bool replaced = false;
                for (auto& [n, v] : m.labels)
                    if (n == label) v = value, replaced = true;
                if (!replaced) m.labels.emplace_back(std::move(label), std::move(value));
            } else if (t != segments[i]) {
                fits = false;
            }
        }
        if (fits) return m;
    }
    return std::nullopt;
}

core::Result<json::value> check_scalar(const json::value& model, const json::value& reference, std::string_view text) {
    std::string_view type = type_of(shape_of(model, reference));
    auto invalid = [](std::string_view message) { return core::fail(client_error("InvalidParameterValue", message)); };
    if (type == "integer" || type == "long") {
        std::string_view digits = text;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
        if (unsigned_part.empty() || unsigned_part.front() < '0' || unsigned_part.front() > '9')
            return invalid("Invalid integer");
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || end != digits.data() + digits.size()) return invalid("Invalid integer");
        return json::value(v);
    }
    if (type == "float" || type == "double") {
        std::string_view body = text;
        if (body.starts_with('+')) body.remove_prefix(1);
        bool ok = !body.empty() && (std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.' ||
                                    body.front() == '-');
        double v = 0;
        if (ok) {
            auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
            ok = ec == std::errc() && end == body.data() + body.size() && std::isfinite(v);
        }
        if (!ok) return invalid("Invalid number");
        return json::value(v);
    }
    if (type == "boolean") {
        if (text == "true") return json::value(true);
        if (text == "false") return json::value(false);
        return invalid("Invalid boolean");
    }
    if (type == "timestamp") {
        auto seconds = protocol::timestamp::parse_timestamp(text);
        if (!seconds) return invalid("Invalid timestamp");
        return json::value(*seconds);
    }
    return json::value(json::string(text));
}

core::Result<void> check_required(const json::value& model, const json::value& reference, const json::value& value) {
    const json::value* shape = shape_of(model, reference);
    std::string_view type = type_of(shape);
    bool fits = true;
    if (type == "structure" || type == "map")
        fits = value.is_object();
    else if (type == "list")
        fits = value.is_array();
    else if (type == "string" || type == "blob")
        fits = value.is_string();
    else if (type == "integer" || type == "long")
        fits = is_integer_value(value);
    else if (type == "float" || type == "double" || type == "timestamp")
        fits = value.is_number();
    else if (type == "boolean")
        fits = value.is_bool();
    if (!fits) return core::fail(client_error("InvalidParameterValue", "Incorrect parameter type"));
    if (!shape) return {};
    if (const json::value* required = member(*shape, "required"); required && required->is_array()) {
        for (const auto& name : required->get_array()) {
            if (!name.is_string()) continue;
            if (!value.is_object() || !value.get_object().contains(name.get_string()))
                return core::fail(core::error::missing_parameter(std::string_view(name.get_string())));
        }
    }
    if (const json::value* members = member(*shape, "members"); members && members->is_object() && value.is_object()) {
        for (const auto& kv : members->get_object()) {
            auto it = value.get_object().find(kv.key());
            if (it == value.get_object().end()) continue;
            if (auto r = check_required(model, kv.value(), it->value()); !r) return r;
        }
    }
    if (value.is_array()) {
        static const json::value none;
        const json::value* element = member(*shape, "member");
        for (const auto& item : value.get_array())
            if (auto r = check_required(model, element ? *element : none, item); !r) return r;
    }
    return {};
}

bool claims_request(const LuaServiceHost& service, const core::Request& req) {
    std::string_view protocol = service.protocol();
    if (protocol == "json") {
        auto target = req.header("x-amz-target");
        return target && target->starts_with(service.spec().target_prefix);
    }
    const json::value& model = *service.model();
    if (protocol == "query") {
        auto params = query_parameters(req);
        const json::value* meta = member(model, "metadata");
        auto api_version = meta ? string_at(*meta, "apiVersion") : std::nullopt;
        auto version = protocol::find_pair(params, "Version");
        if (api_version ? (!version || *version != *api_version) : version.has_value()) return false;
        auto action = protocol::find_pair(params, "Action");
        return action && operation_of(model, *action);
    }
    return match_rest_operation(model, req).has_value();
}

std::optional<std::string> query_action(const LuaServiceHost& service, const core::Request& req) {
    std::string_view protocol = service.protocol();
    if (protocol == "query") {
        auto params = query_parameters(req);
        if (auto action = protocol::find_pair(params, "Action")) return std::string(*action);
        return std::nullopt;
    }
    if (protocol == "rest-json") {
        if (auto m = match_rest_operation(*service.model(), req)) return std::move(m->operation);
    }
    return std::nullopt;
}

core::Result<Decoded> decode_request(const LuaServiceHost& service, const core::Request& req) {
    return read_request(service, req).decoded;
}

kit::Call resolve(const LuaServiceHost& service, const core::Request& req) {
    Reading read = read_request(service, req);
    kit::Call call;
    call.operation = std::move(read.named);
    if (!read.decoded) {
        call.error = std::move(read.decoded.error());
        return call;
    }
    call.input = velk::kit::JsonCall{std::move(read.decoded->operation), json::value(std::move(read.decoded->input))};
    return call;
}

core::Response answer(LuaServiceHost& service, const core::RequestContext& ctx, const core::Request& req,
                      const kit::Call& call) {
    const auto* in = std::get_if<velk::kit::JsonCall>(&call.input);
    if (!in && !call.error) return answer(service, ctx, req, resolve(service, req));  // a record made elsewhere
    std::string operation = in ? in->operation : std::string();
    core::Result<json::value> result = in ? run_lua_service(service, ctx, in->operation, in->input)
                                          : core::Result<json::value>(core::fail(*call.error));
    std::string_view protocol = service.protocol();
    if (protocol == "query") return query_reply(service, ctx, operation, result);
    if (protocol == "rest-json") {
        if (!result)
            return protocol::rest_json_error(result.error(), ctx.request_id, protocol::RestJsonErrorBody::code);
        core::Response r = velk::kit::json_success({.version = "1.1"}, ctx.request_id, *result);
        json_content_type(r);
        return r;
    }
    velk::kit::JsonOptions options{.version = service.spec().json_version};
    if (!result) return velk::kit::json_failure(options, ctx.request_id, result.error());
    return velk::kit::json_success(options, ctx.request_id, *result);
}

core::Response handle(LuaServiceHost& service, const core::RequestContext& ctx, const core::Request& req) {
    return answer(service, ctx, req, resolve(service, req));
}

}  // namespace velk::server::lua_wire
