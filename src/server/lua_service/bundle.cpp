#include "server/lua_service/bundle.h"

#include "protocol/scalars.h"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace velk::server::lua_service {

namespace {

core::AwsError failure(std::string message) {
    return core::AwsError::receiver_owned(500, "InternalFailure", std::move(message));
}

bool safe_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

std::string zip_error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

// Whether `inner` (a canonical path) lies inside `root` (canonical).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& inner) {
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *r != *i) return false;
    }
    return i != inner.end();
}

core::Result<std::string> checked_text(std::string_view name, std::string bytes) {
    if (bytes.size() > kMaxBundleFileBytes) return core::fail(failure(fmt::format("bundle file {} exceeds 1 MiB", name)));
    if (!protocol::utf8::is_valid(bytes))
        return core::fail(failure(fmt::format("invalid UTF-8 in {}: invalid UTF-8 sequence", name)));
    return bytes;
}

}  // namespace

bool is_safe_bundle_path(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!safe_byte(c)) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_lua_script_path(std::string_view name) {
    return name.size() >= 4 && name.ends_with(".lua") && is_safe_bundle_path(name);
}

bool is_json_path(std::string_view name) {
    return name.size() >= 5 && name.ends_with(".json") && is_safe_bundle_path(name);
}

struct Bundle::Zip {
    zip_t* archive = nullptr;
    std::unordered_map<std::string, zip_uint64_t> entries;  // name -> index
};

Bundle::~Bundle() {
    if (zip_ && zip_->archive) zip_discard(zip_->archive);
}

std::shared_ptr<Bundle> Bundle::directory(std::filesystem::path root) {
    std::shared_ptr<Bundle> b(new Bundle());
    b->root_ = std::move(root);
    return b;
}

core::Result<std::shared_ptr<Bundle>> Bundle::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return directory(path);
    std::string shown = path.string();
    if (std::FILE* f = std::fopen(shown.c_str(), "rb")) {
        std::fclose(f);
    } else {
        return core::fail(failure(fmt::format("cannot open Lua service bundle {}: {}", shown, std::strerror(errno))));
    }
    int code = 0;
    zip_t* archive = zip_open(shown.c_str(), ZIP_RDONLY, &code);
    if (!archive) return core::fail(failure(fmt::format("invalid Lua service ZIP {}: {}", shown, zip_error_text(code))));
    std::shared_ptr<Bundle> b(new Bundle());
    b->zip_ = std::make_unique<Zip>();
    b->zip_->archive = archive;
    zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        // Names not flagged UTF-8 that are not valid UTF-8 are read as code
        // page 437 by libzip's guess.
        const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) return core::fail(failure(fmt::format("invalid Lua service ZIP {}: {}", shown,
                                                        zip_strerror(archive))));
        std::string name(raw);
        std::string_view tested = name;
        while (tested.ends_with('/')) tested.remove_suffix(1);
        if (!is_safe_bundle_path(tested)) return core::fail(failure(fmt::format("unsafe ZIP entry: {}", name)));
        b->zip_->entries.emplace(std::move(name), static_cast<zip_uint64_t>(i));
    }
    return b;
}

core::Result<std::string> Bundle::read(std::string_view name) const {
    return zip_ ? read_zip(name) : read_directory(name);
}

core::Result<std::string> Bundle::read_directory(std::string_view name) const {
    auto cannot_open = [&](std::string_view why) {
        return core::fail(failure(fmt::format("cannot open bundle file {}: {}", name, why)));
    };
    if (!is_safe_bundle_path(name)) return cannot_open("not a relative bundle path");
    std::error_code ec;
    auto root = std::filesystem::canonical(root_, ec);
    if (ec) return cannot_open(ec.message());
    auto real = std::filesystem::canonical(root_ / std::string(name), ec);
    if (ec) return cannot_open(ec.message());
    // A symbolic link inside the bundle may point anywhere; what it reaches
    // outside the bundle's root is not part of the bundle.
    if (!is_within(root, real)) return cannot_open("the file lies outside the bundle");
    std::FILE* f = std::fopen(real.string().c_str(), "rb");
    if (!f) return cannot_open(std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    bool failed = false;
    while (bytes.size() <= kMaxBundleFileBytes) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
        bytes.append(buffer, got);
        if (got < sizeof buffer) {
            failed = std::ferror(f) != 0;
            break;
        }
    }
    int read_errno = errno;
    std::fclose(f);
    if (failed)
        return core::fail(failure(fmt::format("cannot read bundle file {}: {}", name, std::strerror(read_errno))));
    if (bytes.size() > kMaxBundleFileBytes + 1) bytes.resize(kMaxBundleFileBytes + 1);
    return checked_text(name, std::move(bytes));
}

core::Result<std::string> Bundle::read_zip(std::string_view name) const {
    std::lock_guard lock(zip_mu_);
    auto it = zip_->entries.find(std::string(name));
    if (it == zip_->entries.end())
        return core::fail(failure(fmt::format("cannot open ZIP entry {}: file not found in the archive", name)));
    zip_file_t* file = zip_fopen_index(zip_->archive, it->second, 0);
    if (!file)
        return core::fail(failure(fmt::format("cannot open ZIP entry {}: {}", name, zip_strerror(zip_->archive))));
    std::string bytes(kMaxBundleFileBytes + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        zip_int64_t got = zip_fread(file, bytes.data() + have, bytes.size() - have);
        if (got < 0) {
            std::string why = zip_file_strerror(file);
            zip_fclose(file);
            return core::fail(failure(fmt::format("cannot read bundle file {}: {}", name, why)));
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    zip_fclose(file);
    bytes.resize(have);
    return checked_text(name, std::move(bytes));
}

core::Result<std::string> read_bundle_file(const Bundle& bundle, std::string_view name) { return bundle.read(name); }

}  // namespace velk::server::lua_service
