// What the functions of the `velk` table share: the host object they hold
// (as the upvalue of every closure), and the readers of their arguments.
//
// Every function here runs inside `lua::trampoline`: readers never raise a
// Lua error themselves and touch tables raw (no metamethods run), so a
// failure is always a returned text.
#pragma once

#include "core/request.h"
#include "server/lua/call.h"
#include "server/setup/runtime.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct lua_State;

namespace velk::kit {
class FunctionDeclarations;
class FunctionExecutors;
class QueueDeclarations;
class Service;
struct ServiceRow;
}  // namespace velk::kit

namespace velk::server::setup {

// `lua::trampoline` for the functions of the `velk` table: a failure names
// where the script called the function ("/path/setup.lua:12: Unknown setup
// option: x"), as Lua's own errors do.
template <class Body>
int trampoline_where(lua_State* L, Body&& body) noexcept {
    return lua::trampoline(L, std::forward<Body>(body), [](lua_State* S, const std::string& text) {
        luaL_where(S, 1);
        lua_pushlstring(S, text.data(), text.size());
        lua_concat(S, 2);
    });
}
// The services the script's declarations reach, by the names its API gives
// its tables after them (velk.sqs.queue, velk.lambda.function_, ...): what
// "Service unavailable: {}" names when none publishes the declarations.
inline constexpr std::string_view kQueueService = "sqs";
inline constexpr std::string_view kFunctionService = "lambda";

// What the table's functions hold. Services are weak: the functions refuse
// to work inside runtime callbacks, so they need them only while start-up
// holds them; the state is weak because it owns this object.
struct Host {
    core::RequestContext context;
    std::filesystem::path directory;
    std::map<std::string, std::weak_ptr<kit::Service>, std::less<>> services;
    // The catalogue's rows: the protocols of the services `velk.call` reaches.
    std::vector<const kit::ServiceRow*> rows;
    // What the function service publishes for binding executors; none when
    // no registered service does.
    std::weak_ptr<kit::FunctionExecutors> executors;
    // What the queue and function services publish for the declarations
    // (kit/declarations.h); none when no registered service does.
    std::weak_ptr<kit::QueueDeclarations> queues;
    std::weak_ptr<kit::FunctionDeclarations> functions;
    std::weak_ptr<SetupState> state;
};

// The host of the running closure (its first upvalue).
Host& host_of(lua_State* L);
// Pushes `f` as a closure over the host userdata at `host_index`.
void push_closure(lua_State* L, int host_index, int (*f)(lua_State*));

// The registered service named `name`; none when it is not registered.
std::shared_ptr<kit::Service> service_of(Host& host, std::string_view name);

// One operation of the service named `service`: its JSON output, the
// service's error as its display text ("{code}: {message}"), or "Service
// unavailable: {service}" when no such service is registered.
std::expected<boost::json::value, std::string> call_displayed(Host& host, std::string_view service,
                                                              std::string_view operation,
                                                              const boost::json::value& input);

// ---- arguments ----

// A string argument; a number is taken as its text.
std::expected<std::string, std::string> arg_string(lua_State* L, int arg, const char* function);
// The argument must be a table (`optional`: or nil/absent).
std::expected<void, std::string> arg_table(lua_State* L, int arg, const char* function, bool optional);

// Every key of the table at `index` must be one of `names`: "Unknown setup
// option: {key}".
std::expected<void, std::string> check_option_keys(lua_State* L, int index, std::initializer_list<std::string_view> names);
// Pushes the raw field `key` of the table at `index` (nil when `index` is
// not a table).
int push_option(lua_State* L, int index, const char* key);

using StringMap = std::map<std::string, std::string>;
// Absent or nil: nothing. Otherwise a table of string keys to strings.
std::expected<std::optional<StringMap>, std::string> option_string_map(lua_State* L, int index, const char* key);
std::expected<std::optional<std::string>, std::string> option_string(lua_State* L, int index, const char* key);
std::expected<std::optional<std::int64_t>, std::string> option_integer(lua_State* L, int index, const char* key,
                                                                       std::int64_t min, std::int64_t max);
std::expected<std::optional<bool>, std::string> option_bool(lua_State* L, int index, const char* key);

// Pushes the JSON value as a Lua value; 1 (the result count) or the error.
std::expected<int, std::string> push_result(lua_State* L, const boost::json::value& value);

// The body of an in-process reply (read from its file when it has one),
// or "AWS request failed ({status}): {body}" from status 400 on.
std::expected<std::string, std::string> reply_body_or_error(const core::Response& reply);

// ---- the functions, by table ----

// velk.sqs.queue, velk.lambda.function_, velk.lambda.bind,
// velk.lambda.event_source: fills the tables at `sqs_index` and `lambda_index`.
void set_resource_functions(lua_State* L, int host_index, int sqs_index, int lambda_index);
// velk.call and velk.request on the table at `velk_index`.
void set_call_functions(lua_State* L, int host_index, int velk_index);

}  // namespace velk::server::setup
