#include "kit/constraints.h"

#include "protocol/errors.h"
#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::kit {

namespace {

// One character class: ranges of code points, and "\w" and "\d" as the
// model's Java patterns read them (ASCII only).
struct CharClass {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool holds(std::uint32_t c) const {
        for (const auto& [lo, hi] : ranges)
            if (c >= lo && c <= hi) return true;
        return false;
    }
};

// One item of a class at `p[i]`: a literal, an escaped literal, "\uXXXX"
// (as many hex digits as follow, up to six: the models write U+10000 as
// "\u10000"), or "\w"/"\d" (a set, `set` filled and nothing returned).
std::optional<std::uint32_t> class_item(std::string_view p, std::size_t& i, CharClass& set, bool& ok) {
    ok = true;
    if (p[i] != '\\') return static_cast<unsigned char>(p[i++]);
    if (++i >= p.size()) return ok = false, std::nullopt;
    const char e = p[i++];
    if (e == 'w') {
        set.ranges.insert(set.ranges.end(), {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'_', '_'}});
        return std::nullopt;
    }
    if (e == 'd') {
        set.ranges.emplace_back('0', '9');
        return std::nullopt;
    }
    if (e == 'u') {
        std::uint32_t v = 0;
        const char* first = p.data() + i;
        auto [end, ec] = std::from_chars(first, first + std::min<std::size_t>(6, p.size() - i), v, 16);
        if (ec != std::errc{} || end - first < 4) return ok = false, std::nullopt;
        i += static_cast<std::size_t>(end - first);
        return v;
    }
    if (std::string_view("-/.\\[]+*^$").find(e) != std::string_view::npos) return static_cast<unsigned char>(e);
    return ok = false, std::nullopt;
}

// "^"? "[" items "]" ("+" | "*") "$"?: the class and whether it may be empty.
std::optional<std::pair<CharClass, bool>> parse_repeated_class(std::string_view p) {
    if (p.starts_with('^')) p.remove_prefix(1);
    if (p.ends_with('$')) p.remove_suffix(1);
    if (p.size() < 4 || p.front() != '[' || p[1] == '^') return std::nullopt;
    const char quant = p.back();
    if ((quant != '+' && quant != '*') || p[p.size() - 2] != ']') return std::nullopt;
    std::string_view body = p.substr(1, p.size() - 3);
    CharClass set;
    std::size_t i = 0;
    while (i < body.size()) {
        bool ok = true;
        auto lo = class_item(body, i, set, ok);
        if (!ok) return std::nullopt;
        if (!lo) continue;
        std::uint32_t hi = *lo;
        if (i + 1 < body.size() && body[i] == '-') {
            ++i;
            auto end = class_item(body, i, set, ok);
            if (!ok || !end) return std::nullopt;
            hi = *end;
        }
        set.ranges.emplace_back(*lo, hi);
    }
    return std::pair{std::move(set), quant == '*'};
}

core::AwsError broken(std::string_view parameter, std::string_view value, std::string_view rule) {
    std::string field(parameter);
    if (!field.empty() && field[0] >= 'A' && field[0] <= 'Z') field[0] = static_cast<char>(field[0] - 'A' + 'a');
    return core::AwsError::sender_error(
        400, "ValidationError",
        fmt::format("1 validation error detected: Value '{}' at '{}' failed to satisfy constraint: Member must {}",
                    protocol::quotable(value), field, rule));
}

}  // namespace

std::optional<bool> matches_pattern(std::string_view pattern, std::string_view value) {
    auto parsed = parse_repeated_class(pattern);
    if (!parsed) return std::nullopt;
    const std::u32string points = protocol::utf8::code_points(value);
    if (points.empty()) return parsed->second;
    for (char32_t c : points)
        if (!parsed->first.holds(c)) return false;
    return true;
}

namespace {

// The rule `value` breaks; none.
std::optional<std::string> broken_rule(const ParameterConstraint& c, std::string_view value) {
    const auto length = static_cast<std::int64_t>(protocol::utf8::code_points(value).size());
    if (length < c.min) return fmt::format("have length greater than or equal to {}", c.min);
    if (c.max >= 0 && length > c.max) return fmt::format("have length less than or equal to {}", c.max);
    if (!c.pattern.empty() && matches_pattern(c.pattern, value) == false)
        return fmt::format("satisfy regular expression pattern: {}", c.pattern);
    return std::nullopt;
}

template <class Find>
core::Result<void> check_each(std::span<const ParameterConstraint> constraints, std::string_view operation,
                              Find find, const StoredName& stored) {
    for (const ParameterConstraint& c : constraints) {
        if (c.operation != operation) continue;
        std::optional<std::string_view> value = find(c.parameter);
        if (!value) continue;
        auto rule = broken_rule(c, *value);
        if (!rule) continue;
        if (c.names_stored && stored && stored(operation, c.parameter, *value)) continue;
        return core::fail(broken(c.parameter, *value, *rule));
    }
    return {};
}

}  // namespace

core::Result<void> check_constraints(std::span<const ParameterConstraint> constraints, std::string_view operation,
                                     const protocol::Pairs& params, const StoredName& stored) {
    return check_each(
        constraints, operation, [&](std::string_view name) { return protocol::find_pair(params, name); }, stored);
}

core::Result<void> check_constraints(std::span<const ParameterConstraint> constraints, std::string_view operation,
                                     const boost::json::value& input, const StoredName& stored) {
    const boost::json::object* members = input.if_object();
    return check_each(constraints, operation, [&](std::string_view name) -> std::optional<std::string_view> {
        if (!members) return std::nullopt;
        const boost::json::value* v = members->if_contains(name);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string_view(v->get_string());
    }, stored);
}

}  // namespace velk::kit
