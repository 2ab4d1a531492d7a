// The Lua side of a Lua service: preparing its state, the `velk` table its
// scripts see, the documents functions of a handler call, and running one
// handler inside a transaction of the service's database.
//
// Lua here is built as C: an error longjmps over C++ frames. Every C
// function below does its C++ work inside `raising`, the binding's
// trampoline raising text or an AWS error, and every call into Lua is
// protected.
#include "server/lua_service/host.h"

#include "core/sha256.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "server/lua/call.h"
#include "server/lua/convert.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <lua.hpp>

#include <array>
#include <chrono>
#include <new>
#include <variant>

namespace velk::server::lua_service {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr auto kHandlerDeadline = std::chrono::seconds(5);
// What a handler (or the loading of a script) may allocate above what the
// service's state holds.
constexpr std::size_t kHandlerMemory = std::size_t{256} << 20;
constexpr const char* kTimedOut = "Lua service timed out";
constexpr const char* kAwsErrorMeta = "velk.AwsError";
constexpr const char* kCurrentDocuments = "velk.current_documents";

constexpr std::string_view kDocumentsTableSql =
    "CREATE TABLE documents (namespace TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY "
    "KEY(namespace,id))";
constexpr std::array<core::store::Migration, 1> kDocumentMigrations{{{1, kDocumentsTableSql}}};

constexpr std::string_view kGetSql = "SELECT body FROM documents WHERE namespace=?1 AND id=?2";
constexpr std::string_view kPutSql =
    "INSERT INTO documents(namespace,id,body) VALUES (?1,?2,?3) ON CONFLICT(namespace,id) DO UPDATE SET "
    "body=excluded.body";
constexpr std::string_view kDeleteSql = "DELETE FROM documents WHERE namespace=?1 AND id=?2";
constexpr std::string_view kListSql = "SELECT body FROM documents WHERE namespace=?1 ORDER BY id";

// --- AWS errors carried through Lua errors ---------------------------------------------

int aws_error_gc(lua_State* L) {
    if (auto* e = static_cast<core::AwsError*>(luaL_testudata(L, 1, kAwsErrorMeta))) e->~AwsError();
    return 0;
}

int aws_error_tostring(lua_State* L) {
    auto* e = static_cast<core::AwsError*>(luaL_testudata(L, 1, kAwsErrorMeta));
    if (!e) return 0;
    {
        std::string text = e->display();
        lua_pushlstring(L, text.data(), text.size());
    }
    return 1;
}

// Pushes a full userdata owning `error`, recognised again by `lua_failure`.
void push_aws_error(lua_State* L, core::AwsError error) {
    void* p = lua_newuserdatauv(L, sizeof(core::AwsError), 0);
    new (p) core::AwsError(std::move(error));
    if (luaL_newmetatable(L, kAwsErrorMeta)) {
        lua_pushcfunction(L, aws_error_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, aws_error_tostring);
        lua_setfield(L, -2, "__tostring");
    }
    lua_setmetatable(L, -2);
}

// The error value on top of the stack as an AwsError; popped.
core::AwsError lua_failure(lua_State* L) {
    if (auto* e = static_cast<core::AwsError*>(luaL_testudata(L, -1, kAwsErrorMeta))) {
        core::AwsError copy = *e;
        lua_pop(L, 1);
        return copy;
    }
    std::string text = lua::value_text(L, -1);
    lua_pop(L, 1);
    return core::AwsError::receiver_owned(500, "InternalFailure", "Lua service: " + text);
}

// What a C function raises: a message, or an AWS error.
using Raise = std::variant<std::string, core::AwsError>;
template <class T>
using Step = std::expected<T, Raise>;

template <class Body>
int raising(lua_State* L, Body&& body) noexcept {
    return lua::trampoline(L, std::forward<Body>(body), [](lua_State* L, Raise&& failure) {
        if (auto* text = std::get_if<std::string>(&failure))
            lua_pushlstring(L, text->data(), text->size());
        else
            push_aws_error(L, std::move(std::get<core::AwsError>(failure)));
    });
}

std::unexpected<Raise> raise(std::string text) { return std::unexpected<Raise>(std::move(text)); }

std::string bad_argument(lua_State* L, int index, std::string_view function, std::string_view expected) {
    return fmt::format("bad argument #{} to '{}' ({} expected, got {})", index, function, expected,
                       luaL_typename(L, index));
}

// A string argument: a string, or a number taken as its text; UTF-8.
Step<std::string> string_arg(lua_State* L, int index, std::string_view function) {
    int t = lua_type(L, index);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) return raise(bad_argument(L, index, function, "string"));
    lua_pushvalue(L, index);
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out(s, n);
    lua_pop(L, 1);
    if (!protocol::utf8::is_valid(out))
        return raise(fmt::format("bad argument #{} to '{}' (invalid UTF-8 string)", index, function));
    return out;
}

bool absent(lua_State* L, int index) { return lua_isnoneornil(L, index); }

// --- the velk table -------------------------------------------------------------------

int velk_array(lua_State* L) {
    lua_newtable(L);
    lua::mark_array(L, -1);
    return 1;
}

int velk_id(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto prefix = string_arg(L, 1, "id");
        if (!prefix) return std::unexpected(std::move(prefix.error()));
        std::string uuid = core::new_uuid_string();
        std::string id = *prefix;
        for (char c : uuid) {
            if (c == '-') continue;
            if (id.size() == prefix->size() + 12) break;
            id += c;
        }
        lua_pushlstring(L, id.data(), id.size());
        return 1;
    });
}

int velk_error(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto code = string_arg(L, 1, "error");
        if (!code) return std::unexpected(std::move(code.error()));
        auto message = string_arg(L, 2, "error");
        if (!message) return std::unexpected(std::move(message.error()));
        std::int64_t status = 400;
        if (!absent(L, 3)) {
            int exact = 0;
            lua_Integer v = lua_type(L, 3) == LUA_TNUMBER ? lua_tointegerx(L, 3, &exact) : 0;
            if (!exact || v < 0 || v > 65535) return raise(bad_argument(L, 3, "error", "integer from 0 to 65535"));
            status = v;
        }
        return std::unexpected<Raise>(
            core::AwsError::sender_owned(static_cast<std::uint16_t>(status), *code, std::move(*message)));
    });
}

int velk_uuid(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        std::string uuid = core::new_uuid_string();
        lua_pushlstring(L, uuid.data(), uuid.size());
        return 1;
    });
}

int velk_sha256(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto text = string_arg(L, 1, "sha256");
        if (!text) return std::unexpected(std::move(text.error()));
        std::string out = core::sha256_hex(*text);
        lua_pushlstring(L, out.data(), out.size());
        return 1;
    });
}

int velk_decode_base64(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto text = string_arg(L, 1, "decode_base64");
        if (!text) return std::unexpected(std::move(text.error()));
        // Canonical padding: whole groups of four, "=" only at the end.
        std::optional<std::string> bytes;
        if (text->size() % 4 == 0) bytes = protocol::base64::decode(*text);
        if (!bytes) return raise("invalid base64 text");
        std::string decoded = protocol::utf8::lossy(*bytes);
        lua_pushlstring(L, decoded.data(), decoded.size());
        return 1;
    });
}

int velk_json_decode(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto text = string_arg(L, 1, "json_decode");
        if (!text) return std::unexpected(std::move(text.error()));
        std::string code = "InvalidParameterException";
        if (!absent(L, 2)) {
            auto given = string_arg(L, 2, "json_decode");
            if (!given) return std::unexpected(std::move(given.error()));
            code = std::move(*given);
        }
        auto value = protocol::json::parse(*text);
        if (!value) return std::unexpected<Raise>(core::AwsError::sender_owned(400, code, "Invalid JSON document"));
        if (auto pushed = lua::push_json(L, *value); !pushed) return raise(std::move(pushed.error()));
        return 1;
    });
}

// --- modules from the bundle ------------------------------------------------------------

// A `require` searcher that finds "a.b" as "a/b.lua" or "a/b/init.lua" in
// the bundle and nowhere else. Upvalue 1: the Bundle (light userdata).
int bundle_searcher(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        const auto* bundle = static_cast<const Bundle*>(lua_touserdata(L, lua_upvalueindex(1)));
        auto name = string_arg(L, 1, "require");
        if (!name) return std::unexpected(std::move(name.error()));
        std::string base = *name;
        for (char& c : base)
            if (c == '.') c = '/';
        std::string tried;
        for (const std::string& candidate : {base + ".lua", base + "/init.lua"}) {
            if (!is_safe_bundle_path(candidate)) continue;
            auto text = bundle->read(candidate);
            if (!text) {
                tried += fmt::format("\n\tno file '{}' in the bundle", candidate);
                continue;
            }
            std::string chunk = "@" + candidate;
            if (luaL_loadbufferx(L, text->data(), text->size(), chunk.c_str(), "t") != LUA_OK) {
                std::string why = lua::value_text(L, -1);
                lua_pop(L, 1);
                return raise(fmt::format("error loading module '{}' from the bundle:\n\t{}", *name, why));
            }
            lua_pushlstring(L, candidate.data(), candidate.size());
            return 2;
        }
        if (tried.empty()) tried = "\n\tno module name usable as a bundle path";
        lua_pushlstring(L, tried.data(), tried.size());
        return 1;
    });
}

// Run protected on a fresh state: the velk table, and `require` limited to
// preloaded modules and the bundle. Argument 1: the Bundle.
int install_service_api(lua_State* L) {
    void* bundle = lua_touserdata(L, 1);
    lua_newtable(L);
    const std::pair<const char*, lua_CFunction> functions[] = {
        {"array", velk_array},   {"id", velk_id},
        {"error", velk_error},   {"uuid", velk_uuid},
        {"sha256", velk_sha256}, {"decode_base64", velk_decode_base64},
        {"json_decode", velk_json_decode},
    };
    for (const auto& [name, fn] : functions) {
        lua_pushcfunction(L, fn);
        lua_setfield(L, -2, name);
    }
    lua_setglobal(L, "velk");
    lua::set_module_path(L, "");
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "searchers");
    lua_pushlightuserdata(L, bundle);
    lua_pushcclosure(L, bundle_searcher, 1);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);
    return 0;
}

// --- documents --------------------------------------------------------------------------

// The connection a documents table works on; null once its handler call
// has ended.
struct DocumentScope {
    core::sqlite::Connection* connection;
};

Step<core::sqlite::Connection*> scope_connection(lua_State* L) {
    auto* scope = static_cast<DocumentScope*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (!scope || !scope->connection)
        return raise("documents functions are only valid during the handler call they were given to");
    return scope->connection;
}

Step<std::pair<std::string, std::string>> key_args(lua_State* L, std::string_view function) {
    auto ns = string_arg(L, 1, function);
    if (!ns) return std::unexpected(std::move(ns.error()));
    auto id = string_arg(L, 2, function);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::pair{std::move(*ns), std::move(*id)};
}

int documents_get(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto conn = scope_connection(L);
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto key = key_args(L, "get");
        if (!key) return std::unexpected(std::move(key.error()));
        auto row = (*conn)->query_one<std::string>(kGetSql, key->first, key->second);
        if (!row) return raise(row.error().message);
        if (!*row) {
            lua_pushnil(L);
            return 1;
        }
        auto value = protocol::json::parse(**row);
        if (!value) return raise(value.error());
        if (auto pushed = lua::push_json(L, *value); !pushed) return raise(std::move(pushed.error()));
        return 1;
    });
}

int documents_put(lua_State* L) {
    lua_settop(L, 3);
    return raising(L, [&]() -> Step<int> {
        auto conn = scope_connection(L);
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto key = key_args(L, "put");
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = lua::to_json(L, 3);
        if (!value) return raise(std::move(value.error()));
        auto done = (*conn)->execute(kPutSql, key->first, key->second, protocol::json::write(*value));
        if (!done) return raise(done.error().message);
        return 0;
    });
}

int documents_delete(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto conn = scope_connection(L);
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto key = key_args(L, "delete");
        if (!key) return std::unexpected(std::move(key.error()));
        auto done = (*conn)->execute(kDeleteSql, key->first, key->second);
        if (!done) return raise(done.error().message);
        return 0;
    });
}

int documents_list(lua_State* L) {
    return raising(L, [&]() -> Step<int> {
        auto conn = scope_connection(L);
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto ns = string_arg(L, 1, "list");
        if (!ns) return std::unexpected(std::move(ns.error()));
        auto rows = (*conn)->query_all<std::string>(kListSql, *ns);
        if (!rows) return raise(rows.error().message);
        json::array items;
        for (const std::string& body : *rows) {
            auto value = protocol::json::parse(body);
            if (!value) return raise(value.error());
            items.push_back(std::move(*value));
        }
        if (auto pushed = lua::push_json(L, json::value(std::move(items))); !pushed)
            return raise(std::move(pushed.error()));
        return 1;
    });
}

// --- one handler call ---------------------------------------------------------------------

struct HandlerCall {
    core::sqlite::Connection* connection = nullptr;
    const core::RequestContext* context = nullptr;
    const json::value* input = nullptr;
    json::value result;
};

void set_string_field(lua_State* L, const char* name, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, name);
}

// Run protected. Argument 1: the HandlerCall; argument 2: the handler.
int call_handler(lua_State* L) {
    auto* call = static_cast<HandlerCall*>(lua_touserdata(L, 1));
    auto* scope = static_cast<DocumentScope*>(lua_newuserdatauv(L, sizeof(DocumentScope), 0));
    scope->connection = call->connection;
    // Kept where the caller finds it to end the scope, whatever the script
    // did with the table.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kCurrentDocuments);
    int scope_index = lua_gettop(L);

    lua_pushvalue(L, 2);
    lua_createtable(L, 0, 3);
    set_string_field(L, "account_id", call->context->account_id);
    set_string_field(L, "region", call->context->region);
    set_string_field(L, "request_id", call->context->request_id);
    bool failed = false;
    {
        auto pushed = lua::push_json(L, *call->input);
        if (!pushed) {
            lua_pushlstring(L, pushed.error().data(), pushed.error().size());
            failed = true;
        }
    }
    if (failed) return lua_error(L);
    lua_createtable(L, 0, 4);
    const std::pair<const char*, lua_CFunction> functions[] = {
        {"get", documents_get}, {"put", documents_put}, {"delete", documents_delete}, {"list", documents_list}};
    for (const auto& [name, fn] : functions) {
        lua_pushvalue(L, scope_index);
        lua_pushcclosure(L, fn, 1);
        lua_setfield(L, -2, name);
    }
    lua_call(L, 3, 1);
    {
        auto result = lua::to_json(L, -1);
        if (result) {
            call->result = std::move(*result);
        } else {
            lua_pushlstring(L, result.error().data(), result.error().size());
            failed = true;
        }
    }
    if (failed) return lua_error(L);
    return 0;
}

void end_documents_scope(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kCurrentDocuments);
    if (auto* scope = static_cast<DocumentScope*>(lua_touserdata(L, -1))) scope->connection = nullptr;
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kCurrentDocuments);
}

// --- preparation -----------------------------------------------------------------------

// Loads `text` as a chunk named "@{path}" and runs it under the deadline;
// `results` values stay on the stack.
core::Result<void> run_chunk(lua_State* L, const std::string& path, const std::string& text, bool expression_first,
                             int results) {
    std::string chunk = "@" + path;
    int loaded = LUA_ERRSYNTAX;
    if (expression_first) {
        std::string expression = "return " + text;
        loaded = luaL_loadbufferx(L, expression.data(), expression.size(), chunk.c_str(), "t");
        if (loaded != LUA_OK) lua_pop(L, 1);
    }
    if (loaded != LUA_OK) loaded = luaL_loadbufferx(L, text.data(), text.size(), chunk.c_str(), "t");
    if (loaded != LUA_OK) return core::fail(lua_failure(L));
    int status;
    {
        lua::Deadline deadline(L, Clock::now() + kHandlerDeadline, kTimedOut);
        lua::MemoryBound bound(L, kHandlerMemory);
        status = lua::pcall_keep_error(L, 0, results);
    }
    if (status != LUA_OK) return core::fail(lua_failure(L));
    return {};
}

core::AwsError lua_service_error(std::string text) {
    return core::AwsError::receiver_owned(500, "InternalFailure", "Lua service: " + text);
}

core::Result<LuaRuntime> prepare(LuaServiceHost& service) {
    const ServiceSpec& spec = service.spec();
    auto script = read_bundle_file(service.bundle(), spec.script);
    if (!script) return core::fail(std::move(script.error()));
    LuaRuntime runtime;
    runtime.lua = lua::open_state();
    lua_State* L = runtime.lua.get();
    if (!L) return core::fail(lua_service_error("not enough memory"));
    lua_pushcfunction(L, install_service_api);
    lua_pushlightuserdata(L, const_cast<Bundle*>(&service.bundle()));
    if (lua::pcall_keep_error(L, 1, 0) != LUA_OK) return core::fail(lua_failure(L));
    if (spec.common) {
        auto common = read_bundle_file(service.bundle(), *spec.common);
        if (!common) return core::fail(std::move(common.error()));
        if (auto r = run_chunk(L, *spec.common, *common, false, 0); !r) return core::fail(std::move(r.error()));
    }
    if (auto r = run_chunk(L, spec.script, *script, true, 1); !r) return core::fail(std::move(r.error()));
    if (!lua_istable(L, -1)) {
        std::string type = luaL_typename(L, -1);
        lua_pop(L, 1);
        return core::fail(lua_service_error("bad conversion: the service script gave " + type + ", not a table"));
    }
    runtime.handlers = luaL_ref(L, LUA_REGISTRYINDEX);
    auto db = core::store::open_and_migrate(service.store(), spec.name, kDocumentMigrations);
    if (!db) return core::fail(std::move(db.error()));
    runtime.database = std::move(*db);
    return runtime;
}

}  // namespace

core::Result<json::value> run_lua_service(LuaServiceHost& service, const core::RequestContext& ctx,
                                          std::string_view operation, const json::value& input) {
    std::lock_guard lock(service.runtime_mutex());
    auto& slot = service.runtime_slot();
    if (!slot) {
        auto prepared = prepare(service);
        if (!prepared) return core::fail(std::move(prepared.error()));
        slot = std::move(*prepared);
    }
    lua_State* L = slot->lua.get();
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot->handlers);
    lua_pushlstring(L, operation.data(), operation.size());
    lua_rawget(L, -2);
    lua_remove(L, 1);
    if (lua_isnil(L, 1)) {
        lua_settop(L, 0);
        return core::fail(core::error::not_implemented(service.name(), operation));
    }
    if (!lua_isfunction(L, 1)) {
        std::string type = luaL_typename(L, 1);
        lua_settop(L, 0);
        return core::fail(lua_service_error(fmt::format("bad conversion: the handler of {} is a {}, not a function",
                                                        operation, type)));
    }
    HandlerCall call;
    call.context = &ctx;
    call.input = &input;
    auto result = core::store::with_raw_transaction(
        *slot->database, [&](core::sqlite::Connection& conn) -> core::Result<json::value> {
            call.connection = &conn;
            lua_pushcfunction(L, call_handler);
            lua_pushlightuserdata(L, &call);
            lua_pushvalue(L, 1);
            int status;
            {
                lua::Deadline deadline(L, Clock::now() + kHandlerDeadline, kTimedOut);
                lua::MemoryBound bound(L, kHandlerMemory);
                status = lua::pcall_keep_error(L, 2, 0);
            }
            end_documents_scope(L);
            if (status != LUA_OK) return core::fail(lua_failure(L));
            return std::move(call.result);
        });
    lua_settop(L, 0);
    return result;
}

core::Result<void> reset_documents(LuaServiceHost& service) {
    std::lock_guard lock(service.runtime_mutex());
    core::store::Store& store = service.store();
    std::shared_ptr<core::store::RawConnection> db;
    if (auto& slot = service.runtime_slot()) db = slot->database;
    if (!db) db = store.raw_connection(service.name());
    if (!db) {
        const auto& dir = store.data_dir();
        if (!dir) return {};
        std::error_code ec;
        if (!std::filesystem::exists(*dir / (std::string(service.name()) + ".db"), ec)) return {};
        auto opened = core::store::open_and_migrate(store, service.name(), kDocumentMigrations);
        if (!opened) return core::fail(std::move(opened.error()));
        db = std::move(*opened);
    }
    return core::store::with_raw_transaction(*db, [](core::sqlite::Connection& conn) -> core::Result<void> {
        auto done = conn.execute("DELETE FROM documents");
        if (!done) return core::fail(std::move(done.error()));
        return {};
    });
}

}  // namespace velk::server::lua_service
