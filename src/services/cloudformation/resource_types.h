// AWS's published document of CloudFormation resource types: which
// properties each resource type has, which are required and which hold a primitive
// type. Templates are checked against it when a verified copy can be had.
//
// The document (version 267.0.0, gzip) is fetched at most once per process,
// accepted only when its SHA-256 equals the digest pinned in the build, and
// kept in a cache directory so later runs need no network. Every problem is
// a "warning: " line on standard error and leaves the built-in checks alone;
// VELK_CFN_SPEC=offline turns the whole thing off silently.
//
//   spec::Cell cell;                                   // one per service
//   if (const spec::Specification* s = cell.get())     // loads on first use
//       if (auto bad = spec::validate_resource_properties(*s, type, props); !bad) ...
//
// A loaded document is only read afterwards, by any number of threads.
#pragma once

#include "core/error.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::cloudformation {

struct Backend;

namespace spec {

inline constexpr std::string_view kVersion = "267.0.0";
inline constexpr std::string_view kSwitchVariable = "VELK_CFN_SPEC";

// One property of a resource type: what the checks use of it.
struct Property {
    bool required = false;
    std::optional<std::string> primitive_type;
};

// One resource type, its properties in ascending byte order of their names.
struct ResourceType {
    std::map<std::string, Property, std::less<>> properties;
};

// The loaded document, by resource type name.
struct Specification {
    std::unordered_map<std::string, ResourceType> types;
};

// Where the document comes from. The build pins the URL and the digest
// (64 lower-case hexadecimal characters); an empty digest means the build
// pins none, and nothing is downloaded.
struct Source {
    std::string url;
    std::string digest;
    long timeout_seconds = 10;
};
Source pinned_source();

// How one load runs: its source, how it reads the environment (VELK_CFN_SPEC,
// VELK_CACHE_DIR, HOME), where its warning lines go (standard error) and how
// a verified download is stored in the cache directory (given as its path:
// the cache file written beside it and renamed over; the answer is what went
// wrong, none on success).
struct LoadOptions {
    Source source = pinned_source();
    std::function<std::optional<std::string>(const char*)> env;
    std::function<void(std::string_view)> warn;
    std::function<std::optional<std::string>(const std::string& dir, std::string_view bytes)> write_cache;
};

// The document, or none when it is switched off or cannot be had
// (each problem printed as one warning line). Never fails.
std::optional<Specification> load_resource_spec(const LoadOptions& options = {});

// One GET of `source.url`, the whole body, or the client's error text. The
// time-out covers the name lookup and the connection as well.
std::expected<std::string, std::string> download_spec(const Source& source);

// Whether the SHA-256 of `bytes`, in lower-case hexadecimal, is `digest`
// exactly (an empty digest matches nothing).
bool matches_digest(std::string_view bytes, std::string_view digest);
bool matches_pinned_digest(std::string_view bytes);

// The gzip member `bytes` inflated, or the decoder's error text.
std::expected<std::string, std::string> gunzip(std::string_view bytes);

// Reads the document's ResourceTypes (their Properties' Required and
// PrimitiveType) and skips every other member unread. A member it reads
// given twice in one object, a missing ResourceTypes or a value of the wrong
// kind makes the document unreadable.
std::expected<Specification, std::string> read_document(std::string_view json);

// Checks one resource's properties; the first failure's text, or success
// (also for a type the document does not know).
std::expected<void, std::string> validate_resource_properties(const Specification& spec, std::string_view type,
                                                              const boost::json::value& properties);

// The once-only cell a service keeps the outcome of its one load in.
class Cell {
public:
    explicit Cell(LoadOptions options = {}) : options_(std::move(options)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    // Loads on the first call; callers at the same time wait for it.
    const Specification* get();

private:
    LoadOptions options_;
    std::once_flag once_;
    std::optional<Specification> spec_;
};

}  // namespace spec

// Checks every resource of `tmpl` against the service's resource types (none
// loaded: nothing to check): "Resource {logical id}: {failure}" as a
// ValidationError.
core::Result<void> check_resource_types(const spec::Specification* spec, const boost::json::value& tmpl);
core::Result<void> check_resource_types(Backend& b, const boost::json::value& tmpl);

}  // namespace velk::cloudformation
