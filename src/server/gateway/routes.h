// The HTTP routes table: Lambda functions behind plain HTTP paths, read once
// at start-up from the `--http-routes` file and served under "/velk-http"
// (proxy.h). The table is read-only after start-up and shared without a lock.
//
// A route's path is a template of "/"-separated segments: a static segment
// matches the same bytes, "{name}" one non-empty segment (percent-decoded
// into the parameter), and "{name+}", only last, the rest of the path.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server::gateway {

// One entry of the routes file, copied from it unchanged.
struct HttpRoute {
    std::string method;    // "ANY" or an upper-case HTTP method
    std::string path;      // the template
    std::string function;  // a function name or ARN
    std::string region;    // "us-east-1" when the file gives none
};

// Path parameters by name.
using PathParameters = std::map<std::string, std::string>;

// Reads and checks the routes file; the first fault's text otherwise, after
// the file's name ("routes.json: No such file or directory", "routes.json:
// expected routes array").
std::expected<std::vector<HttpRoute>, std::string> load_http_routes(const std::filesystem::path& file);
// The same over the file's text, without the name; a fault of one route
// names its place and, once read, its path ("routes[1] (path \"/a\"):
// duplicate route: GET /a").
std::expected<std::vector<HttpRoute>, std::string> parse_http_routes(std::string_view text);

// The parameters `route_path` gives `template_path`, or none when it does
// not match.
std::optional<PathParameters> match_route_path(std::string_view template_path, std::string_view route_path);

struct SelectedRoute {
    const HttpRoute* route = nullptr;
    PathParameters parameters;
};

// The route that answers `method` on `route_path`: the most specific
// candidate (more static segments, then no greedy parameter, then a named
// method); among equals the last one in the table.
std::optional<SelectedRoute> select_route(const std::vector<HttpRoute>& routes, std::string_view method,
                                          std::string_view route_path);

}  // namespace velk::server::gateway
