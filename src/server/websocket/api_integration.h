// The one call of a WebSocket API route's Lambda integration: the function
// named by the integration URI runs synchronously in process, and the answer
// reduces to the function's payload or a failure text. Blocks for the whole
// run: callers run it on the blocking pool.
#pragma once

#include <boost/json/fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::kit {
class ServiceRegistry;
}

namespace velk::server::websocket {

// The function an integration URI names: the text after its first
// "functions/" (up to a second one, cut at "/invocations"), else a whole
// "arn:aws:lambda:" URI; none for any other URI.
std::optional<std::string> function_reference(std::string_view integration_uri);

// The account and region a function reference runs in: those of an ARN of
// `service` (the function service's name) with seven or more parts, else
// the default account in "us-east-1".
struct FunctionPlace {
    std::string account_id;
    std::string region;
};
FunctionPlace function_place(std::string_view reference, std::string_view service,
                             std::string_view default_account);

// What the integration call needs of the server.
struct IntegrationDeps {
    const kit::ServiceRegistry& registry;
    std::string_view account_id;  // the default account
    std::string_view endpoint;     // the server's own base URL
};

// Runs the integration with `event`: the function's payload, or why not
// ("unsupported API Gateway integration URI", "Lambda service is
// unavailable", "Lambda integration failed", or "{code}: {message}" of the
// call's error).
std::expected<std::string, std::string> invoke_integration(const IntegrationDeps& deps,
                                                           std::string_view integration_uri,
                                                           const boost::json::value& event);

}  // namespace velk::server::websocket
