#include "server/websocket/api_integration.h"

#include "kit/service.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "server/gateway/function_call.h"

#include <boost/json/value.hpp>

namespace velk::server::websocket {

std::optional<std::string> function_reference(std::string_view uri) {
    constexpr std::string_view marker = "functions/";
    if (auto first = uri.find(marker); first != std::string_view::npos) {
        auto rest = uri.substr(first + marker.size());
        rest = rest.substr(0, rest.find(marker));
        return std::string(rest.substr(0, rest.find("/invocations")));
    }
    if (uri.size() >= 15 && uri.starts_with("arn:aws:lambda:")) return std::string(uri);
    return std::nullopt;
}

FunctionPlace function_place(std::string_view reference, std::string_view service,
                             std::string_view default_account) {
    FunctionPlace place{std::string(default_account), "us-east-1"};
    auto parts = protocol::split(reference, ':');
    if (parts.size() > 6 && parts[0] == "arn" && parts[2] == service) {
        place.region = std::string(parts[3]);
        place.account_id = std::string(parts[4]);
    }
    return place;
}

std::expected<std::string, std::string> invoke_integration(const IntegrationDeps& deps,
                                                           std::string_view integration_uri,
                                                           const boost::json::value& event) {
    auto reference = function_reference(integration_uri);
    if (!reference) return std::unexpected(std::string("unsupported API Gateway integration URI"));
    auto functions = gateway::function_service(deps.registry);
    if (!functions) return std::unexpected(std::string("Lambda service is unavailable"));
    auto place = function_place(*reference, functions->name(), deps.account_id);
    core::RequestContext ctx;
    ctx.account_id = std::move(place.account_id);
    ctx.region = std::move(place.region);
    ctx.request_id = core::new_uuid_string();
    // Code the function runs calls back at this server, not at a fixed host.
    ctx.endpoint = std::string(deps.endpoint);
    auto answer = gateway::invoke_function(*functions, ctx, *reference, protocol::json::write(event), true);
    if (!answer) return std::unexpected(answer.error().display());
    if (answer->status >= 400 || answer->function_error) return std::unexpected(std::string("Lambda integration failed"));
    return std::move(answer->payload);
}

}  // namespace velk::server::websocket
