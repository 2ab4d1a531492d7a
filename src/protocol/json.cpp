// The strict JSON parser and the canonical writer declared in json.h.
//
// The parser is a recursive descent over the bytes. Positions are not tracked
// while parsing: only when a fault is found is the line and column worked out
// from the byte offset, so the happy path pays nothing for good messages.
#include "protocol/json.h"

#include "protocol/scalars.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velk::protocol::json {

namespace {

namespace bj = boost::json;

// Whether none of the eight bytes of `w` ends a run of plain text: no control
// character, quote, backslash or byte of 0x80 or more. A false "no" only
// sends the word to the byte loop; a byte that needs a look always gives
// "no": no borrow reaches the lowest such byte from below it.
inline bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    auto below = [](std::uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHighs; };
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    return ((w & kHighs) | below(w, 0x20) | below(quote, 1) | below(backslash, 1)) == 0;
}

// Deepest nesting accepted is one less than this: the counter is decremented
// on entering every array or object and the value is refused when it hits 0.
constexpr int kDepthBudget = 128;

class Parser {
public:
    explicit Parser(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    std::expected<bj::value, std::string> run() {
        bj::value out;
        skip_ws();
        if (p_ == end_) {
            fail_eof("EOF while parsing a value");
            return std::unexpected(std::move(error_));
        }
        if (!parse_value(out)) return std::unexpected(std::move(error_));
        skip_ws();
        if (p_ != end_) {
            fail_here("trailing characters");
            return std::unexpected(std::move(error_));
        }
        return out;
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_left_ = kDepthBudget;
    std::string error_;

    // --- faults -----------------------------------------------------------

    // A fault found at byte `at`: its column is that byte's, 1-based.
    bool fail_at(const char* at, std::string_view what) {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < at; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        std::size_t column = static_cast<std::size_t>(at - line_start) + 1;
        format_error(what, line, column);
        return false;
    }
    bool fail_here(std::string_view what) { return fail_at(p_, what); }
    // A fault at the end of the text: the column is that of the last byte
    // read (0 on an empty line).
    bool fail_eof(std::string_view what) {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        format_error(what, line, static_cast<std::size_t>(end_ - line_start));
        return false;
    }
    void format_error(std::string_view what, std::size_t line, std::size_t column) {
        error_.assign(what);
        error_ += " at line ";
        error_ += std::to_string(line);
        error_ += " column ";
        error_ += std::to_string(column);
    }

    // --- lexing helpers -----------------------------------------------------

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // --- values ---------------------------------------------------------------

    // Precondition: p_ is at the first byte of a value (not at the end).
    bool parse_value(bj::value& out) {
        switch (*p_) {
        case '{':
            return parse_object(out);
        case '[':
            return parse_array(out);
        case '"': {
            ++p_;
            bj::string s;
            if (!parse_string_body(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't':
            if (!parse_ident("true")) return false;
            out = true;
            return true;
        case 'f':
            if (!parse_ident("false")) return false;
            out = false;
            return true;
        case 'n':
            if (!parse_ident("null")) return false;
            out = nullptr;
            return true;
        default:
            if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
            return fail_here("expected value");
        }
    }

    bool parse_ident(std::string_view word) {
        for (char c : word) {
            if (p_ == end_) return fail_eof("EOF while parsing a value");
            if (*p_ != c) return fail_here("expected ident");
            ++p_;
        }
        return true;
    }

    bool enter(const char* at) {
        if (--depth_left_ == 0) return fail_at(at, "recursion limit exceeded");
        return true;
    }

    bool parse_array(bj::value& out) {
        if (!enter(p_)) return false;
        ++p_;
        bj::array arr;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing a list");
        if (*p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                bj::value& slot = arr.emplace_back(nullptr);
                if (!parse_value(slot)) return false;
                skip_ws();
                if (p_ == end_) return fail_eof("EOF while parsing a list");
                if (*p_ == ']') {
                    ++p_;
                    break;
                }
                if (*p_ != ',') return fail_here("expected `,` or `]`");
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_eof("EOF while parsing a value");
                if (*p_ == ']') return fail_here("trailing comma");
            }
        }
        ++depth_left_;
        out = std::move(arr);
        return true;
    }

    bool parse_object(bj::value& out) {
        if (!enter(p_)) return false;
        ++p_;
        bj::object obj;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ == '}') {
            ++p_;
        } else {
            bj::string key;
            for (;;) {
                if (*p_ != '"') return fail_here("key must be a string");
                ++p_;
                key.clear();
                if (!parse_string_body(key)) return false;
                skip_ws();
                if (p_ == end_) return fail_eof("EOF while parsing an object");
                if (*p_ != ':') return fail_here("expected `:`");
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_eof("EOF while parsing a value");
                bj::value v;
                if (!parse_value(v)) return false;
                // A repeated key keeps the last value.
                obj.insert_or_assign(key, std::move(v));
                skip_ws();
                if (p_ == end_) return fail_eof("EOF while parsing an object");
                if (*p_ == '}') {
                    ++p_;
                    break;
                }
                if (*p_ != ',') return fail_here("expected `,` or `}`");
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_eof("EOF while parsing a value");
                if (*p_ == '}') return fail_here("trailing comma");
            }
        }
        ++depth_left_;
        out = std::move(obj);
        return true;
    }

    // --- strings --------------------------------------------------------------

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the four hex digits after "\u".
    bool read_hex4(unsigned& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            int h = hex_value(*p_);
            if (h < 0) return fail_here("invalid escape");
            out = (out << 4) | static_cast<unsigned>(h);
            ++p_;
        }
        return true;
    }

    static void append_utf8(bj::string& s, unsigned cp) {
        char buf[4];
        std::size_t n;
        if (cp < 0x80) {
            buf[0] = static_cast<char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (cp >> 6));
            buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<char>(0xF0 | (cp >> 18));
            buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        s.append(std::string_view(buf, n));
    }

    // Length of the well-formed UTF-8 sequence starting at `q` (a byte >= 0x80),
    // or 0 when it is not one (RFC 3629: no overlong forms, no surrogates,
    // nothing above U+10FFFF). A sequence cut short by the end counts as bad.
    std::size_t utf8_sequence(const char* q) const {
        auto b = [&](std::size_t i) -> unsigned {
            return static_cast<unsigned char>(q[i]);
        };
        std::size_t avail = static_cast<std::size_t>(end_ - q);
        unsigned c = b(0);
        auto cont = [&](std::size_t i) { return i < avail && (b(i) & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (avail < 2) return 0;
            unsigned c1 = b(1);
            if (c == 0xE0 && c1 < 0xA0) return 0;
            if (c == 0xED && c1 > 0x9F) return 0;
            return cont(1) && cont(2) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (avail < 2) return 0;
            unsigned c1 = b(1);
            if (c == 0xF0 && c1 < 0x90) return 0;
            if (c == 0xF4 && c1 > 0x8F) return 0;
            return cont(1) && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    // Precondition: the opening quotation mark has been consumed.
    bool parse_string_body(bj::string& out) {
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                // Base64 and most names are one run, read eight bytes a step.
                if (end_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, sizeof w);
                    if (plain_word(w)) {
                        p_ += 8;
                        continue;
                    }
                }
                unsigned char c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            if (p_ != run) out.append(std::string_view(run, static_cast<std::size_t>(p_ - run)));
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) {
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                std::size_t n = utf8_sequence(p_);
                if (n == 0) return fail_here("invalid unicode code point");
                out.append(std::string_view(p_, n));
                p_ += n;
                continue;
            }
            // Backslash.
            ++p_;
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            char e = *p_;
            switch (e) {
            case '"': out.push_back('"'); ++p_; break;
            case '\\': out.push_back('\\'); ++p_; break;
            case '/': out.push_back('/'); ++p_; break;
            case 'b': out.push_back('\b'); ++p_; break;
            case 'f': out.push_back('\f'); ++p_; break;
            case 'n': out.push_back('\n'); ++p_; break;
            case 'r': out.push_back('\r'); ++p_; break;
            case 't': out.push_back('\t'); ++p_; break;
            case 'u': {
                ++p_;
                unsigned cp;
                if (!read_hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p_ == end_) return fail_eof("EOF while parsing a string");
                    if (*p_ != '\\') return fail_here("unexpected end of hex escape");
                    ++p_;
                    if (p_ == end_) return fail_eof("EOF while parsing a string");
                    if (*p_ != 'u') return fail_here("unexpected end of hex escape");
                    ++p_;
                    const char* second = p_;
                    unsigned lo;
                    if (!read_hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        return fail_at(second, "lone leading surrogate in hex escape");
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail_at(p_ - 4, "invalid unicode code point");
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return fail_here("invalid escape");
            }
        }
    }

    // --- numbers --------------------------------------------------------------

    bool parse_number(bj::value& out) {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_) return fail_eof("EOF while parsing a value");
        const char* int_begin = p_;
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && is_digit(*p_)) return fail_here("invalid number");
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            return fail_here("invalid number");
        }
        const char* int_end = p_;
        bool integral = true;
        const char* frac_begin = nullptr;
        const char* frac_end = nullptr;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_) return fail_eof("EOF while parsing a value");
            if (!is_digit(*p_)) return fail_here("invalid number");
            frac_begin = p_;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            frac_end = p_;
        }
        long long exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            bool exp_negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                exp_negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_) return fail_eof("EOF while parsing a value");
            if (!is_digit(*p_)) return fail_here("invalid number");
            while (p_ != end_ && is_digit(*p_)) {
                if (exponent < 100000000) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative) exponent = -exponent;
        }

        if (integral) {
            std::uint64_t mag = 0;
            bool fits = true;
            for (const char* q = int_begin; q != int_end; ++q) {
                unsigned d = static_cast<unsigned>(*q - '0');
                if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    fits = false;
                    break;
                }
                mag = mag * 10 + d;
            }
            if (fits && !negative) {
                out = mag;
                return true;
            }
            constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
            if (fits && negative && mag <= kMinMag) {
                out = mag == kMinMag ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(mag);
                return true;
            }
        }

        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p_, d);
        if (ec == std::errc::result_out_of_range) {
            // from_chars reports both overflow and underflow this way; only
            // overflow is a fault, underflow is a (signed) zero.
            if (decimal_magnitude(int_begin, int_end, frac_begin, frac_end, exponent) > 0) {
                return fail_at(start, "number out of range");
            }
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != p_) {
            return fail_at(start, "invalid number");
        }
        out = d;
        return true;
    }

    // Position of the first significant digit relative to the decimal point
    // (1 for "1.5", 0 for "0.5", -2 for "0.005"), shifted by the exponent.
    static long long decimal_magnitude(const char* ib, const char* ie, const char* fb,
                                       const char* fe, long long exponent) {
        const char* q = ib;
        while (q != ie && *q == '0') ++q;
        if (q != ie) return static_cast<long long>(ie - q) + exponent;
        long long zeros = 0;
        if (fb) {
            const char* f = fb;
            while (f != fe && *f == '0') {
                ++f;
                ++zeros;
            }
            if (f == fe) return std::numeric_limits<long long>::min();  // the value is zero
        }
        return -zeros + exponent;
    }
};

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[40];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
    (void)ec;
    std::string_view text(buf, static_cast<std::size_t>(ptr - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        out += "null";
        return;
    case bj::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        return;
    case bj::kind::int64: {
        char buf[24];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        (void)ec;
        out.append(buf, ptr);
        return;
    }
    case bj::kind::uint64: {
        char buf[24];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        (void)ec;
        out.append(buf, ptr);
        return;
    }
    case bj::kind::double_:
        write_double(out, v.get_double());
        return;
    case bj::kind::string:
        write_string(out, v.get_string());
        return;
    case bj::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const bj::value& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            write_value(out, e);
        }
        out.push_back(']');
        return;
    }
    case bj::kind::object: {
        const bj::object& obj = v.get_object();
        // Members are written in ascending byte order of their keys whatever
        // order they were inserted in. char_traits<char> compares as unsigned
        // char, which is byte order.
        std::vector<const bj::key_value_pair*> members;
        members.reserve(obj.size());
        for (const bj::key_value_pair& kv : obj) members.push_back(&kv);
        auto by_key = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
            return a->key() < b->key();
        };
        if (!std::is_sorted(members.begin(), members.end(), by_key)) {
            std::sort(members.begin(), members.end(), by_key);
        }
        out.push_back('{');
        bool first = true;
        for (const bj::key_value_pair* kv : members) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, kv->key());
            out.push_back(':');
            write_value(out, kv->value());
        }
        out.push_back('}');
        return;
    }
    }
}

}  // namespace

std::expected<boost::json::value, std::string> parse(std::string_view text) {
    return Parser(text).run();
}

namespace {

// The written size of `v` when no text needs escaping: what a large answer
// (a page of base64 records) is reserved at, so that its text is made in
// one allocation rather than grown by doubling through copies of itself.
std::size_t plain_size(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::string:
        return v.get_string().size() + 2;
    case bj::kind::array: {
        std::size_t n = 2;
        for (const bj::value& e : v.get_array()) n += plain_size(e) + 1;
        return n;
    }
    case bj::kind::object: {
        std::size_t n = 2;
        for (const bj::key_value_pair& kv : v.get_object()) n += kv.key().size() + 4 + plain_size(kv.value());
        return n;
    }
    default:
        return 24;
    }
}

}  // namespace

std::string write(const boost::json::value& v) {
    std::string out;
    out.reserve(plain_size(v));
    write_to(out, v);
    return out;
}

void write_to(std::string& out, const boost::json::value& v) { write_value(out, v); }

namespace {

// The length of the well-formed UTF-8 sequence that starts at `s[i]` (a byte
// of 0x80 or more); 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The end of the run from `i` that is copied as it stands: the first byte
// that needs escaping, or the end of `s`; npos when a byte that is not
// well-formed UTF-8 comes first. Base64 and most names are one run, copied
// eight bytes a step.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, sizeof w);
            if (plain_word(w)) {
                i += 8;
                continue;
            }
        }
        // Byte by byte to the end of this word (a UTF-8 sequence may go past).
        const std::size_t stop = std::min(n, i + 8);
        while (i < stop) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\') return i;
            if (c >= 0x80) {
                std::size_t len = utf8_sequence_length(s, i);
                if (len == 0) return std::string_view::npos;
                i += len;
                continue;
            }
            ++i;
        }
    }
    return n;
}

// Writes `s` as a JSON string; false (with `out` partly written) when `s` is
// not well-formed UTF-8.
bool write_valid_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::size_t run = plain_run_end(s, i);
        if (run == std::string_view::npos) return false;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) break;
        unsigned char c = static_cast<unsigned char>(s[i++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, 6);
        }
        }
    }
    out.push_back('"');
    return true;
}

}  // namespace

// Bytes that are not UTF-8 (a path, a header or a body a client sent) are
// replaced rather than copied: one invalid string would otherwise make the
// whole document unreadable to every JSON reader.
void write_string(std::string& out, std::string_view s) {
    std::size_t mark = out.size();
    if (write_valid_string(out, s)) return;
    out.resize(mark);
    write_valid_string(out, utf8::lossy(s));
}

}  // namespace velk::protocol::json
