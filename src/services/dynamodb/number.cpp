#include "services/dynamodb/number.h"

#include <boost/json/value.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <limits>

namespace velk::dynamodb::number {

namespace {

using boost::multiprecision::cpp_int;

constexpr std::size_t kMaxDigits = 38;
constexpr std::int64_t kMinExponent = -130;
constexpr std::int64_t kMaxExponent = 125;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_inf(std::string_view text) {
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (lower(text[i]) == 'i' && lower(text[i + 1]) == 'n' && lower(text[i + 2]) == 'f') return true;
    }
    return false;
}

bool is_nan(std::string_view text) {
    return text.size() == 3 && lower(text[0]) == 'n' && lower(text[1]) == 'a' && lower(text[2]) == 'n';
}

// Strips leading and trailing zeros of a digit run, lowering `scale` by the
// trailing ones. Returns false for an all-zero run.
bool normalize_digits(std::string& digits, __int128& scale) {
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return false;
    std::size_t last = digits.find_last_not_of('0');
    scale -= static_cast<__int128>(digits.size() - 1 - last);
    digits = digits.substr(first, last - first + 1);
    return true;
}

Decimal from_cpp_int(const cpp_int& value, std::int64_t scale) {
    Decimal out;
    if (value == 0) return out;
    out.sign = value < 0 ? -1 : 1;
    cpp_int mag = value < 0 ? cpp_int(-value) : value;
    std::string digits = mag.str();
    __int128 s = scale;
    normalize_digits(digits, s);
    out.digits = std::move(digits);
    out.scale = static_cast<std::int64_t>(s);
    return out;
}

cpp_int pow10(std::int64_t n) {
    cpp_int r = 1;
    for (std::int64_t i = 0; i < n; ++i) r *= 10;
    return r;
}

cpp_int scaled(const Decimal& d, std::int64_t to_scale) {
    cpp_int m(d.digits);
    m *= pow10(to_scale - d.scale);
    return d.sign < 0 ? cpp_int(-m) : m;
}

}  // namespace

std::expected<Decimal, NumberError> parse_number(std::string_view text) {
    if (text.empty() || text.find(' ') != std::string_view::npos || text.find('_') != std::string_view::npos)
        return std::unexpected(NumberError::Invalid);
    if (is_nan(text) || contains_inf(text)) return std::unexpected(NumberError::Invalid);

    std::size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    std::size_t fraction_digits = 0;
    bool seen_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        char c = text[i];
        if (is_digit(c)) {
            digits.push_back(c);
            if (seen_point) ++fraction_digits;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            return std::unexpected(NumberError::Invalid);
        }
    }
    if (digits.empty()) return std::unexpected(NumberError::Invalid);

    __int128 exponent = 0;
    if (i < text.size()) {
        ++i;  // the e
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        if (i == text.size()) return std::unexpected(NumberError::Invalid);
        constexpr __int128 kMax = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);
        for (; i < text.size(); ++i) {
            if (!is_digit(text[i])) return std::unexpected(NumberError::Invalid);
            int digit = text[i] - '0';
            // Accumulates negatively when the exponent is negative so that the
            // most negative value fits too.
            if (exp_negative) {
                if (exponent < (-kMax - 1 + digit) / 10) return std::unexpected(NumberError::Invalid);
                exponent = exponent * 10 - digit;
            } else {
                if (exponent > (kMax - digit) / 10) return std::unexpected(NumberError::Invalid);
                exponent = exponent * 10 + digit;
            }
        }
    }

    // scale = fraction digits - exponent, within 64 bits.
    __int128 scale = static_cast<__int128>(fraction_digits);
    if (exponent < 0) {
        // fraction_digits - exponent could pass the 128-bit range only for
        // exponents near its bottom; the 64-bit check below refuses those.
        if (exponent < -(static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1))
            return std::unexpected(NumberError::Invalid);
    }
    scale -= exponent;
    if (scale > std::numeric_limits<std::int64_t>::max() || scale < std::numeric_limits<std::int64_t>::min())
        return std::unexpected(NumberError::Invalid);

    Decimal out;
    if (!normalize_digits(digits, scale)) return out;  // zero, whatever the scale
    if (digits.size() > kMaxDigits) return std::unexpected(NumberError::TooManyDigits);
    __int128 e = static_cast<__int128>(digits.size()) - 1 - scale;
    if (e < kMinExponent || e > kMaxExponent) return std::unexpected(NumberError::OutOfRange);
    out.sign = negative ? -1 : 1;
    out.digits = std::move(digits);
    out.scale = static_cast<std::int64_t>(scale);
    return out;
}

std::string number_error_message(NumberError kind, std::string_view text) {
    switch (kind) {
        case NumberError::Invalid:
            return "The parameter cannot be converted to a numeric value: " + std::string(text);
        case NumberError::TooManyDigits:
            return "Attempting to store more than 38 significant digits in a Number";
        case NumberError::OutOfRange:
            break;
    }
    return "Number overflow. Attempting to store a number with magnitude larger than supported range";
}

std::optional<Decimal> number_value(const boost::json::value& attribute_value) {
    const auto* obj = attribute_value.if_object();
    if (!obj) return std::nullopt;
    auto it = obj->find("N");
    if (it == obj->end() || !it->value().is_string()) return std::nullopt;
    auto d = parse_number(std::string_view(it->value().get_string()));
    if (!d) return std::nullopt;
    return std::move(*d);
}

std::int64_t decimal_exponent(const Decimal& d) {
    return static_cast<std::int64_t>(d.digits.size()) - 1 - d.scale;
}

std::string canonical_text(const Decimal& d) {
    if (d.is_zero()) return "0";
    std::string out;
    if (d.sign < 0) out.push_back('-');
    const auto f = static_cast<std::int64_t>(d.digits.size());
    const std::int64_t s = d.scale;
    if (s <= 0) {
        out += d.digits;
        out.append(static_cast<std::size_t>(-s), '0');
    } else if (s < f) {
        out.append(d.digits, 0, static_cast<std::size_t>(f - s));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(f - s), std::string::npos);
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(s - f), '0');
        out += d.digits;
    }
    return out;
}

std::string key_bytes(const Decimal& d) {
    if (d.is_zero()) return std::string(1, '\x01');
    std::string tail;
    auto biased = static_cast<std::uint32_t>(decimal_exponent(d) + 1000);
    tail.push_back(static_cast<char>((biased >> 24) & 0xFF));
    tail.push_back(static_cast<char>((biased >> 16) & 0xFF));
    tail.push_back(static_cast<char>((biased >> 8) & 0xFF));
    tail.push_back(static_cast<char>(biased & 0xFF));
    tail += d.digits;
    tail.push_back('\0');
    std::string out;
    out.reserve(tail.size() + 1);
    if (d.sign > 0) {
        out.push_back('\x02');
        out += tail;
    } else {
        out.push_back('\0');
        for (char c : tail) out.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
    }
    return out;
}

std::strong_ordering compare(const Decimal& a, const Decimal& b) {
    if (a.sign != b.sign) return a.sign <=> b.sign;
    if (a.sign == 0) return std::strong_ordering::equal;
    std::strong_ordering mag = decimal_exponent(a) <=> decimal_exponent(b);
    if (mag == std::strong_ordering::equal) {
        int c = a.digits.compare(b.digits);
        mag = c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    if (a.sign > 0) return mag;
    return 0 <=> mag;
}

Decimal add(const Decimal& a, const Decimal& b) {
    if (a.is_zero()) return b;
    if (b.is_zero()) return a;
    std::int64_t s = std::max(a.scale, b.scale);
    return from_cpp_int(scaled(a, s) + scaled(b, s), s);
}

Decimal subtract(const Decimal& a, const Decimal& b) {
    Decimal neg = b;
    neg.sign = -neg.sign;
    return add(a, neg);
}

}  // namespace velk::dynamodb::number
