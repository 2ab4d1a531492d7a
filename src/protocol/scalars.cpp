#include "protocol/scalars.h"

#include <array>
#include <charconv>
#include <limits>

namespace velk::protocol {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> make_decode_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return t;
}
constexpr auto kDecode = make_decode_table();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode_bytes(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_blank && c == '+' ? ' ' : c);
    }
    return out;
}

// Length of the well-formed prefix of the sequence at `i`, and whether that
// prefix is a complete character. Follows the "maximal subpart" rule: the
// replacement covers the longest prefix that could still have been valid.
struct Seq {
    std::size_t len;
    bool complete;
};

Seq utf8_seq(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = byte(i);
    if (c < 0x80) return {1, true};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= s.size()) return {k, false};
        unsigned b = byte(i + k);
        unsigned l = k == 1 ? lo : 0x80;
        unsigned h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return {k, false};
    }
    return {need, true};
}

// Decodes the code point of a complete sequence.
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

template <class T>
std::optional<T> parse_integer_exact(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Accumulate the magnitude as unsigned so that the most negative value,
    // whose magnitude does not fit T, still parses.
    using U = std::make_unsigned_t<T>;
    const U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1
                             : static_cast<U>(std::numeric_limits<T>::max());
    U mag = 0;
    for (char c : text) {
        U d = static_cast<U>(c - '0');
        if (mag > (limit - d) / 10) return std::nullopt;
        mag = static_cast<U>(mag * 10 + d);
    }
    if (negative) return static_cast<T>(U{0} - mag);
    return static_cast<T>(mag);
}

}  // namespace

// --- base64 ---------------------------------------------------------------------

std::string base64::encode(std::string_view bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_to(bytes, out.data());
    return out;
}

void base64::encode_to(std::string_view bytes, char* out) {
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out[0] = kAlphabet[(n >> 18) & 63];
        out[1] = kAlphabet[(n >> 12) & 63];
        out[2] = kAlphabet[(n >> 6) & 63];
        out[3] = kAlphabet[n & 63];
        out += 4;
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned n = at(i) << 16;
        out[0] = kAlphabet[(n >> 18) & 63];
        out[1] = kAlphabet[(n >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        unsigned n = (at(i) << 16) | (at(i + 1) << 8);
        out[0] = kAlphabet[(n >> 18) & 63];
        out[1] = kAlphabet[(n >> 12) & 63];
        out[2] = kAlphabet[(n >> 6) & 63];
        out[3] = '=';
    }
}

namespace {

// The bytes of `text`, which holds no padding: nothing when a character is
// outside the alphabet; a lone final character's bits are dropped.
std::optional<std::string> decode_unpadded(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 2, '\0');
    char* o = out.data();
    auto at = [&](std::size_t k) { return kDecode[static_cast<unsigned char>(text[k])]; };
    // Four characters, three bytes a step; what is left over bit by bit.
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        if ((a | b | c | d) < 0) return std::nullopt;
        unsigned n = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                     (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>((n >> 8) & 0xFF);
        o[2] = static_cast<char>(n & 0xFF);
        o += 3;
    }
    unsigned acc = 0;
    int bits = 0;
    for (char c : text.substr(i)) {
        int v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace

std::optional<std::string> base64::decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return decode_unpadded(text);
}

std::optional<std::string> base64::decode_canonical(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    auto bytes = decode_unpadded(body);
    if (!bytes || pad == 0) return bytes;
    // The last character's bits beyond the final byte must be zero.
    int last = kDecode[static_cast<unsigned char>(body.back())];
    if ((last & (pad == 1 ? 0x03 : 0x0F)) != 0) return std::nullopt;
    return bytes;
}

// --- url --------------------------------------------------------------------------

std::string url::percent_decode(std::string_view text) {
    return utf8::lossy(percent_decode_bytes(text, false));
}

std::string url::form_decode(std::string_view text) {
    return utf8::lossy(percent_decode_bytes(text, true));
}

std::optional<std::string> url::percent_decode_exact(std::string_view text) {
    std::string bytes = percent_decode_bytes(text, false);
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
}

std::string url::percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// --- utf8 -------------------------------------------------------------------------

std::string utf8::lossy(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        Seq s = utf8_seq(bytes, i);
        if (s.complete) {
            out.append(bytes.substr(i, s.len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += s.len;
    }
    return out;
}

std::u32string utf8::code_points(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Seq s = utf8_seq(bytes, i);
        out.push_back(s.complete ? code_point(bytes, i, s.len) : U'\uFFFD');
        i += s.len;
    }
    return out;
}

std::string utf8::from_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

bool utf8::is_valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Seq s = utf8_seq(bytes, i);
        if (!s.complete) return false;
        i += s.len;
    }
    return true;
}

std::string_view utf8::trim(std::string_view text) {
    // Leading: decode forward.
    std::size_t start = 0;
    while (start < text.size()) {
        Seq s = utf8_seq(text, start);
        if (!s.complete || !is_unicode_space(code_point(text, start, s.len))) break;
        start += s.len;
    }
    // Trailing: step back over continuation bytes to the start of the last
    // character.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        Seq s = utf8_seq(text, k);
        if (!s.complete || k + s.len != end || !is_unicode_space(code_point(text, k, s.len))) break;
        end = k;
    }
    return text.substr(start, end - start);
}

// --- integers and booleans ----------------------------------------------------------

std::optional<std::int32_t> parse_i32_exact(std::string_view text) {
    return parse_integer_exact<std::int32_t>(text);
}
std::optional<std::int64_t> parse_i64_exact(std::string_view text) {
    return parse_integer_exact<std::int64_t>(text);
}
std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_i32_exact(utf8::trim(text)); }
std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_i64_exact(utf8::trim(text)); }

std::optional<bool> parse_bool(std::string_view text) {
    text = utf8::trim(text);
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::string format_i32(std::int32_t v) { return std::to_string(v); }
std::string format_i64(std::int64_t v) { return std::to_string(v); }
std::string format_bool(bool v) { return v ? "true" : "false"; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}


}  // namespace velk::protocol
