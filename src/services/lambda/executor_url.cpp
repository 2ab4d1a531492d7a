// Enough of the WHATWG URL parser to tell whether an executor URL is an
// absolute http(s) URL and, when it is not, to describe why in the
// standard's terms. Hosts outside ASCII would need IDNA processing, which
// velk does not carry: they are refused as international domain names.
#include "services/lambda/executor.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace velk::lambda::executor {

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        int digit = 0;
        if (ch >= '0' && ch <= '9') {
            digit = ch - '0';
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(ch))) {
            digit = std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > 0xffffffffULL * 256) return value;  // clearly out of range; stop growing
    }
    return value;
}

// Whether the host's last label makes it an IPv4 address by the standard's
// "ends in a number" rule.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    auto last = labels.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::string> check_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return "invalid IPv4 address";
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return "invalid IPv4 address";
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return "invalid IPv4 address";
    }
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return "invalid IPv4 address";
    return std::nullopt;
}

std::optional<std::string> check_ipv6(std::string_view inside) {
    // Hex groups of at most four digits separated by ":", at most one "::",
    // an optional dotted IPv4 tail; eight groups in all.
    if (inside.empty()) return "invalid IPv6 address";
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (inside.starts_with("::")) {
        compressed = true;
        i = 2;
    } else if (inside.front() == ':') {
        return "invalid IPv6 address";
    }
    while (i < inside.size()) {
        std::size_t j = i;
        while (j < inside.size() && std::isxdigit(static_cast<unsigned char>(inside[j]))) ++j;
        if (j < inside.size() && inside[j] == '.') {
            auto tail = inside.substr(i);
            if (tail.find_first_not_of("0123456789.") != std::string_view::npos ||
                std::ranges::count(tail, '.') != 3 || check_ipv4(tail))
                return "invalid IPv6 address";
            groups += 2;
            i = inside.size();
            break;
        }
        if (j == i || j - i > 4) return "invalid IPv6 address";
        ++groups;
        if (j == inside.size()) {
            i = j;
            break;
        }
        if (inside[j] != ':') return "invalid IPv6 address";
        if (j + 1 < inside.size() && inside[j + 1] == ':') {
            if (compressed) return "invalid IPv6 address";
            compressed = true;
            i = j + 2;
        } else {
            if (j + 1 == inside.size()) return "invalid IPv6 address";
            i = j + 1;
        }
    }
    if (groups > 8 || (!compressed && groups != 8) || (compressed && groups > 7)) return "invalid IPv6 address";
    return std::nullopt;
}

std::optional<std::string> check_authority(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return "invalid IPv6 address";
        if (auto bad = check_ipv6(authority.substr(1, close - 1))) return bad;
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return "invalid domain character";
            port = rest.substr(1);
        }
        host = authority.substr(0, close + 1);
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return "empty host";
    if (!port.empty()) {
        if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return "invalid port number";
        std::uint64_t value = 0;
        for (char c : port) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535) return "invalid port number";
        }
    }
    if (host.front() == '[') return std::nullopt;
    if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ||
        host.find('%') != std::string_view::npos) {
        // Percent-encoded or non-ASCII hosts go through IDNA, which velk
        // does not implement.
        return "invalid international domain name";
    }
    if (std::ranges::any_of(host, [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); })) {
        return "invalid domain character";
    }
    if (ends_in_number(host)) return check_ipv4(host);
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> parse_url_scheme(std::string_view url) {
    if (url.size() > 0xffffffffULL) return std::unexpected(std::string("URLs more than 4 GB are not supported"));
    // Leading and trailing C0 controls and spaces are stripped; tabs and
    // newlines anywhere are dropped.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string text;
    text.reserve(url.size());
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    auto colon = text.find(':');
    bool has_scheme = !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
                      colon != std::string::npos &&
                      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                      });
    if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));
    std::string scheme = text.substr(0, colon);
    std::ranges::transform(scheme, scheme.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_special(scheme) || scheme == "file") return scheme;

    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto end = rest.find_first_of("/\\?#");
    if (auto bad = check_authority(rest.substr(0, end))) return std::unexpected(*bad);
    return scheme;
}

}  // namespace velk::lambda::executor
