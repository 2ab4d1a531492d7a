// The string and table functions of a state that can run long inside one C
// call, in velk's own form: the pattern functions (find, match, gmatch,
// gsub) with a matcher of our own that looks at the run's deadline as it
// works (a backtracking pattern can take longer than the universe), and
// string.rep and table.sort, which keep the standard code but are held to
// what the run may still allocate and to its deadline.
//
// The matcher follows the pattern language of the Lua 5.4 manual (classes,
// sets, the four repetitions, captures and position captures, %b, %f, back
// references, anchors). A malformed pattern fails with the manual's words.
#include "server/lua/call.h"
#include "server/lua/guard.h"

#include <lua.hpp>

#include <cctype>
#include <cstdint>
#include <expected>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>

namespace velk::server::lua {

namespace {

constexpr int kMaxCaptures = 32;
constexpr int kMaxDepth = 200;
constexpr std::ptrdiff_t kOpen = -1;      // a capture not yet closed
constexpr std::ptrdiff_t kPosition = -2;  // a position capture

// For every byte the classes it is in (a bit per class), read once from
// the C library's tables (the "C" locale, as the server runs); and for
// every class letter its bit (-1: not a class) and whether it is the
// upper-case complement.
struct ClassTable {
    std::uint16_t bits[256];
    std::int8_t letter[256];
    bool complement[256];
    ClassTable() {
        for (int c = 0; c < 256; ++c) {
            bits[c] = static_cast<std::uint16_t>(
                (std::isalpha(c) ? 1 << 0 : 0) | (std::iscntrl(c) ? 1 << 1 : 0) | (std::isdigit(c) ? 1 << 2 : 0) |
                (std::isgraph(c) ? 1 << 3 : 0) | (std::islower(c) ? 1 << 4 : 0) | (std::ispunct(c) ? 1 << 5 : 0) |
                (std::isspace(c) ? 1 << 6 : 0) | (std::isupper(c) ? 1 << 7 : 0) | (std::isalnum(c) ? 1 << 8 : 0) |
                (std::isxdigit(c) ? 1 << 9 : 0));
            letter[c] = -1;
            complement[c] = false;
        }
        const char* letters = "acdglpsuwx";
        for (int i = 0; letters[i]; ++i) {
            letter[static_cast<unsigned char>(letters[i])] = static_cast<std::int8_t>(i);
            letter[static_cast<unsigned char>(letters[i] - 'a' + 'A')] = static_cast<std::int8_t>(i);
            complement[static_cast<unsigned char>(letters[i] - 'a' + 'A')] = true;
        }
    }
};
const ClassTable kClasses;

// The deadline passed while matching.
struct Expired {};
// A malformed pattern or a bad capture: the message.
struct Malformed {
    std::string text;
};

class Matcher {
public:
    Matcher(Guard& guard, std::string_view subject, std::string_view pattern)
        : guard_(guard), begin_(subject.data()), end_(subject.data() + subject.size()), pend_(pattern.data() + pattern.size()) {}

    // The end of a match of the pattern from `p` at `s`, or null.
    const char* run(const char* s, const char* p) {
        level = 0;
        depth_ = 0;
        return match(s, p);
    }

    int level = 0;
    struct Capture {
        const char* at;
        std::ptrdiff_t length;
    } captures[kMaxCaptures];

    const char* begin() const { return begin_; }
    const char* end() const { return end_; }

    // One step of work; now and then the deadline is looked at.
    void tick() {
        if ((++steps_ & 0xFFF) == 0 && guard_.passed()) throw Expired{};
    }

private:
    struct Depth {
        explicit Depth(int& d) : d_(d) {
            if (++d_ > kMaxDepth) throw Malformed{"pattern too complex"};
        }
        ~Depth() { --d_; }
        int& d_;
    };

    // Past the single class that starts at `p`.
    const char* class_end(const char* p) const {
        char c = *p++;
        if (c == '%') {
            if (p >= pend_) throw Malformed{"malformed pattern (ends with '%')"};
            return p + 1;
        }
        if (c == '[') {
            if (p < pend_ && *p == '^') ++p;
            // The first character of a set is itself even when it is ']'.
            do {
                if (p >= pend_) throw Malformed{"malformed pattern (missing ']')"};
                char d = *p++;
                if (d == '%') {
                    if (p >= pend_) throw Malformed{"malformed pattern (missing ']')"};
                    ++p;
                }
            } while (p >= pend_ || *p != ']');
            return p + 1;
        }
        return p;
    }

    static bool in_class(unsigned char c, unsigned char cl) {
        const int bit = kClasses.letter[cl];
        if (bit < 0) return cl == c;
        const bool r = (kClasses.bits[c] >> bit) & 1;
        return kClasses.complement[cl] ? !r : r;
    }

    // `p` at the set's '[', `last` at its closing ']'.
    static bool in_set(unsigned char c, const char* p, const char* last) {
        bool negate = false;
        ++p;
        if (*p == '^') {
            negate = true;
            ++p;
        }
        for (; p < last; ++p) {
            if (*p == '%' && p + 1 < last) {
                ++p;
                if (in_class(c, static_cast<unsigned char>(*p))) return !negate;
            } else if (p + 2 < last && p[1] == '-') {
                if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) return !negate;
                p += 2;
            } else if (static_cast<unsigned char>(*p) == c) {
                return !negate;
            }
        }
        return negate;
    }

    // Whether the subject byte at `s` is one of the class from `p` to `ep`.
    bool single(const char* s, const char* p, const char* ep) const {
        if (s >= end_) return false;
        auto c = static_cast<unsigned char>(*s);
        switch (*p) {
            case '.': return true;
            case '%': return in_class(c, static_cast<unsigned char>(p[1]));
            case '[': return in_set(c, p, ep - 1);
            default: return static_cast<unsigned char>(*p) == c;
        }
    }

    const char* greedy(const char* s, const char* p, const char* ep) {
        std::ptrdiff_t n = 0;
        while (single(s + n, p, ep)) {
            tick();
            ++n;
        }
        for (; n >= 0; --n) {
            if (const char* r = match(s + n, ep + 1)) return r;
        }
        return nullptr;
    }

    const char* lazy(const char* s, const char* p, const char* ep) {
        for (;;) {
            if (const char* r = match(s, ep + 1)) return r;
            if (!single(s, p, ep)) return nullptr;
            ++s;
        }
    }

    const char* open_capture(const char* s, const char* p, std::ptrdiff_t kind) {
        if (level >= kMaxCaptures) throw Malformed{"too many captures"};
        captures[level] = {s, kind};
        ++level;
        const char* r = match(s, p);
        if (!r) --level;
        return r;
    }

    const char* close_capture(const char* s, const char* p) {
        int open = level - 1;
        while (open >= 0 && captures[open].length != kOpen) --open;
        if (open < 0) throw Malformed{"invalid pattern capture"};
        captures[open].length = s - captures[open].at;
        const char* r = match(s, p);
        if (!r) captures[open].length = kOpen;
        return r;
    }

    const char* balanced(const char* s, const char* p) {
        if (p + 1 >= pend_) throw Malformed{"malformed pattern (missing arguments to '%b')"};
        if (s >= end_ || *s != *p) return nullptr;
        const char open = p[0], close = p[1];
        int depth = 1;
        while (++s < end_) {
            tick();
            if (*s == close) {
                if (--depth == 0) return s + 1;
            } else if (*s == open) {
                ++depth;
            }
        }
        return nullptr;
    }

    const char* back_reference(const char* s, char digit) {
        int i = digit - '1';
        if (i < 0 || i >= level || captures[i].length == kOpen)
            throw Malformed{std::string("invalid capture index %") + std::to_string(i + 1)};
        auto length = static_cast<std::size_t>(captures[i].length);
        if (static_cast<std::size_t>(end_ - s) >= length && std::memcmp(captures[i].at, s, length) == 0)
            return s + length;
        return nullptr;
    }

    const char* match(const char* s, const char* p) {
        Depth depth(depth_);
        for (;;) {
            tick();
            if (p == pend_) return s;
            switch (*p) {
                case '(':
                    if (p + 1 < pend_ && p[1] == ')') return open_capture(s, p + 2, kPosition);
                    return open_capture(s, p + 1, kOpen);
                case ')':
                    return close_capture(s, p + 1);
                case '$':
                    if (p + 1 == pend_) return s == end_ ? s : nullptr;
                    break;
                case '%':
                    if (p + 1 < pend_ && p[1] == 'b') {
                        s = balanced(s, p + 2);
                        if (!s) return nullptr;
                        p += 4;
                        continue;
                    }
                    if (p + 1 < pend_ && p[1] == 'f') {
                        p += 2;
                        if (p >= pend_ || *p != '[') throw Malformed{"missing '[' after '%f' in pattern"};
                        const char* ep = class_end(p);
                        auto before = static_cast<unsigned char>(s == begin_ ? '\0' : s[-1]);
                        auto here = static_cast<unsigned char>(s < end_ ? *s : '\0');
                        if (in_set(before, p, ep - 1) || !in_set(here, p, ep - 1)) return nullptr;
                        p = ep;
                        continue;
                    }
                    if (p + 1 < pend_ && std::isdigit(static_cast<unsigned char>(p[1]))) {
                        s = back_reference(s, p[1]);
                        if (!s) return nullptr;
                        p += 2;
                        continue;
                    }
                    break;
                default:
                    break;
            }
            const char* ep = class_end(p);
            const char repeat = ep < pend_ ? *ep : '\0';
            if (!single(s, p, ep)) {
                if (repeat == '*' || repeat == '?' || repeat == '-') {
                    p = ep + 1;
                    continue;
                }
                return nullptr;
            }
            switch (repeat) {
                case '?':
                    if (const char* r = match(s + 1, ep + 1)) return r;
                    p = ep + 1;
                    continue;
                case '+': return greedy(s + 1, p, ep);
                case '*': return greedy(s, p, ep);
                case '-': return lazy(s, p, ep);
                default:
                    ++s;
                    p = ep;
                    continue;
            }
        }
    }

    Guard& guard_;
    const char* begin_;
    const char* end_;
    const char* pend_;
    int depth_ = 0;
    std::uint64_t steps_ = 0;
};

// What a body of the functions below fails with: a text, or the Lua error
// value already on top of the stack (from a replacement function). A text
// gets the caller's position in front, as the standard functions' errors
// do, unless it is the end of a bound, whose text callers match exactly.
struct Failure {
    std::string text;
    bool on_stack = false;
    bool bare = false;
};

struct PushFailure {
    void operator()(lua_State* L, const Failure& f) const {
        if (f.on_stack) return;
        if (!f.bare) luaL_where(L, 1);
        lua_pushlstring(L, f.text.data(), f.text.size());
        if (!f.bare) lua_concat(L, 2);
    }
};

using Count = std::expected<int, Failure>;

Failure fail(std::string text) { return Failure{std::move(text)}; }
Failure bound_ended(std::string text) { return Failure{std::move(text), false, true}; }

std::string_view arg_text(lua_State* L, int arg) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, arg, &n);
    return {s, n};
}

// Reads a string argument as the standard functions do (a number is taken
// as its text), or the standard error.
std::expected<std::string_view, Failure> string_arg(lua_State* L, int arg, const char* name) {
    int t = lua_type(L, arg);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) return arg_text(L, arg);
    return std::unexpected(fail("bad argument #" + std::to_string(arg) + " to '" + name + "' (string expected, got " +
                                (t == LUA_TNONE ? "no value" : lua_typename(L, t)) + ")"));
}

std::expected<lua_Integer, Failure> integer_arg(lua_State* L, int arg, const char* name, lua_Integer otherwise) {
    if (lua_isnoneornil(L, arg)) return otherwise;
    int ok = 0;
    lua_Integer v = lua_tointegerx(L, arg, &ok);
    if (ok) return v;
    const char* what = lua_type(L, arg) == LUA_TNUMBER || lua_type(L, arg) == LUA_TSTRING ? "number has no integer representation"
                                                                                           : "number expected";
    return std::unexpected(fail("bad argument #" + std::to_string(arg) + " to '" + name + "' (" + what + ")"));
}

// The 0-based start from a 1-based `init` as the standard functions read it;
// past the end + 1: none.
std::optional<std::size_t> start_of(lua_Integer init, std::size_t length) {
    if (init > 0) {
        if (static_cast<lua_Unsigned>(init) > length + 1) return std::nullopt;
        return static_cast<std::size_t>(init - 1);
    }
    if (init == 0) return 0;
    if (static_cast<lua_Unsigned>(-(init + 1)) >= length) return 0;
    return length - static_cast<std::size_t>(-init);
}

bool has_specials(std::string_view p) { return p.find_first_of("^$*+?.([%-") != std::string_view::npos; }

// Pushes capture `i` of the match from `s` to `e` (the whole match when the
// pattern has none and `i` is 0).
std::expected<void, Failure> push_capture(lua_State* L, const Matcher& m, int i, const char* s, const char* e) {
    if (i >= m.level) {
        if (i != 0) return std::unexpected(fail("invalid capture index %" + std::to_string(i + 1)));
        lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
        return {};
    }
    const auto& c = m.captures[i];
    if (c.length == kOpen) return std::unexpected(fail("unfinished capture"));
    if (c.length == kPosition) {
        lua_pushinteger(L, static_cast<lua_Integer>(c.at - m.begin()) + 1);
        return {};
    }
    lua_pushlstring(L, c.at, static_cast<std::size_t>(c.length));
    return {};
}

// Pushes every capture (the whole match when there is none): their count.
Count push_captures(lua_State* L, const Matcher& m, const char* s, const char* e, bool whole_if_none) {
    int n = m.level == 0 && whole_if_none ? 1 : m.level;
    if (!lua_checkstack(L, n)) return std::unexpected(fail("too many captures"));
    for (int i = 0; i < n; ++i)
        if (auto r = push_capture(L, m, i, s, e); !r) return std::unexpected(r.error());
    return n;
}

template <class Body>
int bounded(lua_State* L, Body&& body) noexcept {
    return trampoline(
        L,
        [&]() -> Count {
            try {
                return body();
            } catch (const Expired&) {
                return std::unexpected(bound_ended(guard_of(L).expired_text()));
            } catch (const Malformed& m) {
                return std::unexpected(fail(m.text));
            }
        },
        PushFailure{});
}

int find_or_match(lua_State* L, bool find, const char* name) {
    return bounded(L, [&]() -> Count {
        auto s = string_arg(L, 1, name);
        if (!s) return std::unexpected(s.error());
        auto p = string_arg(L, 2, name);
        if (!p) return std::unexpected(p.error());
        auto init = integer_arg(L, 3, name, 1);
        if (!init) return std::unexpected(init.error());
        auto start = start_of(*init, s->size());
        if (!start) {
            lua_pushnil(L);
            return 1;
        }
        if (find && (lua_toboolean(L, 4) || !has_specials(*p))) {
            // memmem's time is linear in what it reads.
            const void* at = p->empty() ? s->data() + *start
                                        : ::memmem(s->data() + *start, s->size() - *start, p->data(), p->size());
            if (!at) {
                lua_pushnil(L);
                return 1;
            }
            auto from = static_cast<const char*>(at) - s->data();
            lua_pushinteger(L, static_cast<lua_Integer>(from) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(from + p->size()));
            return 2;
        }
        Matcher m(guard_of(L), *s, *p);
        const char* pat = p->data();
        bool anchored = !p->empty() && *pat == '^';
        if (anchored) ++pat;
        const char* at = s->data() + *start;
        do {
            m.tick();
            if (const char* e = m.run(at, pat)) {
                if (!find) return push_captures(L, m, at, e, true);
                lua_pushinteger(L, static_cast<lua_Integer>(at - s->data()) + 1);
                lua_pushinteger(L, static_cast<lua_Integer>(e - s->data()));
                auto n = push_captures(L, m, nullptr, nullptr, false);
                if (!n) return n;
                return *n + 2;
            }
        } while (at++ < m.end() && !anchored);
        lua_pushnil(L);
        return 1;
    });
}

int velk_find(lua_State* L) { return find_or_match(L, true, "find"); }
int velk_match(lua_State* L) { return find_or_match(L, false, "match"); }

// gmatch's iterator: upvalues subject, pattern, next position (0-based),
// end of the last match (-1: none).
int gmatch_step(lua_State* L) {
    return bounded(L, [&]() -> Count {
        std::string_view s = arg_text(L, lua_upvalueindex(1));
        std::string_view p = arg_text(L, lua_upvalueindex(2));
        auto position = static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
        lua_Integer last = lua_tointeger(L, lua_upvalueindex(4));
        Matcher m(guard_of(L), s, p);
        for (const char* at = s.data() + position; at <= m.end(); ++at) {
            m.tick();
            const char* e = m.run(at, p.data());
            if (e && (last < 0 || e != s.data() + last)) {
                auto end = static_cast<lua_Integer>(e - s.data());
                lua_pushinteger(L, end);
                lua_replace(L, lua_upvalueindex(3));
                lua_pushinteger(L, end);
                lua_replace(L, lua_upvalueindex(4));
                return push_captures(L, m, at, e, true);
            }
        }
        lua_pushinteger(L, static_cast<lua_Integer>(s.size()) + 1);
        lua_replace(L, lua_upvalueindex(3));
        return 0;
    });
}

int velk_gmatch(lua_State* L) {
    return bounded(L, [&]() -> Count {
        auto s = string_arg(L, 1, "gmatch");
        if (!s) return std::unexpected(s.error());
        auto p = string_arg(L, 2, "gmatch");
        if (!p) return std::unexpected(p.error());
        auto init = integer_arg(L, 3, "gmatch", 1);
        if (!init) return std::unexpected(init.error());
        auto start = start_of(*init, s->size()).value_or(s->size() + 1);
        lua_settop(L, 2);
        lua_tostring(L, 1);
        lua_tostring(L, 2);
        lua_pushinteger(L, static_cast<lua_Integer>(start));
        lua_pushinteger(L, -1);
        lua_pushcclosure(L, gmatch_step, 4);
        return 1;
    });
}

// Looks up t[k] with metamethods, as a function to run protected.
int index_table(lua_State* L) {
    lua_gettable(L, 1);
    return 1;
}

// Adds the replacement of one match to `out`.
std::expected<void, Failure> replace(lua_State* L, const Matcher& m, const char* s, const char* e, std::string& out) {
    int kind = lua_type(L, 3);
    if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
        std::string_view r = arg_text(L, 3);
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (r[i] != '%') {
                out += r[i];
                continue;
            }
            if (++i == r.size()) return std::unexpected(fail("invalid use of '%' in replacement string"));
            char d = r[i];
            if (d == '%') {
                out += '%';
            } else if (d == '0') {
                out.append(s, static_cast<std::size_t>(e - s));
            } else if (std::isdigit(static_cast<unsigned char>(d))) {
                if (auto c = push_capture(L, m, d - '1', s, e); !c) return std::unexpected(c.error());
                std::size_t n = 0;
                const char* t = lua_tolstring(L, -1, &n);
                out.append(t, n);
                lua_pop(L, 1);
            } else {
                return std::unexpected(fail("invalid use of '%' in replacement string"));
            }
        }
        return {};
    }
    if (!lua_checkstack(L, m.level + 3)) return std::unexpected(fail("too many captures"));
    int status;
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        auto n = push_captures(L, m, s, e, true);
        if (!n) return std::unexpected(n.error());
        status = pcall_keep_error(L, *n, 1);
    } else {
        lua_pushcfunction(L, index_table);
        lua_pushvalue(L, 3);
        if (auto c = push_capture(L, m, 0, s, e); !c) return std::unexpected(c.error());
        status = pcall_keep_error(L, 2, 1);
    }
    if (status != LUA_OK) return std::unexpected(Failure{{}, true});
    if (!lua_toboolean(L, -1)) {
        out.append(s, static_cast<std::size_t>(e - s));
    } else if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        std::size_t n = 0;
        const char* t = lua_tolstring(L, -1, &n);
        out.append(t, n);
    } else {
        std::string type = luaL_typename(L, -1);
        lua_pop(L, 1);
        return std::unexpected(fail("invalid replacement value (a " + type + ")"));
    }
    lua_pop(L, 1);
    return {};
}

int velk_gsub(lua_State* L) {
    return bounded(L, [&]() -> Count {
        auto s = string_arg(L, 1, "gsub");
        if (!s) return std::unexpected(s.error());
        auto p = string_arg(L, 2, "gsub");
        if (!p) return std::unexpected(p.error());
        int kind = lua_type(L, 3);
        if (kind != LUA_TNUMBER && kind != LUA_TSTRING && kind != LUA_TFUNCTION && kind != LUA_TTABLE)
            return std::unexpected(fail(std::string("bad argument #3 to 'gsub' (string/function/table expected, got ") +
                                        (kind == LUA_TNONE ? "no value" : lua_typename(L, kind)) + ")"));
        auto most = integer_arg(L, 4, "gsub", static_cast<lua_Integer>(s->size()) + 1);
        if (!most) return std::unexpected(most.error());
        Guard& guard = guard_of(L);
        Matcher m(guard, *s, *p);
        const char* pat = p->data();
        bool anchored = !p->empty() && *pat == '^';
        if (anchored) ++pat;
        // Built outside Lua's allocator: held to what the run may still
        // allocate, since it becomes a Lua string at the end.
        std::string out;
        const char* at = s->data();
        const char* last = nullptr;
        lua_Integer count = 0;
        while (count < *most) {
            m.tick();
            const char* e = m.run(at, pat);
            if (e && e != last) {
                ++count;
                if (auto r = replace(L, m, at, e, out); !r) return std::unexpected(r.error());
                at = last = e;
            } else if (at < m.end()) {
                out += *at++;
            } else {
                break;
            }
            if (out.size() > guard.room()) {
                guard.refused_memory = true;
                return std::unexpected(bound_ended("not enough memory"));
            }
            if (anchored) break;
        }
        out.append(at, static_cast<std::size_t>(m.end() - at));
        lua_pushlstring(L, out.data(), out.size());
        lua_pushinteger(L, count);
        return 2;
    });
}

// string.rep with the standard code, once the result is known to fit what
// the run may still allocate (an empty result is made here: the standard
// loop would copy nothing `n` times). Plain C: the standard function may
// raise a Lua error through it.
int velk_rep(lua_State* L) {
    std::size_t l = 0, lsep = 0;
    luaL_checklstring(L, 1, &l);
    lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || (l == 0 && lsep == 0)) {
        lua_pushliteral(L, "");
        return 1;
    }
    Guard& g = guard_of(L);
    const std::size_t room = g.room();
    const auto times = static_cast<lua_Unsigned>(n);
    if (l + lsep < l || (l + lsep) > room / times) {
        g.refused_memory = true;
        lua_pushliteral(L, "not enough memory");
        return lua_error(L);
    }
    if (g.passed()) {
        lua_pushstring(L, g.expired_text());
        return lua_error(L);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// The comparison table.sort uses for a large table given none: the
// standard order, and the deadline looked at now and then (a sort's
// comparisons run no Lua instructions). Plain C, as above.
int sort_less(lua_State* L) {
    auto ticks = static_cast<lua_Integer>(lua_tointeger(L, lua_upvalueindex(1))) + 1;
    lua_pushinteger(L, ticks);
    lua_replace(L, lua_upvalueindex(1));
    if ((ticks & 0xFFF) == 0) {
        Guard& g = guard_of(L);
        if (g.passed()) {
            lua_pushstring(L, g.expired_text());
            return lua_error(L);
        }
    }
    lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
    return 1;
}

int velk_sort(lua_State* L) {
    constexpr lua_Unsigned kLarge = 4096;
    if (lua_type(L, 1) == LUA_TTABLE && lua_isnoneornil(L, 2) && lua_rawlen(L, 1) > kLarge) {
        lua_settop(L, 1);
        lua_pushinteger(L, 0);
        lua_pushcclosure(L, sort_less, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

// Replaces `name` in the table on top of the stack by `f`, which gets the
// standard function as its upvalue.
void wrap(lua_State* L, const char* name, lua_CFunction f) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, f, 1);
    lua_setfield(L, -2, name);
}

}  // namespace

void install_bounded_library(lua_State* L) {
    lua_getglobal(L, LUA_STRLIBNAME);
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, velk_find);
        lua_setfield(L, -2, "find");
        lua_pushcfunction(L, velk_match);
        lua_setfield(L, -2, "match");
        lua_pushcfunction(L, velk_gmatch);
        lua_setfield(L, -2, "gmatch");
        lua_pushcfunction(L, velk_gsub);
        lua_setfield(L, -2, "gsub");
        wrap(L, "rep", velk_rep);
    }
    lua_pop(L, 1);
    lua_getglobal(L, LUA_TABLIBNAME);
    if (lua_istable(L, -1)) wrap(L, "sort", velk_sort);
    lua_pop(L, 1);
}

}  // namespace velk::server::lua
