#include "services/s3/rules.h"

#include "core/clock.h"
#include "core/md5.h"
#include "core/request.h"
#include "protocol/errors.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "services/s3/generated_enums.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <set>
#include <utility>


namespace velk::s3 {

namespace errors {
core::AwsError no_such_bucket(std::string_view bucket) {
    auto e = core::AwsError::sender_error(404, "NoSuchBucket", "The specified bucket does not exist");
    e.extra.emplace_back("BucketName", std::string(bucket));
    return e;
}
core::AwsError no_such_key(std::string_view key) {
    auto e = core::AwsError::sender_error(404, "NoSuchKey", "The specified key does not exist.");
    e.extra.emplace_back("Key", std::string(key));
    return e;
}
core::AwsError no_such_upload(std::string_view upload_id) {
    auto e = core::AwsError::sender_error(404, "NoSuchUpload",
                                          "The specified upload does not exist. The upload ID may be invalid, or the "
                                          "upload may have been aborted or completed.");
    e.extra.emplace_back("UploadId", std::string(upload_id));
    return e;
}
core::AwsError no_such_version(std::string_view key, std::string_view version_id) {
    auto e = core::AwsError::sender_error(404, "NoSuchVersion",
                                          "The specified version does not exist.");
    e.extra.emplace_back("Key", std::string(key));
    e.extra.emplace_back("VersionId", std::string(version_id));
    return e;
}
core::AwsError malformed_xml() {
    return core::AwsError::sender_error(
        400, "MalformedXML",
        "The XML you provided was not well-formed or did not validate against our published schema.");
}
core::AwsError invalid_argument(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidArgument", message);
}
core::AwsError invalid_request(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidRequest", message);
}
core::AwsError key_too_long() { return core::AwsError::sender_error(400, "KeyTooLongError", "Your key is too long"); }
core::AwsError precondition_failed(std::string_view condition) {
    auto e = core::AwsError::sender_error(412, "PreconditionFailed",
                                          "At least one of the pre-conditions you specified did not hold");
    e.extra.emplace_back("Condition", std::string(condition));
    return e;
}
core::AwsError not_modified() { return core::AwsError::sender_error(304, "NotModified", "Not Modified"); }
core::AwsError access_denied() { return core::AwsError::sender_error(403, "AccessDenied", "Access Denied"); }
core::AwsError incomplete_body() {
    return core::AwsError::sender_error(400, "IncompleteBody", "The request body terminated unexpectedly");
}
}  // namespace errors

namespace {
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool looks_like_ipv4(std::string_view name) {
    int parts = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        std::string_view p = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

std::optional<std::int64_t> parse_offset(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
}  // namespace

bool valid_bucket_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
    for (char c : name)
        if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
    if (name.find("..") != std::string_view::npos) return false;
    return !looks_like_ipv4(name);
}

namespace {
core::AwsError key_not_utf8() { return errors::invalid_argument("The specified key is not valid UTF-8."); }
}  // namespace

core::Result<void> check_object_key(std::string_view key) {
    if (!protocol::utf8::is_valid(key)) return core::fail(key_not_utf8());
    if (key.size() > kMaxKeyBytes) return core::fail(errors::key_too_long());
    return {};
}

core::Result<void> check_website_redirect_location(const std::optional<std::string>& location) {
    if (!location || location->empty()) return {};
    const std::string_view v = *location;
    // A browser's URL parser drops tabs and line breaks where another keeps
    // them percent-encoded, so such a location is not one path to every
    // browser; no control character is a path's.
    if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return core::fail(core::AwsError::sender_error(
            400, "InvalidRedirectLocation", "The website redirect location must not contain control characters."));
    if (v.starts_with('/') || v.starts_with("http://") || v.starts_with("https://")) return {};
    return core::fail(core::AwsError::sender_error(
        400, "InvalidRedirectLocation",
        "The website redirect location must have a prefix of 'http://' or 'https://' or '/'."));
}

core::Result<void> check_storage_class(const std::optional<std::string>& storage_class) {
    if (!storage_class) return {};
    if (std::ranges::find(model::kStorageClassValues, *storage_class) != std::end(model::kStorageClassValues))
        return {};
    auto e = core::AwsError::sender_error(400, "InvalidStorageClass", "The storage class you specified is not valid");
    e.extra.emplace_back("StorageClassRequested", protocol::quotable(*storage_class));
    return core::fail(std::move(e));
}

core::Result<std::string> decode_object_key(std::string_view text) {
    auto key = protocol::url::percent_decode_exact(text);
    if (!key) return core::fail(key_not_utf8());
    VELK_TRY(check_object_key(*key));
    return std::move(*key);
}

core::Result<CopySource> service::parse_copy_source(std::string_view raw) {
    CopySource out;
    std::string_view path = raw;
    static constexpr std::string_view marker = "?versionId=";
    if (auto q = raw.find(marker); q != std::string_view::npos) {
        path = raw.substr(0, q);
        out.version_id = protocol::url::percent_decode(raw.substr(q + marker.size()));
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size())
        return core::fail(errors::invalid_argument(
            "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
    out.bucket = protocol::url::percent_decode(path.substr(0, slash));
    auto key = VELK_TRY(decode_object_key(path.substr(slash + 1)));
    out.key = std::move(key);
    return out;
}

core::Result<std::optional<ByteRange>> resolve_range(std::string_view header, std::int64_t size) {
    std::string_view h = trim_ascii(header);
    if (!h.starts_with("bytes=")) return std::optional<ByteRange>();
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return std::optional<ByteRange>();
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return std::optional<ByteRange>();
    std::string_view a = trim_ascii(h.substr(0, dash)), b = trim_ascii(h.substr(dash + 1));
    auto unsatisfiable = [&] {
        auto e = core::AwsError::sender_error(416, "InvalidRange", "The requested range is not satisfiable");
        e.extra.emplace_back("ActualObjectSize", std::to_string(size));
        e.extra.emplace_back("RangeRequested", std::string(header));
        return e;
    };
    if (a.empty()) {
        auto n = parse_offset(b);
        if (!n) return std::optional<ByteRange>();
        if (*n == 0) return core::fail(unsatisfiable());
        if (size == 0) return std::optional<ByteRange>();
        return std::optional<ByteRange>(ByteRange{std::max<std::int64_t>(0, size - *n), size - 1});
    }
    auto first = parse_offset(a);
    if (!first) return std::optional<ByteRange>();
    std::int64_t last = size - 1;
    if (!b.empty()) {
        auto l = parse_offset(b);
        if (!l || *l < *first) return std::optional<ByteRange>();
        last = std::min(*l, size - 1);
    }
    if (*first >= size) return core::fail(unsatisfiable());
    return std::optional<ByteRange>(ByteRange{*first, last});
}

core::Result<ByteRange> resolve_copy_range(std::string_view header, std::int64_t size) {
    // Only "bytes=first-last", both given: S3 takes no open or suffix range
    // here, and no range reaching past the source's end.
    std::string_view h = trim_ascii(header);
    auto malformed = [] {
        return errors::invalid_argument(
            "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the "
            "zero-based offsets of the first and last bytes to copy");
    };
    if (!h.starts_with("bytes=")) return core::fail(malformed());
    h.remove_prefix(6);
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return core::fail(malformed());
    auto first = parse_offset(h.substr(0, dash));
    auto last = parse_offset(h.substr(dash + 1));
    if (!first || !last) return core::fail(malformed());
    if (*first >= size || *last < *first || *last >= size)
        return core::fail(errors::invalid_argument(
            fmt::format("Range specified is not valid for source object of size: {}", size)));
    return ByteRange{*first, *last};
}

std::string content_range(const ByteRange& r, std::int64_t size) {
    return fmt::format("bytes {}-{}/{}", r.first, r.last, size);
}

bool decode_aws_chunked(std::uint64_t size, const FramedBytes& at, const std::function<bool(std::string_view)>& emit,
                        std::vector<std::pair<std::string, std::string>>& trailers) {
    // A chunk's size line (with its signature) is short; the data goes to
    // `emit` in pieces of bounded size.
    constexpr std::size_t longest_line = 64 * 1024;
    constexpr std::size_t piece = 1024 * 1024;
    std::uint64_t pos = 0;
    for (;;) {
        std::string_view window = at(pos, longest_line);
        auto eol = window.find("\r\n");
        if (eol == std::string_view::npos) return false;
        std::string_view line = window.substr(0, eol);
        std::string_view size_text = line.substr(0, line.find(';'));
        size_text = trim_ascii(size_text);
        if (size_text.empty() || size_text.size() > 15) return false;
        std::uint64_t n = 0;
        for (char c : size_text) {
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return false;
            n = n * 16 + static_cast<unsigned>(d);
        }
        pos += eol + 2;
        if (n == 0) break;
        if (size - pos < n + 2) return false;
        for (std::uint64_t left = n; left > 0;) {
            std::string_view data = at(pos, static_cast<std::size_t>(std::min<std::uint64_t>(left, piece)));
            if (data.empty() || !emit(data)) return false;
            pos += data.size();
            left -= data.size();
        }
        if (at(pos, 2) != "\r\n") return false;
        pos += 2;
    }
    // Trailer lines until a blank line or the end of the body.
    std::string_view rest = at(pos, static_cast<std::size_t>(size - pos));
    if (rest.size() != size - pos) return false;
    std::size_t at_line = 0;
    while (at_line < rest.size()) {
        auto eol = rest.find("\r\n", at_line);
        std::string_view line =
            rest.substr(at_line, eol == std::string_view::npos ? std::string_view::npos : eol - at_line);
        at_line = eol == std::string_view::npos ? rest.size() : eol + 2;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        trailers.emplace_back(to_lower(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1))));
    }
    return true;
}

std::optional<ChunkedBody> decode_aws_chunked(std::string_view body) {
    ChunkedBody out;
    auto at = [body](std::uint64_t offset, std::size_t want) {
        return offset >= body.size() ? std::string_view() : body.substr(static_cast<std::size_t>(offset), want);
    };
    auto emit = [&out, &body](std::string_view data) {
        if (out.data.empty()) out.data.reserve(body.size());
        out.data.append(data);
        return true;
    };
    if (!decode_aws_chunked(body.size(), at, emit, out.trailers)) return std::nullopt;
    return out;
}

std::string md5_hex(std::string_view data) { return core::md5::hex_digest(data); }

std::string quoted_etag(std::string_view md5_hex) {
    std::string s = "\"";
    s += md5_hex;
    s += '"';
    return s;
}

namespace {
std::optional<core::md5::Digest> digest_from_hex(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    core::md5::Digest d{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return d;
}
}  // namespace

std::string multipart_etag(const std::vector<std::string>& part_md5_hex) {
    core::md5::Md5 m;
    for (const auto& hex : part_md5_hex) {
        if (auto d = digest_from_hex(hex)) m.update(d->data(), d->size());
    }
    return fmt::format("\"{}-{}\"", core::md5::to_hex(m.finish()), part_md5_hex.size());
}

std::string_view unquote_etag(std::string_view etag) {
    etag = trim_ascii(etag);
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

core::Result<void> check_content_md5(std::string_view header, std::string_view md5_hex) {
    auto raw = protocol::base64::decode(trim_ascii(header));
    if (!raw || raw->size() != 16)
        return core::fail(core::AwsError::sender_error(400, "InvalidDigest",
                                                       "The Content-MD5 you specified was invalid."));
    auto want = digest_from_hex(md5_hex);
    if (!want || std::memcmp(want->data(), raw->data(), 16) != 0)
        return core::fail(core::AwsError::sender_error(
            400, "BadDigest", "The Content-MD5 you specified did not match what we received."));
    return {};
}


namespace {
bool etag_matches(std::string_view list, std::string_view etag) {
    std::string_view mine = unquote_etag(etag);
    std::size_t start = 0;
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        std::string_view item = trim_ascii(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                             : comma - start));
        if (item == "*" || unquote_etag(item) == mine) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}
}  // namespace

core::Result<void> check_read_conditions(const Conditions& c, std::string_view etag, std::int64_t last_modified) {
    if (c.if_match && !etag_matches(*c.if_match, etag)) return core::fail(errors::precondition_failed("If-Match"));
    if (!c.if_match && c.if_unmodified_since && last_modified > *c.if_unmodified_since)
        return core::fail(errors::precondition_failed("If-Unmodified-Since"));
    if (c.if_none_match && etag_matches(*c.if_none_match, etag)) return core::fail(errors::not_modified());
    if (!c.if_none_match && c.if_modified_since && last_modified <= *c.if_modified_since)
        return core::fail(errors::not_modified());
    return {};
}

core::Response not_modified_response(const core::AwsError& error) {
    core::Response r;
    r.status = 304;
    r.headers = error.headers;
    r.headers.emplace_back("Date", protocol::timestamp::format_http_date(core::clock::now_seconds()));
    return r;
}

core::Result<void> check_write_conditions(const std::optional<std::string>& if_match,
                                          const std::optional<std::string>& if_none_match,
                                          std::optional<std::string_view> current_etag, std::string_view key) {
    if (if_none_match && current_etag) return core::fail(errors::precondition_failed("If-None-Match"));
    if (if_match) {
        if (!current_etag) return core::fail(errors::no_such_key(key));
        if (!etag_matches(*if_match, *current_etag)) return core::fail(errors::precondition_failed("If-Match"));
    }
    return {};
}

core::Result<void> check_copy_conditions(const Conditions& c, std::string_view etag, std::int64_t last_modified) {
    if (c.if_match && !etag_matches(*c.if_match, etag))
        return core::fail(errors::precondition_failed("x-amz-copy-source-If-Match"));
    if (!c.if_match && c.if_unmodified_since && last_modified > *c.if_unmodified_since)
        return core::fail(errors::precondition_failed("x-amz-copy-source-If-Unmodified-Since"));
    if (c.if_none_match && etag_matches(*c.if_none_match, etag))
        return core::fail(errors::precondition_failed("x-amz-copy-source-If-None-Match"));
    if (!c.if_none_match && c.if_modified_since && last_modified <= *c.if_modified_since)
        return core::fail(errors::precondition_failed("x-amz-copy-source-If-Modified-Since"));
    return {};
}

std::string header_text(std::string_view value) {
    if (protocol::utf8::is_valid(value)) return std::string(value);
    return protocol::utf8::from_latin1(value);
}

std::string mail_safe(std::string_view text) {
    bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
    if (plain) return std::string(text);
    return "=?UTF-8?B?" + protocol::base64::encode(text) + "?=";
}

core::Result<TagSet> parse_tagging_header(std::string_view text) {
    // Decoded here rather than by the query parser, which repairs what is
    // not UTF-8: a tag is kept as sent or refused.
    auto decode = [](std::string_view part) -> std::optional<std::string> {
        std::string plus(part);
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return protocol::url::percent_decode_exact(plus);
    };
    const std::string whole = header_text(text);
    TagSet tags;
    for (std::string_view piece : protocol::split(whole, '&')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto key = decode(piece.substr(0, eq));
        if (!key)
            return core::fail(core::AwsError::sender_error(400, "InvalidTag", "The TagKey you have provided is invalid"));
        auto value = decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!value)
            return core::fail(
                core::AwsError::sender_error(400, "InvalidTag", "The TagValue you have provided is invalid"));
        tags.emplace_back(std::move(*key), std::move(*value));
    }
    return tags;
}

core::Result<void> check_tags(const TagSet& tags, std::size_t max_tags) {
    auto invalid = [](std::string message) {
        return core::fail(core::AwsError::sender_owned(400, "InvalidTag", std::move(message)));
    };
    if (tags.size() > max_tags) return invalid("Object tags cannot be greater than " + std::to_string(max_tags));
    std::set<std::string_view> seen;
    for (const auto& [k, v] : tags) {
        if (k.empty() || k.size() > 128) return invalid("The TagKey you have provided is invalid");
        if (v.size() > 256) return invalid("The TagValue you have provided is invalid");
        if (!seen.insert(k).second) return invalid("Cannot provide multiple Tags with the same key");
    }
    return {};
}

std::string url_encode_key(std::string_view key, bool space_as_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size());
    for (unsigned char c : key) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && space_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string random_hex(std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string bytes((n + 1) / 2, '\0');
    core::random_bytes(bytes.data(), bytes.size());
    std::string out;
    out.reserve(n);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    out.resize(n);
    return out;
}

}  // namespace velk::s3
