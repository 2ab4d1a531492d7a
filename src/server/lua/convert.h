// JSON values in and out of Lua.
//
// JSON null is the null sentinel (a light userdata holding the null
// pointer, `velk.null` in scripts), never nil, so that a null member of an
// object survives the trip. Arrays become tables 1..n carrying the state's
// shared array metatable (the array marker), so an empty array stays an
// array on the way back; an empty table without the marker is {}.
//
// JSON to Lua: integers that fit a signed 64-bit integer become Lua
// integers, larger unsigned ones and every other number floats; nesting
// deeper than kMaxDepth fails with "recursion limit exceeded". A float that
// is not finite comes back as null.
// Lua to JSON: nil and the sentinel are null; a table with the marker or
// with a non-zero raw length is an array of its elements 1..n, any other
// table an object whose keys must be strings; functions, threads and other
// userdata fail with "unsupported value type `{type}`"; a table nested in
// itself ends at the depth limit.
//
// Neither direction raises a Lua error: failures come back as text, and the
// stack is as it was (plus the pushed value on success).
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>

struct lua_State;

namespace velk::server::lua {

inline constexpr int kMaxDepth = 128;

void push_null(lua_State* L);
bool is_null(lua_State* L, int index);

// The state's array metatable, created on first use.
void push_array_marker(lua_State* L);
// Sets the array marker as the metatable of the table at `index`.
void mark_array(lua_State* L, int index);
bool is_marked_array(lua_State* L, int index);

std::expected<void, std::string> push_json(lua_State* L, const boost::json::value& value);
std::expected<boost::json::value, std::string> to_json(lua_State* L, int index);

}  // namespace velk::server::lua
