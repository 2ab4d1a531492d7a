#include "kit/params.h"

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
