#include "core/request.h"

#include "core/platform.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include <openssl/rand.h>

namespace velk::core {

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += k == name;
    return n;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    // Writers differ in the letter case of the names they set ("ETag",
    // "content-type"); HTTP does not tell them apart, so neither does this.
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string_view Request::origin_form(std::string_view target) {
    if (target.empty() || target.front() == '/') return target;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
    std::size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(target[0])) return target;
    while (i < target.size() && (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    if (target.substr(i, 3) != "://") return target;
    auto rest = target.substr(i + 3);
    auto end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) return "/";
    rest = rest.substr(end);
    // "http://host?q" names the root path; keep the query after a "/".
    if (rest.front() != '/') return rest.front() == '?' ? rest : std::string_view("/");
    return rest;
}

std::pair<std::string, std::string> Request::split_target(std::string_view target) {
    target = origin_form(target);
    auto q = target.find('?');
    std::string path(target.substr(0, q));
    std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    if (path.empty()) path = "/";
    return {std::move(path), std::move(query)};
}

// The system's source: one system call an id, where OpenSSL's generator
// (the fallback) would cost none but takes milliseconds and more than a
// mebibyte to set up at its first use, which every start would pay for the
// store's instance id.
void random_bytes(void* out, std::size_t n) {
    if (platform::system_random(out, n)) return;
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
        spdlog::critical("the system random source failed");
        std::abort();
    }
}

std::string new_uuid_string() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0xf]);
    }
    return s;
}

}  // namespace velk::core
