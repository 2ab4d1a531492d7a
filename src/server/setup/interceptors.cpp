#include "server/setup/interceptors.h"
#include "server/setup/functions.h"

#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "server/lua/call.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <utility>

namespace velk::server::setup {

namespace {

constexpr std::chrono::seconds kCallbackDeadline{1};

// ---- registration from the script ------------------------------------

// The one upvalue the registration functions share. Weak: the state holds
// this, and the registry it fills holds the state.
struct Registrar {
    std::weak_ptr<SetupState> state;
    std::weak_ptr<InterceptorTable> table;
};

const char kRegistrarMetatable[] = "velk.callback_registrar";

int registrar_gc(lua_State* L) {
    static_cast<Registrar*>(lua_touserdata(L, 1))->~Registrar();
    return 0;
}

// Stores the function at `function_index` under `key`. Runs inside a
// trampoline, after the arguments are converted.
std::expected<int, std::string> register_callback(lua_State* L, CallbackKey key, int function_index) {
    if (auto guard = refuse_in_runtime_callback(L); !guard) return std::unexpected(guard.error());
    const auto& registrar = *static_cast<const Registrar*>(lua_touserdata(L, lua_upvalueindex(1)));
    auto state = registrar.state.lock();
    auto table = registrar.table.lock();
    if (!state || !table) return std::unexpected(std::string("the setup state is closed"));
    lua_pushvalue(L, function_index);
    auto callback = std::make_shared<const RegisteredCallback>(std::move(state), L);
    table->insert(std::move(key), std::move(callback));
    return 0;
}

// The argument checks raise Lua errors of their own, so they run before any
// C++ object exists in this frame.
int lua_intercept_request(lua_State* L) {
    std::size_t service_size = 0;
    std::size_t operation_size = 0;
    const char* service = luaL_checklstring(L, 1, &service_size);
    const char* operation = luaL_checklstring(L, 2, &operation_size);
    luaL_checktype(L, 3, LUA_TFUNCTION);
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        return register_callback(
            L, InterceptorKey{std::string(service, service_size), std::string(operation, operation_size)}, 3);
    });
}

int lua_register_hook(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        return register_callback(L, HookKey{lua_tostring(L, lua_upvalueindex(2))}, 1);
    });
}

void push_hook_registration(lua_State* L, int registrar_index, const char* hook) {
    lua_pushvalue(L, registrar_index);
    lua_pushstring(L, hook);
    lua_pushcclosure(L, lua_register_hook, 2);
}

// ---- the request object ----------------------------------------------

bool is_credential_header(std::string_view name) {
    return protocol::ascii_iequals(name, "authorization") || protocol::ascii_iequals(name, "x-amz-security-token");
}

// The parameters of a presigned URL that carry its signature, session token
// or credential.
bool is_credential_parameter(std::string_view raw_name) {
    std::string name = protocol::query::decode_component(raw_name);
    for (std::string_view p : {"X-Amz-Signature", "X-Amz-Security-Token", "X-Amz-Credential"})
        if (protocol::ascii_iequals(name, p)) return true;
    return false;
}

// The raw query without the credential parameters; the other pieces keep
// their text and order.
std::string query_without_credentials(std::string_view query) {
    std::string kept;
    bool dropped = false;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty() && is_credential_parameter(piece.substr(0, piece.find('=')))) {
            dropped = true;
        } else if (!piece.empty()) {
            if (!kept.empty()) kept += '&';
            kept.append(piece);
        }
        start = end + 1;
    }
    return dropped ? kept : std::string(query);
}

core::AwsError internal_failure(std::string message) {
    return core::AwsError::receiver_owned(500, "InternalFailure", std::move(message));
}

std::optional<std::uint16_t> answer_status(const boost::json::object& answer) {
    const boost::json::value* status = answer.if_contains("status");
    if (!status) return std::nullopt;
    std::int64_t n = 0;
    if (status->is_int64())
        n = status->get_int64();
    else if (status->is_uint64() && status->get_uint64() < 1000)
        n = static_cast<std::int64_t>(status->get_uint64());
    else
        return std::nullopt;
    if (n < 100 || n > 599) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

}  // namespace

void install_callback_registration(lua_State* L, int velk_index, std::shared_ptr<SetupState> state,
                                   std::shared_ptr<InterceptorTable> table) {
    velk_index = lua_absindex(L, velk_index);
    new (lua_newuserdatauv(L, sizeof(Registrar), 0)) Registrar{state, table};
    if (luaL_newmetatable(L, kRegistrarMetatable)) {
        lua_pushcfunction(L, registrar_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    int registrar = lua_gettop(L);

    lua_pushvalue(L, registrar);
    lua_pushcclosure(L, lua_intercept_request, 1);
    lua_setfield(L, velk_index, "intercept_request");

    lua_createtable(L, 0, 2);
    push_hook_registration(L, registrar, kConnectHook);
    lua_setfield(L, -2, "on_connect");
    push_hook_registration(L, registrar, kSubscribeHook);
    lua_setfield(L, -2, "on_subscribe");
    lua_setfield(L, velk_index, "mqtt");

    lua_pop(L, 1);
}

boost::json::value interceptor_request_object(std::string_view service, std::string_view operation,
                                              const core::Request& request, const boost::json::value* read) {
    boost::json::object headers;
    for (const auto& [name, value] : request.headers)
        if (!is_credential_header(name)) headers[name] = value;

    boost::json::value input = nullptr;
    if (!request.body.empty()) {
        if (read)
            input = *read;
        else if (auto parsed = protocol::json::parse(request.body))
            input = std::move(*parsed);
    }

    boost::json::object o;
    o.reserve(8);
    o["service"] = service;
    o["operation"] = operation;
    o["method"] = request.method;
    o["path"] = request.path;
    o["query"] = query_without_credentials(request.query);
    o["headers"] = std::move(headers);
    o["body"] = protocol::utf8::lossy(request.body);
    o["input"] = std::move(input);
    return o;
}

boost::json::value interceptor_context_object(const core::RequestContext& context) {
    boost::json::object o;
    o["account_id"] = context.account_id;
    o["region"] = context.region;
    o["request_id"] = context.request_id;
    return o;
}

std::optional<core::Result<core::Response>> read_interceptor_answer(const boost::json::value& answer) {
    if (answer.is_null()) return std::nullopt;
    const boost::json::object* members = answer.if_object();
    std::optional<std::uint16_t> status = members ? answer_status(*members) : std::nullopt;
    if (!status) return core::fail(internal_failure("Lua interceptor requires status between 100 and 599"));

    const boost::json::value* body = members->if_contains("body");
    if (!body || !body->is_string()) return core::fail(internal_failure("Lua interceptor requires a string body"));

    core::Response response;
    response.status = *status;
    response.body = std::string(body->get_string());
    const boost::json::value* headers = members->if_contains("headers");
    if (headers && !headers->is_null()) {
        if (!headers->is_object()) return core::fail(internal_failure("Lua response headers must be a table"));
        for (const auto& member : headers->get_object()) {
            if (!member.value().is_string())
                return core::fail(internal_failure("Lua response header values must be strings"));
            response.headers.emplace_back(std::string(member.key()), std::string(member.value().get_string()));
        }
        std::sort(response.headers.begin(), response.headers.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return response;
}

bool has_interceptor(const std::shared_ptr<InterceptorTable>& table, std::string_view service,
                     const std::optional<std::string>& operation) {
    if (!table || !operation) return false;
    return table->find(InterceptorKey{std::string(service), *operation}) != nullptr;
}

std::optional<core::Result<core::Response>> run_interceptor(const std::shared_ptr<InterceptorTable>& table,
                                                            std::string_view service,
                                                            const std::optional<std::string>& operation,
                                                            const core::RequestContext& context,
                                                            const core::Request& request,
                                                            const boost::json::value* input) {
    if (!table || !operation) return std::nullopt;
    // Copied out under the table's lock and released with it: a running
    // interceptor keeps its function alive whatever the table does.
    auto callback = table->find(InterceptorKey{std::string(service), *operation});
    if (!callback) return std::nullopt;
    auto answer = callback->call(interceptor_request_object(service, *operation, request, input),
                                 interceptor_context_object(context), kCallbackDeadline);
    if (!answer) return core::fail(internal_failure(std::move(answer.error())));
    return read_interceptor_answer(*answer);
}

bool has_hook(const std::shared_ptr<InterceptorTable>& table, std::string_view name) {
    return table && table->find(HookKey{std::string(name)}) != nullptr;
}

std::expected<boost::json::value, std::string> call_runtime_hook(const std::shared_ptr<InterceptorTable>& table,
                                                                  std::string_view name,
                                                                  const boost::json::value& event,
                                                                  const boost::json::value& context) {
    auto callback = table ? table->find(HookKey{std::string(name)}) : nullptr;
    if (!callback) return boost::json::value(nullptr);
    return callback->call(event, context, kCallbackDeadline);
}

}  // namespace velk::server::setup
