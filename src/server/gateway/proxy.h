// Requests under "/velk-http": the route the routes table picks (routes.h)
// runs its Lambda function with an API Gateway HTTP API event (payload
// format 2.0), and the function's result becomes the HTTP answer by the
// Lambda proxy-integration rules. Errors of this path are {"message"}
// documents. Runs on a blocking-pool thread for the whole function run;
// keeps nothing between requests.
#pragma once

#include "core/request.h"
#include "server/gateway/routes.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::kit {
class Service;
}

namespace velk::server::gateway {

// The request path without the "/velk-http" prefix; "/" when nothing is left.
std::string route_path_of(std::string_view request_path);

// "06/Nov/2024:08:49:37 +0000" for `epoch_ms` (UTC).
std::string request_time_text(std::int64_t epoch_ms);

// The payload 2.0 event of a request that `route` answers. `epoch_ms` is the
// request time.
boost::json::value build_proxy_event(const core::Request& request, const core::RequestContext& context,
                                     const HttpRoute& route, std::string_view route_path,
                                     const PathParameters& parameters, std::string_view source_ip,
                                     std::string_view protocol, std::int64_t epoch_ms);

// The HTTP answer a function's result gives; none when the result is not
// one the proxy rules accept (answered 502).
std::optional<core::Response> map_proxy_result(std::string_view result);

// {"message": message} with `status`.
core::Response json_error_response(std::uint16_t status, std::string_view message);

// The whole path: selection, the event, the function run in the context's
// account (or the function ARN's), the answer. `functions` is the service
// that runs functions.
core::Response invoke_http_route(const std::vector<HttpRoute>& routes, kit::Service& functions,
                                 const core::Request& request, const core::RequestContext& context,
                                 std::string_view source_ip, std::string_view protocol);

}  // namespace velk::server::gateway
