#include "protocol/browser_url.h"

#include "protocol/scalars.h"

#include <vector>

namespace velk::protocol::browser_url {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the scheme `text` begins with, its ":" excluded; 0 when it
// begins with none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !ascii_alpha(text.front())) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) return (s[0] == '.' && is_dot(s.substr(1))) || (is_dot(s.substr(0, 3)) && s[3] == '.');
    if (s.size() == 6) return is_dot(s.substr(0, 3)) && is_dot(s.substr(3));
    return false;
}

}  // namespace

std::string as_parsed(std::string_view text) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    return out;
}

bool is_dot_segment(std::string_view segment) { return is_dot(segment) || is_double_dot(segment); }

std::optional<std::string> resolve_path(std::string_view reference, std::string_view base_path) {
    std::string ref = as_parsed(reference);
    if (std::size_t scheme = scheme_length(ref)) {
        // A reference in the base's own scheme ("http:", in any case) that
        // names no authority is read as relative to the base: "http:/x" is
        // the path "/x" and "http:x" a sibling of the base, as with no
        // scheme at all. Any other scheme starts a URL of its own.
        if (!ascii_iequals(std::string_view(ref).substr(0, scheme), "http")) return std::nullopt;
        ref.erase(0, scheme + 1);
    }
    ref = ref.substr(0, ref.find_first_of("?#"));
    for (char& c : ref)
        if (c == '\\') c = '/';
    if (ref.starts_with("//")) return std::nullopt;
    std::string path;
    if (ref.empty()) {
        // Only a query or a fragment, or nothing: the base's own path.
        path = base_path;
    } else if (ref.starts_with('/')) {
        path = std::move(ref);
    } else {
        auto slash = base_path.rfind('/');
        path = slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1));
        path += ref;
    }
    if (!path.starts_with('/')) path.insert(0, "/");
    // The segments after the leading "/".
    std::vector<std::string_view> out;
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string resolved;
    for (auto segment : out) {
        resolved.push_back('/');
        resolved += segment;
    }
    return resolved.empty() ? std::string("/") : resolved;
}

std::string escape_dots(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%25";
        else if (c == '.') out += "%2E";
        else out.push_back(c);
    }
    return out;
}

int dot_escape_level(std::string segment) {
    for (int level = 0;; ++level) {
        if (segment == "." || segment == "..") return level;
        std::string decoded = url::percent_decode(segment);
        if (decoded == segment || escape_dots(decoded) != segment) return -1;
        segment = std::move(decoded);
    }
}

}  // namespace velk::protocol::browser_url
