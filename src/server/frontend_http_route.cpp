// The HTTP-routes gateway: "/velk-http" and below, unsigned or signed for
// "execute-api" (an IAM-authorised HTTP API's calls), whatever the request's
// host names, answered by the routes file's Lambda function (gateway/).
#include "server/app_state.h"
#include "server/dispatcher.h"
#include "server/frontends.h"
#include "server/gateway/function_call.h"
#include "server/gateway/proxy.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

namespace velk::server {

namespace {

bool takes_http_route(const std::optional<std::string>&, const core::Request& request) {
    return request.path == "/velk-http" || request.path.starts_with("/velk-http/");
}

core::Response answer_http_route(const main::AppState& state, const core::RequestContext& context,
                                 const core::Request& request, const main::Peer& peer) {
    try {
        auto functions = gateway::function_service(state.registry);
        if (!functions) throw std::runtime_error("no service runs functions");
        return gateway::invoke_http_route(state.routes, *functions, request, context,
                                          peer.address.value_or("127.0.0.1"), peer.protocol);
    } catch (const std::exception& e) {
        spdlog::error("HTTP route job failed error=\"{}\"", e.what());
        return core::Response{{{"content-type", "text/plain; charset=utf-8"}}, "Internal Server Error", 502};
    }
}

}  // namespace

const FrontEnd& http_route_front_end() {
    static constexpr FrontEnd front_end{
        .takes = &takes_http_route,
        .signed_for = "execute-api",
        .answers_web_origins = true,
        .worker_scope = "/velk-http/",
        .answer = &answer_http_route};
    return front_end;
}

}  // namespace velk::server
