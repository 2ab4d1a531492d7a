#include "kit/params.h"

#include "core/sigv4.h"
#include "protocol/scalars.h"

namespace velk::kit {

protocol::Pairs request_params(const core::Request& request) {
    protocol::Pairs pairs = protocol::query::parse_pairs(request.query);
    static constexpr std::string_view form = "application/x-www-form-urlencoded";
    if (auto ct = request.header("content-type"); ct && ct->starts_with(form))
        protocol::query::append_pairs(pairs, protocol::query::parse_pairs(protocol::utf8::lossy(request.body)));
    return pairs;
}

std::optional<std::string> action_parameter(const core::Request& request) {
    auto pairs = request_params(request);
    auto action = protocol::find_pair(pairs, "Action");
    if (!action || action->empty()) return std::nullopt;
    return std::string(*action);
}

std::optional<std::string> legacy_access_key(const core::Request& request) {
    std::optional<std::string> key;
    if (auto auth = request.header("authorization"); auth && auth->starts_with("AWS ")) {
        std::string_view rest = auth->substr(4);
        key = std::string(rest.substr(0, rest.find(':')));
    } else {
        auto pairs = protocol::query::parse_pairs(request.query);
        auto id = protocol::find_pair(pairs, "AWSAccessKeyId");
        if (id && protocol::find_pair(pairs, "Signature")) key = std::string(*id);
    }
    if (!key || key->empty()) return std::nullopt;
    return key;
}

bool is_signed(const core::Request& request) {
    return core::sigv4::request_scope(request) || legacy_access_key(request);
}

TargetOperation target_operation(const core::Request& request) {
    TargetOperation t;
    auto target = request.header("x-amz-target");
    if (!target) return t;
    t.found = true;
    auto dot = target->rfind('.');
    std::string_view op = dot == std::string_view::npos ? *target : target->substr(dot + 1);
    if (!op.empty()) t.operation = std::string(op);
    return t;
}

}  // namespace velk::kit
