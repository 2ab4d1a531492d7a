#include "services/s3/routes.h"

#include "protocol/query.h"
#include "protocol/scalars.h"

// The matcher; the table it walks is generated from the service model
// (generated::ROUTES in api.cpp).
namespace velk::s3 {

namespace {

// Matches the path against the segments; fills the labels on success.
bool match_path(std::string_view path, std::span<const Segment> segments, Labels& labels) {
    for (const Segment& seg : segments) {
        if (path.empty() || path.front() != '/') return false;
        path.remove_prefix(1);
        switch (seg.kind) {
        case Segment::literal: {
            if (!path.starts_with(seg.name)) return false;
            path.remove_prefix(seg.name.size());
            if (!path.empty() && path.front() != '/') return false;
            break;
        }
        case Segment::label: {
            std::size_t end = path.find('/');
            std::string_view text = path.substr(0, end);
            if (text.empty()) return false;
            labels.bucket = protocol::url::percent_decode(text);
            path.remove_prefix(text.size());
            break;
        }
        case Segment::greedy: {
            if (path.empty()) return false;
            labels.key = protocol::url::percent_decode(path);
            path = {};
            break;
        }
        }
    }
    return path.empty() || path == "/";
}

}  // namespace

std::optional<RouteMatch> route_match(const core::Request& request, const Pairs& pairs) {
    return route_match(request, request.path, pairs);
}

std::optional<RouteMatch> route_match(const core::Request& request, std::string_view path, const Pairs& pairs) {
    for (const Route& route : generated::ROUTES) {
        if (request.method != route.method) continue;
        if (!route.required_header.empty() && !request.header(route.required_header)) continue;
        bool query_ok = true;
        for (const QueryKey& q : route.required_query) {
            auto v = protocol::find_pair(pairs, q.key);
            if (!v || (q.value && *v != *q.value)) {
                query_ok = false;
                break;
            }
        }
        if (!query_ok) continue;
        Labels labels;
        if (!match_path(path, route.segments, labels)) continue;
        return RouteMatch{route.operation, std::move(labels)};
    }
    return std::nullopt;
}

}  // namespace velk::s3
