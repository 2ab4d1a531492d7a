#include "server/setup/host.h"

#include "kit/declarations.h"
#include "kit/function_executors.h"
#include "kit/row.h"
#include "kit/service.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/setup/functions.h"
#include "server/setup/interceptors.h"

#include <lua.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velk::server::setup {

namespace {

constexpr const char* kHostMetatable = "velk.setup.host";

int delete_host(lua_State* L) {
    auto** slot = static_cast<Host**>(lua_touserdata(L, 1));
    if (slot && *slot) {
        delete *slot;
        *slot = nullptr;
    }
    return 0;
}

int velk_array(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        if (auto t = arg_table(L, 1, "array", false); !t) return std::unexpected(t.error());
        lua::mark_array(L, 1);
        lua_settop(L, 1);
        return 1;
    });
}

struct BuildInputs {
    const std::filesystem::path* canonical;
    const core::RequestContext* context;
    const Variables* variables;
    Host* host;  // owned by the state once its userdata exists
    std::shared_ptr<SetupState> state;
    InterceptorTablePtr table;
};

void set_string(lua_State* L, int table, const char* key, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, table, key);
}

// Builds the table and sets the global `velk`; runs protected, so a Lua
// failure (out of memory) is an error like any other.
int build_table(lua_State* L) {
    auto* in = static_cast<BuildInputs*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    auto** slot = static_cast<Host**>(lua_newuserdatauv(L, sizeof(Host*), 0));
    *slot = in->host;
    in->host = nullptr;
    if (luaL_newmetatable(L, kHostMetatable)) {
        lua_pushcfunction(L, delete_host);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    const int host = lua_gettop(L);

    lua_newtable(L);
    const int velk_table = lua_gettop(L);
    set_string(L, velk_table, "account_id", in->context->account_id);
    set_string(L, velk_table, "region", in->context->region);
    set_string(L, velk_table, "endpoint", in->context->endpoint);
    lua_newtable(L);
    for (const auto& [key, value] : *in->variables) {
        lua_pushlstring(L, key.data(), key.size());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
    lua_setfield(L, velk_table, "vars");
    lua::push_null(L);
    lua_setfield(L, velk_table, "null");
    lua_pushcfunction(L, velk_array);
    lua_setfield(L, velk_table, "array");

    // Modules next to the script come before anything else on the path.
    std::string dir = in->canonical->parent_path().string();
    lua::set_module_path(L, dir + "/?.lua;" + dir + "/?/init.lua;" + lua::module_path(L));

    lua_newtable(L);
    const int sqs_table = lua_gettop(L);
    lua_newtable(L);
    const int lambda_table = lua_gettop(L);
    set_resource_functions(L, host, sqs_table, lambda_table);
    set_call_functions(L, host, velk_table);
    install_callback_registration(L, velk_table, in->state, in->table);
    lua_pushvalue(L, sqs_table);
    lua_setfield(L, velk_table, std::string(kQueueService).c_str());
    lua_pushvalue(L, lambda_table);
    lua_setfield(L, velk_table, std::string(kFunctionService).c_str());
    lua_pushvalue(L, velk_table);
    lua_setglobal(L, "velk");
    return 0;
}

std::expected<std::string, std::string> read_script(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
    if (!protocol::utf8::is_valid(text))
        return std::unexpected("cannot read " + path.string() + ": stream did not contain valid UTF-8");
    return text;
}

}  // namespace

Host& host_of(lua_State* L) { return **static_cast<Host**>(lua_touserdata(L, lua_upvalueindex(1))); }

void push_closure(lua_State* L, int host_index, int (*f)(lua_State*)) {
    lua_pushvalue(L, host_index);
    lua_pushcclosure(L, f, 1);
}

std::shared_ptr<kit::Service> service_of(Host& host, std::string_view name) {
    auto it = host.services.find(name);
    return it == host.services.end() ? nullptr : it->second.lock();
}

std::expected<InterceptorTablePtr, std::string> build_velk_table(const std::filesystem::path& script,
                                                                 const core::RequestContext& context,
                                                                 const Variables& variables,
                                                                 const kit::ServiceRegistry& registry,
                                                                 std::span<const kit::ServiceRow* const> rows) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(script, ec);
    if (ec) return std::unexpected("cannot open " + script.string() + ": " + ec.message());

    auto state = std::make_shared<SetupState>();
    state->lua = lua::open_state();
    if (!state->lua) return std::unexpected(std::string("cannot create a Lua state"));
    auto table = std::make_shared<InterceptorTable>();
    lua_State* L = state->lua.get();

    auto host = std::make_unique<Host>();
    host->context = context.clone();
    host->directory = canonical.parent_path();
    for (const auto& s : registry.entries()) host->services.emplace(std::string(s->name()), s);
    host->rows.assign(rows.begin(), rows.end());
    host->executors = kit::find_implementation<kit::FunctionExecutors>(registry);
    host->queues = kit::find_implementation<kit::QueueDeclarations>(registry);
    host->functions = kit::find_implementation<kit::FunctionDeclarations>(registry);
    host->state = state;

    BuildInputs inputs{&canonical, &context, &variables, host.get(), state, table};
    lua_pushcfunction(L, build_table);
    lua_pushlightuserdata(L, &inputs);
    auto built = lua::pcall(L, 1, 0);
    if (!inputs.host) (void)host.release();  // the state owns it now
    if (!built) return std::unexpected(built.error());

    auto text = read_script(canonical);
    if (!text) return std::unexpected(text.error());
    std::string chunk_name = "@" + canonical.string();
    if (luaL_loadbuffer(L, text->data(), text->size(), chunk_name.c_str()) != LUA_OK) {
        std::string error = lua::value_text(L, -1);
        lua_pop(L, 1);
        return std::unexpected(std::move(error));
    }
    {
        // No time bound but the stop's, which ends the script as it ends
        // every deadline; a bound on what the state holds in all.
        lua::Deadline stop(L, std::chrono::steady_clock::time_point::max(), "");
        lua::MemoryBound bound(L, kSetupMemory, true);
        auto ran = lua::pcall(L, 0, 0);
        if (!ran && stop.reached()) return std::unexpected(std::string(stop.text()));
        if (!ran && bound.out_of_memory())
            return std::unexpected("not enough memory: the setup script may hold " +
                                   std::to_string(kSetupMemory >> 20) + " MiB");
        if (!ran) return std::unexpected(ran.error());
    }
    // A state that registered nothing goes with the last handle here.
    return table;
}

std::expected<std::string, std::string> reply_body_or_error(const core::Response& reply) {
    std::string body = reply.body;
    if (reply.file_body) {
        std::error_code ec;
        body = core::read_file_body(*reply.file_body, ec);
        if (ec) return std::unexpected("cannot read the reply body: " + ec.message());
    }
    if (reply.status >= 400)
        return std::unexpected("AWS request failed (" + std::to_string(reply.status) + "): " +
                               protocol::utf8::lossy(body));
    return body;
}

std::expected<boost::json::value, std::string> response_json_or_error(const core::Response& reply) {
    auto body = reply_body_or_error(reply);
    if (!body) return std::unexpected(body.error());
    if (body->empty()) return boost::json::value(nullptr);
    return protocol::json::parse(*body);
}

std::expected<boost::json::value, std::string> call_displayed(Host& host, std::string_view service,
                                                              std::string_view operation,
                                                              const boost::json::value& input) {
    auto found = service_of(host, service);
    if (!found) return std::unexpected("Service unavailable: " + std::string(service));
    auto out = found->call(host.context, operation, input);
    if (!out) return std::unexpected(out.error().display());
    return std::move(*out);
}

// ---- arguments ----

namespace {

std::string bad_argument(lua_State* L, int arg, const char* function, const char* expected) {
    return "bad argument #" + std::to_string(arg) + " to '" + function + "' (" + expected + " expected, got " +
           luaL_typename(L, arg) + ")";
}

}  // namespace

std::expected<std::string, std::string> arg_string(lua_State* L, int arg, const char* function) {
    int type = lua_type(L, arg);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::unexpected(bad_argument(L, arg, function, "string"));
    return lua::value_text(L, arg);
}

std::expected<void, std::string> arg_table(lua_State* L, int arg, const char* function, bool optional) {
    int type = lua_type(L, arg);
    if (type == LUA_TTABLE || (optional && type <= LUA_TNIL)) return {};
    return std::unexpected(bad_argument(L, arg, function, "table"));
}

std::expected<void, std::string> check_option_keys(lua_State* L, int index,
                                                   std::initializer_list<std::string_view> names) {
    if (lua_type(L, index) != LUA_TTABLE) return {};
    index = lua_absindex(L, index);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            std::string type = luaL_typename(L, -2);
            lua_pop(L, 2);
            return std::unexpected("error converting Lua " + type + " to String (expected a string option name)");
        }
        std::string key = lua::value_text(L, -2);
        lua_pop(L, 1);
        bool known = false;
        for (auto n : names) known = known || n == key;
        if (!known) {
            lua_pop(L, 1);
            return std::unexpected("Unknown setup option: " + key);
        }
    }
    return {};
}

int push_option(lua_State* L, int index, const char* key) {
    if (lua_type(L, index) != LUA_TTABLE) {
        lua_pushnil(L);
        return LUA_TNIL;
    }
    index = lua_absindex(L, index);
    lua_pushstring(L, key);
    return lua_rawget(L, index);
}

namespace {

std::string bad_option(lua_State* L, const char* key, const char* expected) {
    return std::string("error converting option ") + key + ": " + expected + " expected, got " +
           luaL_typename(L, -1);
}

}  // namespace

std::expected<std::optional<StringMap>, std::string> option_string_map(lua_State* L, int index, const char* key) {
    int type = push_option(L, index, key);
    if (type == LUA_TNIL) {
        lua_pop(L, 1);
        return std::nullopt;
    }
    if (type != LUA_TTABLE) {
        std::string e = bad_option(L, key, "table of strings");
        lua_pop(L, 1);
        return std::unexpected(std::move(e));
    }
    StringMap out;
    int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t) != 0) {
        int kt = lua_type(L, -2);
        int vt = lua_type(L, -1);
        bool ok = (kt == LUA_TSTRING || kt == LUA_TNUMBER) && (vt == LUA_TSTRING || vt == LUA_TNUMBER);
        if (!ok) {
            std::string e = std::string("error converting option ") + key + ": entries must be strings, got " +
                            luaL_typename(L, -2) + " = " + luaL_typename(L, -1);
            lua_pop(L, 3);
            return std::unexpected(std::move(e));
        }
        out[lua::value_text(L, -2)] = lua::value_text(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return out;
}

std::expected<std::optional<std::string>, std::string> option_string(lua_State* L, int index, const char* key) {
    int type = push_option(L, index, key);
    std::expected<std::optional<std::string>, std::string> out = std::nullopt;
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
        out = lua::value_text(L, -1);
    else if (type != LUA_TNIL)
        out = std::unexpected(bad_option(L, key, "string"));
    lua_pop(L, 1);
    return out;
}

std::expected<std::optional<std::int64_t>, std::string> option_integer(lua_State* L, int index, const char* key,
                                                                       std::int64_t min, std::int64_t max) {
    int type = push_option(L, index, key);
    std::expected<std::optional<std::int64_t>, std::string> out = std::nullopt;
    if (type != LUA_TNIL) {
        int is_int = 0;
        lua_Integer v = lua_tointegerx(L, -1, &is_int);
        if (!is_int)
            out = std::unexpected(bad_option(L, key, "integer"));
        else if (v < min || v > max)
            out = std::unexpected(std::string("error converting option ") + key + ": " + std::to_string(v) +
                                  " is out of range");
        else
            out = static_cast<std::int64_t>(v);
    }
    lua_pop(L, 1);
    return out;
}

std::expected<std::optional<bool>, std::string> option_bool(lua_State* L, int index, const char* key) {
    int type = push_option(L, index, key);
    std::expected<std::optional<bool>, std::string> out = std::nullopt;
    if (type == LUA_TBOOLEAN)
        out = lua_toboolean(L, -1) != 0;
    else if (type != LUA_TNIL)
        out = std::unexpected(bad_option(L, key, "boolean"));
    lua_pop(L, 1);
    return out;
}

std::expected<int, std::string> push_result(lua_State* L, const boost::json::value& value) {
    if (auto r = lua::push_json(L, value); !r) return std::unexpected(r.error());
    return 1;
}

}  // namespace velk::server::setup
