// Static websites in front of every route: a request whose Host names a
// bucket's website (as the service reads it: `Catalogue::website_of_host`,
// "{bucket}.s3-website.localhost", "{bucket}.s3-website-{region}.localhost")
// or an unsigned request for the browser view "/s3/{bucket}/..." on the
// server's own host is answered by the service whose row serves websites
// (kit/row.h), through an in-process call with a made-up request; every
// other request passes on unchanged. The row, not this code, reads the Host
// and names the path.
//
// Answers of the browser view share the console's origin, so they carry
// the sandbox of `main::sandboxed_page`: a stored page renders but runs in an
// opaque origin, unable to read the console's endpoints or reset the server.
// What the server says here itself (a failure, a missing service) is marked
// `own_page`, as the service marks the pages it makes.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk::kit {
struct ServiceRow;
class ServiceRegistry;
}  // namespace velk::kit

namespace velk::server {

class Catalogue;

namespace website {

// What the made-up request asks for: the bucket, the path to ask its website
// for (raw) and the prefix under which the client sees the site (empty for a
// website host, "/s3/" and the bucket segment as sent for the browser view).
struct Target {
    const kit::ServiceRow* row = nullptr;
    std::string bucket;
    std::string path;
    std::string prefix;
    // Whether the site is asked only if the bucket has a website
    // configuration (a link of another site's page): a bucket without one
    // and a missing bucket then answer one and the same page.
    bool configured_only = false;
};

// Whether a request of this Host value and path may be a website request at
// all: a cheap look before the request is copied for `route`.
bool may_serve(const Catalogue& catalogue, std::string_view host, std::string_view path);

// What the middleware does with a request (its method, path, query and
// headers; the body is not read): pass it on (monostate), answer at once
// (the 307 that adds the bucket's slash), or ask a website.
std::variant<std::monostate, core::Response, Target> route(const Catalogue& catalogue, const core::Request& request);

// The made-up request for `target`: the client's method and query, the
// target path, the client's printable headers without Host and the three
// website headers, then `x-velk-website-authority` (the client's Host, else
// "localhost"), `host` "{bucket}{marker}localhost",
// `x-velk-website-prefix` and, for a target asked `configured_only`,
// `x-velk-website-configured-only: true`; no body.
core::Request website_request(const core::Request& client, const Target& target);

// Runs the call (blocking): the row's service from `registry` (none: 404
// "... is not initialized"), a context of the server's account, "us-east-1",
// a fresh request id and the server's own address; an error answers its
// status and message as plain text. Browser-view answers get the sandbox
// headers.
core::Response answer(const kit::ServiceRegistry& registry, std::string_view account_id, std::string_view authority,
                      const core::Request& client, const Target& target);

}  // namespace website
}  // namespace velk::server
