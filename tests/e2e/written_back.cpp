// Preloaded into the server by the overlay suite (LD_PRELOAD): each write
// the server makes with write or pwrite to a file on FUSE is written back
// to the file system at once and its pages dropped from the kernel's
// cache. Where the mount has a write-back cache, a page whose write-back
// found no room stays cached, and reads back as written until it is
// evicted; with this, it is evicted at once, so a run reads what the file
// system kept, as it would once memory is short, and a write that did not
// fit shows.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr unsigned long kFuseMagic = 0x65735546;

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Write = ssize_t (*)(int, const void*, size_t);

Pwrite real_pwrite() {
    static Pwrite real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    return real;
}

Write real_write() {
    static Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    return real;
}

void written_back(int fd, ssize_t wrote) {
    struct stat st {};
    struct statfs fs {};
    if (wrote <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &fs) != 0 ||
        static_cast<unsigned long>(fs.f_type) != kFuseMagic)
        return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* data, size_t bytes, off_t offset) {
    const ssize_t wrote = real_pwrite()(fd, data, bytes, offset);
    written_back(fd, wrote);
    return wrote;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
    return pwrite64(fd, data, bytes, offset);
}

extern "C" ssize_t write(int fd, const void* data, size_t bytes) {
    const ssize_t wrote = real_write()(fd, data, bytes);
    written_back(fd, wrote);
    return wrote;
}
