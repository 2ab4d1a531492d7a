// REST-JSON binding over a small fixture route table shaped like a function
// service's API.
#include "protocol/restjson.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
namespace rj = velk::protocol::restjson;
using velk::core::Request;
using velk::core::Response;

namespace {

constexpr rj::Binding kDeleteIn[] = {{"FunctionName", "FunctionName", "uri", "string"}};
constexpr rj::Binding kGetIn[] = {
    {"FunctionName", "FunctionName", "uri", "string"},
    {"Qualifier", "Qualifier", "querystring", "string"},
};
constexpr rj::Binding kLayerByArnIn[] = {{"Arn", "Arn", "querystring", "string"}};
constexpr rj::Binding kInvokeIn[] = {
    {"FunctionName", "FunctionName", "uri", "string"},
    {"InvocationType", "X-Amz-Invocation-Type", "header", "string"},
    {"LogType", "X-Amz-Log-Type", "header", "string"},
    {"Payload", "Payload", "payload", "blob"},
    {"Qualifier", "Qualifier", "querystring", "string"},
};
constexpr rj::Binding kInvokeOut[] = {
    {"StatusCode", "StatusCode", "statusCode", "integer"},
    {"ExecutedVersion", "X-Amz-Executed-Version", "header", "string"},
    {"FunctionError", "X-Amz-Function-Error", "header", "string"},
    {"Payload", "Payload", "payload", "blob"},
};
constexpr rj::Binding kInvokeAsyncIn[] = {
    {"FunctionName", "FunctionName", "uri", "string"},
    {"InvokeArgs", "InvokeArgs", "payload", "structure"},
};
constexpr rj::Binding kInvokeAsyncOut[] = {{"Status", "Status", "statusCode", "integer"}};
constexpr rj::Binding kListIn[] = {
    {"Marker", "Marker", "querystring", "string"},
    {"MaxItems", "MaxItems", "querystring", "integer"},
    {"Verbose", "X-Verbose", "header", "boolean"},
};
constexpr rj::Binding kPutIn[] = {
    {"FunctionName", "FunctionName", "uri", "string"},
    {"Body", "Body", "payload", "string"},
};
constexpr rj::Binding kPutOut[] = {
    {"Count", "X-Count", "header", "integer"},
    {"Text", "Text", "payload", "string"},
};
constexpr rj::Binding kUntagIn[] = {
    {"Resource", "ARN", "uri", "string"},
    {"TagKeys", "tagKeys", "querystring", "list"},
};

constexpr rj::Route kRoutes[] = {
    {"DeleteFunction", "DELETE", "/2015-03-31/functions/{FunctionName}", kDeleteIn, {}, 204},
    {"GetFunction", "GET", "/2015-03-31/functions/{FunctionName}", kGetIn, {}, 200},
    {"GetLayerVersionByArn", "GET", "/2018-10-31/layers?find=LayerVersion", kLayerByArnIn, {}, 200},
    {"Invoke", "POST", "/2015-03-31/functions/{FunctionName}/invocations", kInvokeIn, kInvokeOut, 200},
    {"InvokeAsync", "POST", "/2014-11-13/functions/{FunctionName}/invoke-async", kInvokeAsyncIn, kInvokeAsyncOut, 202},
    {"ListFunctions", "GET", "/2015-03-31/functions", kListIn, {}, 200},
    {"ListLayers", "GET", "/2018-10-31/layers", {}, {}, 200},
    {"PutText", "PUT", "/2015-03-31/functions/{FunctionName}/text", kPutIn, kPutOut, 201},
    {"UntagResource", "DELETE", "/2017-03-31/tags/{ARN}", kUntagIn, {}, 204},
};

Request req(std::string method, std::string target, std::string body = "",
            velk::core::HeaderList headers = {}) {
    Request r;
    r.method = std::move(method);
    auto [path, query] = Request::split_target(target);
    r.path = path;
    r.query = query;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

std::string bind_text(const Request& r, std::string* operation = nullptr) {
    auto b = rj::bind_request(kRoutes, r);
    if (!b) return b.error().code + ": " + b.error().message;
    if (operation) *operation = std::string(b->route->operation);
    return velk::protocol::json::write(b->input);
}

const rj::Route& route(std::string_view op) {
    for (const rj::Route& r : kRoutes) {
        if (r.operation == op) return r;
    }
    throw std::logic_error("no route");
}

Response model_reply(std::string body) {
    Response r;
    r.headers = {{"content-type", "application/x-amz-json-1.0"}, {"x-amzn-requestid", "rid"}};
    r.body = std::move(body);
    return r;
}

}  // namespace

TEST(RestJsonBind, InvokeGathersLabelHeadersQueryAndBlobPayload) {
    std::string op;
    auto r = req("POST", "/2015-03-31/functions/my%3Afn/invocations?Qualifier=1", R"({"k":"v"})",
                 {{"x-amz-invocation-type", "Event"}, {"x-amz-log-type", "Tail"}});
    EXPECT_EQ(bind_text(r, &op),
              R"({"FunctionName":"my:fn","InvocationType":"Event","LogType":"Tail","Payload":"eyJrIjoidiJ9","Qualifier":"1"})");
    EXPECT_EQ(op, "Invoke");
    // The body is not parsed when a payload binding takes it.
    EXPECT_EQ(bind_text(req("POST", "/2015-03-31/functions/f/invocations", "not json")),
              R"({"FunctionName":"f","Payload":"bm90IGpzb24="})");
    EXPECT_EQ(bind_text(req("POST", "/2015-03-31/functions/f/invocations")), R"({"FunctionName":"f","Payload":""})");
}

TEST(RestJsonBind, RouteMatching) {
    struct Case {
        const char* method;
        const char* target;
        const char* operation;
        const char* input;
    };
    const Case cases[] = {
        {"GET", "/2015-03-31/functions", "ListFunctions", "{}"},
        {"GET", "/2015-03-31/functions/", "GetFunction", R"({"FunctionName":""})"},
        {"GET", "/2015-03-31/functions/a%2Fb+c", "GetFunction", R"({"FunctionName":"a/b+c"})"},
        {"GET", "//2015-03-31/functions/x", "GetFunction", R"({"FunctionName":"x"})"},
        {"GET", "/2015-03-31/functions?MaxItems=10", "ListFunctions", R"({"MaxItems":10})"},
        {"GET", "/2015-03-31/functions?MaxItems=%22ten%22", "ListFunctions", R"({"MaxItems":"ten"})"},
        {"DELETE", "/2017-03-31/tags/arn?tagKeys=a&tagKeys=b", "UntagResource", R"({"Resource":"arn","TagKeys":["a","b"]})"},
        {"DELETE", "/2017-03-31/tags/arn", "UntagResource", R"({"Resource":"arn"})"},
        {"GET", "/2018-10-31/layers?find=LayerVersion&Arn=x", "GetLayerVersionByArn", R"({"Arn":"x"})"},
        {"GET", "/2018-10-31/layers?Arn=x", "ListLayers", "{}"},
        {"GET", "/2018-10-31/layers?find=Other", "ListLayers", "{}"},
    };
    for (const Case& c : cases) {
        std::string op;
        EXPECT_EQ(bind_text(req(c.method, c.target), &op), c.input) << c.target;
        EXPECT_EQ(op, c.operation) << c.target;
    }
    for (auto [method, target] : {std::pair{"PATCH", "/2015-03-31/functions"}, std::pair{"GET", "/nothing"},
                                  std::pair{"get", "/2015-03-31/functions"}, std::pair{"GET", "/2015-03-31/Functions"}}) {
        EXPECT_EQ(bind_text(req(method, target)), "ResourceNotFoundException: Unknown operation") << method << target;
    }
    auto e = rj::bind_request(kRoutes, req("GET", "/nothing"));
    EXPECT_EQ(e.error().status, 404);
    EXPECT_TRUE(e.error().sender);
}

TEST(RestJsonBind, BodyAndConversionErrors) {
    EXPECT_EQ(bind_text(req("GET", "/2015-03-31/functions?MaxItems=abc")), "InvalidParameterValue: Invalid MaxItems");
    EXPECT_EQ(bind_text(req("GET", "/2015-03-31/functions", "[1]")), "InvalidParameterValue: Request body must be an object");
    std::string e = bind_text(req("GET", "/2015-03-31/functions", "{"));
    EXPECT_EQ(e.rfind("InvalidRequestContentException: EOF while parsing an object at line 1 column", 0), 0u) << e;
    EXPECT_EQ(bind_text(req("GET", "/2015-03-31/functions", "", {{"x-verbose", "true"}})), R"({"Verbose":true})");
    EXPECT_EQ(bind_text(req("GET", "/2015-03-31/functions", "", {{"x-verbose", "yes"}})), "InvalidParameterValue: Invalid Verbose");
    // Bindings are applied after the body: the label wins.
    EXPECT_EQ(bind_text(req("GET", "/2015-03-31/functions/label", R"({"FunctionName":"body","Other":1})")),
              R"({"FunctionName":"label","Other":1})");
    // A structure payload must be JSON; a string payload is lossy UTF-8.
    std::string s = bind_text(req("POST", "/2014-11-13/functions/f/invoke-async", "{x"));
    EXPECT_EQ(s.rfind("InvalidParameterValue: key must be a string at line 1 column 2", 0), 0u) << s;
    EXPECT_EQ(bind_text(req("POST", "/2014-11-13/functions/f/invoke-async", "[1]")), R"({"FunctionName":"f","InvokeArgs":[1]})");
    EXPECT_EQ(bind_text(req("PUT", "/2015-03-31/functions/f/text", "a\xFF")), "{\"Body\":\"a\xEF\xBF\xBD\",\"FunctionName\":\"f\"}");
}

TEST(RestJsonWrite, InvokeReply) {
    auto r = rj::write_response(route("Invoke"), model_reply(R"({"StatusCode":200,"FunctionError":"Unhandled","ExecutedVersion":"$LATEST","Payload":"aGk="})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers, (velk::core::HeaderList{{"x-amzn-requestid", "rid"},
                                                  {"content-type", "application/json"},
                                                  {"x-amz-executed-version", "$LATEST"},
                                                  {"x-amz-function-error", "Unhandled"}}));
    EXPECT_EQ(r->body, "hi");
    auto absent = rj::write_response(route("Invoke"), model_reply(R"({"StatusCode":202})"));
    EXPECT_EQ(absent->status, 202);
    EXPECT_EQ(absent->body, "");
}

TEST(RestJsonWrite, StatusCodesHeadersAndBodies) {
    auto async = rj::write_response(route("InvokeAsync"), model_reply(R"({"Status":202,"Other":1})"));
    EXPECT_EQ(async->status, 202);
    EXPECT_EQ(async->body, R"({"Other":1})");
    auto ignored = rj::write_response(route("InvokeAsync"), model_reply(R"({"Status":-1})"));
    EXPECT_EQ(ignored->status, 202);
    auto wrapped = rj::write_response(route("InvokeAsync"), model_reply(R"({"Status":65736})"));
    EXPECT_EQ(wrapped->status, 200);
    auto deleted = rj::write_response(route("DeleteFunction"), model_reply(R"({"left":"over"})"));
    EXPECT_EQ(deleted->status, 204);
    EXPECT_EQ(deleted->body, "");
    auto get = rj::write_response(route("GetFunction"), model_reply(R"({"b":2,"a":1})"));
    EXPECT_EQ(get->body, R"({"a":1,"b":2})");
    auto put = rj::write_response(route("PutText"), model_reply(R"({"Count":5,"Text":"plain"})"));
    EXPECT_EQ(put->status, 201);
    EXPECT_EQ(put->headers.back(), (std::pair<std::string, std::string>{"x-count", "5"}));
    EXPECT_EQ(put->body, "plain");
    auto not_string = rj::write_response(route("PutText"), model_reply(R"({"Text":5})"));
    EXPECT_EQ(not_string->body, "");
}

TEST(RestJsonWrite, Errors) {
    auto bad_blob = rj::write_response(route("Invoke"), model_reply(R"({"Payload":"a=b"})"));
    ASSERT_FALSE(bad_blob);
    EXPECT_EQ(bad_blob.error().status, 500);
    EXPECT_EQ(bad_blob.error().code, "InternalFailure");
    EXPECT_EQ(bad_blob.error().message, "Invalid payload encoding");
    EXPECT_FALSE(bad_blob.error().sender);
    auto not_json = rj::write_response(route("GetFunction"), model_reply("nope"));
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().code, "InternalFailure");
    EXPECT_EQ(not_json.error().message, "expected ident at line 1 column 2");
}
