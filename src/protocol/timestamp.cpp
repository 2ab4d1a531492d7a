#include "protocol/timestamp.h"

#include "protocol/scalars.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace velk::protocol::timestamp {

namespace {

constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Split {
    std::int64_t days;
    std::int64_t second_of_day;
};

Split split(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    return {days, rem};
}

// The year zero-padded to four characters in all, sign included ("-001").
void append_year(std::string& out, std::int64_t year) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
    out.append(buf, static_cast<std::size_t>(n));
}

void append2(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// "HH:MM:SS" of a second of the day.
void append_clock(std::string& out, std::int64_t second_of_day) {
    append2(out, second_of_day / 3600);
    out.push_back(':');
    append2(out, second_of_day / 60 % 60);
    out.push_back(':');
    append2(out, second_of_day % 60);
}

std::string iso(std::int64_t seconds, bool millis) {
    Split s = split(seconds);
    CivilDate d = civil_from_days(s.days);
    std::string out;
    out.reserve(24);
    append_year(out, d.year);
    out.push_back('-');
    append2(out, d.month);
    out.push_back('-');
    append2(out, d.day);
    out.push_back('T');
    append_clock(out, s.second_of_day);
    out += millis ? ".000Z" : "Z";
    return out;
}

std::vector<std::string_view> split_at(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Length of the character at `i` when it is Unicode white space, else 0.
std::size_t space_at(std::string_view text, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) return 0;
    return utf8::trim(text.substr(i, len)).empty() ? len : 0;
}

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = space_at(text, i)) {
            i += n;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && space_at(text, j) == 0) ++j;
        parts.push_back(text.substr(i, j - i));
        i = j;
    }
    return parts;
}

std::optional<std::int64_t> int_piece(std::string_view s) { return parse_i64_exact(s); }

// Wrapping arithmetic: overflow in the final sum is not detected.
std::int64_t combine(std::int64_t days, std::int64_t h, std::int64_t m, std::int64_t s) {
    using U = std::uint64_t;
    U total = static_cast<U>(days) * 86400u + static_cast<U>(h) * 3600u + static_cast<U>(m) * 60u + static_cast<U>(s);
    return static_cast<std::int64_t>(total);
}

std::optional<std::int64_t> parse_number(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (ascii_iequals(t, "nan")) return 0;
    if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity")) {
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    std::size_t i = 0;
    std::string_view int_digits, frac_digits, exp_digits;
    bool exp_negative = false;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    int_digits = t.substr(start, i - start);
    if (i < t.size() && t[i] == '.') {
        ++i;
        start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        frac_digits = t.substr(start, i - start);
    }
    if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            exp_negative = t[i] == '-';
            ++i;
        }
        start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        exp_digits = t.substr(start, i - start);
        if (exp_digits.empty()) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // Rebuild a plain form that from_chars reads the same on every platform.
    std::string norm;
    norm.reserve(t.size() + 8);
    if (negative) norm.push_back('-');
    norm += int_digits.empty() ? std::string_view("0") : int_digits;
    norm.push_back('.');
    norm += frac_digits.empty() ? std::string_view("0") : frac_digits;
    if (!exp_digits.empty()) {
        norm.push_back('e');
        if (exp_negative) norm.push_back('-');
        // Cap absurd exponents; the value saturates or vanishes either way.
        norm += exp_digits.size() > 6 ? std::string_view("999999") : exp_digits;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(norm.data(), norm.data() + norm.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Overflow saturates; underflow is zero. Tell them apart by the
        // exponent's sign when there is one, else it was large.
        bool tiny = exp_negative && !exp_digits.empty();
        if (tiny) return 0;
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    if (ec != std::errc()) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> parse_iso(std::string_view text) {
    std::size_t t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> date = split_at(text.substr(0, t), '-');
    if (date.size() < 3) return std::nullopt;
    auto year = int_piece(date[0]);
    auto month = int_piece(date[1]);
    auto day = int_piece(date[2]);
    if (!year || !month || !day) return std::nullopt;
    std::string_view time = text.substr(t + 1);
    while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
    time = time.substr(0, time.find_first_of("+."));
    std::vector<std::string_view> hms = split_at(time, ':');
    if (hms.size() < 2) return std::nullopt;
    auto hour = int_piece(hms[0]);
    auto minute = int_piece(hms[1]);
    std::optional<std::int64_t> second = std::int64_t{0};
    if (hms.size() >= 3) second = int_piece(hms[2]);
    if (!hour || !minute || !second) return std::nullopt;
    return combine(days_from_civil(*year, *month, *day), *hour, *minute, *second);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    std::size_t comma = text.find(", ");
    if (comma != std::string_view::npos) text = text.substr(comma + 2);
    std::vector<std::string_view> parts = split_whitespace(text);
    if (parts.size() < 4) return std::nullopt;
    auto day = int_piece(parts[0]);
    if (!day) return std::nullopt;
    std::int64_t month = 0;
    for (int i = 0; i < 12; ++i) {
        if (ascii_iequals(parts[1], kMonths[i])) month = i + 1;
    }
    if (month == 0) return std::nullopt;
    auto year = int_piece(parts[2]);
    if (!year) return std::nullopt;
    std::vector<std::string_view> hms = split_at(parts[3], ':');
    if (hms.size() < 3) return std::nullopt;
    auto hour = int_piece(hms[0]);
    auto minute = int_piece(hms[1]);
    auto second = int_piece(hms[2]);
    if (!hour || !minute || !second) return std::nullopt;
    return combine(days_from_civil(*year, month, *day), *hour, *minute, *second);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // 128-bit intermediates so that absurd field values wrap instead of
    // invoking undefined behaviour.
    using W = __int128;
    W y = static_cast<W>(year) - (month <= 2 ? 1 : 0);
    W m = month;
    W era = (y >= 0 ? y : y - 399) / 400;
    W yoe = y - era * 400;
    W doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<W>(day) - 1;
    W doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    W days = era * 146097 + doe - 719468;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(days)));
}

CivilDate civil_from_days(std::int64_t days) {
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string format_iso8601(std::int64_t seconds) { return iso(seconds, false); }
std::string format_iso8601_millis(std::int64_t seconds) { return iso(seconds, true); }

std::string format_http_date(std::int64_t seconds) {
    Split s = split(seconds);
    CivilDate d = civil_from_days(s.days);
    std::int64_t wd = s.days % 7;
    if (wd < 0) wd += 7;
    std::string out;
    out.reserve(32);
    out += kWeekdays[wd];
    out += ", ";
    append2(out, d.day);
    out.push_back(' ');
    out += kMonths[d.month - 1];
    out.push_back(' ');
    append_year(out, d.year);
    out.push_back(' ');
    append_clock(out, s.second_of_day);
    out += " GMT";
    return out;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
    text = utf8::trim(text);
    if (auto n = parse_number(text)) return n;
    if (auto iso = parse_iso(text)) return iso;
    return parse_http_date(text);
}

}  // namespace velk::protocol::timestamp
