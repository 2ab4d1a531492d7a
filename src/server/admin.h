// The server's own endpoints: the inspection page, health, the trace and
// unsupported-call listings, the reset of every service; and the check that
// keeps other web origins away from them.
//
// Each handler builds a whole answer; the HTTP layer decides where it runs
// (the reset and the listings run on the blocking pool).
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::kit {
class ServiceRegistry;
}

namespace velk::server {
class Catalogue;
}

namespace velk::server::main {

struct AppState;

// The inspection console's page (console_page.html, built into the program),
// the same bytes at "/velk-api" and "/velk-api/".
std::string_view console_page_html();
core::Response inspection_page();
// GET "/velk-api/trace": the listing as a body made while it is sent, or,
// while as many listings as are sent at once already are, a pending answer
// that waits for its turn.
core::Response trace_handler(const AppState& state, const core::Request& request);
core::Response unsupported_handler(const AppState& state);
// Resets every service in registration order, stopping at the first failure.
core::Result<void> reset_services(const kit::ServiceRegistry& registry);
core::Response reset_handler(const AppState& state);

// The server's own address as a client on this machine reaches it, "host:port"
// ("127.0.0.1:5070"; a wildcard `--host` is reached through the loopback):
// the authority of the requests and URLs the console makes up.
std::string own_authority(const AppState& state);

// A plain-text answer ("text/plain; charset=utf-8").
core::Response text_response(std::uint16_t status, std::string body);

// `r` as one of velk's own answers (the console, every /velk-api answer,
// every refusal of the guards, the object view, the pages a service makes
// itself: `core::Response::own_page`), never an object or a website page as
// stored: it adds `Content-Security-Policy: frame-ancestors 'none'` (no page
// frames it; to a policy `r` has, as one more directive),
// `X-Content-Type-Options: nosniff` and `Referrer-Policy: no-referrer`, each
// once, in place of any `r` had. The one place these are made.
core::Response own_answer(core::Response r);

// `r`, a stored object a browser may show as a page, with the sandbox of the
// object view: `Content-Security-Policy: sandbox` (an opaque origin, no
// script) and `X-Content-Type-Options: nosniff`, in place of any it had.
core::Response sandboxed_page(core::Response r);

// `r`, a service's answer under velk's API Hosts (a stored object above
// all), with the object view's `Content-Security-Policy: sandbox` in place
// of any policy it had, whatever the request says it does with it; and, as
// `sandboxed_page`, `X-Content-Type-Options: nosniff` too when `as_page`
// (`may_render_as_page`).
core::Response sandboxed_answer(core::Response r, bool as_page);

// Whether a browser may show the answer to the request as a page: its
// `Sec-Fetch-Dest` is "document", "iframe", "frame", "fencedframe", "object"
// or "embed", or it has none and carries a browser's mark
// (`has_browser_marker`). Programs' requests and a page's images, scripts
// and fetches are not.
bool may_render_as_page(const core::Request& request);

// Whether a request may be served under its Host: only names a remote site
// cannot make a victim's browser resolve to this machine (DNS rebinding: a
// rebound page is same-origin with velk, and its GETs carry no Origin).
// Served, port aside and letter case ignored: an empty value (no authority,
// as without a Host); an IP literal (v4, or v6 with
// or without brackets); "localhost" and the names under ".localhost"; a
// single-label name (a container or compose service, "velk"); the names
// under ".internal" ("host.docker.internal"); "amazonaws.com" and the names
// under it (AWS endpoints mapped here by a hosts file, virtual-host S3);
// `configured_host` (the `--host` value); and each of `allowed` (the
// `--allow-host` values): a name, "*.NAME" for the names under NAME, or "*"
// for every Host. Nothing else is, a name with a character no host name
// has among them.
bool is_served_host(std::string_view host_header, std::string_view configured_host,
                    std::span<const std::string> allowed);

// Whether `value` may be given to `--allow-host`: "*", a host name, or
// "*." and a host name; no port.
bool is_allow_host_pattern(std::string_view value);

// Why the request is refused for its Host, naming the host and the option
// that would serve it: a Host header `is_served_host` refuses (every one
// counts); none: each one may be served, or there is none (an HTTP/1.0
// client).
std::optional<std::string> foreign_host_reason(const AppState& state, const core::Request& request);

// `foreign_host_reason` as a plain-text 403.
std::optional<core::Response> refuse_foreign_host(const AppState& state, const core::Request& request);

// The admin endpoints answer only the server's own web origin. A request
// whose Host may not be served (`is_served_host`: DNS rebinding), whose
// Origin is present and is not "http://" + its Host (another web page; a
// bucket website's Host is never the server's own origin), or
// that has no Origin and comes from a page of another site
// (`foreign_fetch_reason`; a navigation is served where `navigations` is
// set, on the console's page, so that a link to the console works from
// anywhere) is refused with 403; one with more than one Host or more than
// one Origin header with 400; nothing means it may pass.
std::optional<core::Response> refuse_foreign_origin(const AppState& state, const core::Request& request,
                                                    bool navigations);

// The guard of every WebSocket opening handshake ("/mqtt", the topic
// sockets, the API stage paths): its Host as for every request, and its
// Origin: absent (a program), or an http(s) origin on a loopback address,
// "localhost" or the configured host, of any port, so that a web app served
// from this machine may connect while a page of any other site may not
// (403); without an Origin, its Fetch Metadata (`foreign_fetch_reason`, no
// navigation) as for any request. An origin of a bucket website is none of
// this machine's (`is_local_app_origin`). More than one Origin header: 400.
std::optional<core::Response> refuse_foreign_socket_origin(const AppState& state, const core::Request& request);

// Whether an Origin header value is a local app's: an http or https origin
// whose host is loopback, "localhost" or a name under ".localhost" (which
// browsers resolve to loopback themselves), on any port, unless it names a
// bucket website of `sites` (`Catalogue::names_website`): such a page is
// one any site may link to, and what it holds anyone may have stored. The
// one place that tells a local app's page from another site's, for every
// entry (AWS calls, the server's own endpoints, WebSockets).
bool is_local_app_origin(const Catalogue& sites, std::string_view origin);

// Whether an Origin header value is an http or https origin whose host
// names a bucket website of `sites`.
bool is_website_origin(const Catalogue& sites, std::string_view origin);

// Whether a Referer names a page of a local app's origin
// (`is_local_app_origin` of its scheme, host and port).
bool is_local_app_referer(const Catalogue& sites, std::string_view referer);

// Whether the request is a browser's fetch of a service worker's script
// (`Service-Worker: script`, or `Sec-Fetch-Dest: serviceworker`).
bool is_worker_script(const core::Request& request);

// Why a worker's script is refused: a worker registered on velk's origin
// would answer every address in its scope, the console's included, and
// stays in the browser after velk stops. Only the HTTP routes serve one.
std::string worker_script_reason(const core::Request& request);

// Why a request a browser sent without an Origin (a GET or HEAD: an embed,
// a navigation, a no-cors fetch) is refused by what its Fetch Metadata says
// of the page behind it; none: it may be served. A worker's script
// (`is_worker_script`) is refused whatever else it carries: no caller of
// this serves one. A request with an Origin is the Origin rule's. Without
// one: no `Sec-Fetch-Site` is a program's, served, unless it carries a browser's mark (`has_browser_marker`) under a Host
// that `is_unmarked_host` without a Referer of a local app's origin;
// "same-origin" is served; "none" (an address typed in the browser) is
// served unless a `Referer` names a page of another site, or a
// `Sec-Purpose` or `Purpose` names "prefetch" or "prerender" (what a page's
// speculation rules send) without a Referer of a loopback page: such a
// "none" is judged as "cross-site". "cross-site" and "same-site" are served
// only when every `Referer` names a page of a local app's origin
// (`is_local_app_referer` of `sites`: a local app's
// presigned <img>), or, where `navigations` is set, for a navigation of
// another site (`is_foreign_navigation`: a link to the console). Anything
// else, more than one `Sec-Fetch-Site` included, is refused; the text names
// what was sent.
std::optional<std::string> foreign_fetch_reason(const Catalogue& sites, const core::Request& request,
                                                bool navigations);

// Whether the request is a top-level navigation of a page of another site:
// no Origin, one `Sec-Fetch-Site` of "cross-site" or "same-site" (a "none"
// judged so included, `foreign_fetch_reason`) without a Referer of a
// local app's origin, `Sec-Fetch-Mode: navigate` and
// `Sec-Fetch-Dest: document`, by GET or HEAD. Such a request is served only
// where every resource answers alike: the console's page and websites of
// buckets that have a website configuration.
bool is_foreign_navigation(const Catalogue& sites, const core::Request& request);

// Whether a Host value is an address that reaches this machine's loopback
// but to which a browser sends no Fetch Metadata (it sends it to
// potentially trustworthy origins only): 0.0.0.0 (0.0.0.0/8), "[::]", and
// IPv4-mapped ("[::ffff:127.0.0.1]") or IPv4-compatible IPv6 literals.
// Nobody means velk by these in a browser, and any page can name them.
// Other addresses (a LAN address with `--host 0.0.0.0`) and names are not
// among them: a browser on another machine marks nothing there either.
bool is_unmarked_host(std::string_view host_header);

// Whether the request carries what only a browser puts on a request: a
// `Sec-Fetch-*` header, a `Referer`, or a User-Agent beginning "Mozilla/"
// (every browser's, and no page can change it). Programs send none.
bool has_browser_marker(const core::Request& request);

}  // namespace velk::server::main

namespace velk::server::inspection {
// GET "/velk-api/health": {"services":{name:"available",...},"version":"0.1.0"}.
core::Response health(const main::AppState& state);
}  // namespace velk::server::inspection
