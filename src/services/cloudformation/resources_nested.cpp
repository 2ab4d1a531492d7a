// The S3 object a nested stack's TemplateURL names.
//
// Nothing is fetched over the network: a URL of a real S3 endpoint only
// tells which bucket and key to read from the local S3 service.
#include "services/cloudformation/resources.h"

#include "protocol/scalars.h"

#include <fmt/format.h>

namespace velk::cloudformation::resources {

namespace {

struct Url {
    std::string scheme;  // lower case
    std::optional<std::string> host;  // lower case for http and https
    std::string path;    // raw, without query and fragment
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute URL: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
std::expected<Url, std::string> parse_url(std::string_view text) {
    // Surrounding blanks and controls are not part of a URL.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::size_t colon = text.find(':');
    bool scheme_ok = colon != std::string_view::npos && colon > 0 && is_alpha(text[0]);
    for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
        char c = text[i];
        scheme_ok = is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme_ok) return std::unexpected(std::string("relative URL without a base"));
    Url url;
    url.scheme = lowered(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    const bool special = url.scheme == "http" || url.scheme == "https";
    if (special) {
        // Web URLs take any number of slashes or backslashes before the host.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
        return url;
    }
    std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
            port = tail.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    for (char c : port)
        if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
        return std::unexpected(std::string("invalid port number"));
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == '%' || c == '<' || c == '>' || c == '^' || c == '|')
            return std::unexpected(std::string("invalid domain character"));
    }
    if (host.empty()) {
        if (special) return std::unexpected(std::string("empty host"));
    } else {
        url.host = special ? lowered(host) : std::string(host);
    }
    std::string path(after.substr(0, after.find_first_of("?#")));
    if (special)
        for (char& c : path)
            if (c == '\\') c = '/';
    url.path = std::move(path);
    return url;
}

core::AwsError not_an_object() { return validation_error("TemplateURL must identify an S3 object"); }
core::AwsError no_bucket_and_key() { return validation_error("TemplateURL must include an S3 bucket and key"); }

bool path_style_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host.starts_with("s3.") ||
           host.starts_with("s3-");
}

// The first position of a UTF-8 fault in `bytes`, if any.
std::optional<std::size_t> first_utf8_fault(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                       : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > bytes.size() || !protocol::utf8::is_valid(bytes.substr(i, len))) return i;
        i += len;
    }
    return std::nullopt;
}

}  // namespace

core::Result<TemplateObject> parse_template_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return core::fail(validation_error(fmt::format("Invalid TemplateURL: {}", url.error())));
    if (url->scheme != "s3" && url->scheme != "http" && url->scheme != "https") return core::fail(not_an_object());
    if (!url->host) return core::fail(not_an_object());
    std::string_view raw_path = url->path;
    while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
    std::string path = protocol::url::percent_decode(raw_path);
    const std::string& host = *url->host;
    TemplateObject object;
    if (url->scheme == "s3") {
        object = {host, path};
    } else if (path_style_host(host)) {
        auto slash = path.find('/');
        if (slash == std::string::npos) return core::fail(no_bucket_and_key());
        object = {path.substr(0, slash), path.substr(slash + 1)};
    } else if (host.ends_with(".localhost")) {
        object = {host.substr(0, host.size() - std::string_view(".localhost").size()), path};
    } else if (auto at = host.find(".s3."); at != std::string::npos) {
        object = {host.substr(0, at), path};
    } else if (auto at2 = host.find(".s3-"); at2 != std::string::npos) {
        object = {host.substr(0, at2), path};
    } else {
        return core::fail(not_an_object());
    }
    if (object.bucket.empty() || object.key.empty()) return core::fail(no_bucket_and_key());
    return object;
}

std::string template_object_path(const TemplateObject& object) {
    std::string path = "/" + uri_encode(object.bucket) + "/";
    std::string_view key = object.key;
    while (true) {
        auto slash = key.find('/');
        path += uri_encode(key.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path += '/';
        key.remove_prefix(slash + 1);
    }
    return path;
}

core::AwsError template_not_utf8(std::string_view description) {
    return validation_error(fmt::format("Nested stack template is not UTF-8: {}", description));
}

core::Result<std::string> template_text(std::string body) {
    if (auto fault = first_utf8_fault(body))
        return core::fail(template_not_utf8(fmt::format("invalid UTF-8 sequence at byte {}", *fault)));
    return body;
}

}  // namespace velk::cloudformation::resources
