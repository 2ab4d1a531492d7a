#include "core/sigv4.h"

#include <array>

namespace velk::core::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kCredentialKey = "Credential=";
constexpr std::string_view kTerminator = "aws4_request";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<CredentialScope> parse_credential(std::string_view credential) {
    // Exactly five parts; empty parts count, also one after a final '/'.
    std::array<std::string_view, 5> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = credential.find('/', start);
        std::string_view part = credential.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (count == parts.size()) return std::nullopt;
        parts[count++] = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (count != parts.size() || parts[4] != kTerminator || parts[0].empty()) return std::nullopt;
    return CredentialScope{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

std::optional<CredentialScope> parse_authorization(std::string_view value) {
    if (!value.starts_with(kAlgorithm)) return std::nullopt;
    std::string_view rest = value.substr(kAlgorithm.size());
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = rest.find(',', start);
        std::string_view piece =
            trim(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Only the first credential piece counts, whether it parses or not.
        if (piece.starts_with(kCredentialKey)) return parse_credential(piece.substr(kCredentialKey.size()));
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
}

std::optional<CredentialScope> parse_presigned_query(std::string_view query) {
    static constexpr std::string_view name = "X-Amz-Credential=";
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (piece.starts_with(name)) {
            std::string credential;
            std::string_view raw = piece.substr(name.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size() && raw[i + 1] == '2' && (raw[i + 2] == 'F' || raw[i + 2] == 'f')) {
                    credential.push_back('/');
                    i += 2;
                } else {
                    credential.push_back(raw[i]);
                }
            }
            return parse_credential(credential);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

std::optional<CredentialScope> request_scope(const Request& request) {
    if (auto auth = request.header("authorization")) {
        if (auto scope = parse_authorization(*auth)) return scope;
    }
    return parse_presigned_query(request.query);
}

}  // namespace velk::core::sigv4
