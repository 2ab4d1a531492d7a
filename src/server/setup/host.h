// The trusted setup script: how start-up runs it, and what it leaves behind.
//
// The script runs once, to completion, before the server listens. It sees a
// global `velk` table (account_id, region, endpoint, vars, null, array, sqs,
// lambda, call, request, intercept_request, mqtt) whose functions reach the
// services in process with the setup context. What it registers
// (interceptors, MQTT hooks) comes back in the callback table; inline Lambda
// handlers go to the Lambda executor's registry. Both keep the script's Lua
// state alive.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "server/setup/runtime.h"

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velk::kit {
class ServiceRegistry;
struct ServiceRow;
}  // namespace velk::kit

namespace velk::server::setup {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Runs the script at `script` (resolved to its canonical path; modules are
// found next to it first) and returns the callbacks it registered, or the
// error's text. The script's functions reach the registered services in
// process (`rows` are the catalogue's: what they know of each service);
// they hold the services only weakly: they work while the caller holds
// them, which is for the whole run.
std::expected<InterceptorTablePtr, std::string> build_velk_table(const std::filesystem::path& script,
                                                                 const core::RequestContext& context,
                                                                 const Variables& variables,
                                                                 const kit::ServiceRegistry& registry,
                                                                 std::span<const kit::ServiceRow* const> rows);

// ---- pieces the table's functions are made of, open to tests ----

// An in-process reply as a script sees it: below 400 the body as JSON (null
// when empty); 400 and above "AWS request failed ({status}): {body}".
std::expected<boost::json::value, std::string> response_json_or_error(const core::Response& reply);

}  // namespace velk::server::setup
