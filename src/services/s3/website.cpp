#include "services/s3/website.h"

#include "kit/row.h"
#include "protocol/browser_url.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"
#include "services/s3/config_xml.h"
#include "services/s3/generated_shapes.h"
#include "services/s3/operations.h"
#include "services/s3/row.h"
#include "services/s3/rules.h"
#include "services/s3/wire.h"

#include <fmt/format.h>

#include <charconv>

namespace velk::s3::website {

namespace {

// The host without its port.
std::string host_name(std::string_view v) {
    if (!v.empty() && v.front() != '[') v = v.substr(0, v.find(':'));
    return std::string(v);
}

core::Response html(int status, std::string_view code, std::string_view message, const core::Request& req) {
    core::Response r;
    r.status = static_cast<std::uint16_t>(status);
    r.headers.emplace_back("content-type", "text/html; charset=utf-8");
    r.own_page = true;
    if (req.method == "HEAD") return r;
    std::string body = "<html>\n<head><title>" + std::to_string(status) + " " + protocol::xml::escape(std::string(code)) +
                       "</title></head>\n<body>\n<h1>" + std::to_string(status) + " " +
                       protocol::xml::escape(std::string(code)) + "</h1>\n<ul>\n<li>Code: " +
                       protocol::xml::escape(std::string(code)) + "</li>\n<li>Message: " +
                       protocol::xml::escape(std::string(message)) + "</li>\n</ul>\n</body>\n</html>\n";
    r.body = std::move(body);
    return r;
}

// An error page, its code as S3 names it (a full disk is InternalError).
core::Response html(const core::AwsError& error, const core::Request& req) {
    const core::AwsError shown = kit::service_error(kRow, error);
    return html(shown.status, shown.code, shown.message, req);
}

// A redirect is the site's, not one of the service's own pages: its headers
// are as S3 sends them, so that the request it leads to keeps its Referer.
core::Response redirect(int status, std::string location) {
    core::Response r;
    r.status = static_cast<std::uint16_t>(status);
    r.headers.emplace_back("Location", std::move(location));
    r.headers.emplace_back("content-type", "text/html; charset=utf-8");
    return r;
}

// The object through the regular GetObject/HeadObject path.
core::Result<core::Response> fetch(State& state, const core::RequestContext& ctx, const core::Request& req,
                                   const std::string& bucket, const std::string& key) {
    core::Request inner;
    inner.method = req.method == "HEAD" ? "HEAD" : "GET";
    inner.path = "/" + url_encode_key(bucket) + "/" + url_encode_key(key);
    for (const auto& [n, v] : req.headers)
        if (protocol::ascii_iequals(n, "range") || protocol::ascii_iequals(n, "if-none-match") ||
            protocol::ascii_iequals(n, "if-modified-since") || protocol::ascii_iequals(n, "if-match") ||
            protocol::ascii_iequals(n, "if-unmodified-since"))
            inner.headers.emplace_back(n, v);
    return run_call(state, ctx, inner, resolve_call(inner));
}

std::optional<std::string> header_of(const core::Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (protocol::ascii_iequals(n, name)) return v;
    return std::nullopt;
}

int redirect_code(const model::Redirect& redirect_rule) {
    int code = 0;
    if (const auto& text = redirect_rule.http_redirect_code) {
        auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), code);
        if (ec != std::errc() || p != text->data() + text->size() || code < 300 || code > 399) code = 0;
    }
    return code == 0 ? 301 : code;
}

// `key` as a path under the browser view: a segment a browser would resolve
// away ("..") escaped as the console's links escape it, so that the
// redirect names the key, under the view, not a path above it.
std::string view_path(const std::string& key) {
    std::string out;
    for (std::size_t start = 0;;) {
        auto slash = key.find('/', start);
        std::string segment = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += url_encode_key(protocol::browser_url::dot_escape_level(segment) >= 0
                                  ? protocol::browser_url::escape_dots(segment)
                                  : segment);
        if (slash == std::string::npos) return out;
        out.push_back('/');
        start = slash + 1;
    }
}

// An object's redirect location under the browser view: a reference the
// browser reads as a path of the site ("/x", "x", "\\x", with dot segments)
// is that path under the view's prefix, resolved as the browser resolves it
// against the site's path, so that no dot segment leads above the prefix; a
// URL of its own scheme or host goes as stored.
// A control character (a tab, a line break, stored before such locations
// were refused) is percent-encoded first: one browser drops a tab that
// another keeps, so only the encoded form is one path to every browser, and
// that path is then held under the view like any other.
std::string view_location(std::string_view stored, const std::string& prefix, const std::string& site_path) {
    std::string to;
    for (char c : stored) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) to += fmt::format("%{:02X}", b);
        else to.push_back(c);
    }
    auto path = protocol::browser_url::resolve_path(to, site_path);
    if (!path) return to;
    std::string read = protocol::browser_url::as_parsed(to);
    auto rest = read.find_first_of("?#");
    return prefix + *path + (rest == std::string::npos ? std::string() : read.substr(rest));
}

// The Location a routing rule's Redirect gives for `key`.
std::string rule_location(const model::RoutingRule& rule, const std::string& key, const std::string& host,
                          const std::string& prefix) {
    const model::Redirect& r = rule.redirect;
    std::string protocol = r.protocol.value_or("http");
    std::string target_host = r.host_name.value_or(host + prefix);
    std::string new_key = key;
    if (r.replace_key_with) {
        new_key = *r.replace_key_with;
    } else if (r.replace_key_prefix_with) {
        std::string matched;
        if (rule.condition) matched = rule.condition->key_prefix_equals.value_or("");
        new_key = *r.replace_key_prefix_with + key.substr(std::min(matched.size(), key.size()));
    }
    return protocol + "://" + target_host + "/" + (r.host_name || prefix.empty() ? url_encode_key(new_key) : view_path(new_key));
}

// The first rule whose condition holds for `key` and, when the rule names
// one, the error code the object lookup gave (0: before any lookup).
const model::RoutingRule* matching_rule(const model::WebsiteConfiguration& site, const std::string& key,
                                        int error_code) {
    for (const model::RoutingRule& rule : site.routing_rules) {
        const auto& c = rule.condition;
        auto prefix = c ? c->key_prefix_equals : std::nullopt;
        auto code = c ? c->http_error_code_returned_equals : std::nullopt;
        if (prefix && !key.starts_with(*prefix)) continue;
        if (code) {
            if (error_code == 0 || *code != std::to_string(error_code)) continue;
        } else if (error_code != 0) {
            continue;  // rules without an error condition apply before the lookup
        }
        return &rule;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> bucket_of_host(const core::Request& req) {
    auto host = req.header("host");
    if (!host) return std::nullopt;
    return bucket_of_host(*host);
}

std::optional<std::string> bucket_of_host(std::string_view host) {
    // No bucket is named by an IPv6 literal.
    if (host.starts_with('[')) return std::nullopt;
    host = host.substr(0, host.find(':'));
    constexpr std::string_view marker = "s3-website";
    // Each label but the first, from the right: [start, stop).
    for (std::size_t stop = host.size(); stop != 0;) {
        std::size_t dot = host.rfind('.', stop - 1);
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        std::size_t start = dot + 1;
        std::string_view label = host.substr(start, stop - start);
        bool dotted = label.size() == marker.size();
        bool dashed = label.size() > marker.size() + 1 && label[marker.size()] == '-';
        if ((dotted || dashed) && protocol::ascii_iequals(label.substr(0, marker.size()), marker) &&
            stop + 1 < host.size())
            return std::string(host.substr(0, dot));
        stop = dot;
    }
    return std::nullopt;
}

core::Response serve(State& state, const core::RequestContext& ctx, const core::Request& req,
                     const std::string& bucket) {
    // A website endpoint only reads; other methods get no page, just the
    // methods it takes.
    if (req.method != "GET" && req.method != "HEAD") {
        core::Response r;
        r.status = 405;
        r.headers.emplace_back("allow", "GET, HEAD");
        r.own_page = true;
        return r;
    }
    auto loaded = state.db->with_read(
        [&](core::sqlite::Connection& db) -> core::Result<std::optional<model::WebsiteConfiguration>> {
            auto b = VELK_TRY(store::find_bucket(db, bucket));
            if (!b)
                return core::fail(
                    core::AwsError::sender_error(404, "NoSuchBucket", "The specified bucket does not exist"));
            return config::load<model::WebsiteConfiguration>(db, bucket, config::kWebsite);
        });
    // Asked only for a configured site (a link of another site's page), a
    // bucket without a configuration and a missing one answer alike: which
    // buckets exist is not the linking page's to learn.
    if (req.header("x-velk-website-configured-only") &&
        (loaded ? !loaded->has_value() : loaded.error().code == "NoSuchBucket"))
        return html(404, "NoSuchWebsiteConfiguration", "The specified bucket does not have a website configuration",
                    req);
    if (!loaded) return html(loaded.error(), req);
    // A bucket without a website configuration is served as with an empty one.
    model::WebsiteConfiguration site = loaded->value_or(model::WebsiteConfiguration{});
    // In front of every route, the server asks for a site under its own
    // host ("/s3/{bucket}" on "127.0.0.1:5070"): locations name what the
    // client sees.
    auto authority = req.header("x-velk-website-authority");
    std::string host = authority ? std::string(*authority) : host_name(req.header("host").value_or(""));
    std::string prefix(req.header("x-velk-website-prefix").value_or(""));

    if (const auto& all = site.redirect_all_requests_to) {
        std::string protocol = all->protocol.value_or("http");
        std::string location = protocol + "://" + all->host_name + req.path;
        if (!req.query.empty()) location += "?" + req.query;
        return redirect(301, std::move(location));
    }

    std::string key = protocol::url::percent_decode(req.path.size() > 1 ? std::string_view(req.path).substr(1) : "");
    auto suffix = site.index_document ? std::optional<std::string>(site.index_document->suffix) : std::nullopt;
    if ((key.empty() || key.ends_with('/')) && suffix) key += *suffix;

    if (const model::RoutingRule* rule = matching_rule(site, key, 0))
        return redirect(redirect_code(rule->redirect), rule_location(*rule, key, host, prefix));

    auto answer = key.empty() ? core::Result<core::Response>(core::fail(core::AwsError::sender_error(
                                    404, "NoSuchKey", "The specified key does not exist.")))
                              : fetch(state, ctx, req, bucket, key);
    if (answer) {
        if (auto to = header_of(*answer, "x-amz-website-redirect-location"))
            return redirect(301, prefix.empty() ? *to : view_location(*to, prefix, req.path));
        return std::move(*answer);
    }
    const core::AwsError& error = answer.error();
    if (error.status == 304) return not_modified_response(error);
    // "dir" without its slash, when "dir/" has an index document.
    if (error.status == 404 && suffix && !key.empty() && !key.ends_with('/') && !key.ends_with(*suffix)) {
        core::Request probe = req;
        probe.method = "HEAD";
        if (fetch(state, ctx, probe, bucket, key + "/" + *suffix)) return redirect(302, prefix + "/" + url_encode_key(key) + "/");
    }
    if (const model::RoutingRule* rule = matching_rule(site, key, error.status))
        return redirect(redirect_code(rule->redirect), rule_location(*rule, key, host, prefix));
    if (error.status == 404 || error.status == 403) {
        if (const auto& doc = site.error_document) {
            auto page = fetch(state, ctx, req, bucket, doc->key);
            if (page) {
                page->status = static_cast<std::uint16_t>(error.status);
                return std::move(*page);
            }
        }
    }
    return html(error, req);
}

}  // namespace velk::s3::website
