// Event patterns: which events a rule receives. A pattern is a JSON object
// whose members test members of the event (arrays of alternatives, nested
// patterns, "$or" of patterns); an alternative is a literal compared for
// equality or an operator object ("prefix", "suffix", "equals-ignore-case",
// "exists", "numeric", "anything-but").
//
// The compiled pattern is the validated JSON value itself: publishing
// compiles every enabled rule's pattern anew and keeps nothing between
// calls. Pure functions; safe from any thread.
#pragma once

#include "core/error.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace velk::events::pattern {

// Parses `text` as JSON and validates it; every fault is 400
// "InvalidEventPatternException" with the message naming the first fault.
core::Result<boost::json::value> compile_event_pattern(std::string_view text);
core::Result<void> validate_pattern(const boost::json::value& pattern);

// Whether `event` satisfies every member of `pattern` (the empty pattern
// matches everything, also an event that is not an object).
bool matches_event(const boost::json::value& pattern, const boost::json::value& event);
// One member (`key`, `value`) of a pattern against one level of the event.
bool match_field(const boost::json::value& current, std::string_view key, const boost::json::value& value);
// One alternative against one event value; `event_value` null when the
// member is absent.
bool match_operator(const boost::json::value& alternative, const boost::json::value* event_value);

}  // namespace velk::events::pattern
