// The routes file's checks and messages, template matching and route
// selection of the "/velk-http" gateway.
#include "server/gateway/routes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace velk::server::gateway {
namespace {

std::string routes_error(std::string_view text) {
    auto r = parse_http_routes(text);
    return r ? std::string("<ok>") : r.error();
}

TEST(HttpRoutesFile, FaultsAreNamedByTheFirstOne) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "expected routes array"},
        {R"({"routes":{}})", "expected routes array"},
        {"[]", "expected routes array"},
        {R"({"routes":[1]})", "routes[0]: missing route method"},
        {R"({"routes":[{"path":"/a","function":"f"}]})", R"(routes[0] (path "/a"): missing route method)"},
        {R"({"routes":[{"method":"","path":"/a","function":"f"}]})", R"(routes[0] (path "/a"): missing route method)"},
        {R"({"routes":[{"method":"GET","function":"f"}]})", "routes[0]: missing route path"},
        {R"({"routes":[{"method":"GET","path":7,"function":"f"}]})", "routes[0]: missing route path"},
        {R"({"routes":[{"method":"get","path":"/a","function":"f"}]})",
         R"(routes[0] (path "/a"): route needs an HTTP method (or ANY) and an absolute path)"},
        {R"({"routes":[{"method":"GET","path":"/ok","function":"f"},{"method":"TRACE","path":"/a","function":"f"}]})",
         R"(routes[1] (path "/a"): route needs an HTTP method (or ANY) and an absolute path)"},
        {R"({"routes":[{"method":"GET","path":"users","function":"f"}]})",
         R"(routes[0] (path "users"): route needs an HTTP method (or ANY) and an absolute path)"},
        {R"({"routes":[{"method":"GET","path":"/a/{b}c","function":"f"}]})",
         R"(routes[0] (path "/a/{b}c"): invalid route path: /a/{b}c)"},
        {R"({"routes":[{"method":"GET","path":"/a/{}","function":"f"}]})",
         R"(routes[0] (path "/a/{}"): invalid route path: /a/{})"},
        {R"({"routes":[{"method":"GET","path":"/a/{b{c}}","function":"f"}]})",
         R"(routes[0] (path "/a/{b{c}}"): invalid route path: /a/{b{c}})"},
        {R"({"routes":[{"method":"GET","path":"/a/{rest+}/x","function":"f"}]})",
         R"(routes[0] (path "/a/{rest+}/x"): invalid route path: /a/{rest+}/x)"},
        {R"({"routes":[{"method":"GET","path":"/u/{id}","function":"f"},{"method":"GET","path":"/u/{id}","function":"g"}]})",
         R"(routes[1] (path "/u/{id}"): duplicate route: GET /u/{id})"},
        // The duplicate is found before the missing function.
        {R"({"routes":[{"method":"GET","path":"/a","function":"f"},{"method":"GET","path":"/a"}]})",
         R"(routes[1] (path "/a"): duplicate route: GET /a)"},
        {R"({"routes":[{"method":"GET","path":"/a"}]})", R"(routes[0] (path "/a"): missing route function)"},
        {R"({"routes":[{"method":"GET","path":"/a","function":""}]})",
         R"(routes[0] (path "/a"): missing route function)"},
    };
    for (const auto& c : cases) EXPECT_EQ(routes_error(c.text), c.error) << c.text;
    EXPECT_NE(routes_error("{"), "<ok>");
}

TEST(HttpRoutesFile, AcceptedEntriesKeepTheirTexts) {
    auto r = parse_http_routes(R"({"routes":[
        {"method":"GET","path":"/u/{id}","function":"f","extra":1},
        {"method":"ANY","path":"/u/{id}","function":"arn:aws:lambda:eu-west-1:1:function:g","region":""},
        {"method":"POST","path":"/a/{+}","function":"h","region":7},
        {"method":"GET","path":"/u/{name}","function":"i","region":"eu-north-1"}]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].region, "us-east-1");
    EXPECT_EQ((*r)[1].region, "");
    EXPECT_EQ((*r)[1].function, "arn:aws:lambda:eu-west-1:1:function:g");
    EXPECT_EQ((*r)[2].region, "us-east-1");
    EXPECT_EQ((*r)[3].region, "eu-north-1");
    auto empty = parse_http_routes(R"({"routes":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(HttpRoutesFile, ReadFaultsGiveTheSystemsText) {
    auto dir = std::filesystem::temp_directory_path() / ("velk-routes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto missing = load_http_routes(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (dir / "missing.json").string() + ": No such file or directory");
    {
        std::ofstream(dir / "bad.json", std::ios::binary) << "{\"routes\":[\xff]}";
        std::ofstream(dir / "good.json") << R"({"routes":[{"method":"GET","path":"/","function":"f"}]})";
    }
    auto bad = load_http_routes(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (dir / "bad.json").string() + ": stream did not contain valid UTF-8");
    auto good = load_http_routes(dir / "good.json");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->size(), 1u);
    std::filesystem::remove_all(dir);
}

std::string matched(std::string_view tmpl, std::string_view path) {
    auto m = match_route_path(tmpl, path);
    if (!m) return "<none>";
    std::string out;
    for (const auto& [k, v] : *m) out += k + "=" + v + ";";
    return out;
}

TEST(HttpRoutesMatching, Templates) {
    struct Case {
        std::string_view tmpl, path, want;
    } cases[] = {
        {"/", "/", ""},
        {"/users/{id}", "/users/42", "id=42;"},
        {"/users/{id}", "/users/a%20b", "id=a b;"},
        {"/users/{id}", "/users", "<none>"},
        {"/users/{id}", "/users/", "<none>"},
        {"/users/{id}", "/users/42/", "<none>"},
        {"/files/{path+}", "/files/a/b/c", "path=a/b/c;"},
        {"/files/{path+}", "/files//x", "path=/x;"},
        {"/files/{path+}", "/files", "<none>"},
        {"/files/{path+}", "/files/", "<none>"},
        {"/a/{+}", "/a/x%2Fy", "=x/y;"},
        {"/a b", "/a%20b", "<none>"},
        {"/a b", "/a b", ""},
        {"/x/{p}/{p}", "/x/1/2", "p=2;"},
        {"/A", "/a", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(matched(c.tmpl, c.path), c.want) << c.tmpl << " " << c.path;
}

std::string chosen(const std::vector<HttpRoute>& routes, std::string_view method, std::string_view path) {
    auto s = select_route(routes, method, path);
    if (!s) return "<none>";
    std::string out = s->route->method + " " + s->route->path + " " + s->route->function;
    for (const auto& [k, v] : s->parameters) out += " " + k + "=" + v;
    return out;
}

TEST(HttpRoutesSelection, MostSpecificThenLast) {
    std::vector<HttpRoute> routes = {
        {"GET", "/users/{id}", "by-id", "us-east-1"},
        {"GET", "/users/me", "me", "us-east-1"},
        {"GET", "/x/{p}", "get-x", "us-east-1"},
        {"ANY", "/x/{p}", "any-x", "us-east-1"},
        {"GET", "/a/{b}", "a-one", "us-east-1"},
        {"GET", "/a/{rest+}", "a-rest", "us-east-1"},
        {"GET", "/t/{id}", "t-id", "us-east-1"},
        {"GET", "/t/{name}", "t-name", "us-east-1"},
        {"ANY", "/", "root", "us-east-1"},
    };
    EXPECT_EQ(chosen(routes, "GET", "/users/me"), "GET /users/me me");
    EXPECT_EQ(chosen(routes, "GET", "/users/7"), "GET /users/{id} by-id id=7");
    EXPECT_EQ(chosen(routes, "GET", "/x/1"), "GET /x/{p} get-x p=1");
    EXPECT_EQ(chosen(routes, "POST", "/x/1"), "ANY /x/{p} any-x p=1");
    EXPECT_EQ(chosen(routes, "GET", "/a/x"), "GET /a/{b} a-one b=x");
    EXPECT_EQ(chosen(routes, "GET", "/a/x/y"), "GET /a/{rest+} a-rest rest=x/y");
    EXPECT_EQ(chosen(routes, "GET", "/t/7"), "GET /t/{name} t-name name=7");
    EXPECT_EQ(chosen(routes, "DELETE", "/"), "ANY / root");
    EXPECT_EQ(chosen(routes, "POST", "/users/me"), "<none>");
    EXPECT_EQ(chosen({}, "GET", "/"), "<none>");
    // The specific route wins whichever comes first.
    std::vector<HttpRoute> reversed = {{"GET", "/users/me", "me", ""}, {"GET", "/users/{id}", "by-id", ""}};
    EXPECT_EQ(chosen(reversed, "GET", "/users/me"), "GET /users/me me");
}

}  // namespace
}  // namespace velk::server::gateway
