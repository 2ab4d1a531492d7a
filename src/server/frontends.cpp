#include "server/frontends.h"

#include "protocol/errors.h"

namespace velk::server {

core::Response error_or_empty_ok(const std::optional<core::AwsError>& error, const core::RequestContext& context) {
    if (error) return protocol::json_error(*error, context.request_id);
    core::Response r;
    r.status = 200;
    return r;
}

namespace {

std::span<const FrontEnd* const> front_ends() {
    static const FrontEnd* const table[] = {
        &http_route_front_end(),
        &iot_publish_front_end(),
        &post_to_connection_front_end(),
    };
    return table;
}

}  // namespace

const FrontEnd* find_front_end(const std::optional<std::string>& named, std::optional<std::string_view> signed_for,
                               const core::Request& request) {
    for (const auto* f : front_ends()) {
        if (signed_for && *signed_for != f->signed_for) continue;
        if (f->takes(named, request)) return f;
    }
    return nullptr;
}

bool is_front_end_service_name(std::string_view name) {
    for (const auto* f : front_ends())
        if (!f->trace_service.empty() && f->trace_service == name) return true;
    return false;
}

}  // namespace velk::server
