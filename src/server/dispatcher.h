// The AWS request dispatcher: every request that is not one of the server's
// own routes. It works out service, region, account and operation, lets an
// interceptor or a special front end answer, runs the service's `handle`,
// and records the trace entry and any unsupported call. It never fails:
// every failure becomes an answer.
//
// `dispatch_request` is synchronous and is the one blocking-pool job of a
// request; the HTTP layer calls it once the body has been read. The helper
// functions are pure and exposed for tests.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/sigv4.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::server {
class Service;
}

namespace velk::server::main {

struct AppState;

// What the HTTP layer knows of the connection.
struct Peer {
    std::string protocol = "HTTP/1.1";   // "HTTP/1.0", "HTTP/1.1"
    std::optional<std::string> address;  // dotted IPv4 or IPv6 text
};

core::Response dispatch_request(const AppState& state, core::Request request, const Peer& peer);

std::optional<core::CredentialScope> credential_scope(const core::Request& request);
std::optional<std::string> service_from_host(const core::Request& request);
std::optional<std::string> region_from_user_agent(const core::Request& request);
std::optional<std::string> account_from_access_key(std::string_view access_key_id);
std::optional<std::string> operation_name(const std::optional<std::string>& service_name,
                                          const core::Request& request);
core::Response json_error_response(const core::AwsError& error, std::string_view request_id);
std::string unroutable_message(std::string_view method, std::string_view path);
// A body-less request that asked for "100-continue" gets "connection: close".
void finish_reply(core::Response& response, const core::Request& request);
core::Result<core::Response> run_handler_blocking(const core::RequestContext& context,
                                                  const core::Request& request, Service& service);

}  // namespace velk::server::main
