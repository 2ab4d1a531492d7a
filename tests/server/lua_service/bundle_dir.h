// A throw-away directory bundle for the Lua service tests: files written
// under a fresh temporary root, removed with the object.
#pragma once

#include "core/request.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velk::test {

class BundleDir {
public:
    BundleDir() {
        root_ = std::filesystem::temp_directory_path() / ("velk-bundle-" + core::new_uuid_string());
        std::filesystem::create_directories(root_);
    }
    ~BundleDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    BundleDir(const BundleDir&) = delete;
    BundleDir& operator=(const BundleDir&) = delete;

    void write(std::string_view name, std::string_view text) const {
        auto path = root_ / std::string(name);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace velk::test
