// The table functions of a state that can loop long inside one C call:
// table.move over any range, table.insert and table.remove over a length a
// `__len` metamethod makes up, and table.sort of a large table. None of
// their loops runs a Lua instruction the hook could stop, nor needs to
// allocate (`table.move({}, 1, 1e12, 2)` sets nil after nil).
//
// They are Lua 5.4's own, step for step (argument checks through luaL_check*,
// the same error texts, the same order of reads and writes and the same
// pivots), with one addition: their loops look at the run's deadline.
// Written as C, as patterns.cpp: a Lua error longjmps through these frames.
#include "server/lua/guard.h"

#include <lua.hpp>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace velk::server::lua {

namespace {

constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kLength = 4;

int check_field(lua_State* L, const char* key, int n) {
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or anything whose metatable gives what `what` needs.
void check_table(lua_State* L, int arg, int what) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    int n = 1;
    if (lua_getmetatable(L, arg) && (!(what & kRead) || check_field(L, "__index", ++n)) &&
        (!(what & kWrite) || check_field(L, "__newindex", ++n)) && (!(what & kLength) || check_field(L, "__len", ++n))) {
        lua_pop(L, n);
    } else {
        luaL_checktype(L, arg, LUA_TTABLE);
    }
}

lua_Integer length_of(lua_State* L, int arg, int what) {
    check_table(L, arg, what | kLength);
    return luaL_len(L, arg);
}

int tinsert(lua_State* L) {
    lua_Integer pos;
    lua_Integer e = length_of(L, 1, kRead | kWrite);
    e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // first empty element
    switch (lua_gettop(L)) {
        case 2:
            pos = e;
            break;
        case 3: {
            pos = luaL_checkinteger(L, 2);
            luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                          "position out of bounds");
            std::uint32_t steps = 0;
            for (lua_Integer i = e; i > pos; i--) {
                check_deadline(L, steps, 0x3FF);
                lua_geti(L, 1, i - 1);
                lua_seti(L, 1, i);
            }
            break;
        }
        default:
            return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int tremove(lua_State* L) {
    lua_Integer size = length_of(L, 1, kRead | kWrite);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    if (pos != size)
        // Argument 1, as Lua 5.4.4 names it.
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds");
    lua_geti(L, 1, pos);
    std::uint32_t steps = 0;
    for (; pos < size; pos++) {
        check_deadline(L, steps, 0x3FF);
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

int tmove(lua_State* L) {
    lua_Integer f = luaL_checkinteger(L, 2);
    lua_Integer e = luaL_checkinteger(L, 3);
    lua_Integer t = luaL_checkinteger(L, 4);
    int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
    check_table(L, 1, kRead);
    check_table(L, tt, kWrite);
    if (e >= f) {
        luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
        lua_Integer n = e - f + 1;
        luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        std::uint32_t steps = 0;
        if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < n; i++) {
                check_deadline(L, steps, 0x3FF);
                lua_geti(L, 1, f + i);
                lua_seti(L, tt, t + i);
            }
        } else {
            for (lua_Integer i = n - 1; i >= 0; i--) {
                check_deadline(L, steps, 0x3FF);
                lua_geti(L, 1, f + i);
                lua_seti(L, tt, t + i);
            }
        }
    }
    lua_pushvalue(L, tt);
    return 1;
}

using Index = unsigned int;
constexpr Index kRandomLimit = 100u;

// A pivot seed from the clock, as the standard library takes one.
unsigned int randomize_pivot() {
    std::clock_t c = std::clock();
    std::time_t t = std::time(nullptr);
    constexpr std::size_t kc = sizeof(c) / sizeof(unsigned int), kt = sizeof(t) / sizeof(unsigned int);
    unsigned int buff[kc + kt];
    std::memcpy(buff, &c, kc * sizeof(unsigned int));
    std::memcpy(buff + kc, &t, kt * sizeof(unsigned int));
    unsigned int rnd = 0;
    for (unsigned int v : buff) rnd += v;
    return rnd;
}

struct Sort {
    lua_State* L;
    std::uint32_t steps;
};

void set2(lua_State* L, Index i, Index j) {
    lua_seti(L, 1, i);
    lua_seti(L, 1, j);
}

int sort_comp(Sort* s, int a, int b) {
    lua_State* L = s->L;
    check_deadline(L, s->steps, 0x3FF);
    if (lua_isnil(L, 2)) return lua_compare(L, a, b, LUA_OPLT);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, a - 1);
    lua_pushvalue(L, b - 2);
    lua_call(L, 2, 1);
    int res = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return res;
}

Index partition(Sort* s, Index lo, Index up) {
    lua_State* L = s->L;
    Index i = lo;
    Index j = up - 1;
    for (;;) {
        while (lua_geti(L, 1, ++i), sort_comp(s, -1, -2)) {
            if (i == up - 1) luaL_error(L, "invalid order function for sorting");
            lua_pop(L, 1);
        }
        while (lua_geti(L, 1, --j), sort_comp(s, -3, -1)) {
            if (j < i) luaL_error(L, "invalid order function for sorting");
            lua_pop(L, 1);
        }
        if (j < i) {
            lua_pop(L, 1);
            set2(L, up - 1, i);
            return i;
        }
        set2(L, i, j);
    }
}

Index choose_pivot(Index lo, Index up, unsigned int rnd) {
    Index r4 = (up - lo) / 4;
    return rnd % (r4 * 2) + (lo + r4);
}

void auxsort(Sort* s, Index lo, Index up, unsigned int rnd) {
    lua_State* L = s->L;
    while (lo < up) {
        Index p;
        Index n;
        lua_geti(L, 1, lo);
        lua_geti(L, 1, up);
        if (sort_comp(s, -1, -2))
            set2(L, lo, up);
        else
            lua_pop(L, 2);
        if (up - lo == 1) break;
        if (up - lo < kRandomLimit || rnd == 0)
            p = (lo + up) / 2;
        else
            p = choose_pivot(lo, up, rnd);
        lua_geti(L, 1, p);
        lua_geti(L, 1, lo);
        if (sort_comp(s, -2, -1)) {
            set2(L, p, lo);
        } else {
            lua_pop(L, 1);
            lua_geti(L, 1, up);
            if (sort_comp(s, -1, -2))
                set2(L, p, up);
            else
                lua_pop(L, 2);
        }
        if (up - lo == 2) break;
        lua_geti(L, 1, p);
        lua_pushvalue(L, -1);
        lua_geti(L, 1, up - 1);
        set2(L, p, up - 1);
        p = partition(s, lo, up);
        if (p - lo < up - p) {
            auxsort(s, lo, p - 1, rnd);
            n = p - lo;
            lo = p + 1;
        } else {
            auxsort(s, p + 1, up, rnd);
            n = up - p;
            up = p - 1;
        }
        if ((up - lo) / 128 > n) rnd = randomize_pivot();
    }
}

int tsort(lua_State* L) {
    lua_Integer n = length_of(L, 1, kRead | kWrite);
    if (n > 1) {
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
        lua_settop(L, 2);
        Sort s{L, 0};
        auxsort(&s, 1, static_cast<Index>(n), 0);
    }
    return 0;
}

}  // namespace

void install_bounded_tables(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"insert", tinsert}, {"remove", tremove}, {"move", tmove}, {"sort", tsort}, {nullptr, nullptr},
    };
    lua_getglobal(L, LUA_TABLIBNAME);
    if (lua_istable(L, -1)) luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
}

}  // namespace velk::server::lua
