#include "server/website.h"

#include "kit/row.h"
#include "kit/service.h"
#include "protocol/browser_url.h"
#include "protocol/scalars.h"
#include "server/admin.h"
#include "server/catalogue.h"

#include <exception>

namespace velk::server::website {

namespace {

bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

core::Response plain(std::uint16_t status, std::string body) {
    core::Response r = main::text_response(status, std::move(body));
    r.own_page = true;
    return r;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A browser drops "." and ".." path segments, written plainly or as %2E,
// before it sends a request; so the console's links to a key under the
// browser view escape such a segment once more than a key needs ("." as
// %252E), and a segment that already reads as an escaped one too ("%2E" as
// %25252E). One level of that escape is undone here, so that every key has a
// link that reaches it; other segments pass as sent.
std::string undo_dot_escapes(std::string_view path) {
    std::string out;
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        std::string_view raw = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        std::string decoded = protocol::url::percent_decode(raw);
        out += protocol::browser_url::dot_escape_level(decoded) >= 1 ? std::string_view(decoded) : raw;
        if (slash == std::string_view::npos) return out;
        out.push_back('/');
        start = slash + 1;
    }
}

}  // namespace

bool may_serve(const Catalogue& catalogue, std::string_view host, std::string_view path) {
    for (const kit::ServiceRow* r : catalogue.rows())
        if (!r->website_path.empty() && path.starts_with(r->website_path)) return true;
    return catalogue.names_website(host);
}

std::variant<std::monostate, core::Response, Target> route(const Catalogue& catalogue, const core::Request& request) {
    // Every Host the service reads as a bucket's website is that website's,
    // whatever the path: none of the server's own endpoints answers under it.
    auto host = request.header("host");
    if (host && printable(*host)) {
        if (auto site = catalogue.website_of_host(*host)) return Target{site->row, std::move(site->bucket), request.path, ""};
    }

    const kit::ServiceRow* row = nullptr;
    for (const kit::ServiceRow* r : catalogue.rows())
        if (!r->website_path.empty()) {
            row = r;
            break;
        }
    if (!row) return std::monostate{};
    const std::string_view prefix = row->website_path;  // "/s3/"
    if (prefix.empty() || request.path.size() < prefix.size() || !request.path.starts_with(prefix))
        return std::monostate{};
    if (request.header("authorization")) return std::monostate{};
    if (request.query.find("X-Amz-Algorithm=") != std::string::npos) return std::monostate{};
    std::string_view rest = std::string_view(request.path).substr(prefix.size());
    auto slash = rest.find('/');
    std::string_view bucket = rest.substr(0, slash);
    if (bucket.empty()) return std::monostate{};
    if (slash == std::string_view::npos) {
        core::Response r;
        r.status = 307;
        std::string location = request.path + "/";
        if (!request.query.empty()) location += "?" + request.query;
        r.headers = {{"location", std::move(location)}};
        return r;
    }
    std::string base(prefix.substr(0, prefix.size() - (prefix.ends_with('/') ? 1 : 0)));
    return Target{row, protocol::url::percent_decode(bucket), "/" + undo_dot_escapes(rest.substr(slash + 1)),
                  base + "/" + std::string(bucket)};
}

core::Request website_request(const core::Request& client, const Target& target) {
    core::Request r;
    r.method = client.method;
    r.path = target.path;
    r.query = client.query;
    for (const auto& [name, value] : client.headers) {
        if (name == "host" || name == "x-velk-website-prefix" || name == "x-velk-website-authority" ||
            name == "x-velk-website-configured-only")
            continue;
        if (!printable(value)) continue;
        r.headers.emplace_back(name, value);
    }
    auto host = client.header("host");
    r.headers.emplace_back("x-velk-website-authority", host && printable(*host) ? std::string(*host) : "localhost");
    std::string marker(target.row ? target.row->website_host_marker : std::string_view{});
    r.headers.emplace_back("host", target.bucket + marker + "localhost");
    r.headers.emplace_back("x-velk-website-prefix", target.prefix);
    if (target.configured_only) r.headers.emplace_back("x-velk-website-configured-only", "true");
    return r;
}

core::Response answer(const kit::ServiceRegistry& registry, std::string_view account_id, std::string_view authority,
                      const core::Request& client, const Target& target) {
    std::string label = upper(target.row->name);
    auto service = registry.find(target.row->name);
    if (!service) return plain(404, label + " is not initialized");
    core::RequestContext context;
    context.account_id = std::string(account_id);
    context.region = "us-east-1";
    context.request_id = core::new_uuid_string();
    context.endpoint = "http://" + std::string(authority);
    core::Response out;
    try {
        auto result = service->handle(context, website_request(client, target));
        if (result) {
            out = std::move(*result);
        } else {
            auto status = result.error().status;
            out = plain(status >= 100 && status <= 999 ? status : 500, result.error().message);
        }
    } catch (const std::exception&) {
        out = plain(500, label + " browser failed");
    }
    // Same origin as the console: a stored page may render, never act.
    if (!target.prefix.empty()) return main::sandboxed_page(std::move(out));
    return out;
}

}  // namespace velk::server::website
