#include "core/platform.h"

#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk::core::platform {

namespace stdfs = std::filesystem;

std::error_code create_private_directories(const stdfs::path& dir) {
    std::error_code ec;
    // Collect the missing tail of the path, outermost first.
    std::vector<stdfs::path> missing;
    for (stdfs::path p = dir; !p.empty(); p = p.parent_path()) {
        if (stdfs::exists(p, ec)) break;
        ec.clear();
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
#if defined(_WIN32)
        if (!stdfs::create_directory(*it, ec) && ec) return ec;
#else
        // mkdir with the final mode at once: no moment in which another user
        // could open the directory.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
#endif
    }
    if (!stdfs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::error_code restrict_to_owner(const stdfs::path& file) {
#if defined(_WIN32)
    (void)file;
    return {};
#else
    if (::chmod(file.c_str(), 0600) != 0) return {errno, std::generic_category()};
    return {};
#endif
}

std::error_code create_private_file(const stdfs::path& file) {
#if defined(_WIN32)
    std::error_code ec;
    if (stdfs::exists(file, ec)) return {};
    FILE* f = _wfopen(file.c_str(), L"ab");
    if (!f) return {errno, std::generic_category()};
    fclose(f);
    return {};
#else
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return {errno, std::generic_category()};
    }
    ::close(fd);
    return {};
#endif
}

unsigned long process_id() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

void tune_allocator() {
#if defined(__GLIBC__)
    // Untouched pages of a grown heap cost address space, not memory.
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace velk::core::platform
