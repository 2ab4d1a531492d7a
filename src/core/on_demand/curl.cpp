// libcurl's functions, as the program calls them, forwarding to the library
// loaded on the first call (library.h). Without the library every call
// fails the way libcurl reports failure: no handle, CURLE_FAILED_INIT.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "core/on_demand/library.h"

#include <cstdarg>

namespace {

velk::core::on_demand::Library& libcurl() {
    static velk::core::on_demand::Library library(VELK_LIBCURL_FILE);
    return library;
}

}  // namespace

// Each forwarder looks its function up once.
#define VELK_CURL_FUNCTION(name) static auto* const fn = libcurl().function<decltype(::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
    VELK_CURL_FUNCTION(curl_global_init);
    return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    VELK_CURL_FUNCTION(curl_easy_init);
    return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    VELK_CURL_FUNCTION(curl_easy_cleanup);
    if (fn) fn(handle);
}

void curl_easy_reset(CURL* handle) {
    VELK_CURL_FUNCTION(curl_easy_reset);
    if (fn) fn(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
    VELK_CURL_FUNCTION(curl_easy_perform);
    return fn ? fn(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    VELK_CURL_FUNCTION(curl_easy_strerror);
    return fn ? fn(code) : "libcurl is not available";
}

// The option's number says the type of its one argument.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    VELK_CURL_FUNCTION(curl_easy_setopt);
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = fn(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = fn(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = fn(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = fn(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = fn(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

// Every CURLINFO_* takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    VELK_CURL_FUNCTION(curl_easy_getinfo);
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    CURLcode rc = fn(handle, info, va_arg(args, void*));
    va_end(args);
    return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    VELK_CURL_FUNCTION(curl_slist_append);
    return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    VELK_CURL_FUNCTION(curl_slist_free_all);
    if (fn) fn(list);
}

// The multi interface, which lets a transfer's wait watch a descriptor of
// the caller's too (a stop's cut). Without the library no handle is made,
// and calls on none fail as on a handle that is not one.
CURLM* curl_multi_init(void) {
    VELK_CURL_FUNCTION(curl_multi_init);
    return fn ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    VELK_CURL_FUNCTION(curl_multi_cleanup);
    return fn ? fn(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    VELK_CURL_FUNCTION(curl_multi_add_handle);
    return fn ? fn(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    VELK_CURL_FUNCTION(curl_multi_remove_handle);
    return fn ? fn(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    VELK_CURL_FUNCTION(curl_multi_perform);
    return fn ? fn(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
    VELK_CURL_FUNCTION(curl_multi_poll);
    return fn ? fn(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
    VELK_CURL_FUNCTION(curl_multi_info_read);
    return fn ? fn(multi, msgs_in_queue) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
    VELK_CURL_FUNCTION(curl_multi_strerror);
    return fn ? fn(code) : "libcurl is not available";
}

}  // extern "C"
