// Static website hosting: a GET or HEAD whose Host names a bucket's website
// endpoint ("{bucket}.s3-website-{region}.amazonaws.com",
// "{bucket}.s3-website.{region}.amazonaws.com", "{bucket}.s3-website.localhost")
// is answered from the bucket's objects under its website configuration:
// index documents for "/" and "dir/", the error document with 404, a
// whole-bucket redirect, routing rules and per-object redirect locations.
// Answers are the object itself, a redirect, or a short HTML page; never XML.
#pragma once

#include "core/request.h"
#include "services/s3/service.h"

#include <optional>
#include <string>

namespace velk::s3::website {

// The bucket a website Host names, if it names one.
std::optional<std::string> bucket_of_host(const core::Request& req);
// The same of a Host header's value (or an origin's host and port): the
// port goes; the host's labels are read from the right, as the endpoint's
// DNS suffix is, and the last one that is "s3-website" (the dot form,
// "{bucket}.s3-website.localhost", "{bucket}.s3-website.{region}.localhost")
// or "s3-website-" and a region (the dash form,
// "{bucket}.s3-website-{region}.localhost"), letter case aside, with a
// non-empty bucket before it and at least one character after its dot,
// names the bucket before it. So a bucket whose own name holds
// ".s3-website" ("my.s3-websites", "a.s3-website-x", "s3-website") is named
// in both forms. The one reading of website Hosts: the server's router and
// its web rules ask this one (the row's `website_bucket`).
std::optional<std::string> bucket_of_host(std::string_view host);

// A bucket without a website configuration is served as with an empty one,
// except to a request marked `x-velk-website-configured-only` (the server
// asks so for a link of another site's page): it and a missing bucket then
// answer the same 404 "NoSuchWebsiteConfiguration" page.
core::Response serve(State& state, const core::RequestContext& ctx, const core::Request& req,
                     const std::string& bucket);

}  // namespace velk::s3::website
