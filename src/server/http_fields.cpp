#include "server/http_fields.h"

#include "protocol/scalars.h"

namespace velk::server {

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) {
            switch (c) {
                case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
                case '-': case '.': case '^': case '_': case '`': case '|': case '~':
                    ok = true;
                    break;
                default:
                    break;
            }
        }
        if (!ok) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool visible_ascii_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

bool is_100_continue(std::string_view expect) { return protocol::ascii_iequals(expect, "100-continue"); }

std::optional<std::string_view> host_form_error(unsigned minor, std::size_t hosts, std::string_view host) {
    // Which of two Hosts a check reads and which one a proxy meant is
    // anyone's guess.
    if (hosts > 1) return "a request may carry only one Host header\n";
    if (minor >= 1 && hosts == 0) return "an HTTP/1.1 request must carry a Host header\n";
    if (minor >= 1 && host.empty()) return "an HTTP/1.1 request must name its host in the Host header\n";
    return std::nullopt;
}

std::optional<std::string_view> absolute_form_authority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(target.front())) return std::nullopt;
    std::size_t i = 0;
    while (i < target.size() && (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    if (target.substr(i, 3) != "://") return std::nullopt;
    std::string_view authority = target.substr(i + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

}  // namespace velk::server
