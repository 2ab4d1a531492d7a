#include "server/http_fields.h"

#include "protocol/scalars.h"

#include <limits>
#include <vector>

namespace velk::server {

namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_token_char(c)) return false;
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool service_header_value(std::string_view name, std::string_view value) {
    if (name != "host" && name != "origin") return valid_header_value(value);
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

std::string_view http_field_value(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

namespace {

// A byte that no chunk line or trailer field may hold: a control byte other
// than tab (a CR or LF that does not end the line among them), or DEL.
bool framing_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Whether `ext` (from a chunk size's end to its line's end) is a list of
// chunk extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool valid_chunk_extensions(std::string_view ext) {
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < ext.size() && (ext[i] == ' ' || ext[i] == '\t')) ++i;
    };
    auto token = [&] {
        std::size_t start = i;
        while (i < ext.size() && is_token_char(static_cast<unsigned char>(ext[i]))) ++i;
        return i > start;
    };
    for (;;) {
        blanks();
        if (i == ext.size()) return true;
        if (ext[i] != ';') return false;
        ++i;
        blanks();
        if (!token()) return false;
        blanks();
        if (i == ext.size() || ext[i] != '=') continue;
        ++i;
        blanks();
        if (i < ext.size() && ext[i] == '"') {
            for (++i;; ++i) {
                if (i >= ext.size()) return false;
                if (ext[i] == '\\') {
                    ++i;
                    continue;
                }
                if (ext[i] == '"') break;
            }
            ++i;
        } else if (!token()) {
            return false;
        }
    }
}

}  // namespace

std::optional<FramingRefusal> transfer_encoding_refusal(std::span<const std::string_view> values,
                                                        bool has_content_length) {
    std::vector<std::string_view> codings;
    for (std::string_view value : values) {
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            // Empty elements of a list are no coding.
            if (auto coding = http_field_value(value.substr(start, comma - start)); !coding.empty())
                codings.push_back(coding);
            start = comma + 1;
        }
    }
    auto chunked = [](std::string_view c) { return protocol::ascii_iequals(c, "chunked"); };
    if (codings.size() == 1 && chunked(codings.front()) && !has_content_length) return std::nullopt;
    if (has_content_length)
        return FramingRefusal{400, "a request may not carry both Content-Length and Transfer-Encoding"};
    if (codings.empty() || !chunked(codings.back()))
        return FramingRefusal{400, "the final transfer coding must be chunked, or the length of the body is unknown"};
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (chunked(codings[i])) return FramingRefusal{400, "the chunked transfer coding may be applied only once"};
    return FramingRefusal{501, "velk decodes no transfer coding but chunked"};
}

std::optional<FramingRefusal> framing_fields_refusal(std::span<const std::string_view> transfer_encodings,
                                                     std::span<const std::string_view> content_lengths) {
    if (!transfer_encodings.empty()) return transfer_encoding_refusal(transfer_encodings, !content_lengths.empty());
    std::optional<std::uint64_t> length;
    for (std::string_view value : content_lengths) {
        // A list of equal lengths is one length (RFC 9112 6.3).
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            std::string_view digits = http_field_value(value.substr(start, comma - start));
            std::uint64_t v = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                    ok = false;
                    break;
                }
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (!ok) return FramingRefusal{400, "the Content-Length is not a length in decimal digits"};
            if (length && *length != v) return FramingRefusal{400, "the Content-Length fields give different lengths"};
            length = v;
            start = comma + 1;
        }
    }
    return std::nullopt;
}

std::size_t header_block_bytes(std::string_view name, std::string_view value) {
    // nghttp2 reckons each of the field's lengths at the longest an HPACK
    // integer may take, whatever its value.
    return name.size() + value.size() + 12;
}

HeadLines head_lines(std::string_view raw) {
    HeadLines out;
    while (!raw.empty()) {
        std::size_t end = raw.find('\n');
        if (end == std::string_view::npos) break;
        std::string_view line = raw.substr(0, end);
        raw.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            out.ended = true;
            break;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !valid_header_name(line.substr(0, colon))) continue;
        out.fields.emplace_back(line.substr(0, colon), http_field_value(line.substr(colon + 1)));
    }
    return out;
}

std::string chunked_body_fault(std::string_view pending, bool after_data) {
    const std::string prefix = "malformed chunked body: ";
    std::string_view p = pending;
    if (after_data) {
        if (!p.starts_with("\r\n")) return prefix + "chunk data longer than its chunk size";
        p.remove_prefix(2);
    }
    std::size_t digits = 0;
    std::uint64_t size = 0;
    bool overflow = false;
    for (; digits < p.size(); ++digits) {
        char c = p[digits];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) break;
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
        size = size * 16 + static_cast<std::uint64_t>(v);
    }
    const std::string bad_size =
        prefix + "bad chunk size: it is hexadecimal digits that fit 64 bits, then the line's end or a chunk extension";
    if (digits == 0 || overflow) return bad_size;
    std::size_t line_end = p.find("\r\n", digits);
    std::string_view ext = p.substr(digits, line_end == std::string_view::npos ? p.size() - digits : line_end - digits);
    if (!ext.empty()) {
        std::string_view after_blanks = http_field_value(ext);
        if (after_blanks.empty() || after_blanks.front() != ';') return bad_size;
        for (unsigned char c : ext)
            if (framing_control(c)) return prefix + "bad character in a chunk extension";
        if (!valid_chunk_extensions(ext)) return prefix + "malformed chunk extension";
    }
    if (line_end == std::string_view::npos || size != 0) return prefix + "malformed chunk line";
    // The last chunk: its trailer fields, up to the empty line.
    std::string_view rest = p.substr(line_end + 2);
    while (!rest.starts_with("\r\n")) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        for (unsigned char c : line)
            if (framing_control(c)) return prefix + "bad character in a trailer field";
        if (end == std::string_view::npos) break;
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || !valid_header_name(name)) return prefix + "malformed trailer field";
        for (std::string_view framing : {"content-length", "transfer-encoding"})
            if (protocol::ascii_iequals(name, framing))
                return prefix + "the trailer field " + std::string(name) +
                       " frames the message and may not be sent as a trailer";
        rest.remove_prefix(end + 2);
    }
    return prefix + "malformed trailer section";
}

bool connection_specific_field(std::string_view name) {
    for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade"})
        if (protocol::ascii_iequals(name, f)) return true;
    return false;
}

}  // namespace velk::server
