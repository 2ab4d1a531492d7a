// The S3 REST routes: which of the 115 operations a request names, and the
// path labels ("Bucket", "Key") its reader takes. The table is generated from
// the operations' HTTP bindings in the service model (tools/gen_s3_api.py);
// the matcher is here.
//
// Routes are tried in table order and the first that matches wins; each is
// rejected by its cheapest test first (method, header, query, path). The
// request must already be path-style (the entry folds a virtual-host bucket
// into the path first). Pure and thread-safe.
#pragma once

#include "core/request.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Segment {
    enum Kind : std::uint8_t { literal = 0, label = 1, greedy = 2 };
    Kind kind;
    std::string_view name;  // the literal text, or the label's name
};

struct QueryKey {
    std::string_view key;
    std::optional<std::string_view> value;  // required value of the first pair of that name
};

struct Route {
    std::string_view operation;
    std::string_view method;
    std::span<const Segment> segments;
    std::span<const QueryKey> required_query;
    std::string_view required_header;  // empty: none
};

// Percent-decoded label texts, by label name.
struct Labels {
    std::string bucket;
    std::optional<std::string> key;
};

struct RouteMatch {
    std::string_view operation;
    Labels labels;
};

namespace generated {
// Every route, in the order they are tried (api.cpp, generated from the
// operations' HTTP bindings).
extern const std::span<const Route> ROUTES;
}  // namespace generated

// The first route the request matches, or none (answered 405); `path` is the
// request's path-style path (the request's own by default).
std::optional<RouteMatch> route_match(const core::Request& request, std::string_view path, const Pairs& pairs);
std::optional<RouteMatch> route_match(const core::Request& request, const Pairs& pairs);

}  // namespace velk::s3
