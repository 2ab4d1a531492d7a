// The API Gateway v2 control plane: request entry, every operation's checks
// and messages, the documents, the stage snapshot, and the model's routes
// each reaching its operation.
#include "services/apigatewayv2/operations.h"
#include "services/apigatewayv2/generated_routes.h"
#include "services/apigatewayv2/service.h"
#include "services/apigatewayv2/state.h"

#include "kit/call_record.h"
#include "kit/runner.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <set>
#include <span>

namespace velk::apigatewayv2 {
namespace {

namespace bj = boost::json;

// The service's own steps for a request, and its published stage lookup.
core::Response handle_request(ApiGatewayService& service, const core::Request& request) {
    auto r = service.handle(core::RequestContext{}, request);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : core::Response{};
}
std::optional<kit::StageSnapshot> find_websocket_api(const ApiGatewayService& service, std::string_view api,
                                                     std::string_view stage) {
    return service.find_websocket_api(api, stage);
}
void reset_state(ApiGatewayService& service) { EXPECT_TRUE(service.reset()); }
std::string next_id() {
    static State state;
    return state.next_id();
}

struct Answer {
    int status;
    std::string body;
    // The `x-amzn-ErrorType` header's value; empty without one.
    std::string error_type;
    bj::value json() const { return body.empty() ? bj::value() : *protocol::json::parse(body); }
    std::string message() const { return std::string(json().at("message").as_string()); }
};

class ControlPlane : public ::testing::Test {
protected:
    ApiGatewayService state;

    Answer call(std::string method, std::string path, std::string body = "", bool host = true) {
        core::Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.body = std::move(body);
        if (host) req.headers = {{"host", "127.0.0.1:5070"}};
        auto r = handle_request(state, req);
        std::string error_type;
        if (r.status != 204) {
            // Errors the model gives a shape also name it in a header, after
            // the content type; the body stays {"message"}.
            bool typed = r.status == 400 || r.status == 404 || r.status == 409;
            EXPECT_EQ(r.headers.size(), typed ? 2u : 1u) << r.status;
            EXPECT_EQ(r.headers.at(0).first, "content-type");
            EXPECT_EQ(r.headers.at(0).second, "application/json");
            if (r.headers.size() > 1) {
                EXPECT_EQ(r.headers.at(1).first, "x-amzn-ErrorType");
                error_type = r.headers.at(1).second;
            }
        } else {
            EXPECT_TRUE(r.headers.empty());
            EXPECT_TRUE(r.body.empty());
        }
        return {r.status, r.body, error_type};
    }

    std::string create_api(std::string body = R"({"name":"chat","protocolType":"WEBSOCKET",)"
                                              R"("routeSelectionExpression":"$request.body.action"})") {
        auto a = call("POST", "/v2/apis", body);
        EXPECT_EQ(a.status, 201) << a.body;
        return std::string(a.json().at("apiId").as_string());
    }
    std::string create(const std::string& path, const std::string& body, const char* id_member) {
        auto a = call("POST", path, body);
        EXPECT_EQ(a.status, 201) << path << " " << a.body;
        return std::string(a.json().at(id_member).as_string());
    }
};

TEST_F(ControlPlane, ErrorsNameTheirTypeInAHeader) {
    EXPECT_EQ(call("GET", "/v2/apis/nope").error_type, "NotFoundException");
    EXPECT_EQ(call("POST", "/v2/apis", "[1]").error_type, "BadRequestException");
    auto api = create_api();
    call("POST", "/v2/apis/" + api + "/stages", R"({"stageName":"dev"})");
    auto again = call("POST", "/v2/apis/" + api + "/stages", R"({"stageName":"dev"})");
    EXPECT_EQ((std::pair{again.status, again.error_type}), (std::pair{409, std::string("ConflictException")}));
    EXPECT_EQ(again.message(), "Stage already exists");
    // No model shape for these: no header.
    EXPECT_EQ(call("PUT", "/v2/apis").error_type, "");
    EXPECT_EQ(call("GET", "/v2/apis").error_type, "");
}

TEST_F(ControlPlane, CreateApiChecksInOrder) {
    struct Case {
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"", 400, "Name is required"},
        {"{}", 400, "Name is required"},
        {R"({"name":""})", 400, "Name is required"},
        {R"({"Name":5})", 400, "Name is required"},
        {R"({"name":"a"})", 400, "Only ProtocolType WEBSOCKET is supported"},
        {R"({"name":"a","protocolType":"websocket"})", 400, "Only ProtocolType WEBSOCKET is supported"},
        {R"({"name":"a","protocolType":"HTTP","routeSelectionExpression":"x"})", 400,
         "Only ProtocolType WEBSOCKET is supported"},
        {R"({"name":"a","protocolType":"WEBSOCKET"})", 400, "RouteSelectionExpression is required for WebSocket APIs"},
        {"[]", 400, "Request body must be a JSON object"},
        {"null", 400, "Request body must be a JSON object"},
        {"nope", 400, "Request body must be a JSON object"},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/v2/apis", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.message(), c.message) << c.body;
    }
    EXPECT_EQ(call("GET", "/v2/apis").body, R"({"items":[]})");
}

TEST_F(ControlPlane, ApisByWireOrPascalNames) {
    auto a = call("POST", "/v2/apis",
                  R"({"Name":"chat","ProtocolType":"WEBSOCKET","RouteSelectionExpression":"$request.body.action"})");
    ASSERT_EQ(a.status, 201);
    auto id = std::string(a.json().at("apiId").as_string());
    EXPECT_EQ(id.size(), 10u);
    EXPECT_EQ(a.body, R"({"apiEndpoint":"http://127.0.0.1:5070","apiId":")" + id +
                          R"(","name":"chat","protocolType":"WEBSOCKET","routeSelectionExpression":"$request.body.action"})");
    // The wire name wins over the PascalCase key.
    auto b = call("POST", "/v2/apis",
                  R"({"name":"wire","Name":"pascal","protocolType":"WEBSOCKET","routeSelectionExpression":"x"})", false);
    ASSERT_EQ(b.status, 201);
    EXPECT_EQ(b.json().at("name"), "wire");
    EXPECT_EQ(b.json().at("apiEndpoint"), "http://localhost");
    // Same names are fine.
    create_api(R"({"name":"chat","protocolType":"WEBSOCKET","routeSelectionExpression":"x"})");
    EXPECT_EQ(call("GET", "/v2/apis").json().at("items").as_array().size(), 3u);
    EXPECT_EQ(call("GET", "/v2/apis/").json().at("items").as_array().size(), 3u);

    EXPECT_EQ(call("GET", "/v2/apis/" + id).status, 200);
    EXPECT_EQ(call("PATCH", "/v2/apis/" + id).status, 405);
    EXPECT_EQ(call("PATCH", "/v2/apis/nope").status, 404);
    EXPECT_EQ(call("PUT", "/v2/apis").status, 405);
    EXPECT_EQ(call("DELETE", "/v2/apis/" + id).status, 204);
    EXPECT_EQ(call("GET", "/v2/apis/" + id).message(), "Not found");
    EXPECT_EQ(call("GET", "/v2/apis/" + id + "/routes").status, 404);
    EXPECT_EQ(call("GET", "/v2/apis/x/y/z/w/v/u").status, 404);
    EXPECT_EQ(call("GET", "/v2/apis/a/routes/b/routeresponses/c/d").message(), "Not found");
    EXPECT_EQ(call("GET", "/v2").status, 404);
    EXPECT_EQ(call("GET", "/v3/apis").status, 404);
    EXPECT_EQ(call("DELETE", "/v2/apis/x", "[1]").message(), "Request body must be a JSON object");
}

TEST_F(ControlPlane, EscapedApiIdIsDecoded) {
    auto id = create_api();
    ASSERT_EQ(id[0], '0');
    EXPECT_EQ(call("GET", "/v2/apis/" + std::string("%30") + id.substr(1)).status, 200);
}

TEST_F(ControlPlane, SubResourceChecksAndMessages) {
    auto api = create_api();
    auto other = create_api();
    auto base = "/v2/apis/" + api;
    auto integration = create(base + "/integrations", R"({"integrationUri":"functions/f/invocations"})",
                              "integrationId");
    auto foreign = create("/v2/apis/" + other + "/integrations", R"({"integrationUri":"x"})", "integrationId");
    auto route = create(base + "/routes", R"({"routeKey":"join","target":"integrations/)" + integration + "\"}",
                        "routeId");
    struct Case {
        std::string method, path, body;
        int status;
        std::string message;
    } cases[] = {
        {"POST", "/routes", "{}", 400, "RouteKey is required"},
        {"POST", "/routes", R"({"routeKey":"join","target":"bad"})", 409, "A route with this RouteKey already exists"},
        {"POST", "/routes", R"({"routeKey":"x"})", 400, "Target is required"},
        {"POST", "/routes", R"({"routeKey":"x","target":"integrations/"})", 400,
         "Target references an unknown integration"},
        {"POST", "/routes", R"({"routeKey":"x","target":"integration/)" + integration + "\"}", 400,
         "Target references an unknown integration"},
        {"POST", "/routes", R"({"routeKey":"x","target":"integrations/)" + foreign + "\"}", 400,
         "Target references an unknown integration"},
        {"POST", "/integrations", R"({"integrationType":"HTTP","integrationUri":"x"})", 400,
         "Only AWS_PROXY integrations are supported"},
        {"POST", "/integrations", R"({"integrationUri":""})", 400, "IntegrationUri is required"},
        {"POST", "/stages", "{}", 400, "StageName is required"},
        {"POST", "/stages", R"({"stageName":"s","deploymentId":"nope"})", 400,
         "DeploymentId references an unknown deployment"},
        {"GET", "/deployments", "", 405, "Method not allowed"},
        {"PUT", "/routes", "", 405, "Method not allowed"},
        {"GET", "/Routes", "", 405, "Method not allowed"},
        {"GET", "/routes/join", "", 404, "Not found"},
        {"PATCH", "/routes/" + route, "", 405, "Method not allowed"},
        {"GET", "/widgets/x", "", 405, "Method not allowed"},
        {"POST", "/routes/" + route + "/routeresponses", "{}", 400, "RouteResponseKey is required"},
        {"POST", "/routes/" + route + "/routeresponses", R"({"routeResponseKey":"x"})", 400,
         "Only the $default route response is supported"},
        {"POST", "/routes/nope/routeresponses", R"({"routeResponseKey":"$default"})", 404, "Not found"},
        {"GET", "/routes/" + route + "/responses", "", 404, "Not found"},
        {"PUT", "/routes/" + route + "/routeresponses", "", 405, "Method not allowed"},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, base + c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(a.message(), c.message) << c.method << " " << c.path << " " << c.body;
    }
    EXPECT_EQ(call("POST", "/v2/apis/nope/routes", "{}").status, 404);
}

TEST_F(ControlPlane, Documents) {
    auto base = "/v2/apis/" + create_api();
    auto i1 = call("POST", base + "/integrations",
                   R"({"integrationUri":"u","timeoutInMillis":5000,"payloadFormatVersion":"1.0","integrationMethod":"GET"})");
    auto id1 = std::string(i1.json().at("integrationId").as_string());
    EXPECT_EQ(i1.body, R"({"integrationId":")" + id1 +
                           R"(","integrationMethod":"GET","integrationType":"AWS_PROXY","integrationUri":"u",)"
                           R"("payloadFormatVersion":"1.0","timeoutInMillis":5000})");
    for (std::string t : {R"("5000")", "-1", "1.5"}) {
        auto a = call("POST", base + "/integrations", R"({"IntegrationUri":"u","TimeoutInMillis":)" + t + "}");
        EXPECT_EQ(a.json().at("timeoutInMillis").to_number<std::uint64_t>(), 29000u) << t;
        EXPECT_FALSE(a.json().as_object().contains("payloadFormatVersion"));
        EXPECT_EQ(a.json().at("integrationMethod"), "POST");
    }
    auto stage = call("POST", base + "/stages", R"({"stageName":"dev","autoDeploy":"true"})");
    EXPECT_EQ(stage.body, R"({"autoDeploy":false,"stageName":"dev"})");
    EXPECT_EQ(call("POST", base + "/stages", R"({"StageName":"dev"})").message(), "Stage already exists");
    auto route = create(base + "/routes", R"({"RouteKey":"$default","Target":"integrations/)" + id1 + "\"}", "routeId");
    EXPECT_EQ(call("GET", base + "/routes/" + route).body,
              R"({"routeId":")" + route + R"(","routeKey":"$default","target":"integrations/)" + id1 + "\"}");

    auto dep = call("POST", base + "/deployments", R"({"description":"first","stageName":"prod"})");
    ASSERT_EQ(dep.status, 201);
    auto dep_id = std::string(dep.json().at("deploymentId").as_string());
    EXPECT_EQ(dep.body, R"({"deploymentId":")" + dep_id + R"(","description":"first"})");
    EXPECT_EQ(call("GET", base + "/deployments/" + dep_id).body, R"({"deploymentId":")" + dep_id + "\"}");
    EXPECT_EQ(call("GET", base + "/stages/prod").body,
              R"({"autoDeploy":false,"deploymentId":")" + dep_id + R"(","stageName":"prod"})");
    auto stage2 = call("POST", base + "/stages", R"({"stageName":"s2","deploymentId":")" + dep_id + "\"}");
    EXPECT_EQ(stage2.status, 201);

    auto rr = call("POST", base + "/routes/" + route + "/routeresponses", R"({"routeResponseKey":"$default"})");
    ASSERT_EQ(rr.status, 201);
    auto rr_id = std::string(rr.json().at("routeResponseId").as_string());
    EXPECT_EQ(rr.body, R"({"routeResponseId":")" + rr_id + R"(","routeResponseKey":"$default"})");
    EXPECT_EQ(call("POST", base + "/routes/" + route + "/routeresponses", R"({"RouteResponseKey":"$default"})").message(),
              "Route response already exists");
    EXPECT_EQ(call("GET", base + "/routes/" + route + "/routeresponses").body, R"({"items":[)" + rr.body + "]}");
    // A deleted route leaves its route responses reachable by id.
    EXPECT_EQ(call("DELETE", base + "/routes/" + route).status, 204);
    EXPECT_EQ(call("GET", base + "/routes/" + route + "/routeresponses").status, 404);
    EXPECT_EQ(call("GET", base + "/routes/" + route + "/routeresponses/" + rr_id).status, 200);
    EXPECT_EQ(call("DELETE", base + "/routes/" + route + "/routeresponses/" + rr_id).status, 204);
    EXPECT_EQ(call("DELETE", base + "/routes/" + route + "/routeresponses/" + rr_id).status, 404);
    EXPECT_EQ(call("DELETE", base + "/deployments/" + dep_id).status, 204);
    EXPECT_EQ(call("DELETE", base + "/integrations/" + id1).status, 204);
    EXPECT_EQ(call("DELETE", base + "/stages/dev").status, 204);
    EXPECT_EQ(call("GET", base + "/stages/dev").status, 404);
}

TEST_F(ControlPlane, StageSnapshots) {
    auto api = create_api();
    auto base = "/v2/apis/" + api;
    auto integ = create(base + "/integrations", R"({"integrationUri":"functions/a/invocations"})", "integrationId");
    auto target = R"(","target":"integrations/)" + integ + "\"}";
    create(base + "/stages", R"({"stageName":"auto","autoDeploy":true})", "stageName");
    create(base + "/stages", R"({"stageName":"manual"})", "stageName");
    EXPECT_FALSE(find_websocket_api(state, api, "manual"));
    EXPECT_FALSE(find_websocket_api(state, api, "nope"));
    EXPECT_FALSE(find_websocket_api(state, "nope", "auto"));
    auto route = create(base + "/routes", R"({"routeKey":"one)" + target, "routeId");
    auto snap = find_websocket_api(state, api, "auto");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->routes.at("one"), integ);
    EXPECT_EQ(snap->integrations.at(integ), "functions/a/invocations");
    EXPECT_EQ(snap->route_selection_expression, "$request.body.action");
    EXPECT_TRUE(snap->response_routes.empty());

    create(base + "/deployments", R"({"stageName":"manual"})", "deploymentId");
    create(base + "/routes", R"({"routeKey":"two)" + target, "routeId");
    create(base + "/routes/" + route + "/routeresponses", R"({"routeResponseKey":"$default"})", "routeResponseId");
    auto manual = find_websocket_api(state, api, "manual");
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->routes.size(), 1u);
    EXPECT_EQ(manual->response_routes, std::set<std::string>{"one"});
    EXPECT_EQ(find_websocket_api(state, api, "auto")->routes.size(), 2u);
    // Integrations are read live, never snapshotted.
    call("DELETE", base + "/integrations/" + integ);
    EXPECT_TRUE(find_websocket_api(state, api, "manual")->integrations.empty());

    reset_state(state);
    EXPECT_FALSE(find_websocket_api(state, api, "auto"));
    EXPECT_EQ(call("GET", "/v2/apis").body, R"({"items":[]})");
}

TEST(ControlPlaneIds, CountUpInHex) {
    auto a = next_id();
    auto b = next_id();
    EXPECT_EQ(a.size(), 10u);
    EXPECT_EQ(std::stoull(b, nullptr, 16), std::stoull(a, nullptr, 16) + 1);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- the routes, held against the model ---------------------------------------------------

// The route's request with every label filled by `label` and the path
// written as `form` gives it.
enum class Form { plain, trailing_slash, doubled_slashes, encoded };
std::string every_byte_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        constexpr char hex[] = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
core::Request on_route(const kit::Route& route, const std::string& label, Form form) {
    core::Request req;
    req.method = std::string(route.method);
    std::string path;
    for (auto seg : protocol::split(route.path.substr(1), '/')) {
        std::string piece = seg.front() == '{' ? label : std::string(seg);
        if (form == Form::encoded) piece = every_byte_encoded(piece);
        path += (form == Form::doubled_slashes ? "//" : "/") + piece;
    }
    if (form == Form::trailing_slash) path += "/";
    req.path = path;
    req.headers = {{"host", "127.0.0.1:5070"}};
    return req;
}

const char* form_name(Form f) {
    switch (f) {
        case Form::plain: return "plain";
        case Form::trailing_slash: return "trailing slash";
        case Form::doubled_slashes: return "doubled slashes";
        case Form::encoded: return "encoded";
    }
    return "";
}

// Each route of the model resolves to its operation's row, however its
// path is spelled, and is answered by the service's own operation: never
// 501, never the answer of a path no route takes (405 once the API exists).
TEST(ControlPlaneRoutes, EveryModelRouteResolvesToItsOperation) {
    ApiGatewayService service;
    core::Request make;
    make.method = "POST";
    make.path = "/v2/apis";
    make.body = R"({"name":"a","protocolType":"WEBSOCKET","routeSelectionExpression":"x"})";
    auto made = service.handle(core::RequestContext{}, make, service.resolve(make));
    ASSERT_TRUE(made);
    const std::string api(protocol::json::parse(made->body)->at("apiId").as_string());
    std::set<std::string_view> reached;
    for (const auto& route : model::ROUTES) {
        for (Form form : {Form::plain, Form::trailing_slash, Form::doubled_slashes, Form::encoded}) {
            auto req = on_route(route, api, form);
            SCOPED_TRACE(std::string(route.operation) + " " + req.method + " " + req.path + " (" + form_name(form) + ")");
            auto call = service.resolve(req);
            EXPECT_EQ(call.operation, std::string(route.operation));
            EXPECT_FALSE(call.error);
            ASSERT_NE(call.row, nullptr);
            EXPECT_EQ(static_cast<const kit::Operation<State>*>(call.row)->name, route.operation);
            reached.insert(route.operation);
            if (route.method == "DELETE" && route.path == "/v2/apis/{apiId}") continue;  // keep the API
            auto r = service.handle(core::RequestContext{}, req, call);
            ASSERT_TRUE(r);
            EXPECT_NE(r->status, 501) << r->body;
            EXPECT_NE(r->status, 405) << r->body;
        }
    }
    EXPECT_EQ(reached.size(), std::size(model::ROUTES)) << "two routes name one operation";
}

// A method no route of the model takes on a route's path resolves to no row
// (the path's shape answers it), as does a path longer than every route's.
TEST(ControlPlaneRoutes, WhatNoRouteTakesHasNoRow) {
    int checked = 0;
    for (const auto& route : model::ROUTES) {
        for (std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
            bool taken = false;
            for (const auto& other : model::ROUTES) taken = taken || (other.path == route.path && other.method == method);
            if (taken) continue;
            kit::Route moved = route;
            moved.method = method;
            auto req = on_route(moved, "a1", Form::plain);
            SCOPED_TRACE(req.method + " " + req.path);
            auto call = resolve(req);
            EXPECT_EQ(call.row, nullptr);
            EXPECT_FALSE(call.operation);
            ++checked;
        }
        auto longer = on_route(route, "a1", Form::plain);
        longer.path += "/extra";
        bool taken = false;
        for (const auto& other : model::ROUTES)
            taken = taken || kit::match_route(std::span(&other, 1), longer).has_value();
        if (!taken) {
            EXPECT_EQ(resolve(longer).row, nullptr) << longer.method << " " << longer.path;
        }
    }
    EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace velk::apigatewayv2
