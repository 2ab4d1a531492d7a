// A shared library the program loads only when a feature first needs it.
//
// libcurl and libzip are each used by one feature that most runs never
// reach (a Lambda executor's HTTP call, a CloudFormation download, a Lua
// service shipped as a ZIP), yet linked normally they, and the twenty-odd
// libraries libcurl needs, are mapped and relocated at every start.
// libcrypto is needed by more (KMS, checksums, receipt handles), but by
// no start, and linked in its tables were a third of what the loader
// relocated at each. Their functions are defined here instead
// (on_demand/curl.cpp, zip.cpp, crypto.cpp) and forward to the library,
// opened on the first call.
#pragma once

#include <mutex>

namespace velk::core::on_demand {

// The library `file` (its versioned name, such as "libcurl.so.4"), opened on
// the first `symbol` call, once, with its symbols kept out of the program's
// global scope.
class Library {
public:
    explicit Library(const char* file) : file_(file) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of the function `name` in the library; null when the
    // library cannot be loaded or lacks the function (logged once).
    void* symbol(const char* name);
    // The same, as a pointer to the function's own type `F`.
    template <class F>
    F* function(const char* name) {
        return reinterpret_cast<F*>(symbol(name));
    }

private:
    const char* file_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

}  // namespace velk::core::on_demand
