// The S3 REST routes: which of the operations a request names, and the path
// labels ("Bucket", "Key") its reader takes. The table is generated from the
// operations' HTTP bindings in the service model (tools/gen_s3_api.py) in the
// service kit's form; the kit's matcher walks it under `kPathRules`.
//
// Routes are tried in table order and the first that matches wins: the
// table puts the routes with query and header conditions first. The path
// matched is the request's path-style form (the entry folds a virtual-host
// bucket into it).
#pragma once

#include "kit/call_record.h"

#include <span>

namespace velk::s3 {

// "PUT /bkt/" is CreateBucket, and an empty segment names no bucket.
inline constexpr velk::kit::PathRules kPathRules{.trailing_slash = true, .strict_segments = true, .drop_trailing_slash = false};

namespace generated {
// Every route, in the order they are tried (routes.cpp).
extern const std::span<const velk::kit::Route> ROUTES;
}  // namespace generated

}  // namespace velk::s3
