#include "server/frontends.h"

#include "protocol/errors.h"

namespace velk::server {

core::Response error_or_empty_ok(const std::optional<core::AwsError>& error, const core::RequestContext& context) {
    if (error) return protocol::json_error(*error, context.request_id);
    core::Response r;
    r.status = 200;
    return r;
}

const FrontEnd* find_front_end(const std::optional<std::string>& named, const core::Request& request) {
    static const FrontEnd* const front_ends[] = {
        &http_route_front_end(),
        &iot_publish_front_end(),
        &apis_front_end(),
        &post_to_connection_front_end(),
    };
    for (const auto* f : front_ends)
        if (f->takes(named, request)) return f;
    return nullptr;
}

}  // namespace velk::server
