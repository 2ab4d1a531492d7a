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
// The same of a Host header's value.
std::optional<std::string> bucket_of_host(std::string_view host);

// A bucket without a website configuration is served as with an empty one,
// except to a request marked `x-velk-website-configured-only` (the server
// asks so for a link of another site's page): it and a missing bucket then
// answer the same 404 "NoSuchWebsiteConfiguration" page.
core::Response serve(State& state, const core::RequestContext& ctx, const core::Request& req,
                     const std::string& bucket);

}  // namespace velk::s3::website
