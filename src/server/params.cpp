#include "server/params.h"

namespace velk::server {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to the
// number of bytes that form the invalid prefix to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        unsigned char x = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) break;
    }
    if (k == need + 1) return need + 1;
    bad = k;  // the lead byte and the continuation bytes that fitted
    return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(text, i, bad);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(text, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return lossy_utf8(bytes);
}

Pairs parse_pairs(std::string_view text) {
    Pairs out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(decode_component(piece), std::string());
            else
                out.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

Pairs request_params(const core::Request& request) {
    Pairs pairs = parse_pairs(request.query);
    static constexpr std::string_view form = "application/x-www-form-urlencoded";
    if (auto ct = request.header("content-type"); ct && ct->substr(0, form.size()) == form) {
        Pairs body = parse_pairs(lossy_utf8(request.body));
        for (auto& p : body) pairs.push_back(std::move(p));
    }
    return pairs;
}

std::optional<std::string> action_parameter(const core::Request& request) {
    for (auto& [name, value] : request_params(request))
        if (name == "Action") return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    return std::nullopt;
}

TargetOperation target_operation(const core::Request& request) {
    TargetOperation t;
    auto target = request.header("x-amz-target");
    if (!target) return t;
    t.found = true;
    auto dot = target->rfind('.');
    std::string_view op = dot == std::string_view::npos ? *target : target->substr(dot + 1);
    if (!op.empty()) t.operation = std::string(op);
    return t;
}

}  // namespace velk::server
