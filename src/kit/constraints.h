// The constraints a service model sets on a request's top-level parameters
// (a name's length and characters), checked by the query entry before the
// operation runs, so that a value the cloud refuses is refused here too,
// with its ValidationError, and never stored. The tables are generated from
// the model (`"constraints"` of a tools/shapes config).
#pragma once

#include "core/error.h"
#include "protocol/query.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace velk::kit {

struct ParameterConstraint {
    std::string_view operation;
    std::string_view parameter;
    // Characters (code points); `max` < 0: unbounded.
    std::int64_t min = 0;
    std::int64_t max = -1;
    // The model's pattern, matched against the whole value. Patterns of one
    // character class repeated ("[\w+=,.@-]+", "[\u0009\u0020-\u007E]*") are
    // checked; a pattern of another form is not (only the lengths).
    std::string_view pattern;
    // Whether the parameter names a thing already stored (GetUser's
    // UserName) rather than making a name (CreateUser's, UpdateUser's
    // NewUserName): then the rule refuses only a value under which nothing
    // is stored (`StoredName`), so that what an earlier build stored under a
    // name the rule now refuses stays readable and deletable.
    bool names_stored = false;
};

// Whether something is stored under `value` as `operation`'s `parameter`
// names it: asked only of a value that breaks a rule of a parameter that
// `names_stored`. None given: every rule refuses.
using StoredName =
    std::function<bool(std::string_view operation, std::string_view parameter, std::string_view value)>;

// The first constraint of `operation` that a given parameter (its first pair)
// breaks, in table order, as 400 ValidationError "1 validation error
// detected: Value '{value}' at '{parameter, first letter lower case}' failed
// to satisfy constraint: Member must ..." (the value as `protocol::quotable`
// quotes it); an absent parameter breaks none, nor one that `names_stored`
// a value `stored` finds.
core::Result<void> check_constraints(std::span<const ParameterConstraint> constraints, std::string_view operation,
                                     const protocol::Pairs& params, const StoredName& stored = {});

// The same for an in-process call: the input's top-level string members.
core::Result<void> check_constraints(std::span<const ParameterConstraint> constraints, std::string_view operation,
                                     const boost::json::value& input, const StoredName& stored = {});

// A service's `stores_name` (the same question as `StoredName`, with the
// caller's context) as a `StoredName`; none for a state without one.
template <class State, class Context>
StoredName stored_names_of(const State& state, const Context& ctx) {
    if constexpr (requires { state.stores_name(ctx, std::string_view(), std::string_view(), std::string_view()); }) {
        return [&state, &ctx](std::string_view operation, std::string_view parameter, std::string_view value) {
            return state.stores_name(ctx, operation, parameter, value);
        };
    } else {
        return {};
    }
}

// Whether the whole of `value` (UTF-8) matches `pattern`; nothing when the
// pattern is of a form not checked.
std::optional<bool> matches_pattern(std::string_view pattern, std::string_view value);

}  // namespace velk::kit
