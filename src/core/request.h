// The records every service is called with and answers with, whatever its
// wire protocol: Request (the HTTP request as a service sees it),
// RequestContext (on whose behalf and where it runs) and Response.
#pragma once

#include "core/error.h"
#include "core/file_body.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;   // without the query, not percent-decoded; "/" when empty
    std::string query;  // raw text after the first '?'
    HeaderList headers; // names in lower case, in arrival order
    std::string body;   // bytes
    // When set, the body is this file's bytes and `body` is empty: a large
    // body the HTTP layer kept on disk as it arrived, for a service that
    // takes bodies as files (kit::ServiceRow::max_file_body_bytes).
    std::shared_ptr<SpooledBody> body_file = nullptr;

    // First header whose name equals `name` byte for byte (callers pass lower
    // case); the value untrimmed.
    std::optional<std::string_view> header(std::string_view name) const;
    // How many headers are named `name` (lower case), for the fields a
    // request may carry only once.
    std::size_t header_count(std::string_view name) const;
    Request clone() const { return *this; }

    // Splits a request target into path and query at the first '?'. A target
    // in absolute form ("http://host:port/p?q") is first reduced to its
    // origin form ("/p?q").
    static std::pair<std::string, std::string> split_target(std::string_view target);
    // The origin form of a request target: an absolute-form target without its
    // scheme and authority ("/" when it names no path); any other target as is.
    static std::string_view origin_form(std::string_view target);
};

struct RequestContext {
    std::string account_id;
    std::string region;
    std::string request_id;
    std::string endpoint;  // "http://" + host header, for URLs a service returns
    std::optional<std::string> access_key_id;

    RequestContext clone() const { return *this; }
};

class PendingAnswer;  // core/pending.h

struct Response {
    HeaderList headers;
    std::string body;
    std::uint16_t status = 200;
    // The error this answer was rendered from, when a renderer made it from
    // one: the dispatcher reads the code and message here rather than
    // parsing them back out of the body.
    std::optional<AwsError> error = std::nullopt;
    // When set, the answer is not ready yet: the rest of this response is
    // unused and the request waits, holding no thread, as PendingAnswer says.
    std::shared_ptr<PendingAnswer> pending = nullptr;
    // When set, the body is these bytes of a file (or of another
    // core::ByteSource), sent from it in pieces, and `body` is empty: a
    // large object is never held in memory whole.
    // Callers that need the bytes read them with core::read_file_body.
    std::optional<FileBody> file_body = std::nullopt;
    // Set on a page a service makes itself (an error page of a bucket
    // website), never on what it serves as stored: the server sends it with
    // the headers of its own answers.
    bool own_page = false;

    // The first header of `name`, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Equal when compared with ASCII letters folded to lower case (HTTP header
// names and tokens); other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// A random version-4 UUID, 36 lower-case characters in 8-4-4-4-12 form.
// Aborts the process when the system's random source fails.
std::string new_uuid_string();

// Fills `out` with `n` bytes from the system's cryptographic random source;
// aborts on failure.
void random_bytes(void* out, std::size_t n);

}  // namespace velk::core
