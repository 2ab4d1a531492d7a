// Where a Lua service bundle's files come from: a directory, or a ZIP file
// kept open for the life of the process.
//
// Names are relative bundle paths (`is_safe_bundle_path`); a read never
// leaves the bundle: a directory read refuses a name whose real location,
// symbolic links followed, lies outside the bundle's root, and a ZIP read
// finds only the archive's own entries (every entry name was checked when
// the archive was opened). Reads are capped at 1 MiB and must be UTF-8.
//
// Thread-safe: directory reads are independent; ZIP reads take the bundle's
// mutex, one entry at a time.
#pragma once

#include "core/error.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::server::lua_service {

// Non-empty; only ASCII letters, digits, "-", ".", "/" and "_"; no empty,
// "." or ".." component between the slashes.
bool is_safe_bundle_path(std::string_view name);
// A safe path of at least 4 bytes ending in ".lua".
bool is_lua_script_path(std::string_view name);
// A safe path of at least 5 bytes ending in ".json".
bool is_json_path(std::string_view name);

inline constexpr std::size_t kMaxBundleFileBytes = 1'048'576;

class Bundle {
public:
    // A directory bundle at `root`.
    static std::shared_ptr<Bundle> directory(std::filesystem::path root);
    // A directory bundle when `path` names a directory, else the ZIP file at
    // `path`, its entry names checked.
    static core::Result<std::shared_ptr<Bundle>> open(const std::filesystem::path& path);

    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    core::Result<std::string> read(std::string_view name) const;

private:
    Bundle() = default;
    core::Result<std::string> read_directory(std::string_view name) const;
    core::Result<std::string> read_zip(std::string_view name) const;

    std::filesystem::path root_;  // directory bundles
    struct Zip;
    std::unique_ptr<Zip> zip_;  // ZIP bundles
    mutable std::mutex zip_mu_;
};

// The text of the bundle file `name`.
core::Result<std::string> read_bundle_file(const Bundle& bundle, std::string_view name);

}  // namespace velk::server::lua_service
