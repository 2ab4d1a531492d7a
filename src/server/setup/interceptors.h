// Interceptors and MQTT hooks: the Lua functions the setup script leaves
// for the server to call while it serves traffic.
//
// The script registers them through `velk.intercept_request(service,
// operation, f)`, `velk.mqtt.on_connect(f)` and `velk.mqtt.on_subscribe(f)`;
// one key holds one function, so registering again replaces (and releases)
// the earlier one. The dispatcher asks `has_interceptor` for every routed
// request (one lookup under a short lock) and only then runs
// `run_interceptor`, which blocks on the setup state's call lock and Lua and
// so belongs on a blocking thread. The MQTT front end does the same with
// `has_hook` and `call_runtime_hook`.
//
// Every callback runs under a deadline of one second ("Lua callback timed
// out"), which also bounds the wait for the call lock. Credentials never
// reach a script: the request object leaves out the `authorization` and
// `x-amz-security-token` headers and the presigned-URL parameters that carry
// a signature, a session token or a credential.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "server/setup/runtime.h"

#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct lua_State;

namespace velk::server::setup {

inline constexpr const char* kConnectHook = "Connect";
inline constexpr const char* kSubscribeHook = "Subscribe";

// Sets `intercept_request` and the `mqtt` table (`on_connect`,
// `on_subscribe`) on the table at `velk_index`. The functions keep only weak
// handles of the state and the table, so the state owns no cycle through
// them; they work while the script runs.
void install_callback_registration(lua_State* L, int velk_index, std::shared_ptr<SetupState> state,
                                   std::shared_ptr<InterceptorTable> table);

bool has_interceptor(const std::shared_ptr<InterceptorTable>& table, std::string_view service,
                     const std::optional<std::string>& operation);

// Nothing (the request goes on to its service), the interceptor's answer,
// or an error (500 "InternalFailure"). Blocking. `input` as for
// `interceptor_request_object`.
std::optional<core::Result<core::Response>> run_interceptor(const std::shared_ptr<InterceptorTable>& table,
                                                            std::string_view service,
                                                            const std::optional<std::string>& operation,
                                                            const core::RequestContext& context,
                                                            const core::Request& request,
                                                            const boost::json::value* input = nullptr);

bool has_hook(const std::shared_ptr<InterceptorTable>& table, std::string_view name);

// The hook's first result, JSON null when none is registered under `name`,
// or the failure's text. Blocking.
std::expected<boost::json::value, std::string> call_runtime_hook(const std::shared_ptr<InterceptorTable>& table,
                                                                  std::string_view name,
                                                                  const boost::json::value& event,
                                                                  const boost::json::value& context);

// The first and second argument an interceptor receives; exposed for tests
// and the benchmark. `input`: the request's JSON body as the dispatcher
// already read it, when it did (an empty body is no input whatever it was
// read as); otherwise the body is read here.
boost::json::value interceptor_request_object(std::string_view service, std::string_view operation,
                                              const core::Request& request,
                                              const boost::json::value* input = nullptr);
boost::json::value interceptor_context_object(const core::RequestContext& context);

// An interceptor's result read as an answer: nothing for null, else the
// response or the first check that fails.
std::optional<core::Result<core::Response>> read_interceptor_answer(const boost::json::value& answer);

}  // namespace velk::server::setup
