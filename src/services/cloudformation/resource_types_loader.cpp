// The resource types document: its download, digest check, cache, reader
// and checks.
#include "services/cloudformation/resource_types.h"

#include "core/platform.h"
#include "core/sha256.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/json_value.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#ifndef VELK_CFN_SPEC_HOST
#define VELK_CFN_SPEC_HOST ""
#endif
#ifndef VELK_CFN_SPEC_SHA256
#define VELK_CFN_SPEC_SHA256 ""
#endif

namespace velk::cloudformation {

namespace spec {

namespace {

namespace stdfs = std::filesystem;

// Far above the published document (a few MB inflated); a body or an
// inflated document past it is refused rather than held.
constexpr std::size_t kMaxBytes = 256u << 20;

std::string cache_file_name() { return fmt::format("CloudFormationResourceSpecification-{}.json.gz", kVersion); }
std::string partial_file_name() { return fmt::format("CloudFormationResourceSpecification-{}.json.partial", kVersion); }

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

stdfs::path cache_directory(const LoadOptions& o) {
    auto env = o.env ? o.env : process_env;
    if (auto dir = env("VELK_CACHE_DIR")) return stdfs::path(*dir);
    if (auto home = env("HOME")) return stdfs::path(*home) / ".cache" / "velk";
    std::error_code ec;
    auto tmp = stdfs::temp_directory_path(ec);
    if (ec) tmp = stdfs::path(".");
    return tmp / "velk";
}

std::optional<std::string> read_whole(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string describe(const stdfs::path& where, const std::error_code& ec) {
    return fmt::format("{}: {}", where.string(), ec.message());
}

// Writes the verified bytes beside the cache file and renames them over it.
// The directory must be the user's own (made 0700 when missing, never a
// link), and the partial file is new: nothing planted in either place is
// written through.
std::optional<std::string> write_cache(const stdfs::path& dir, std::string_view bytes) {
    if (auto ec = core::platform::create_private_directories(dir)) return describe(dir, ec);
    if (auto ec = core::platform::check_own_directory(dir)) return describe(dir, ec);
    const stdfs::path partial = dir / partial_file_name();
    std::error_code ec;
    // A partial file left by an earlier run (or anything put in its place)
    // goes; removing a link removes the link itself.
    stdfs::remove(partial, ec);
    std::FILE* f = core::platform::create_new_private_file(partial, ec);
    if (!f) return describe(partial, ec);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int write_errno = errno;
    if (std::fclose(f) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (!written) return describe(partial, std::error_code(write_errno, std::generic_category()));
    stdfs::rename(partial, dir / cache_file_name(), ec);
    if (ec) return describe(partial, ec);
    return std::nullopt;
}

// ---- Reading the document ------------------------------------------------

// A push reader over the document that keeps only what the checks use. The
// full document is several megabytes of documentation links and attribute
// lists; everything but ResourceTypes.*.Properties.*.{Required,PrimitiveType}
// is skipped as it streams by.
class DocumentHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Specification spec;
    std::string error;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) { return begin(true, ec); }
    bool on_array_begin(boost::system::error_code& ec) { return begin(false, ec); }

    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        Frame& f = frames_.back();
        if (f.kind == Kind::Skip) return close_skip();
        if (f.kind == Kind::Document && !(f.seen & kSeenFirst)) return fail(ec, "missing field ResourceTypes");
        frames_.pop_back();
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close_skip(); }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        text_.append(s.data(), s.size());
        Frame& f = frames_.back();
        f.key = std::move(text_);
        text_.clear();
        unsigned bit = read_member_bit(f);
        if (bit == 0) return true;
        if (f.seen & bit) return fail(ec, fmt::format("duplicate field {} in {}", f.key, record_name(f.kind)));
        f.seen |= bit;
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        text_.append(s.data(), s.size());
        std::string value = std::move(text_);
        text_.clear();
        return scalar(Scalar::String, ec, &value, false);
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code& ec) {
        return scalar(Scalar::Number, ec, nullptr, false);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
        return scalar(Scalar::Number, ec, nullptr, false);
    }
    bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
        return scalar(Scalar::Number, ec, nullptr, false);
    }
    bool on_bool(bool b, boost::system::error_code& ec) { return scalar(Scalar::Bool, ec, nullptr, b); }
    bool on_null(boost::system::error_code& ec) { return scalar(Scalar::Null, ec, nullptr, false); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    enum class Kind { Document, Types, Type, Props, Prop, Skip };
    enum class Scalar { String, Number, Bool, Null };
    static constexpr unsigned kSeenFirst = 1;
    static constexpr unsigned kSeenSecond = 2;

    struct Frame {
        Kind kind;
        std::string key;
        unsigned seen = 0;
        std::size_t depth = 0;  // Skip: open containers
    };

    std::vector<Frame> frames_;
    std::string text_;
    ResourceType* type_ = nullptr;
    Property* property_ = nullptr;

    static const char* record_name(Kind k) {
        switch (k) {
        case Kind::Document: return "struct Document";
        case Kind::Type: return "struct ResourceType";
        case Kind::Prop: return "struct Property";
        default: return "a map";
        }
    }

    // The bit of a member this reader reads in `f`'s record, 0 for others.
    static unsigned read_member_bit(const Frame& f) {
        switch (f.kind) {
        case Kind::Document: return f.key == "ResourceTypes" ? kSeenFirst : 0;
        case Kind::Type: return f.key == "Properties" ? kSeenFirst : 0;
        case Kind::Prop: return f.key == "Required" ? kSeenFirst : f.key == "PrimitiveType" ? kSeenSecond : 0;
        default: return 0;
        }
    }

    bool fail(boost::system::error_code& ec, std::string message) {
        error = std::move(message);
        ec = boost::json::error::extra_data;
        return false;
    }

    bool close_skip() {
        Frame& f = frames_.back();
        if (--f.depth == 0) frames_.pop_back();
        return true;
    }

    bool begin(bool object, boost::system::error_code& ec) {
        if (frames_.empty()) {
            if (!object) return fail(ec, "invalid type: sequence, expected struct Document");
            frames_.push_back({Kind::Document, {}, 0, 0});
            return true;
        }
        Frame& f = frames_.back();
        if (f.kind == Kind::Skip) {
            ++f.depth;
            return true;
        }
        const std::string kind_text = object ? "map" : "sequence";
        switch (f.kind) {
        case Kind::Document:
            if (f.key == "ResourceTypes") {
                if (!object) return fail(ec, "invalid type: sequence, expected a map at ResourceTypes");
                frames_.push_back({Kind::Types, {}, 0, 0});
                return true;
            }
            break;
        case Kind::Types:
            if (!object) return fail(ec, fmt::format("invalid type: sequence, expected struct ResourceType at {}", f.key));
            type_ = &(spec.types[f.key] = ResourceType{});
            frames_.push_back({Kind::Type, {}, 0, 0});
            return true;
        case Kind::Type:
            if (f.key == "Properties") {
                if (!object) return fail(ec, "invalid type: sequence, expected a map at Properties");
                frames_.push_back({Kind::Props, {}, 0, 0});
                return true;
            }
            break;
        case Kind::Props:
            if (!object) return fail(ec, fmt::format("invalid type: sequence, expected struct Property at {}", f.key));
            property_ = &(type_->properties[f.key] = Property{});
            frames_.push_back({Kind::Prop, {}, 0, 0});
            return true;
        case Kind::Prop:
            if (f.key == "Required" || f.key == "PrimitiveType")
                return fail(ec, fmt::format("invalid type: {}, expected a {} at {}", kind_text,
                                            f.key == "Required" ? "boolean" : "string", f.key));
            break;
        case Kind::Skip: break;
        }
        frames_.push_back({Kind::Skip, {}, 0, 1});
        return true;
    }

    bool scalar(Scalar s, boost::system::error_code& ec, std::string* text, bool b) {
        if (frames_.empty()) return fail(ec, "invalid type: expected struct Document");
        Frame& f = frames_.back();
        switch (f.kind) {
        case Kind::Document:
            if (f.key == "ResourceTypes") return fail(ec, "invalid type: expected a map at ResourceTypes");
            return true;
        case Kind::Types: return fail(ec, fmt::format("invalid type: expected struct ResourceType at {}", f.key));
        case Kind::Type:
            if (f.key == "Properties") return fail(ec, "invalid type: expected a map at Properties");
            return true;
        case Kind::Props: return fail(ec, fmt::format("invalid type: expected struct Property at {}", f.key));
        case Kind::Prop:
            if (f.key == "Required") {
                if (s != Scalar::Bool) return fail(ec, "invalid type: expected a boolean at Required");
                property_->required = b;
            } else if (f.key == "PrimitiveType") {
                if (s == Scalar::String) property_->primitive_type = std::move(*text);
                else if (s != Scalar::Null) return fail(ec, "invalid type: expected a string at PrimitiveType");
            }
            return true;
        case Kind::Skip: return true;
        }
        return true;
    }
};

// ---- Checks ----------------------------------------------------------------

bool is_intrinsic(const boost::json::value& v) {
    if (!v.is_object()) return false;
    const auto& o = v.get_object();
    if (o.size() != 1) return false;
    std::string_view name = o.begin()->key();
    return name == "Ref" || name.starts_with("Fn::");
}

bool reads_as_i64(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::string_view number = s.front() == '+' ? digits : s;  // from_chars takes "-" but not "+"
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    return ec == std::errc() && p == number.data() + number.size();
}

bool reads_as_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return false;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Out of range still reads (as an infinity or zero).
    return (ec == std::errc() || ec == std::errc::result_out_of_range) && p == s.data() + s.size();
}

bool accepts(std::string_view primitive, const boost::json::value& v) {
    if (primitive == "String") return v.is_string() || v.is_number() || v.is_bool();
    if (primitive == "Integer" || primitive == "Long") {
        if (v.is_int64() || v.is_uint64()) return true;
        return v.is_string() && reads_as_i64(v.get_string());
    }
    if (primitive == "Boolean") return v.is_bool() || (v.is_string() && (v.get_string() == "true" || v.get_string() == "false"));
    if (primitive == "Double") return v.is_number() || (v.is_string() && reads_as_double(v.get_string()));
    return true;
}

std::vector<std::string_view> sorted_names(const boost::json::object& o) {
    std::vector<std::string_view> names;
    names.reserve(o.size());
    for (const auto& m : o) names.emplace_back(m.key());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Source pinned_source() {
    Source s;
    std::string_view host = VELK_CFN_SPEC_HOST;
    if (!host.empty())
        s.url = fmt::format("https://{}/{}/gzip/CloudFormationResourceSpecification.json", host, kVersion);
    s.digest = VELK_CFN_SPEC_SHA256;
    return s;
}

bool matches_digest(std::string_view bytes, std::string_view digest) {
    return digest.size() == 64 && core::sha256_hex(bytes) == digest;
}

bool matches_pinned_digest(std::string_view bytes) { return matches_digest(bytes, pinned_source().digest); }

std::expected<std::string, std::string> download_spec(const Source& source) {
    if (source.url.empty()) return std::unexpected(std::string("no download address is set in this build"));
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("could not start the HTTP client"));
    struct Body {
        std::string bytes;
        bool too_large = false;
    } body;
    auto sink = +[](char* data, std::size_t size, std::size_t n, void* user) -> std::size_t {
        auto* b = static_cast<Body*>(user);
        if (b->bytes.size() + size * n > kMaxBytes) {
            b->too_large = true;
            return 0;
        }
        b->bytes.append(data, size * n);
        return size * n;
    };
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, source.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The whole request, name lookup and connection included, within the time-out.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, source.timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, source.timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (body.too_large) return std::unexpected(std::string("the response is larger than any resource types document"));
    if (rc != CURLE_OK) return std::unexpected(std::string(message[0] ? message : curl_easy_strerror(rc)));
    return std::move(body.bytes);
}

std::expected<std::string, std::string> gunzip(std::string_view bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("could not start the decoder"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char chunk[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(chunk, sizeof chunk - zs.avail_out);
        if (out.size() > kMaxBytes) {
            inflateEnd(&zs);
            return std::unexpected(std::string("the inflated document is larger than any resource types document"));
        }
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    std::string error = zs.msg ? zs.msg : "truncated gzip data";
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::unexpected(rc == Z_BUF_ERROR ? std::string("truncated gzip data") : error);
    return out;
}

std::expected<Specification, std::string> read_document(std::string_view json) {
    boost::json::basic_parser<DocumentHandler> parser{boost::json::parse_options{}};
    boost::system::error_code ec;
    parser.write_some(false, json.data(), json.size(), ec);
    if (ec) {
        auto& h = parser.handler();
        if (!h.error.empty()) return std::unexpected(std::move(h.error));
        return std::unexpected(ec.message());
    }
    return std::move(parser.handler().spec);
}

std::expected<void, std::string> validate_resource_properties(const Specification& spec, std::string_view type,
                                                              const boost::json::value& properties) {
    if (spec.types.empty()) return {};
    auto found = spec.types.find(std::string(type));
    if (found == spec.types.end()) return {};
    const ResourceType& rt = found->second;
    if (!properties.is_object()) return std::unexpected(fmt::format("Properties of {} must be an object", type));
    const auto& given = properties.get_object();
    const auto names = sorted_names(given);
    for (auto name : names)
        if (!rt.properties.contains(name)) return std::unexpected(fmt::format("Unknown property {} for {}", name, type));
    for (const auto& [name, p] : rt.properties)
        if (p.required && !given.contains(name))
            return std::unexpected(fmt::format("Missing required property {} for {}", name, type));
    for (auto name : names) {
        const Property& p = rt.properties.find(name)->second;
        if (!p.primitive_type) continue;
        const auto& v = given.at(name);
        if (is_intrinsic(v)) continue;
        if (!accepts(*p.primitive_type, v))
            return std::unexpected(fmt::format("Property {} of {} must be a {}", name, type, *p.primitive_type));
    }
    return {};
}

std::optional<Specification> load_resource_spec(const LoadOptions& options) {
    auto env = options.env ? options.env : process_env;
    auto warn = options.warn ? options.warn : stderr_line;
    if (auto value = env(std::string(kSwitchVariable).c_str()); value && *value == "offline") return std::nullopt;

    const stdfs::path dir = cache_directory(options);
    const stdfs::path file = dir / cache_file_name();
    const Source& source = options.source;
    std::optional<std::string> bytes;
    // A directory that is a link or another user's is not read either: what
    // it holds may be someone else's choice.
    if (!core::platform::check_own_directory(dir)) {
        auto cached = read_whole(file);
        if (cached && matches_digest(*cached, source.digest)) bytes = std::move(cached);
    }
    if (!bytes) {
        std::expected<std::string, std::string> fetched = std::unexpected(std::string());
        if (source.digest.empty()) {
            fetched = std::unexpected(std::string("no digest is pinned in this build"));
        } else {
            bool panicked = false;
            try {
                std::thread worker([&] {
                    try {
                        fetched = download_spec(source);
                    } catch (...) {
                        panicked = true;
                    }
                });
                worker.join();
            } catch (const std::system_error& e) {
                fetched = std::unexpected(fmt::format("could not start the download thread: {}", e.what()));
            }
            if (panicked) fetched = std::unexpected(std::string("download thread panicked"));
            else if (fetched && !matches_digest(*fetched, source.digest))
                fetched = std::unexpected(std::string("checksum does not match the pinned version"));
        }
        if (!fetched) {
            warn(fmt::format("warning: CloudFormation resource spec {} unavailable ({}); using built-in template checks",
                             kVersion, fetched.error()));
            return std::nullopt;
        }
        auto failed = options.write_cache ? options.write_cache(dir.string(), *fetched) : write_cache(dir, *fetched);
        if (failed)
            warn(fmt::format("warning: could not cache the CloudFormation spec: {}", *failed));
        bytes = std::move(*fetched);
    }
    auto inflated = gunzip(*bytes);
    if (!inflated) {
        warn(fmt::format("warning: could not read the CloudFormation spec ({}); using built-in template checks",
                         inflated.error()));
        return std::nullopt;
    }
    auto document = read_document(*inflated);
    if (!document) {
        warn(fmt::format("warning: could not read the CloudFormation spec ({}); using built-in template checks",
                         document.error()));
        return std::nullopt;
    }
    return std::move(*document);
}

const Specification* Cell::get() {
    std::call_once(once_, [this] { spec_ = load_resource_spec(options_); });
    return spec_ ? &*spec_ : nullptr;
}

}  // namespace spec

core::Result<void> check_resource_types(const spec::Specification* spec, const boost::json::value& tmpl) {
    if (!spec) return {};
    const auto* resources = member(tmpl, "Resources");
    if (!resources || !resources->is_object()) return {};
    const auto& all = resources->get_object();
    std::vector<std::string_view> ids;
    for (const auto& m : all) ids.emplace_back(m.key());
    std::sort(ids.begin(), ids.end());
    static const boost::json::value kEmpty = boost::json::object();
    for (auto id : ids) {
        const auto& r = all.at(id);
        const auto* type = member(r, "Type");
        const auto* props = member(r, "Properties");
        std::string_view type_name = type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
        if (auto ok = spec::validate_resource_properties(*spec, type_name, props ? *props : kEmpty); !ok)
            return core::fail(validation_error(fmt::format("Resource {}: {}", id, ok.error())));
    }
    return {};
}

core::Result<void> check_resource_types(Backend& b, const boost::json::value& tmpl) {
    return check_resource_types(b.spec ? b.spec->get() : nullptr, tmpl);
}

}  // namespace velk::cloudformation
