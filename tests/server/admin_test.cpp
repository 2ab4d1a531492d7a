#include "server/admin.h"

#include "server/app_state.h"
#include "server/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::server::main {
namespace {

using Guard = std::optional<core::Response> (*)(const AppState&, const core::Request&);

// The rows of the services linked in, S3's websites among them.
const Catalogue& sites() { return Catalogue::linked(); }

// A request's headers, and the status a guard refuses it with (none: it
// lets the request pass).
struct GuardCase {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint16_t> refused;
};

void expect_refusal(Guard guard, const AppState& state, const GuardCase& c) {
    core::Request request;
    request.headers = c.headers;
    auto got = guard(state, request);
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
    ASSERT_EQ(got.has_value(), c.refused.has_value()) << label;
    if (got) {
        EXPECT_EQ(got->status, *c.refused) << label;
    }
}

// Host header values every request may come under: names a remote site
// cannot make a browser resolve to this machine, the configured host and the
// allowed names; never another name.
TEST(ServedHosts, NamesNoRemoteSiteCanRebindTheConfiguredAndTheAllowed) {
    const std::vector<std::string> none;
    const std::vector<std::string> allowed = {"velk.lan", "*.dev.example", "Mixed.Case.Example."};
    struct Case {
        const char* host;
        const char* configured;
        const std::vector<std::string>& allowed;
        bool served;
    } cases[] = {
        // IP literals, any address.
        {"127.0.0.1:5070", "127.0.0.1", none, true},
        {"127.9.8.7", "", none, true},
        {"10.1.2.3:5070", "127.0.0.1", none, true},
        {"192.168.1.20", "127.0.0.1", none, true},
        {"[::1]:5070", "127.0.0.1", none, true},
        {"[::1]", "127.0.0.1", none, true},
        {"[0:0:0:0:0:0:0:1]:5070", "127.0.0.1", none, true},
        {"[fd00::5]:5070", "127.0.0.1", none, true},
        {"::1", "127.0.0.1", none, true},
        // localhost and the names under it.
        {"localhost", "127.0.0.1", none, true},
        {"LocalHost:5070", "127.0.0.1", none, true},
        {"localhost.", "127.0.0.1", none, true},
        {"sqs.localhost:5070", "127.0.0.1", none, true},
        {"pics.s3.localhost", "127.0.0.1", none, true},
        // Single labels: containers and compose services.
        {"velk:5070", "127.0.0.1", none, true},
        {"VELK", "127.0.0.1", none, true},
        {"velk_1:5070", "127.0.0.1", none, true},
        // .internal and amazonaws.com.
        {"host.docker.internal:5070", "127.0.0.1", none, true},
        {"velk.internal", "127.0.0.1", none, true},
        {"amazonaws.com", "127.0.0.1", none, true},
        {"sqs.us-east-1.amazonaws.com:5070", "127.0.0.1", none, true},
        {"pics.s3.amazonaws.com", "127.0.0.1", none, true},
        {"pics.s3-website-us-east-1.amazonaws.com", "127.0.0.1", none, true},
        // The configured host, port aside.
        {"velk.example.lan:5070", "velk.example.lan", none, true},
        {"VELK.example.lan", "velk.example.lan:5070", none, true},
        // Allowed names, wildcards for the names under a name.
        {"velk.lan:5070", "127.0.0.1", allowed, true},
        {"api.dev.example", "127.0.0.1", allowed, true},
        {"a.b.dev.example:5070", "127.0.0.1", allowed, true},
        {"mixed.case.example", "127.0.0.1", allowed, true},
        {"dev.example", "127.0.0.1", allowed, false},
        {"xdev.example", "127.0.0.1", allowed, false},
        {"velk.lan.evil.example", "127.0.0.1", allowed, false},
        // Every other name, and what is no host name.
        {"evil.example:5070", "127.0.0.1", none, false},
        {"evil.test", "127.0.0.1", allowed, false},
        {"localhost.evil.example", "127.0.0.1", none, false},
        {"127.0.0.1.evil.example", "127.0.0.1", none, false},
        {"amazonaws.com.evil.example", "127.0.0.1", none, false},
        {"evilamazonaws.com", "127.0.0.1", none, false},
        {"internal.evil.example", "127.0.0.1", none, false},
        {"evil.localhost.example", "127.0.0.1", none, false},
        {"127.1", "127.0.0.1", none, false},
        {"velk.example.lan", "127.0.0.1", none, false},
        {"a..localhost", "127.0.0.1", none, false},
        {".localhost", "127.0.0.1", none, false},
        {"evil example", "127.0.0.1", none, false},
        {"ev%69l", "127.0.0.1", none, false},
        {"[evil.example]", "127.0.0.1", none, false},
        {":5070", "127.0.0.1", none, false},
        // An empty Host names no authority, as none does.
        {"", "127.0.0.1", none, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_served_host(c.host, c.configured, c.allowed), c.served) << c.host << " / " << c.configured;
    // "*" serves every Host, what is no host name too.
    const std::vector<std::string> any = {"velk.lan", "*"};
    for (const char* host : {"evil.example:5070", "dev.example", "evil example"})
        EXPECT_TRUE(is_served_host(host, "127.0.0.1", any)) << host;
}

TEST(ServedHosts, AllowHostPatterns) {
    for (const char* value : {"*", "velk.lan", "*.dev.example", "host_1", "x.", "*.lan"})
        EXPECT_TRUE(is_allow_host_pattern(value)) << value;
    for (const char* value : {"", "*.", "**", "*x.lan", "a.*.lan", "velk.lan:5070", "http://velk.lan", "a b",
                              "velk..lan", ".lan", "[::1]"})
        EXPECT_FALSE(is_allow_host_pattern(value)) << value;
}

// The refusal names the host, without its port, and the option that would
// serve it.
TEST(ServedHosts, TheRefusalNamesTheHostAndTheOption) {
    AppState state;
    core::Request request;
    request.headers = {{"host", "evil.example:5070"}};
    auto refused = refuse_foreign_host(state, request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("\"evil.example\""), std::string::npos) << refused->body;
    EXPECT_NE(refused->body.find("--allow-host evil.example"), std::string::npos) << refused->body;
    // Every Host header counts.
    request.headers = {{"host", "localhost"}, {"host", "evil.example"}};
    EXPECT_TRUE(refuse_foreign_host(state, request));
    request.headers = {};
    EXPECT_FALSE(refuse_foreign_host(state, request));
    state.allowed_hosts = {"evil.example"};
    request.headers = {{"host", "evil.example:5070"}};
    EXPECT_FALSE(refuse_foreign_host(state, request));
}

// The server's own routes take every Host served, and only their own origin.
TEST(AdminOrigins, ServedHostsAndTheirOwnOrigin) {
    AppState state;
    GuardCase cases[] = {
        {{}, std::nullopt},
        {{{"host", "velk:5070"}}, std::nullopt},
        {{{"host", "127.0.0.1:5070"}, {"origin", "http://127.0.0.1:5070"}}, std::nullopt},
        {{{"host", "velk:5070"}, {"origin", "http://velk:5070"}}, std::nullopt},
        {{{"host", "host.docker.internal:5070"}}, std::nullopt},
        {{{"host", "evil.example:5070"}}, 403},
        {{{"host", "evil.example:5070"}, {"origin", "http://evil.example:5070"}}, 403},
        {{{"host", "127.0.0.1:5070"}, {"origin", "http://localhost:3000"}}, 403},
        {{{"host", "127.0.0.1:5070"}, {"host", "127.0.0.1:5070"}}, 400},
        // Without an Origin, the Fetch Metadata (a GET: navigations pass).
        {{{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"},
          {"sec-fetch-dest", "image"}, {"referer", "http://evil.example/"}},
         403},
        {{{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"},
          {"sec-fetch-dest", "document"}, {"referer", "http://evil.example/"}},
         std::nullopt},
        {{{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "same-origin"}}, std::nullopt},
        // A browser under a Host it sends no Fetch Metadata to.
        {{{"host", "0.0.0.0:5070"}, {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0"}}, 403},
        {{{"host", "0.0.0.0:5070"}, {"user-agent", "curl/8.5.0"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        core::Request request;
        request.method = "GET";
        request.headers = c.headers;
        auto got = refuse_foreign_origin(state, request, true);
        ASSERT_EQ(got.has_value(), c.refused.has_value()) << c.headers.size();
        if (got) {
            EXPECT_EQ(got->status, *c.refused);
        }
    }
    // A navigation that is no GET (a form POST carries an Origin; this one
    // does not) is refused.
    core::Request post;
    post.method = "POST";
    post.headers = {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}};
    EXPECT_TRUE(refuse_foreign_origin(state, post, true));
    // A link of another site reaches only the console's page.
    core::Request link;
    link.method = "GET";
    link.headers = {{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"},
                    {"sec-fetch-dest", "document"}, {"referer", "http://evil.example/"}};
    EXPECT_FALSE(refuse_foreign_origin(state, link, true));
    auto refused = refuse_foreign_origin(state, link, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("the Referer of http://evil.example"), std::string::npos) << refused->body;
}

// The decision for what a browser sends without an Origin: the request's
// headers in, served or refused out.
TEST(FetchMetadata, HeadersInServedOrRefusedOut) {
    const std::string evil = "http://evil.example/page.html";
    const std::string chrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0";
    struct Case {
        const char* label;
        core::HeaderList headers;
        bool navigations;
        bool served;
    } cases[] = {
        {"a program", {}, false, true},
        {"a program with a Referer", {{"referer", evil}}, false, true},
        {"an address typed in the browser", {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}}, false, true},
        {"the server's own page", {{"sec-fetch-site", "same-origin"}, {"referer", evil}}, false, true},
        {"letter case", {{"sec-fetch-site", "Same-Origin"}}, false, true},
        {"a foreign <img>",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"}, {"sec-fetch-dest", "image"},
          {"referer", evil}},
         false, false},
        {"a foreign <img> without a Referer", {{"sec-fetch-site", "cross-site"}, {"sec-fetch-dest", "image"}}, true,
         false},
        {"a same-site page of another port", {{"sec-fetch-site", "same-site"}, {"referer", "http://evil.example/"}},
         false, false},
        {"a local app's presigned <img>",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-dest", "image"}, {"referer", "http://localhost:3000/app"}},
         false, true},
        {"a page of localhost:5070 to 127.0.0.1", {{"sec-fetch-site", "same-site"}, {"referer", "http://localhost:5070/"}},
         false, true},
        {"an app under .localhost", {{"sec-fetch-site", "cross-site"}, {"referer", "http://app.localhost:3000/x?y"}},
         false, true},
        {"an IPv6 loopback page", {{"sec-fetch-site", "cross-site"}, {"referer", "http://[::1]:8080/"}}, false, true},
        {"a Referer that only looks local",
         {{"sec-fetch-site", "cross-site"}, {"referer", "http://localhost.evil.example/"}}, false, false},
        {"a local Referer beside a foreign one",
         {{"sec-fetch-site", "cross-site"}, {"referer", "http://localhost:3000/"}, {"referer", evil}}, false, false},
        {"a Referer that is no URL", {{"sec-fetch-site", "cross-site"}, {"referer", "localhost"}}, false, false},
        {"a foreign link to the console",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
          {"referer", evil}},
         true, true},
        {"a foreign link where navigations are not served",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}}, false,
         false},
        {"a foreign <iframe>",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "iframe"}}, true,
         false},
        {"a foreign no-cors fetch", {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"},
                                     {"sec-fetch-dest", "empty"}},
         true, false},
        // A page's speculation rules: Chromium says "none" of the prefetch
        // and serves the page's navigation from it.
        {"a foreign page's prefetch",
         {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
          {"sec-purpose", "prefetch"}, {"referer", evil}},
         false, false},
        {"a foreign page's prefetch of the console's page",
         {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
          {"sec-purpose", "prefetch"}, {"referer", evil}},
         true, true},
        {"a prefetch without a Referer",
         {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
          {"sec-purpose", "prefetch"}},
         false, false},
        {"a prerender", {{"sec-fetch-site", "none"}, {"sec-purpose", "prefetch;prerender"}}, false, false},
        {"a prefetch with a parameter", {{"sec-fetch-site", "none"}, {"sec-purpose", "Prefetch; anonymous-client-ip"}},
         false, false},
        {"the older Purpose header", {{"sec-fetch-site", "none"}, {"purpose", "prefetch"}}, false, false},
        {"a purpose that names no prefetch", {{"sec-fetch-site", "none"}, {"sec-purpose", "prefetcher"}}, false, true},
        {"a local app's prefetch",
         {{"sec-fetch-site", "none"}, {"sec-purpose", "prefetch"}, {"referer", "http://localhost:3000/"}}, false,
         true},
        {"a local app's cross-site prefetch",
         {{"sec-fetch-site", "cross-site"}, {"sec-purpose", "prefetch"}, {"referer", "http://127.0.0.1:3000/"}},
         false, true},
        {"the server's own prefetch", {{"sec-fetch-site", "same-origin"}, {"sec-purpose", "prefetch"}}, false, true},
        {"\"none\" with a foreign Referer",
         {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"referer", evil}}, false, false},
        {"\"none\" with a local Referer", {{"sec-fetch-site", "none"}, {"referer", "http://[::1]:8080/"}}, false,
         true},
        {"an unknown site value", {{"sec-fetch-site", "cross-origin"}}, false, false},
        {"an empty site value", {{"sec-fetch-site", ""}}, false, false},
        {"two site values", {{"sec-fetch-site", "same-origin"}, {"sec-fetch-site", "cross-site"}}, false, false},
        {"with an Origin: the Origin rule's", {{"sec-fetch-site", "cross-site"}, {"origin", "http://evil.example"}},
         false, true},
        // No Fetch Metadata: a browser's marks under a Host browsers send
        // none to are judged as another site's.
        {"a browser under 0.0.0.0", {{"host", "0.0.0.0:5070"}, {"user-agent", chrome}}, true, false},
        {"a browser under [::ffff:127.0.0.1]", {{"host", "[::ffff:127.0.0.1]:5070"}, {"user-agent", chrome}}, true,
         false},
        {"a browser under [::ffff:7f00:1]", {{"host", "[::ffff:7f00:1]"}, {"user-agent", chrome}}, true, false},
        {"a browser under [::]", {{"host", "[::]:5070"}, {"user-agent", chrome}}, true, false},
        {"a foreign Referer under 0.0.0.0", {{"host", "0.0.0.0:5070"}, {"referer", evil}}, true, false},
        {"a local app under 0.0.0.0",
         {{"host", "0.0.0.0:5070"}, {"user-agent", chrome}, {"referer", "http://localhost:3000/"}}, false, true},
        {"a program under 0.0.0.0", {{"host", "0.0.0.0:5070"}, {"user-agent", "Boto3/1.34 md/Botocore#1.34"}}, false,
         true},
        {"a program under [::ffff:127.0.0.1]", {{"host", "[::ffff:127.0.0.1]:5070"}}, false, true},
        {"a browser under 127.0.0.1 without Fetch Metadata", {{"host", "127.0.0.1:5070"}, {"user-agent", chrome}},
         false, true},
        {"a browser under localhost", {{"host", "localhost:5070"}, {"user-agent", chrome}}, false, true},
        {"a browser under [::1]", {{"host", "[::1]:5070"}, {"user-agent", chrome}}, false, true},
        {"a browser of another machine under a LAN address", {{"host", "192.168.1.5:5070"}, {"user-agent", chrome}},
         false, true},
        {"a browser of another machine under an allowed name", {{"host", "velk.lan:5070"}, {"user-agent", chrome}},
         false, true},
    };
    for (const auto& c : cases) {
        for (std::string method : {"GET", "HEAD"}) {
            core::Request request;
            request.method = method;
            request.headers = c.headers;
            auto why = foreign_fetch_reason(sites(), request, c.navigations);
            EXPECT_EQ(!why, c.served) << c.label << " " << method;
            if (why) {
                EXPECT_NE(why->find("without an Origin"), std::string::npos) << *why;
            }
        }
    }
}

// A refusal names what the request sent: the foreign Referer's origin, or
// that there was none.
TEST(FetchMetadata, TheRefusalNamesWhatWasSent) {
    struct Case {
        core::HeaderList headers;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } cases[] = {
        {{{"sec-fetch-site", "cross-site"}, {"sec-fetch-dest", "image"}, {"referer", "http://evil.example:8000/a?b"}},
         {"Sec-Fetch-Site: cross-site", "the Referer of http://evil.example:8000"}, {"no Referer", "/a?b"}},
        {{{"sec-fetch-site", "same-site"}, {"sec-fetch-dest", "image"}}, {"Sec-Fetch-Site: same-site", "no Referer"},
         {"the Referer of"}},
        {{{"sec-fetch-site", "cross-site"}, {"sec-fetch-site", "none"}}, {"sent more than once"}, {}},
        {{{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}},
         {"navigation", "console's page", "website configuration", "no Referer"}, {}},
        {{{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
          {"sec-purpose", "prefetch"}},
         {"Sec-Fetch-Site: none, Sec-Purpose: prefetch and no Referer", "navigation"}, {}},
        {{{"sec-fetch-site", "none"}, {"purpose", "prefetch"}, {"referer", "http://evil.example/x"}},
         {"Sec-Fetch-Site: none, Purpose: prefetch and the Referer of http://evil.example"}, {}},
        {{{"host", "0.0.0.0:5070"}, {"user-agent", "Mozilla/5.0"}},
         {"host \"0.0.0.0\"", "no Sec-Fetch-Site", "a browser's User-Agent and no Referer", "http://127.0.0.1:5070"},
         {}},
        {{{"host", "[::ffff:127.0.0.1]:5070"}, {"referer", "http://evil.example/x"}},
         {"host \"::ffff:127.0.0.1\"", "the Referer of http://evil.example", "http://localhost:5070"}, {}},
    };
    for (const auto& c : cases) {
        core::Request request;
        request.method = "GET";
        request.headers = c.headers;
        auto why = foreign_fetch_reason(sites(), request, false);
        ASSERT_TRUE(why) << c.headers[0].second;
        for (const auto& text : c.says) EXPECT_NE(why->find(text), std::string::npos) << text << "\n" << *why;
        for (const auto& text : c.never) EXPECT_EQ(why->find(text), std::string::npos) << text << "\n" << *why;
    }
}

// Whether a navigation is another site's: one the console's page and
// configured bucket websites take.
TEST(FetchMetadata, ForeignNavigations) {
    const core::HeaderList link = {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"},
                                   {"sec-fetch-dest", "document"}, {"referer", "http://evil.example/"}};
    core::Request request;
    request.method = "GET";
    request.headers = link;
    EXPECT_TRUE(is_foreign_navigation(sites(), request));
    request.method = "HEAD";
    EXPECT_TRUE(is_foreign_navigation(sites(), request));
    request.method = "POST";
    EXPECT_FALSE(is_foreign_navigation(sites(), request));
    request.method = "GET";
    request.headers = {{"sec-fetch-site", "same-site"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}};
    EXPECT_TRUE(is_foreign_navigation(sites(), request));
    // What a "none" judged as another site's asks is a navigation of that
    // site: served only where every address answers alike.
    request.headers = {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
                       {"sec-purpose", "prefetch"}};
    EXPECT_TRUE(is_foreign_navigation(sites(), request));
    request.headers = {{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"},
                       {"referer", "http://evil.example/"}};
    EXPECT_TRUE(is_foreign_navigation(sites(), request));
    for (const core::HeaderList& own : {
             core::HeaderList{{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}},
             core::HeaderList{{"sec-fetch-site", "same-origin"}, {"sec-fetch-mode", "navigate"},
                              {"sec-fetch-dest", "document"}},
             core::HeaderList{{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"},
                              {"sec-fetch-dest", "document"}, {"referer", "http://localhost:3000/"}},
             core::HeaderList{{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"},
                              {"sec-fetch-dest", "iframe"}},
             core::HeaderList{},
         }) {
        request.headers = own;
        EXPECT_FALSE(is_foreign_navigation(sites(), request)) << own.size();
    }
}

// The Host forms that reach this machine's loopback but get no Fetch
// Metadata from a browser.
TEST(FetchMetadata, UnmarkedHosts) {
    for (const char* host : {"0.0.0.0", "0.0.0.0:5070", "0.1.2.3:80", "[::]:5070", "[::]", "[::ffff:127.0.0.1]:5070",
                             "[::ffff:7f00:1]", "[::FFFF:7F00:1]:1", "[::ffff:192.168.1.5]", "[::127.0.0.1]:5070"})
        EXPECT_TRUE(is_unmarked_host(host)) << host;
    for (const char* host : {"127.0.0.1:5070", "127.9.8.7", "localhost:5070", "app.localhost", "[::1]:5070", "[::1]",
                             "192.168.1.5:5070", "10.0.0.1", "[fe80::1]", "velk:5070", "host.docker.internal", "",
                             "0.0.0.0.example"})
        EXPECT_FALSE(is_unmarked_host(host)) << host;
}

// velk's own answers can be framed by no page and carry their type and no
// Referer on; the answer is otherwise as it was.
TEST(OwnAnswers, CarryTheFrameTypeAndReferrerHeaders) {
    auto r = own_answer(text_response(403, "refused\n"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "refused\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
}

std::size_t count_of(const core::Response& r, std::string_view name) {
    std::size_t n = 0;
    for (const auto& h : r.headers) n += core::ascii_iequals(h.first, name) ? 1 : 0;
    return n;
}

// Each of them once, whatever the answer had; a sandbox it had stays.
TEST(OwnAnswers, EachHeaderOnceAndASandboxKept) {
    core::Response download = text_response(200, "bytes");
    download.headers.emplace_back("X-Content-Type-Options", "nosniff");
    download.headers.emplace_back("referrer-policy", "unsafe-url");
    auto r = own_answer(own_answer(std::move(download)));
    for (const char* name : {"content-security-policy", "x-content-type-options", "referrer-policy"})
        EXPECT_EQ(count_of(r, name), 1u) << name;
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");

    core::Response page = text_response(200, "<p>stored</p>");
    page.headers.emplace_back("content-security-policy", "script-src *");
    auto view = own_answer(sandboxed_page(std::move(page)));
    EXPECT_EQ(view.header("content-security-policy"), "sandbox; frame-ancestors 'none'");
    EXPECT_EQ(count_of(view, "content-security-policy"), 1u);
    EXPECT_EQ(count_of(view, "x-content-type-options"), 1u);
    EXPECT_EQ(view.body, "<p>stored</p>");
}

// A service's answer is sandboxed whether or not it is asked for as a page,
// in place of any policy it had; only a page also gets nosniff.
TEST(SandboxedAnswers, OnePolicyWhateverTheRequestSays) {
    for (bool as_page : {false, true}) {
        core::Response object = text_response(200, "<script>stored</script>");
        object.headers.emplace_back("Content-Security-Policy", "script-src *");
        object.headers.emplace_back("cache-control", "max-age=3600");
        auto r = sandboxed_answer(std::move(object), as_page);
        EXPECT_EQ(count_of(r, "content-security-policy"), 1u) << as_page;
        EXPECT_EQ(r.header("content-security-policy"), "sandbox") << as_page;
        EXPECT_EQ(count_of(r, "x-content-type-options"), as_page ? 1u : 0u) << as_page;
        EXPECT_EQ(r.header("cache-control"), "max-age=3600") << as_page;
        EXPECT_EQ(r.body, "<script>stored</script>") << as_page;
    }
}

// What a browser may show as a page of the origin it came from.
TEST(FetchMetadata, AnswersABrowserMayShowAsAPage) {
    struct Case {
        core::HeaderList headers;
        bool page;
    } cases[] = {
        {{}, false},
        {{{"user-agent", "Boto3/1.34 md/Botocore#1.34"}}, false},
        {{{"sec-fetch-dest", "document"}, {"sec-fetch-site", "none"}}, true},
        {{{"sec-fetch-dest", "iframe"}}, true},
        {{{"sec-fetch-dest", "Frame"}}, true},
        {{{"sec-fetch-dest", "object"}}, true},
        {{{"sec-fetch-dest", "embed"}}, true},
        {{{"sec-fetch-dest", "fencedframe"}}, true},
        {{{"sec-fetch-dest", "image"}, {"user-agent", "Mozilla/5.0"}}, false},
        {{{"sec-fetch-dest", "empty"}, {"sec-fetch-mode", "cors"}}, false},
        {{{"sec-fetch-dest", "script"}}, false},
        {{{"sec-fetch-dest", "image"}, {"sec-fetch-dest", "document"}}, true},
        // No Fetch Metadata: a browser's marks say nothing of what it does.
        {{{"user-agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0"}}, true},
        {{{"referer", "http://localhost:3000/"}}, true},
    };
    for (const auto& c : cases) {
        core::Request request;
        request.method = "GET";
        request.headers = c.headers;
        EXPECT_EQ(may_render_as_page(request), c.page) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

// What marks a request as a browser's.
TEST(FetchMetadata, BrowserMarkers) {
    struct Case {
        core::HeaderList headers;
        bool browser;
    } cases[] = {
        {{}, false},
        {{{"user-agent", "Boto3/1.34 md/Botocore#1.34 ua/2.0 os/linux"}}, false},
        {{{"user-agent", "aws-cli/2.15 Python/3.11"}}, false},
        {{{"user-agent", "curl/8.5.0"}}, false},
        {{{"user-agent", "aws-sdk-js/3.0 ua/2.0 Mozilla/5.0"}}, false},
        {{{"user-agent", "Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/120.0"}}, true},
        {{{"referer", "http://localhost:3000/"}}, true},
        {{{"sec-fetch-site", "none"}}, true},
        {{{"sec-fetch-dest", "image"}}, true},
        {{{"sec-fetch-user", "?1"}}, true},
    };
    for (const auto& c : cases) {
        core::Request request;
        request.headers = c.headers;
        EXPECT_EQ(has_browser_marker(request), c.browser) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}


// Origins a WebSocket handshake takes besides the server's own: http or
// https on a loopback address or "localhost", any port, nothing more.
TEST(SocketOrigins, LoopbackOfAnyPort) {
    for (const char* origin : {"http://127.0.0.1:3000", "http://localhost", "https://LocalHost:8443", "http://[::1]:5173",
                               "http://[::1]", "http://127.9.8.7:1", "http://localhost:65535",
                               "http://app.localhost:3000", "https://A.B.localhost", "http://app.localhost."})
        EXPECT_TRUE(is_local_app_origin(sites(), origin)) << origin;
    for (const char* origin : {"null", "", "http://", "file://", "ftp://127.0.0.1", "http://evil.example",
                               "http://127.0.0.1.evil.example", "http://localhost.evil.example:3000",
                               "http://127.0.0.1:3000/", "http://127.0.0.1?x", "http://user@127.0.0.1",
                               "http://127.0.0.1:x", "http://127.0.0.1:", "http://[::1", "http://[::1]x",
                               "http://10.0.0.1:3000", "http://[::ffff:127.0.0.1]", "ws://127.0.0.1",
                               "http://localhost.evil.example", "http://app.localhost.evil.example",
                               "http://.localhost", "http://a..localhost", "http://a b.localhost"})
        EXPECT_FALSE(is_local_app_origin(sites(), origin)) << origin;
}

// A bucket website's host is a name under .localhost, but its pages are
// any site's: its origin and its Referer are no local app's, for every
// entry. Which hosts are websites is the catalogue's to say.
TEST(WebsitePages, AreNoLocalAppsPages) {
    for (const char* origin : {"http://xweb-b.s3-website.localhost:5070", "http://b.s3-website-us-east-1.localhost",
                               "https://XWEB-B.S3-Website.localhost", "http://a.b.s3-website.localhost:1"}) {
        EXPECT_FALSE(is_local_app_origin(sites(), origin)) << origin;
        EXPECT_TRUE(is_website_origin(sites(), origin)) << origin;
        EXPECT_FALSE(is_local_app_referer(sites(), std::string(origin) + "/page.html")) << origin;
        // Without a row that serves websites, a name under .localhost.
        EXPECT_TRUE(is_local_app_origin(Catalogue({}), origin)) << origin;
    }
    for (const char* origin : {"http://app.localhost:3000", "http://s3-website.localhost", "http://s3.localhost:5070",
                               "http://localhost:5070", "http://127.0.0.1:3000"}) {
        EXPECT_TRUE(is_local_app_origin(sites(), origin)) << origin;
        EXPECT_FALSE(is_website_origin(sites(), origin)) << origin;
    }

    // Without an Origin: an embed of the website's page is another site's.
    core::Request embed;
    embed.method = "GET";
    embed.headers = {{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"},
                     {"sec-fetch-dest", "image"}, {"referer", "http://xweb-b.s3-website.localhost:5070/swreg.html"}};
    auto why = foreign_fetch_reason(sites(), embed, false);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("the Referer of a bucket website's page, http://xweb-b.s3-website.localhost:5070"),
              std::string::npos)
        << *why;
    embed.headers.back().second = "http://app.localhost:3000/page.html";
    EXPECT_FALSE(foreign_fetch_reason(sites(), embed, false));
    // A link of the website's page to the console is a link of another
    // site's: it reaches the console's page, nothing else.
    core::Request link;
    link.method = "GET";
    link.headers = {{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"},
                    {"sec-fetch-dest", "document"}, {"referer", "http://xweb-b.s3-website.localhost:5070/"}};
    EXPECT_TRUE(is_foreign_navigation(sites(), link));
    EXPECT_FALSE(foreign_fetch_reason(sites(), link, true));
    EXPECT_TRUE(foreign_fetch_reason(sites(), link, false));

    AppState state;
    // The server's own endpoints: a website Host is never their own origin.
    GuardCase own[] = {
        {{{"host", "b.s3-website-us-east-1.localhost:5070"}, {"origin", "http://b.s3-website-us-east-1.localhost:5070"}},
         403},
        {{{"host", "127.0.0.1:5070"}, {"origin", "http://xweb-b.s3-website.localhost:5070"}}, 403},
        {{{"host", "127.0.0.1:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"},
          {"sec-fetch-dest", "empty"}, {"referer", "http://xweb-b.s3-website.localhost:5070/"}},
         403},
        {{{"host", "b.s3-website-us-east-1.localhost:5070"}}, std::nullopt},
    };
    for (const auto& c : own)
        expect_refusal([](const AppState& s, const core::Request& r) { return refuse_foreign_origin(s, r, false); },
                       state, c);
    // WebSockets.
    GuardCase sockets[] = {
        {{{"host", "127.0.0.1:5070"}, {"origin", "http://xweb-b.s3-website.localhost:5070"}}, 403},
        {{{"host", "localhost:5070"}, {"origin", "http://b.s3-website-eu-west-1.localhost"}}, 403},
        {{{"host", "localhost:5070"}, {"origin", "http://app.localhost:3000"}}, std::nullopt},
    };
    for (const auto& c : sockets) expect_refusal(refuse_foreign_socket_origin, state, c);
}

// A service worker's script is served by no guard's endpoint: the server's
// own, the object view and a website Host (only the routes serve one).
TEST(WorkerScripts, AreRefusedByEveryGuard) {
    struct Case {
        core::HeaderList headers;
        bool worker;
    } cases[] = {
        {{{"service-worker", "script"}}, true},
        {{{"service-worker", "anything"}}, true},
        {{{"sec-fetch-dest", "serviceworker"}}, true},
        {{{"sec-fetch-dest", "SERVICEWORKER"}, {"sec-fetch-site", "same-origin"}}, true},
        {{{"sec-fetch-dest", "script"}, {"sec-fetch-site", "same-origin"}}, false},
        {{{"sec-fetch-dest", "worker"}, {"sec-fetch-site", "same-origin"}}, false},
        {{{"sec-fetch-site", "same-origin"}}, false},
        {{}, false},
    };
    AppState state;
    for (const auto& c : cases) {
        core::Request request;
        request.method = "GET";
        request.path = "/velk-api/";
        request.headers = c.headers;
        request.headers.emplace_back("host", "127.0.0.1:5070");
        std::string label = c.headers.empty() ? "none" : c.headers.front().first + "=" + c.headers.front().second;
        EXPECT_EQ(is_worker_script(request), c.worker) << label;
        auto why = foreign_fetch_reason(sites(), request, true);
        EXPECT_EQ(why.has_value(), c.worker) << label;
        if (why) {
            EXPECT_NE(why->find("only under /velk-http/ (here a browser's request of one for /velk-api/)"),
                      std::string::npos)
                << *why;
        }
        auto refused = refuse_foreign_origin(state, request, true);
        EXPECT_EQ(refused.has_value(), c.worker) << label;
        if (refused) {
            EXPECT_EQ(refused->status, 403);
        }
        // An Origin (which browsers do not send with one) does not let it by.
        request.headers.emplace_back("origin", "http://127.0.0.1:5070");
        EXPECT_EQ(refuse_foreign_origin(state, request, true).has_value(), c.worker) << label;
    }
}

// A WebSocket handshake is judged by its Host as every request is, and by
// its Origin: none (a program), or a page only of this machine or the
// configured host.
TEST(SocketOrigins, AServedHostAndAnOriginOfThisMachine) {
    AppState state;
    state.host = "10.1.2.3";
    GuardCase cases[] = {
        {{}, std::nullopt},
        {{{"host", "velk:5070"}}, std::nullopt},
        {{{"host", "192.168.1.20:5070"}}, std::nullopt},
        {{{"host", "evil.example"}}, 403},
        {{{"host", "evil.example"}, {"origin", "http://localhost:3000"}}, 403},
        {{{"host", "velk:5070"}, {"origin", "http://localhost:3000"}}, std::nullopt},
        {{{"host", "10.1.2.3:5070"}, {"origin", "http://10.1.2.3:5070"}}, std::nullopt},
        {{{"origin", "http://[::1]:8080"}}, std::nullopt},
        {{{"host", "velk:5070"}, {"origin", "http://velk:5070"}}, 403},
        {{{"host", "evil.example"}, {"origin", "http://evil.example"}}, 403},
        {{{"origin", "null"}}, 403},
        {{{"origin", "http://10.1.2.4"}}, 403},
        {{{"origin", "http://localhost"}, {"origin", "http://evil.example"}}, 400},
        {{{"origin", "http://app.localhost:3000"}}, std::nullopt},
        // A handshake without an Origin from a page of another site.
        {{{"host", "velk:5070"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "websocket"}}, 403},
        {{{"host", "velk:5070"}, {"sec-fetch-site", "same-origin"}, {"sec-fetch-mode", "websocket"}}, std::nullopt},
    };
    for (const auto& c : cases) expect_refusal(refuse_foreign_socket_origin, state, c);
}

}  // namespace
}  // namespace velk::server::main
