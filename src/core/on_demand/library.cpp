#include "core/on_demand/library.h"

#include <spdlog/spdlog.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace velk::core::on_demand {

namespace {

// The one operating-system-specific step: open a library by name, find a
// function in it.
void* open_library(const char* file) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(file));
#else
    // RTLD_LOCAL: what the library brings (its own OpenSSL, for one) never
    // stands in for the program's symbols, nor ours for its.
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
}

void* find_symbol(void* library, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

std::string last_error() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* e = dlerror();
    return e ? e : "unknown error";
#endif
}

}  // namespace

void* Library::symbol(const char* name) {
    std::call_once(once_, [this] {
        handle_ = open_library(file_);
        if (!handle_) spdlog::error("cannot load {}: {}", file_, last_error());
    });
    void* h = handle_;
    if (!h) return nullptr;
    void* f = find_symbol(h, name);
    if (!f) spdlog::error("{} has no function {}", file_, name);
    return f;
}

}  // namespace velk::core::on_demand
