#include "server/admin.h"

#include "core/pending.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "server/app_state.h"
#include "server/catalogue.h"
#include "server/http_fields.h"
#include "server/http_server.h"
#include "server/stub_services.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

namespace velk::server::main {

namespace {

// The host part of a Host header value: without the port, an IPv6 literal
// without its brackets.
std::string host_part(std::string_view value) {
    if (value.starts_with('[')) {
        auto close = value.find(']');
        return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    auto colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
        value = value.substr(0, colon);
    return std::string(value);
}

core::Response listing_answer(const trace::TraceLog& log, const std::optional<std::string>& filter,
                              std::shared_ptr<const trace::ListingTicket> turn) {
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    // Made as it is sent, a piece at a time: the whole ring is megabytes,
    // and an answer whose client has gone stops at its first failed write.
    auto listing = log.snapshot(filter, std::move(turn));
    r.file_body = core::FileBody{listing, 0, listing->size()};
    return r;
}

// A listing waiting for its turn to be sent (trace::max_listings_at_once):
// parked until the turn is given, or at most trace::listing_wait_bound.
class ListingInLine final : public core::PendingAnswer {
public:
    ListingInLine(const trace::TraceLog& log, std::optional<std::string> filter,
                  std::shared_ptr<trace::ListingTicket> ticket, std::chrono::steady_clock::time_point due)
        : log_(log), filter_(std::move(filter)), ticket_(std::move(ticket)), due_(due) {}

    std::chrono::steady_clock::time_point due() const override { return due_; }
    void subscribe(std::function<void()> wake) override { ticket_->subscribe(std::move(wake)); }
    void unsubscribe() override { ticket_->unsubscribe(); }

    core::Result<core::Response> resume(bool last) override {
        if (ticket_->granted()) return listing_answer(log_, filter_, std::move(ticket_));
        // Past its bound, or the server is stopping: sent beside the others.
        if (last || std::chrono::steady_clock::now() >= due_) return listing_answer(log_, filter_, nullptr);
        core::Response r;
        r.pending = std::make_shared<ListingInLine>(log_, std::move(filter_), std::move(ticket_), due_);
        return r;
    }

private:
    const trace::TraceLog& log_;
    std::optional<std::string> filter_;
    std::shared_ptr<trace::ListingTicket> ticket_;
    std::chrono::steady_clock::time_point due_;
};

}  // namespace

std::string own_authority(const AppState& state) {
    std::string host = state.host == "0.0.0.0" || state.host.empty() ? "127.0.0.1" : state.host == "::" ? "[::1]" : state.host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    return host + ":" + std::to_string(state.port);
}

core::Response text_response(std::uint16_t status, std::string body) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "text/plain; charset=utf-8"}};
    // The text is a message, which may quote what a request held: it goes
    // as the UTF-8 it says it is, whatever bytes that was.
    r.body = protocol::utf8::is_valid(body) ? std::move(body) : protocol::utf8::lossy(body);
    return r;
}

namespace {

// The value of the first `name` header, and every `name` header dropped.
std::optional<std::string> take_header(core::Response& r, std::string_view name) {
    std::optional<std::string> first;
    std::erase_if(r.headers, [&](auto& h) {
        if (!core::ascii_iequals(h.first, name)) return false;
        if (!first) first = std::move(h.second);
        return true;
    });
    return first;
}

}  // namespace

core::Response own_answer(core::Response r) {
    // None of these is an answer a page of another site may frame, or a
    // browser may read as another type than it says; and the console's links
    // tell no site they lead to what the console showed. Each is sent once:
    // a policy the answer has already (the sandbox of a stored page) keeps
    // its directives.
    auto policy = take_header(r, "content-security-policy");
    std::string csp = policy && !policy->empty() ? *policy : std::string();
    if (protocol::ascii_lower(csp).find("frame-ancestors") == std::string::npos)
        csp += csp.empty() ? "frame-ancestors 'none'" : "; frame-ancestors 'none'";
    take_header(r, "x-content-type-options");
    take_header(r, "referrer-policy");
    r.headers.emplace_back("content-security-policy", std::move(csp));
    r.headers.emplace_back("x-content-type-options", "nosniff");
    r.headers.emplace_back("referrer-policy", "no-referrer");
    return r;
}

core::Response sandboxed_page(core::Response r) { return sandboxed_answer(std::move(r), true); }

core::Response sandboxed_answer(core::Response r, bool as_page) {
    // Whatever the stored object says of itself: it is rendered in an opaque
    // origin and runs no script. Sent alike for an image, a script, a fetch
    // and a page: a browser may keep what it got for one and show it as
    // another (Firefox serves a later navigation from what an <img> cached).
    // Browsers apply no policy to what is not a document, so the sandbox
    // costs those loads nothing. nosniff (read as the type it was stored
    // with) goes only where it may be shown as a page: a script or an image
    // stored under an unusual type would be refused with it.
    take_header(r, "content-security-policy");
    r.headers.emplace_back("content-security-policy", "sandbox");
    if (as_page) {
        take_header(r, "x-content-type-options");
        r.headers.emplace_back("x-content-type-options", "nosniff");
    }
    return r;
}

core::Response inspection_page() {
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "text/html; charset=utf-8"}};
    r.body = std::string(console_page_html());
    return r;
}

core::Response trace_handler(const AppState& state, const core::Request& request) {
    std::optional<std::string> filter;
    for (auto& [name, value] : protocol::query::parse_pairs(request.query))
        if (name == "trace_id") filter = std::move(value);
    auto ticket = state.trace.line_up_for_listing();
    if (ticket->granted()) return listing_answer(state.trace, filter, std::move(ticket));
    core::Response r;
    r.pending = std::make_shared<ListingInLine>(state.trace, std::move(filter), std::move(ticket),
                                                std::chrono::steady_clock::now() + trace::listing_wait_bound);
    return r;
}

core::Response unsupported_handler(const AppState& state) {
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = state.unsupported.listing();
    return r;
}

core::Result<void> reset_services(const kit::ServiceRegistry& registry) {
    for (const auto& s : registry.entries()) {
        auto r = s->reset();
        if (!r) return r;
    }
    return {};
}

core::Response reset_handler(const AppState& state) {
    core::Result<void> result;
    try {
        result = reset_services(state.registry);
    } catch (const std::exception& e) {
        return text_response(500, std::string("reset failed: ") + e.what());
    }
    if (!result) return text_response(500, result.error().display());
    state.unsupported.clear();
    return text_response(200, R"({"status":"ok"})");
}

namespace {

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

bool under(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

// A host name as it is compared: lower-cased, without the one trailing dot
// of an absolute name; empty when it is no host name (an empty label, a
// character outside letters, digits, "-" and "_").
std::string comparable_name(std::string_view text) {
    std::string name = protocol::ascii_lower(text);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos) return {};
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return {};
    return name;
}

// Whether this machine's loopback interface, "localhost" or the configured
// host is meant: the hosts of the web pages of a local app. A bucket
// website's host is under ".localhost" too, but its pages are public to
// every site and hold what anyone stored: never a local app's.
bool is_own_machine(const Catalogue& sites, std::string_view authority, std::string_view configured_host) {
    if (sites.names_website(authority)) return false;
    std::string host = protocol::ascii_lower(host_part(authority));
    if (host == "localhost") return true;
    // Browsers resolve every name under ".localhost" to loopback themselves.
    if (std::string name = comparable_name(host); under(name, "localhost")) return true;
    if (!configured_host.empty() && host == protocol::ascii_lower(host_part(configured_host))) return true;
    return HttpServer::is_loopback_address(host);
}

}  // namespace

bool is_served_host(std::string_view host_header, std::string_view configured_host,
                    std::span<const std::string> allowed) {
    // An empty Host names no authority, as a missing one does; no browser
    // sends either.
    if (host_header.empty() || std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return true;
    std::string host = host_part(host_header);
    if (is_ip_literal(host)) return true;
    std::string name = comparable_name(host);
    if (name.empty()) return false;
    if (name == "localhost" || under(name, "localhost")) return true;
    if (name.find('.') == std::string::npos) return true;
    if (under(name, "internal")) return true;
    if (name == "amazonaws.com" || under(name, "amazonaws.com")) return true;
    if (!configured_host.empty() && name == comparable_name(host_part(configured_host))) return true;
    for (const auto& pattern : allowed) {
        std::string_view p = pattern;
        bool wildcard = p.starts_with("*.");
        std::string base = comparable_name(wildcard ? p.substr(2) : p);
        if (!base.empty() && (wildcard ? under(name, base) : name == base)) return true;
    }
    return false;
}

bool is_allow_host_pattern(std::string_view value) {
    if (value == "*") return true;
    if (value.starts_with("*.")) value.remove_prefix(2);
    return !comparable_name(value).empty();
}

std::optional<std::string> foreign_host_reason(const AppState& state, const core::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name != "host" || is_served_host(value, state.host, state.allowed_hosts)) continue;
        std::string host = protocol::quotable(host_part(value));
        return "velk serves no request for host \"" + host +
               "\": a web page whose name was made to resolve to this machine would read and change everything "
               "here. To serve this name, start velk with --allow-host " + host;
    }
    return std::nullopt;
}

std::optional<core::Response> refuse_foreign_host(const AppState& state, const core::Request& request) {
    if (auto why = foreign_host_reason(state, request)) return text_response(403, *why + "\n");
    return std::nullopt;
}

std::optional<core::Response> refuse_foreign_origin(const AppState& state, const core::Request& request,
                                                    bool navigations) {
    // With two Host or Origin headers, which one a check reads and which one
    // a browser or proxy meant is anyone's guess; such a request is refused.
    if (request.header_count("host") > 1 || request.header_count("origin") > 1)
        return text_response(400, "velk refuses requests to its own endpoints with more than one Host or Origin header\n");
    if (auto refused = refuse_foreign_host(state, request)) return refused;
    auto host = request.header("host");
    if (auto origin = request.header("origin")) {
        bool own = host && protocol::ascii_lower(*origin) == "http://" + protocol::ascii_lower(*host) &&
                   !state.catalogue->names_website(*host);
        if (!own)
            return text_response(403, "velk refuses requests to its own endpoints from other web origins\n");
    }
    if (auto why = foreign_fetch_reason(*state.catalogue, request, navigations)) return text_response(403, *why + "\n");
    return std::nullopt;
}

namespace {

// The host and port of an http or https origin, lower-cased; none when the
// value is no such origin.
std::optional<std::string> origin_authority(std::string_view origin) {
    std::string text = protocol::ascii_lower(origin);
    std::string_view rest = text;
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    else if (rest.starts_with("https://")) rest.remove_prefix(8);
    else return std::nullopt;
    // An origin is scheme, host and port only: anything more is no origin.
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = rest.substr(close + 1);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        port = rest.substr(colon);
    }
    if (!port.empty() && (port.size() < 2 || port.front() != ':' ||
                          port.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
        return std::nullopt;
    return std::string(rest);
}

}  // namespace

std::optional<core::Response> refuse_foreign_socket_origin(const AppState& state, const core::Request& request) {
    if (request.header_count("origin") > 1) return text_response(400, "velk refuses WebSocket handshakes with more than one Origin header\n");
    if (auto refused = refuse_foreign_host(state, request)) return refused;
    auto origin = request.header("origin");
    if (!origin) {
        if (auto why = foreign_fetch_reason(*state.catalogue, request, false)) return text_response(403, *why + "\n");
        return std::nullopt;
    }
    // A page's origin, unlike its Host, cannot be rebound to this machine.
    auto authority = origin_authority(*origin);
    if (authority && is_own_machine(*state.catalogue, *authority, state.host)) return std::nullopt;
    return text_response(403, "velk refuses requests to its own endpoints from other web origins\n");
}

bool is_local_app_origin(const Catalogue& sites, std::string_view origin) {
    auto authority = origin_authority(origin);
    return authority && is_own_machine(sites, *authority, {});
}

bool is_website_origin(const Catalogue& sites, std::string_view origin) {
    auto authority = origin_authority(origin);
    return authority && sites.names_website(*authority);
}

bool is_local_app_referer(const Catalogue& sites, std::string_view referer) {
    auto scheme = referer.find("://");
    if (scheme == std::string_view::npos) return false;
    auto end = referer.find_first_of("/?#", scheme + 3);
    return is_local_app_origin(sites, referer.substr(0, end));
}

bool is_worker_script(const core::Request& request) {
    // Browsers send both; either one alone is enough, whatever its value.
    if (request.header_count("service-worker") > 0) return true;
    for (const auto& [name, value] : request.headers)
        if (name == "sec-fetch-dest" && protocol::ascii_iequals(value, "serviceworker")) return true;
    return false;
}

std::string worker_script_reason(const core::Request& request) {
    std::string path = request.path.empty() ? std::string() : " for " + protocol::quotable(request.path);
    return "velk serves a service worker's script only under /velk-http/ (here a browser's request of one" + path +
           "): a worker registered anywhere else on velk's origin would answer the console's, the API's and the "
           "objects' addresses in this browser, and stay after velk stops. Serve the worker from an HTTP route";
}

namespace {

// Whether every Referer names a page of a local app's origin, and there is
// one.
bool loopback_referers(const Catalogue& sites, const core::Request& request) {
    bool referers = false;
    for (const auto& [name, value] : request.headers) {
        if (name != "referer") continue;
        if (!is_local_app_referer(sites, value)) return false;
        referers = true;
    }
    return referers;
}

// What the request's Referers say, for a refusal's text: none, a page of a
// local app's origin, or the origin of the other one (a bucket website's
// said so).
std::string referer_said(const Catalogue& sites, const core::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name != "referer" || is_local_app_referer(sites, value)) continue;
        auto scheme = value.find("://");
        auto end = scheme == std::string::npos ? std::string::npos : value.find_first_of("/?#", scheme + 3);
        std::string origin = value.substr(0, end);
        if (is_website_origin(sites, origin)) return "the Referer of a bucket website's page, " + protocol::quotable(origin);
        return "the Referer of " + protocol::quotable(origin);
    }
    return loopback_referers(sites, request) ? "a Referer of a loopback origin" : "no Referer";
}

// What the request's Sec-Purpose or Purpose says it is for, when it names a
// prefetch or a prerender: the first such header, as sent; none otherwise.
std::optional<std::string> speculation_said(const core::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name != "sec-purpose" && name != "purpose") continue;
        // A list of tokens with parameters ("prefetch;prerender",
        // "prefetch; anonymous-client-ip").
        std::string text = protocol::ascii_lower(value);
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at);
            if (end == std::string::npos) end = text.size();
            std::string_view token = std::string_view(text).substr(at, end - at);
            if (token == "prefetch" || token == "prerender")
                return std::string(name == "purpose" ? "Purpose: " : "Sec-Purpose: ") + protocol::quotable(value);
            at = end + 1;
        }
    }
    return std::nullopt;
}

// Whether a Referer names a page that is not of a local app's origin.
bool foreign_referer(const Catalogue& sites, const core::Request& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "referer" && !is_local_app_referer(sites, value)) return true;
    return false;
}

// The request's one Sec-Fetch-Site as velk judges it, lower-cased. A browser
// says "none" of an address typed in its address bar, and also of a
// prefetch or prerender a page of another site asked for (Chromium's
// speculation rules), which then serves the navigation that page makes: a
// "none" with a Referer of another site, or sent for a prefetch or a
// prerender without a Referer of a loopback page, is another site's.
std::string judged_site(const Catalogue& sites, const core::Request& request) {
    std::string site = protocol::ascii_lower(*request.header("sec-fetch-site"));
    if (site == "none" &&
        (foreign_referer(sites, request) || (speculation_said(request) && !loopback_referers(sites, request))))
        return "cross-site";
    return site;
}

constexpr std::string_view kServed =
    "Served are pages of loopback origins (localhost, a name under .localhost or a loopback address, any port) "
    "but bucket websites, addresses typed in the browser, and programs, which send no Sec-Fetch-Site";

}  // namespace

bool is_foreign_navigation(const Catalogue& sites, const core::Request& request) {
    if (request.header_count("origin") > 0 || request.header_count("sec-fetch-site") != 1) return false;
    if (request.method != "GET" && request.method != "HEAD") return false;
    std::string site = judged_site(sites, request);
    if (site != "cross-site" && site != "same-site") return false;
    if (loopback_referers(sites, request)) return false;
    auto mode = request.header("sec-fetch-mode");
    auto dest = request.header("sec-fetch-dest");
    return mode && protocol::ascii_iequals(*mode, "navigate") && dest && protocol::ascii_iequals(*dest, "document");
}

bool is_unmarked_host(std::string_view host_header) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host_part(host_header), ec);
    if (ec) return false;
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 0;  // 0.0.0.0/8, "this host"
    auto v6 = address.to_v6();
    if (v6.is_loopback()) return false;
    auto bytes = v6.to_bytes();
    // "::" and the deprecated IPv4-compatible form ::a.b.c.d.
    bool compatible = std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; });
    return compatible || v6.is_v4_mapped();
}

std::optional<std::string> foreign_fetch_reason(const Catalogue& sites, const core::Request& request,
                                                bool navigations) {
    if (is_worker_script(request)) return worker_script_reason(request);
    if (request.header_count("origin") > 0) return std::nullopt;
    std::size_t site_headers = request.header_count("sec-fetch-site");
    if (site_headers == 0) {
        // A browser sends no Fetch Metadata to an origin it does not trust
        // (0.0.0.0, an IPv4-mapped address): under such a Host, which reaches
        // this machine's loopback, whatever page sent the request could be
        // another site's.
        if (!has_browser_marker(request) || loopback_referers(sites, request)) return std::nullopt;
        for (const auto& [name, value] : request.headers) {
            if (name != "host" || !is_unmarked_host(value)) continue;
            std::string sent = request.header("referer") ? referer_said(sites, request)
                                                         : std::string("a browser's User-Agent and no Referer");
            std::string_view port = std::string_view(value).substr(value.starts_with('[') ? value.find(']') + 1 : 0);
            port = port.find(':') == std::string_view::npos ? std::string_view() : port.substr(port.find(':'));
            return "velk answers a browser's request without an Origin under host \"" +
                   protocol::quotable(host_part(value)) +
                   "\" only from a page of a loopback origin (here no Sec-Fetch-Site, which browsers do not send "
                   "under this host, and " + sent + "): under it, any page of another site could send the "
                   "request. Open velk as http://127.0.0.1" + std::string(port) + " or http://localhost" +
                   std::string(port) + ", whose requests browsers mark. Programs, which send no browser's "
                   "User-Agent and no Referer, are served under this host";
        }
        return std::nullopt;
    }
    std::string site = site_headers == 1 ? judged_site(sites, request) : std::string();
    if (site == "same-origin" || site == "none") return std::nullopt;
    bool known = site == "cross-site" || site == "same-site";
    if (known && loopback_referers(sites, request)) return std::nullopt;
    auto speculation = speculation_said(request);
    std::string sent = "here Sec-Fetch-Site: " +
                       (site_headers == 1 ? protocol::quotable(*request.header("sec-fetch-site"))
                                          : std::string("sent more than once")) +
                       (speculation ? ", " + *speculation : std::string()) + " and " + referer_said(sites, request);
    if (known && is_foreign_navigation(sites, request)) {
        if (navigations) return std::nullopt;
        return "velk serves a navigation that a page of another site sent without an Origin only to the "
               "console's page (/velk-api/) and to websites of buckets that have a website configuration (" +
               sent + "): how any other address answers would tell whether what it names exists. Open it from "
               "the console, or type it in the address bar";
    }
    return "velk answers no request that a page of another site sent without an Origin (" + sent +
           "): a browser sends a page's embeds, links and no-cors requests this way, and they would change and "
           "reveal what is stored here. " + std::string(kServed);
}

bool may_render_as_page(const core::Request& request) {
    std::size_t dests = 0;
    for (const auto& [name, value] : request.headers) {
        if (name != "sec-fetch-dest") continue;
        ++dests;
        // What a browser shows as a document of its own: a tab, a frame,
        // the nested document of an <object> or <embed>.
        for (std::string_view dest : {"document", "iframe", "frame", "fencedframe", "object", "embed"})
            if (protocol::ascii_iequals(value, dest)) return true;
    }
    // A browser that sent no Fetch Metadata (an address it sends none to)
    // says nothing of what it does with the answer.
    return dests == 0 && has_browser_marker(request);
}

bool has_browser_marker(const core::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name.starts_with("sec-fetch-") || name == "referer") return true;
        if (name == "user-agent" && value.starts_with("Mozilla/")) return true;
    }
    return false;
}

}  // namespace velk::server::main

namespace velk::server::inspection {

core::Response health(const main::AppState& state) {
    // A stand-in answers every call "not implemented"; calling it available
    // would send a client on to calls that cannot work.
    std::vector<std::pair<std::string, std::string_view>> services;
    for (const auto& s : state.registry.entries())
        services.emplace_back(s->name(), is_stand_in(*s) ? "not_implemented" : "available");
    std::sort(services.begin(), services.end());
    std::string body = "{\"services\":{";
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (i) body.push_back(',');
        protocol::json::write_string(body, services[i].first);
        body.push_back(':');
        protocol::json::write_string(body, services[i].second);
    }
    body += "},\"version\":\"0.1.0\"}";
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
}

}  // namespace velk::server::inspection
