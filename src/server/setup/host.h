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
#include <string>
#include <utility>
#include <vector>

namespace velk::kit {
class Service;
class ServiceRegistry;
}  // namespace velk::kit
namespace velk::sqs {
class SqsService;
}
namespace velk::lambda {
class LambdaService;
struct Executor;
}  // namespace velk::lambda

namespace velk::server::setup {

using Variables = std::vector<std::pair<std::string, std::string>>;

// The two services the setup functions call by their own operation runners,
// found in the registry by their type. Either may be null.
struct SetupServices {
    std::shared_ptr<sqs::SqsService> sqs;
    std::shared_ptr<lambda::LambdaService> lambda;
};
SetupServices find_setup_services(const kit::ServiceRegistry& registry);

// Runs the script at `script` (resolved to its canonical path; modules are
// found next to it first) and returns the callbacks it registered, or the
// error's text. The functions of the table hold the services only weakly:
// they work while the caller holds them, which is for the whole run.
std::expected<InterceptorTablePtr, std::string> build_velk_table(const std::filesystem::path& script,
                                                                 const core::RequestContext& context,
                                                                 const Variables& variables,
                                                                 std::shared_ptr<sqs::SqsService> sqs,
                                                                 std::shared_ptr<lambda::LambdaService> lambda,
                                                                 const kit::ServiceRegistry& registry);

// ---- pieces the table's functions are made of, open to tests ----

// An in-process reply as a script sees it: below 400 the body as JSON (null
// when empty); 400 and above "AWS request failed ({status}): {body}".
std::expected<boost::json::value, std::string> response_json_or_error(const core::Response& reply);

// One Lambda operation by name; an AwsError becomes its display text.
std::expected<boost::json::value, std::string> lua_call_lambda(lambda::LambdaService& lambda,
                                                               const core::RequestContext& context,
                                                               std::string_view operation,
                                                               const boost::json::value& input);

// The executor a Lua value describes (one of the table forms; functions are
// not descriptions), or why it is none.
std::expected<lambda::Executor, std::string> deserialize_executor(lua_State* L, int index);

}  // namespace velk::server::setup
