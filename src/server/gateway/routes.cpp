#include "server/gateway/routes.h"

#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velk::server::gateway {

namespace {

namespace bj = boost::json;

constexpr std::array kMethods = {"ANY", "GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"};

bool is_parameter(std::string_view seg) {
    if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') return false;
    auto inner = seg.substr(1, seg.size() - 2);
    return inner.find('{') == std::string_view::npos && inner.find('}') == std::string_view::npos;
}

bool is_greedy(std::string_view seg) { return is_parameter(seg) && seg.ends_with("+}"); }

bool valid_template(std::string_view path) {
    auto segs = protocol::split(path, '/');
    for (std::size_t i = 0; i < segs.size(); ++i) {
        auto seg = segs[i];
        bool braces = seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos;
        if (braces && !is_parameter(seg)) return false;
        if (seg.ends_with("+}") && i + 1 != segs.size()) return false;
    }
    return true;
}

// The member's text when it is a non-empty string.
std::optional<std::string> required_text(const bj::value& entry, std::string_view name) {
    const auto* obj = entry.if_object();
    if (!obj) return std::nullopt;
    const auto* v = obj->if_contains(name);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

struct RankKey {
    std::size_t statics = 0;
    bool no_greedy = false;
    bool specific_method = false;
    auto operator<=>(const RankKey&) const = default;
};

RankKey rank(const HttpRoute& route) {
    RankKey key;
    for (auto seg : protocol::split(route.path, '/'))
        if (seg.empty() || seg.front() != '{') ++key.statics;
    key.no_greedy = route.path.find("+}") == std::string::npos;
    key.specific_method = route.method != "ANY";
    return key;
}

}  // namespace

std::expected<std::vector<HttpRoute>, std::string> parse_http_routes(std::string_view text) {
    auto doc = protocol::json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    const auto* obj = doc->if_object();
    const bj::value* routes = obj ? obj->if_contains("routes") : nullptr;
    if (!routes || !routes->is_array()) return std::unexpected(std::string("expected routes array"));

    std::vector<HttpRoute> table;
    const auto& entries = routes->get_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        // Which route is wrong: its place in the array and, once read, its path.
        auto fault = [&](std::string_view what, const std::optional<std::string>& path = std::nullopt) {
            std::string text = "routes[" + std::to_string(i) + "]";
            if (path) {
                text += " (path ";
                protocol::json::write_string(text, *path);
                text += ")";
            }
            text += ": ";
            text += what;
            return std::unexpected(std::move(text));
        };
        auto method = required_text(entry, "method");
        if (!method) return fault("missing route method", required_text(entry, "path"));
        auto path = required_text(entry, "path");
        if (!path) return fault("missing route path");
        bool known = false;
        for (auto m : kMethods) known = known || *method == m;
        if (!known || !path->starts_with('/'))
            return fault("route needs an HTTP method (or ANY) and an absolute path", path);
        if (!valid_template(*path)) return fault("invalid route path: " + *path, path);
        for (const auto& earlier : table)
            if (earlier.method == *method && earlier.path == *path)
                return fault("duplicate route: " + *method + " " + *path, path);
        auto function = required_text(entry, "function");
        if (!function) return fault("missing route function", path);
        std::string region = "us-east-1";
        if (const auto* r = entry.get_object().if_contains("region"); r && r->is_string())
            region = std::string(r->get_string());
        table.push_back({std::move(*method), std::move(*path), std::move(*function), std::move(region)});
    }
    return table;
}

namespace {

std::expected<std::vector<HttpRoute>, std::string> read_http_routes(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        text.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
            break;
        }
    }
    if (!protocol::utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return parse_http_routes(text);
}

}  // namespace

std::expected<std::vector<HttpRoute>, std::string> load_http_routes(const std::filesystem::path& file) {
    auto routes = read_http_routes(file);
    if (!routes) return std::unexpected(file.string() + ": " + routes.error());
    return routes;
}

std::optional<PathParameters> match_route_path(std::string_view template_path, std::string_view route_path) {
    auto tmpl = protocol::split(template_path, '/');
    auto path = protocol::split(route_path, '/');
    PathParameters params;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        auto seg = tmpl[i];
        if (is_greedy(seg)) {
            if (path.size() <= i) return std::nullopt;
            std::string joined;
            for (std::size_t j = i; j < path.size(); ++j) {
                if (j > i) joined += '/';
                joined.append(path[j]);
            }
            if (joined.empty()) return std::nullopt;
            params[std::string(seg.substr(1, seg.size() - 3))] = protocol::url::percent_decode(joined);
            return params;
        }
        if (i >= path.size()) return std::nullopt;
        if (is_parameter(seg)) {
            if (path[i].empty()) return std::nullopt;
            params[std::string(seg.substr(1, seg.size() - 2))] = protocol::url::percent_decode(path[i]);
        } else if (seg != path[i]) {
            return std::nullopt;
        }
    }
    if (path.size() != tmpl.size()) return std::nullopt;
    return params;
}

std::optional<SelectedRoute> select_route(const std::vector<HttpRoute>& routes, std::string_view method,
                                          std::string_view route_path) {
    std::optional<SelectedRoute> best;
    RankKey best_rank;
    for (const auto& route : routes) {
        if (route.method != "ANY" && route.method != method) continue;
        auto params = match_route_path(route.path, route_path);
        if (!params) continue;
        RankKey r = rank(route);
        // Ties go to the later entry: the best stays only when strictly
        // greater.
        if (best && best_rank > r) continue;
        best = SelectedRoute{&route, std::move(*params)};
        best_rank = r;
    }
    return best;
}

}  // namespace velk::server::gateway
