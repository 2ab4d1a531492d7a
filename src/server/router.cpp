#include "server/router.h"

#include "kit/row.h"
#include "server/catalogue.h"

#include <optional>

namespace velk::server {

namespace {

// GetElseAws: GET and HEAD run the route's handler, every other method goes
// to the AWS dispatcher (paths that are also path-style S3 requests).
enum class Methods { Get, Post, Any, GetElseAws };

struct Route {
    std::string_view path;
    Methods methods;
    RouteId id;
    // The service whose signed calls the route serves too (AWS's clients
    // sign a socket's opening handshake for it); empty: signed calls go to
    // the fallback.
    std::string_view signed_for = {};
    const kit::ServiceRow* row = nullptr;
    const kit::ConsoleRoute* console = nullptr;
};

// In registration order; the rows' console routes follow, in catalogue
// order.
constexpr Route routes[] = {
    {"/velk-api", Methods::Get, RouteId::InspectionPage},
    {"/velk-api/", Methods::Get, RouteId::InspectionPage},
    {"/velk-api/resources", Methods::Get, RouteId::Resources},
    {"/velk-api/resources/{service}/{table}", Methods::Get, RouteId::CollectionRows},
    {"/velk-api/health", Methods::Get, RouteId::Health},
    {"/mqtt", Methods::Get, RouteId::Mqtt, "iotdevicegateway"},
    {"/velk-api/ws", Methods::Get, RouteId::TopicSocket},
    {"/velk-api/iot/ws", Methods::Get, RouteId::IotTopicSocket},
    {"/{api_id}", Methods::GetElseAws, RouteId::StageApi, "execute-api"},
    {"/{api_id}/{stage_name}", Methods::GetElseAws, RouteId::StageApiStage, "execute-api"},
    {"/velk-api/trace", Methods::Get, RouteId::Trace},
    {"/velk-api/unsupported", Methods::Get, RouteId::Unsupported},
    {"/velk-api/reset", Methods::Post, RouteId::Reset},
    {"/rezu-api/reset", Methods::Post, RouteId::Reset},
    // What a browser asks for beside every page: answered without an AWS
    // call, so that it is not logged as an unsupported one.
    {"/favicon.ico", Methods::GetElseAws, RouteId::Favicon},
};

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_capture(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Every request is matched against every route (the console's included):
// the template is walked in place, so that a route that does not match
// allocates nothing. `literals`: how many of a matching template's segments
// are literal.
bool match(std::string_view tmpl, const std::vector<std::string_view>& path,
           std::vector<std::pair<std::string, std::string>>& captures, std::size_t& literals) {
    std::vector<std::pair<std::string, std::string>> caps;
    std::size_t lits = 0;
    std::size_t i = 0;
    std::size_t start = 0;
    for (;; ++i) {
        auto slash = tmpl.find('/', start);
        std::string_view seg = tmpl.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (i == path.size()) return false;
        if (is_capture(seg)) {
            if (path[i].empty()) return false;
            caps.emplace_back(std::string(seg.substr(1, seg.size() - 2)), std::string(path[i]));
        } else if (seg != path[i]) {
            return false;
        } else {
            ++lits;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (i + 1 != path.size()) return false;
    captures = std::move(caps);
    literals = lits;
    return true;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path, const Catalogue& catalogue,
                       std::optional<std::string_view> signed_for) {
    auto segs = split(path);
    std::optional<Route> best;
    std::size_t best_literals = 0;
    std::vector<std::pair<std::string, std::string>> captures;
    auto consider = [&](const Route& r) {
        std::vector<std::pair<std::string, std::string>> caps;
        std::size_t lits = 0;
        if (!match(r.path, segs, caps, lits)) return;
        if (!best || lits > best_literals) {
            best = r;
            best_literals = lits;
            captures = std::move(caps);
        }
    };
    for (const auto& r : routes) consider(r);
    for (const kit::ServiceRow* row : catalogue.rows()) {
        for (const auto& c : row->console) {
            if (c.serve == kit::ConsoleServe::claimed) continue;
            consider({c.path, c.method == kit::ConsoleMethod::post ? Methods::Post : Methods::Get, RouteId::Console,
                      {}, row, &c});
        }
    }
    RouteMatch m;
    // A signed call is its service's: only a route that serves that
    // service's signed calls keeps it.
    if (signed_for && best && best->signed_for != *signed_for) best.reset();
    m.admin = !signed_for && is_admin_path(path);
    if (!best) return m;
    m.route = best->id;
    m.row = best->row;
    m.console = best->console;
    m.captures = std::move(captures);
    bool get_like = method == "GET" || method == "HEAD";
    switch (best->methods) {
        case Methods::Any:
            m.kind = RouteMatch::Kind::Handler;
            break;
        case Methods::GetElseAws:
            m.kind = get_like ? RouteMatch::Kind::Handler : RouteMatch::Kind::Fallback;
            break;
        case Methods::Get:
            m.kind = get_like ? RouteMatch::Kind::Handler : RouteMatch::Kind::MethodNotAllowed;
            m.allow = "GET, HEAD";
            break;
        case Methods::Post:
            m.kind = method == "POST" ? RouteMatch::Kind::Handler : RouteMatch::Kind::MethodNotAllowed;
            m.allow = "POST";
            break;
    }
    if (m.kind != RouteMatch::Kind::MethodNotAllowed) m.allow.clear();
    return m;
}

bool is_admin_path(std::string_view path) {
    return path == "/velk-api" || path.starts_with("/velk-api/") || path == "/rezu-api" ||
           path.starts_with("/rezu-api/");
}

}  // namespace velk::server
