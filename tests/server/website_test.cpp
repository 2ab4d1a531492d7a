#include "server/website.h"

#include "kit/row.h"
#include "kit/service.h"
#include "server/catalogue.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velk::server::website {
namespace {

// The row's own reading of website Hosts: "{bucket}.site." and more, or
// "{bucket}.site-{region}." and more.
std::optional<std::string> site_bucket(std::string_view host) {
    host = host.substr(0, host.find(':'));
    for (std::string_view marker : {".site.", ".site-"}) {
        auto at = host.rfind(marker);
        if (at != std::string_view::npos && at > 0 && at + marker.size() < host.size())
            return std::string(host.substr(0, at));
    }
    return std::nullopt;
}

constexpr kit::ServiceRow kSites{.name = "sites", .rank = 1, .website_path = "/s3/", .website_bucket = &site_bucket,
                                 .website_host_marker = ".site."};

core::Request get(std::string path, std::string query = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    core::Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = std::move(headers);
    return r;
}

// The router serves as a website exactly the Hosts the row reads as one,
// in every form, whatever the path: the server's own endpoints and the
// browser view included; and they are the catalogue's website Hosts.
TEST(Website, TheRowSaysWhichHostsAreWebsites) {
    Catalogue catalogue({&kSites});
    const std::pair<std::string_view, std::optional<std::string>> hosts[] = {
        {"b.site.localhost:5070", "b"},
        {"b.site-us-east-1.localhost", "b"},
        {"my.site-x.site.localhost", "my.site-x"},
        {"b.s3-website.localhost", std::nullopt},
        {"localhost:5070", std::nullopt},
        {"b.site-", std::nullopt},
    };
    for (const auto& [host, bucket] : hosts) {
        EXPECT_EQ(catalogue.names_website(host), bucket.has_value()) << host;
        EXPECT_EQ(may_serve(catalogue, host, "/velk-api/"), bucket.has_value()) << host;
        for (std::string_view path : {"/", "/velk-api/", "/velk-api/s3/object", "/s3/other/k", "/mqtt"}) {
            auto got = route(catalogue, get(std::string(path), "", {{"host", std::string(host)}}));
            if (!bucket) {
                EXPECT_FALSE(std::holds_alternative<Target>(got) && std::get<Target>(got).prefix.empty()) << host << path;
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<Target>(got)) << host << path;
            EXPECT_EQ(std::get<Target>(got).bucket, *bucket) << host << path;
            EXPECT_EQ(std::get<Target>(got).path, path) << host << path;
            EXPECT_EQ(std::get<Target>(got).prefix, "") << host << path;
        }
    }
}

TEST(Website, WhatTheMiddlewareDoes) {
    Catalogue catalogue({&kSites});
    auto on_host = route(catalogue, get("/velk-api/health", "", {{"host", "b.site.localhost:5070"}}));
    ASSERT_TRUE(std::holds_alternative<Target>(on_host));
    EXPECT_EQ(std::get<Target>(on_host).bucket, "b");
    EXPECT_EQ(std::get<Target>(on_host).path, "/velk-api/health");
    EXPECT_EQ(std::get<Target>(on_host).prefix, "");

    auto slash = route(catalogue, get("/s3/photos", "x=1"));
    ASSERT_TRUE(std::holds_alternative<core::Response>(slash));
    EXPECT_EQ(std::get<core::Response>(slash).status, 307);
    EXPECT_EQ(std::get<core::Response>(slash).headers,
              (std::vector<std::pair<std::string, std::string>>{{"location", "/s3/photos/?x=1"}}));

    auto view = route(catalogue, get("/s3/my%20bucket/a%20b"));
    ASSERT_TRUE(std::holds_alternative<Target>(view));
    EXPECT_EQ(std::get<Target>(view).bucket, "my bucket");
    EXPECT_EQ(std::get<Target>(view).path, "/a%20b");
    EXPECT_EQ(std::get<Target>(view).prefix, "/s3/my%20bucket");
    EXPECT_EQ(std::get<Target>(route(catalogue, get("/s3/photos/"))).path, "/");

    for (auto passed : {get("/s3/"), get("/s3//x"), get("/s3"), get("/velk-api/health"),
                        get("/s3/b/k", "", {{"authorization", "AWS4-HMAC-SHA256 x"}}),
                        get("/s3/b/k", "X-Amz-Algorithm=AWS4-HMAC-SHA256")})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(route(catalogue, passed))) << passed.path << "?" << passed.query;
}

// The console's links escape "." and ".." key segments one level more than
// a key needs (a browser would drop them), and segments that already read as
// escaped ones too; the browser view undoes one level, and nothing else.
TEST(Website, BrowserViewUndoesOneLevelOfDotEscapes) {
    Catalogue catalogue({&kSites});
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/s3/b/a/%252E/b", "/a/%2E/b"},            // key a/./b
        {"/s3/b/a/%252E%252E/b", "/a/%2E%2E/b"},    // key a/../b
        {"/s3/b/%252E%252E", "/%2E%2E"},            // key ..
        {"/s3/b/%252E", "/%2E"},                    // key .
        {"/s3/b/%25252E", "/%252E"},                // key %2E
        {"/s3/b/%2525252E%2525252E", "/%25252E%25252E"},  // key %252E%252E
        // Not an escaped dot segment: passed as sent.
        {"/s3/b/%252e", "/%252e"},
        {"/s3/b/.%252E", "/.%252E"},
        {"/s3/b/%252E.", "/%252E."},
        {"/s3/b/%252E%252E%252E", "/%252E%252E%252E"},
        {"/s3/b/a%252Eb", "/a%252Eb"},
        {"/s3/b/%2E/./", "/%2E/./"},
        {"/s3/b/a//b/", "/a//b/"},
        {"/s3/b/...", "/..."},
        {"/s3/b/%25", "/%25"},
    };
    for (auto [path, target] : cases) {
        auto view = route(catalogue, get(std::string(path)));
        ASSERT_TRUE(std::holds_alternative<Target>(view)) << path;
        EXPECT_EQ(std::get<Target>(view).path, target) << path;
    }
    // A website host is served as AWS serves it.
    auto site = route(catalogue, get("/a/%252E/b", "", {{"host", "b.site.localhost"}}));
    EXPECT_EQ(std::get<Target>(site).path, "/a/%252E/b");
}

TEST(Website, TheMadeUpRequest) {
    core::Request client = get("/s3/b/k", "q=1",
                               {{"host", "127.0.0.1:5070"}, {"x-velk-website-prefix", "/evil"},
                                {"accept", "text/html"}, {"x-velk-website-authority", "evil"}, {"bad", "a\x01"}});
    client.body = "ignored";
    Target t{&kSites, "b", "/k", "/s3/b"};
    auto r = website_request(client, t);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/k");
    EXPECT_EQ(r.query, "q=1");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"accept", "text/html"},
                             {"x-velk-website-authority", "127.0.0.1:5070"},
                             {"host", "b.site.localhost"},
                             {"x-velk-website-prefix", "/s3/b"}}));
    auto no_host = website_request(get("/s3/b/"), t);
    EXPECT_EQ(no_host.headers.front(), (std::pair<std::string, std::string>{"x-velk-website-authority", "localhost"}));
    // Only the server asks for a configured site alone; a client cannot.
    client.headers.emplace_back("x-velk-website-configured-only", "true");
    EXPECT_EQ(website_request(client, t).header("x-velk-website-configured-only"), std::nullopt);
    t.configured_only = true;
    EXPECT_EQ(website_request(get("/k"), t).header("x-velk-website-configured-only"), "true");
}

class Echo : public kit::Service {
public:
    std::string_view name() const override { return "sites"; }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& r, const kit::Call&) override {
        if (r.path == "/fail") return core::fail(core::AwsError::sender_error(1000, "X", "odd"));
        if (r.path == "/throw") throw std::runtime_error("boom");
        core::Response out;
        out.status = 200;
        out.headers = {{"Content-Security-Policy", "default-src *"}};
        out.body = ctx.endpoint;
        return out;
    }
    core::Result<void> reset() override { return {}; }
};

TEST(Website, AnswersAndTheSandbox) {
    kit::ServiceRegistry registry;
    EXPECT_EQ(answer(registry, "1", "h:1", get("/s3/b/"), Target{&kSites, "b", "/", "/s3/b"}).body,
              "SITES is not initialized");
    registry.add(std::make_shared<Echo>());
    auto ok = answer(registry, "1", "127.0.0.1:9", get("/s3/b/"), Target{&kSites, "b", "/", "/s3/b"});
    EXPECT_EQ(ok.body, "http://127.0.0.1:9");
    EXPECT_EQ(ok.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"content-security-policy", "sandbox"}, {"x-content-type-options", "nosniff"}}));
    auto on_host = answer(registry, "1", "h:1", get("/"), Target{&kSites, "b", "/", ""});
    EXPECT_EQ(on_host.headers.size(), 1u);
    EXPECT_FALSE(on_host.own_page);
    // What the server says itself is sent as one of its own answers.
    auto failed = answer(registry, "1", "h:1", get("/"), Target{&kSites, "b", "/fail", ""});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "odd");
    EXPECT_TRUE(failed.own_page);
    auto thrown = answer(registry, "1", "h:1", get("/"), Target{&kSites, "b", "/throw", ""});
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, "SITES browser failed");
    EXPECT_TRUE(thrown.own_page);
}

}  // namespace
}  // namespace velk::server::website
