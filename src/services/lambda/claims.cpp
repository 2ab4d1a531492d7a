#include "services/lambda/generated_routes.h"
#include "services/lambda/row.h"

namespace velk::lambda {

namespace {

// The first two segments of a path ("/2018-10-31/layers" of
// "/2018-10-31/layers/l/versions"), without a query part.
std::string_view head_of(std::string_view path) {
    path = path.substr(0, path.find('?'));
    std::size_t first = path.find('/', 1);
    if (first == std::string_view::npos) return {};
    std::size_t second = path.find('/', first + 1);
    return second == std::string_view::npos ? path : path.substr(0, second);
}

}  // namespace

// Besides its two oldest API prefixes and its console, Lambda's API lives
// under a dated prefix per family of operations (layers, code signing,
// function URLs, ...): a path below the first two segments of one of its
// routes, or a route's own path, is Lambda's, so that unsigned requests to
// any operation reach it.
bool claims(const core::Request& request) {
    std::string_view path = request.path;
    if (path.starts_with("/2015-03-31/") || path.starts_with("/2017-03-31/tags/") ||
        path.starts_with("/velk-api/lambda/"))
        return true;
    for (const auto& route : model::ROUTES) {
        std::string_view own = route.path.substr(0, route.path.find('?'));
        std::string_view head = head_of(own);
        if (head.empty()) continue;
        if (path == own || (path.size() > head.size() && path.starts_with(head) && path[head.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace velk::lambda
