// The payload 2.0 event of a "/velk-http" request and the mapping of a
// function's result to the HTTP answer.
#include "server/gateway/proxy.h"

#include "protocol/json.h"

#include "server/http_fields.h"
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace velk::server::gateway {
namespace {

namespace bj = boost::json;

core::RequestContext proxy_context() {
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    ctx.request_id = "req-1";
    return ctx;
}

bj::object event_of(const core::Request& req, const HttpRoute& route, const PathParameters& params = {}) {
    auto v = build_proxy_event(req, proxy_context(), route, route_path_of(req.path), params, "10.0.0.9", "HTTP/1.1",
                               1730882977123);
    return v.as_object();
}

TEST(HttpRouteEvent, WholeEventOfAPlainGet) {
    core::Request req;
    req.method = "GET";
    req.path = "/velk-http/users/42";
    req.query = "a=1&a=2&b&&c=x+y%21";
    req.headers = {{"host", "127.0.0.1:4566"}, {"accept", "a"}, {"accept", "b"}, {"user-agent", "ua"},
                   {"cookie", "a=1; b=2"}, {"cookie", "c=3;"}};
    HttpRoute route{"GET", "/users/{id}", "f", "us-east-1"};
    auto event = build_proxy_event(req, proxy_context(), route, "/users/42", {{"id", "42"}}, "10.0.0.9", "HTTP/1.1",
                                   1730882977123);
    EXPECT_EQ(protocol::json::write(event),
              R"({"cookies":["a=1","b=2","c=3",""],"headers":{"accept":"a,b","host":"127.0.0.1:4566","user-agent":"ua"},)"
              R"("isBase64Encoded":false,"pathParameters":{"id":"42"},)"
              R"("queryStringParameters":{"a":"1,2","b":"","c":"x y!"},"rawPath":"/users/42",)"
              R"("rawQueryString":"a=1&a=2&b&&c=x+y%21","requestContext":{"accountId":"123456789012","apiId":"local",)"
              R"("domainName":"127.0.0.1:4566","domainPrefix":"local","http":{"method":"GET","path":"/users/42",)"
              R"("protocol":"HTTP/1.1","sourceIp":"10.0.0.9","userAgent":"ua"},"requestId":"req-1",)"
              R"("routeKey":"GET /users/{id}","stage":"$default","time":"06/Nov/2024:08:49:37 +0000",)"
              R"("timeEpoch":1730882977123},"routeKey":"GET /users/{id}","version":"2.0"})");
}

TEST(HttpRouteEvent, RoutePathAndOptionalMembers) {
    EXPECT_EQ(route_path_of("/velk-http"), "/");
    EXPECT_EQ(route_path_of("/velk-http/"), "/");
    EXPECT_EQ(route_path_of("/velk-http/users/42"), "/users/42");
    core::Request req;
    req.method = "DELETE";
    req.path = "/velk-http/x";
    auto e = event_of(req, {"ANY", "/x", "f", ""});
    EXPECT_FALSE(e.contains("cookies"));
    EXPECT_FALSE(e.contains("body"));
    EXPECT_FALSE(e.contains("pathParameters"));
    EXPECT_FALSE(e.contains("queryStringParameters"));
    EXPECT_EQ(e.at("isBase64Encoded"), false);
    EXPECT_EQ(e.at("routeKey"), "ANY /x");
    EXPECT_EQ(e.at("requestContext").at("http").at("method"), "DELETE");
    EXPECT_EQ(e.at("requestContext").at("http").at("userAgent"), "");
    EXPECT_EQ(e.at("requestContext").at("domainName"), "localhost");
}

TEST(HttpRouteEvent, BodyByMediaType) {
    struct Case {
        std::optional<std::string> type;
        std::string body;
        bool base64;
    } cases[] = {
        {std::nullopt, "hi", false},
        {"application/json; charset=utf-8", "{\"a\":1}", false},
        {"Application/JSON", "{}", false},
        {" application/json", "{}", true},
        {"text/plain", "\xff\xfe", true},
        {"application/octet-stream", "", true},
        {"application/xml", "<a/>", false},
        {"application/x-www-form-urlencoded", "a=1", false},
        {"application/vnd.api+json", "{}", false},
        {"image/svg+xml", "<svg/>", false},
        {"application/octet-stream", "hi", true},
    };
    for (const auto& c : cases) {
        core::Request req;
        req.method = "POST";
        req.path = "/velk-http/";
        req.body = c.body;
        if (c.type) req.headers = {{"content-type", *c.type}};
        auto e = event_of(req, {"POST", "/", "f", ""});
        EXPECT_EQ(e.at("isBase64Encoded").as_bool(), c.base64) << c.type.value_or("-");
        if (c.body.empty()) {
            EXPECT_FALSE(e.contains("body"));
        } else if (c.base64) {
            EXPECT_NE(e.at("body").as_string(), c.body);
        } else {
            EXPECT_EQ(e.at("body").as_string(), c.body);
        }
    }
}

std::string mapped(std::string_view result) {
    auto r = map_proxy_result(result);
    if (!r) return "502";
    std::string out = std::to_string(r->status);
    for (const auto& [k, v] : r->headers) out += " [" + k + ": " + v + "]";
    return out + " " + r->body;
}

TEST(HttpRouteResult, ProxyRules) {
    struct Case {
        std::string_view result, want;
    } cases[] = {
        {R"("hello")", "200 [content-type: application/json] hello"},
        {R"({"b":1,"a":2})", "200 [content-type: application/json] {\"a\":2,\"b\":1}"},
        {"null", "200 [content-type: application/json] null"},
        {"[1,2]", "200 [content-type: application/json] [1,2]"},
        {"not json", "502"},
        {R"({"statusCode":201,"headers":{"X-A":"1"},"cookies":["s=1"],"body":"aGk=","isBase64Encoded":true})",
         "201 [X-A: 1] [set-cookie: s=1] hi"},
        {R"({"statusCode":200,"headers":{"b":"2","a":"1"}})", "200 [a: 1] [b: 2] "},
        {R"({"statusCode":599})", "599 "},
        {R"({"statusCode":200,"body":"x"})", "200 x"},
        // Interim statuses would leave the client waiting for a final answer.
        {R"({"statusCode":100,"body":"x"})", "502"},
        {R"({"statusCode":101})", "502"},
        {R"({"statusCode":199})", "502"},
        {R"({"statusCode":200.0})", "502"},
        {R"({"statusCode":"200"})", "502"},
        {R"({"statusCode":-1})", "502"},
        {R"({"statusCode":99})", "502"},
        {R"({"statusCode":600})", "502"},
        {R"({"statusCode":2e2})", "502"},
        {R"({"statusCode":200,"headers":{"a":1}})", "502"},
        {R"({"statusCode":200,"headers":null})", "502"},
        {R"({"statusCode":200,"headers":{"a":"x\ny"}})", "502"},
        {R"({"statusCode":200,"headers":{"a b":"x"}})", "502"},
        {R"({"statusCode":200,"headers":{"":"x"}})", "502"},
        {R"({"statusCode":200,"cookies":"s=1"})", "502"},
        {R"({"statusCode":200,"cookies":[1]})", "502"},
        {R"({"statusCode":200,"body":1})", "502"},
        {R"({"statusCode":200,"isBase64Encoded":"true","body":"aGk="})", "502"},
        {R"({"statusCode":200,"isBase64Encoded":true,"body":"aGk"})", "502"},
        {R"({"statusCode":200,"isBase64Encoded":true,"body":"a=Gk"})", "502"},
        {R"({"statusCode":200,"isBase64Encoded":true,"body":"a*k="})", "502"},
        {R"({"statusCode":200,"isBase64Encoded":false,"body":"aGk="})", "200 aGk="},
        {R"({"statusCode":204,"other":1})", "204 "},
    };
    for (const auto& c : cases) EXPECT_EQ(mapped(c.result), c.want) << c.result;
}

// Fields that each fit HTTP/1.1 but together not an HTTP/2 header block
// are a malformed answer, whichever version asked: one status for both.
TEST(HttpRouteResult, FieldsHeldToWhatAnHttp2HeaderBlockCarries) {
    auto answer = [](const std::vector<std::pair<std::string, std::size_t>>& headers,
                     const std::vector<std::size_t>& cookies) {
        boost::json::object result{{"statusCode", 200}};
        boost::json::object h;
        for (const auto& [name, size] : headers) h[name] = std::string(size, 'v');
        result["headers"] = h;
        boost::json::array c;
        for (auto size : cookies) c.emplace_back(std::string(size, 'c'));
        result["cookies"] = c;
        return map_proxy_result(boost::json::serialize(result)).has_value();
    };
    // "x-big": its 5 bytes, the value's and 12.
    const std::size_t most = route_answer_header_room - 17;
    EXPECT_TRUE(answer({{"x-big", most}}, {}));
    EXPECT_FALSE(answer({{"x-big", most + 1}}, {}));
    EXPECT_FALSE(answer({{"x-big", largest_field_part}}, {}));
    // "set-cookie": its 10 bytes, the value's and 12.
    EXPECT_TRUE(answer({}, {route_answer_header_room - 22}));
    EXPECT_FALSE(answer({}, {route_answer_header_room - 21}));
    // Together: each small, all of them too many.
    EXPECT_TRUE(answer({{"x-a", 30000}, {"x-b", 30000}}, {}));
    EXPECT_FALSE(answer({{"x-a", 30000}, {"x-b", 30000}}, {2000}));
    EXPECT_FALSE(answer({}, std::vector<std::size_t>(5000, 4)));
    EXPECT_TRUE(answer({}, std::vector<std::size_t>(100, 4)));
}

TEST(HttpRouteResult, ErrorDocument) {
    auto r = json_error_response(404, "Not Found");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"message":"Not Found"})");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "application/json");
}

}  // namespace
}  // namespace velk::server::gateway
