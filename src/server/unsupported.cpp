#include "server/unsupported.h"

#include "protocol/json.h"
#include "protocol/scalars.h"
#include "protocol/xml_reader.h"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

namespace velk::server {

std::optional<std::string> xml_element_text(std::string_view body, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    auto start = body.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = body.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(start, end - start));
}

}  // namespace velk::server

namespace velk::server::unsupported {

namespace {

std::optional<std::string_view> errortype_header(const core::Response& response) {
    for (const auto& [name, value] : response.headers)
        if (protocol::ascii_iequals(name, "x-amzn-errortype")) return std::string_view(value);
    return std::nullopt;
}

std::optional<boost::json::value> parse_json(std::string_view body) {
    auto v = protocol::json::parse(body);
    if (!v) return std::nullopt;
    return std::move(*v);
}

const boost::json::value* member(const boost::json::value& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    return v.as_object().if_contains(name);
}

}  // namespace

UnsupportedCall call_record(std::optional<std::string> service, const core::Request& request,
                            const core::RequestContext& context, std::string reason,
                            std::optional<std::string> operation) {
    UnsupportedCall c;
    c.service = std::move(service);
    c.reason = std::move(reason);
    c.method = request.method;
    c.path = request.path;
    c.account_id = context.account_id;
    c.region = context.region;
    c.operation = std::move(operation);
    return c;
}

std::string normalized_code(std::string_view code) {
    std::string_view c = code.substr(0, code.find(':'));
    if (auto hash = c.rfind('#'); hash != std::string_view::npos) c = c.substr(hash + 1);
    return std::string(c);
}

std::optional<Classification> classify_error_code(std::string_view code, std::string_view message) {
    std::string c = normalized_code(code);
    if (c == "InvalidAction" || c == "UnknownOperationException") return Classification{"unknown_operation", {}};
    if (c == "ResourceNotFoundException") {
        if (message == "Unknown operation") return Classification{"unknown_operation", {}};
        return std::nullopt;
    }
    if (c == "NotImplemented" || c == "NotImplementedException") {
        Classification cl{"not_implemented", {}};
        static constexpr std::string_view prefix = "velk does not implement ";
        static constexpr std::string_view suffix = " yet";
        if (message.size() >= prefix.size() + suffix.size() && message.starts_with(prefix) &&
            message.ends_with(suffix)) {
            std::string_view inner = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
            if (auto colon = inner.find(':'); colon != std::string_view::npos)
                cl.operation = std::string(inner.substr(colon + 1));
        }
        return cl;
    }
    return std::nullopt;
}

std::optional<Classification> classify_reply(const core::Response& response) {
    if (response.status < 400) return std::nullopt;
    if (auto json = parse_json(response.body)) {
        std::optional<std::string> code;
        if (auto h = errortype_header(response)) {
            code = std::string(*h);
        } else if (auto* t = member(*json, "__type"); t && t->is_string()) {
            code = std::string(t->as_string());
        } else if (auto* c = member(*json, "code"); c && c->is_string()) {
            code = std::string(c->as_string());
        }
        std::string message;
        if (auto* m = member(*json, "message")) {
            if (m->is_string()) message = std::string(m->as_string());
        } else if (auto* m2 = member(*json, "Message"); m2 && m2->is_string()) {
            message = std::string(m2->as_string());
        }
        if (!code) return std::nullopt;
        return classify_error_code(*code, message);
    }
    if (!protocol::utf8::is_valid(response.body)) return std::nullopt;
    auto code = xml_element_text(response.body, "Code");
    if (!code) return std::nullopt;
    auto message = xml_element_text(response.body, "Message");
    return classify_error_code(*code, message ? *message : std::string());
}

std::optional<std::string> reply_error_code(const core::Response& response) {
    if (auto h = errortype_header(response)) return std::string(h->substr(0, h->find(':')));
    if (auto json = parse_json(response.body)) {
        for (std::string_view name : {"__type", "code", "Code"}) {
            if (auto* v = member(*json, name)) {
                if (!v->is_string()) return std::nullopt;
                std::string_view s = v->as_string();
                if (auto hash = s.rfind('#'); hash != std::string_view::npos) s = s.substr(hash + 1);
                return std::string(s);
            }
        }
        return std::nullopt;
    }
    auto doc = protocol::xml::parse_document(response.body);
    if (!doc) return std::nullopt;
    // First element in document order whose local name is "Code".
    pugi::xml_node found = doc->find_node([](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && protocol::xml::local_name(n) == "Code";
    });
    if (!found) return std::nullopt;
    std::string text = found.text().get();
    if (text.empty()) return std::nullopt;
    return text;
}

void UnsupportedLog::record(UnsupportedCall call) {
    spdlog::warn("Unsupported AWS call service={} operation={} method={} path={} account_id={} region={} reason={}",
                 call.service.value_or("unknown"), call.operation.value_or("unknown"), call.method, call.path,
                 call.account_id, call.region, call.reason);
    std::lock_guard lock(mu_);
    if (auto it = calls_.find(call); it != calls_.end()) {
        ++it->second;
    } else if (calls_.size() < max_calls) {
        calls_.emplace(std::move(call), 1);
    } else {
        ++dropped_calls_;
    }
}

std::string UnsupportedLog::listing() const {
    auto opt = [](std::string& out, const std::optional<std::string>& v) {
        if (v)
            protocol::json::write_string(out, *v);
        else
            out += "null";
    };
    std::string out = "{\"calls\":[";
    std::lock_guard lock(mu_);
    bool first = true;
    for (const auto& [c, count] : calls_) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"account_id\":";
        protocol::json::write_string(out, c.account_id);
        out += ",\"count\":" + std::to_string(count);
        out += ",\"method\":";
        protocol::json::write_string(out, c.method);
        out += ",\"operation\":";
        opt(out, c.operation);
        out += ",\"path\":";
        protocol::json::write_string(out, c.path);
        out += ",\"reason\":";
        protocol::json::write_string(out, c.reason);
        out += ",\"region\":";
        protocol::json::write_string(out, c.region);
        out += ",\"service\":";
        opt(out, c.service);
        out.push_back('}');
    }
    out += "],\"dropped_calls\":" + std::to_string(dropped_calls_) + "}";
    return out;
}

void UnsupportedLog::clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    dropped_calls_ = 0;
}

}  // namespace velk::server::unsupported
