// libzip's functions, as the program calls them, forwarding to the library
// loaded on the first call (library.h). Without the library no archive
// opens (ZIP_ER_INTERNAL), and its error texts say why.
#include <zip.h>

#include "core/on_demand/library.h"

#include <cstdlib>

namespace {

velk::core::on_demand::Library& libzip() {
    static velk::core::on_demand::Library library(VELK_LIBZIP_FILE);
    return library;
}

constexpr const char* kMissing = "libzip is not available";

}  // namespace

#define VELK_ZIP_FUNCTION(name) static auto* const fn = libzip().function<decltype(::name)>(#name)

extern "C" {

zip_t* zip_open(const char* path, int flags, int* error) {
    VELK_ZIP_FUNCTION(zip_open);
    if (fn) return fn(path, flags, error);
    if (error) *error = ZIP_ER_INTERNAL;
    return nullptr;
}

void zip_discard(zip_t* archive) {
    VELK_ZIP_FUNCTION(zip_discard);
    if (fn) fn(archive);
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    VELK_ZIP_FUNCTION(zip_get_num_entries);
    return fn ? fn(archive, flags) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    VELK_ZIP_FUNCTION(zip_get_name);
    return fn ? fn(archive, index, flags) : nullptr;
}

const char* zip_strerror(zip_t* archive) {
    VELK_ZIP_FUNCTION(zip_strerror);
    return fn ? fn(archive) : kMissing;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    VELK_ZIP_FUNCTION(zip_fopen_index);
    return fn ? fn(archive, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
    VELK_ZIP_FUNCTION(zip_fread);
    return fn ? fn(file, buffer, size) : -1;
}

const char* zip_file_strerror(zip_file_t* file) {
    VELK_ZIP_FUNCTION(zip_file_strerror);
    return fn ? fn(file) : kMissing;
}

int zip_fclose(zip_file_t* file) {
    VELK_ZIP_FUNCTION(zip_fclose);
    return fn ? fn(file) : ZIP_ER_INTERNAL;
}

// The error record is plain data; without the library it still holds the
// code, and its text says the library is missing.
void zip_error_init_with_code(zip_error_t* error, int code) {
    VELK_ZIP_FUNCTION(zip_error_init_with_code);
    if (fn) return fn(error, code);
    error->zip_err = code;
    error->sys_err = 0;
    error->str = nullptr;
}

const char* zip_error_strerror(zip_error_t* error) {
    VELK_ZIP_FUNCTION(zip_error_strerror);
    return fn ? fn(error) : kMissing;
}

void zip_error_fini(zip_error_t* error) {
    VELK_ZIP_FUNCTION(zip_error_fini);
    if (fn) return fn(error);
    std::free(error->str);
    error->str = nullptr;
}

}  // extern "C"
