#include "server/lua/convert.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace velk::server::lua {

namespace {

// Registry key of the array metatable: the address of this object.
const char kArrayMarkerKey = 0;

constexpr const char* kTooDeep = "recursion limit exceeded";

std::expected<void, std::string> push_value(lua_State* L, const boost::json::value& v, int depth) {
    if (!lua_checkstack(L, 3)) return std::unexpected(std::string("Lua stack overflow"));
    switch (v.kind()) {
        case boost::json::kind::null:
            push_null(L);
            return {};
        case boost::json::kind::bool_:
            lua_pushboolean(L, v.get_bool() ? 1 : 0);
            return {};
        case boost::json::kind::int64:
            lua_pushinteger(L, static_cast<lua_Integer>(v.get_int64()));
            return {};
        case boost::json::kind::uint64: {
            std::uint64_t u = v.get_uint64();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max()))
                lua_pushinteger(L, static_cast<lua_Integer>(u));
            else
                lua_pushnumber(L, static_cast<lua_Number>(u));
            return {};
        }
        case boost::json::kind::double_:
            lua_pushnumber(L, v.get_double());
            return {};
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            lua_pushlstring(L, s.data(), s.size());
            return {};
        }
        case boost::json::kind::array: {
            if (depth >= kMaxDepth) return std::unexpected(std::string(kTooDeep));
            const auto& a = v.get_array();
            lua_createtable(L, static_cast<int>(std::min<std::size_t>(a.size(), 1u << 20)), 0);
            lua_Integer i = 1;
            for (const auto& e : a) {
                if (auto r = push_value(L, e, depth + 1); !r) {
                    lua_pop(L, 1);
                    return r;
                }
                lua_rawseti(L, -2, i++);
            }
            mark_array(L, -1);
            return {};
        }
        case boost::json::kind::object: {
            if (depth >= kMaxDepth) return std::unexpected(std::string(kTooDeep));
            const auto& o = v.get_object();
            lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(o.size(), 1u << 20)));
            for (const auto& m : o) {
                lua_pushlstring(L, m.key().data(), m.key().size());
                if (auto r = push_value(L, m.value(), depth + 1); !r) {
                    lua_pop(L, 2);
                    return r;
                }
                lua_rawset(L, -3);
            }
            return {};
        }
    }
    return std::unexpected(std::string("unsupported JSON value"));
}

std::expected<boost::json::value, std::string> read_value(lua_State* L, int index, int depth) {
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return boost::json::value(nullptr);
        case LUA_TBOOLEAN:
            return boost::json::value(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) return boost::json::value(static_cast<std::int64_t>(lua_tointeger(L, index)));
            {
                // JSON has no NaN or infinity; such a float is null.
                double d = lua_tonumber(L, index);
                if (!std::isfinite(d)) return boost::json::value(nullptr);
                return boost::json::value(d);
            }
        case LUA_TSTRING: {
            std::size_t n = 0;
            const char* s = lua_tolstring(L, index, &n);
            return boost::json::value(boost::json::string(s, n));
        }
        case LUA_TLIGHTUSERDATA:
            if (lua_touserdata(L, index) == nullptr) return boost::json::value(nullptr);
            break;
        case LUA_TTABLE: {
            if (depth >= kMaxDepth) return std::unexpected(std::string(kTooDeep));
            if (!lua_checkstack(L, 4)) return std::unexpected(std::string("Lua stack overflow"));
            lua_Unsigned n = lua_rawlen(L, index);
            if (n != 0 || is_marked_array(L, index)) {
                boost::json::array a;
                a.reserve(static_cast<std::size_t>(std::min<lua_Unsigned>(n, 1u << 20)));
                for (lua_Unsigned i = 1; i <= n; ++i) {
                    lua_rawgeti(L, index, static_cast<lua_Integer>(i));
                    auto e = read_value(L, -1, depth + 1);
                    lua_pop(L, 1);
                    if (!e) return std::unexpected(std::move(e.error()));
                    a.push_back(std::move(*e));
                }
                return boost::json::value(std::move(a));
            }
            boost::json::object o;
            lua_pushnil(L);
            while (lua_next(L, index) != 0) {
                if (lua_type(L, -2) != LUA_TSTRING) {
                    std::string type = luaL_typename(L, -2);
                    lua_pop(L, 2);
                    return std::unexpected("unsupported table key type `" + type + "`");
                }
                std::size_t kn = 0;
                const char* k = lua_tolstring(L, -2, &kn);
                auto e = read_value(L, -1, depth + 1);
                if (!e) {
                    lua_pop(L, 2);
                    return std::unexpected(std::move(e.error()));
                }
                o[boost::json::string_view(k, kn)] = std::move(*e);
                lua_pop(L, 1);
            }
            return boost::json::value(std::move(o));
        }
        default:
            break;
    }
    return std::unexpected("unsupported value type `" + std::string(luaL_typename(L, index)) + "`");
}

}  // namespace

void push_null(lua_State* L) { lua_pushlightuserdata(L, nullptr); }

bool is_null(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == nullptr;
}

void push_array_marker(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "array");
    lua_setfield(L, -2, "__name");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey);
}

void mark_array(lua_State* L, int index) {
    index = lua_absindex(L, index);
    push_array_marker(L);
    lua_setmetatable(L, index);
}

bool is_marked_array(lua_State* L, int index) {
    index = lua_absindex(L, index);
    if (!lua_getmetatable(L, index)) return false;
    push_array_marker(L);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

std::expected<void, std::string> push_json(lua_State* L, const boost::json::value& value) {
    return push_value(L, value, 0);
}

std::expected<boost::json::value, std::string> to_json(lua_State* L, int index) { return read_value(L, index, 0); }

}  // namespace velk::server::lua
