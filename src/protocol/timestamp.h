// Timestamps on the wire: whole seconds since 1970-01-01T00:00:00 UTC in a
// signed 64-bit integer, turned into and read from the text forms the
// protocols use. Proleptic Gregorian calendar, no leap seconds, floor
// division for times before 1970.
//
//   format_iso8601(0)         == "1970-01-01T00:00:00Z"
//   format_iso8601_millis(0)  == "1970-01-01T00:00:00.000Z"
//   format_http_date(0)       == "Thu, 01 Jan 1970 00:00:00 GMT"
//   parse_timestamp("2023-11-14T22:13:20Z") == 1700000000
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::protocol::timestamp {

std::string format_iso8601(std::int64_t seconds);
std::string format_iso8601_millis(std::int64_t seconds);
std::string format_http_date(std::int64_t seconds);
inline std::string format_http_date_of(const std::int64_t& seconds) { return format_http_date(seconds); }

// Reads epoch seconds (a decimal number, truncated and saturated), ISO 8601
// (only when the text contains "T"; a fraction and a "+" offset are ignored)
// or an HTTP date (weekday and zone ignored), tried in that order on the
// trimmed text. Calendar fields are not range-checked: month 13 is January of
// the next year. Nothing when no form reads.
std::optional<std::int64_t> parse_timestamp(std::string_view text);
inline std::optional<std::int64_t> parse(std::string_view text) { return parse_timestamp(text); }

// Days since 1970-01-01 of a civil date, and back (any year).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace velk::protocol::timestamp
