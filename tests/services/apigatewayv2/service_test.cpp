// The control plane as a service: what its resolve step makes of a request
// (the trace's name, the row, the error answered before any state is read),
// the requests it claims unsigned, the in-process doorway and the stages it
// publishes to the WebSocket front.
#include "kit/call_record.h"
#include "kit/websocket_apis.h"
#include "services/apigatewayv2/operations.h"
#include "services/apigatewayv2/row.h"
#include "services/apigatewayv2/service.h"

#include "protocol/json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace velk::apigatewayv2 {
namespace {

core::Request request(std::string method, std::string path, std::string body = "") {
    core::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    return r;
}

TEST(ApiGatewayResolve, NamesRowsAndEarlyErrors) {
    struct Case {
        core::Request req;
        std::optional<std::string> operation;
        bool row;
        std::optional<std::uint16_t> error;
    } cases[] = {
        {request("POST", "/v2/apis"), "CreateApi", true, std::nullopt},
        {request("GET", "//v2//apis/a/"), "GetApi", true, std::nullopt},
        // Every route is named by its operation in the trace.
        {request("GET", "/v2/apis/a/deployments/d"), "GetDeployment", true, std::nullopt},
        {request("DELETE", "/v2/apis/a/routes/r/routeresponses/x"), "DeleteRouteResponse", true, std::nullopt},
        // Of the control plane's shape, answered with the state (404 or 405).
        {request("GET", "/v2/apis/a/deployments"), std::nullopt, false, std::nullopt},
        {request("PUT", "/v2/apis"), std::nullopt, false, std::nullopt},
        // A route's body is read, and refused, when its row runs.
        {request("GET", "/v2/apis", "[1]"), "GetApis", true, std::nullopt},
        // Answered before anything is looked up.
        {request("PUT", "/v2/apis", "[1]"), std::nullopt, false, 400},
        {request("GET", "/v2/other"), std::nullopt, false, 404},
        {request("GET", "/v2/apis/a/b/c/d/e/f"), std::nullopt, false, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.method + " " + c.req.path);
        auto call = resolve(c.req);
        EXPECT_EQ(call.operation, c.operation);
        EXPECT_EQ(call.row != nullptr, c.row);
        EXPECT_EQ(call.error ? std::optional<std::uint16_t>(call.error->status) : std::nullopt, c.error);
    }
}

TEST(ApiGatewayService, MembersByWireNameThenPascalCaseAndOfTheirKindOnly) {
    ApiGatewayService service;
    auto send = [&](core::Request req) {
        auto r = service.handle(core::RequestContext{}, req, service.resolve(req));
        EXPECT_TRUE(r);
        return r ? *protocol::json::parse(r->body) : boost::json::value();
    };
    auto api = send(request("POST", "/v2/apis", R"({"name":"a","protocolType":"WEBSOCKET","routeSelectionExpression":"x"})"));
    std::string base = "/v2/apis/" + std::string(api.at("apiId").as_string());
    auto integration = send(request("POST", base + "/integrations",
                                    R"({"IntegrationUri":"u","integrationMethod":7,"timeoutInMillis":-1,)"
                                    R"("TimeoutInMillis":5,"description":"ignored"})"));
    // The wire name wins whatever its value; a value of the wrong kind is
    // no value; a member the control plane does not keep is not answered.
    EXPECT_EQ(integration.at("integrationUri"), "u");
    EXPECT_EQ(integration.at("integrationMethod"), "POST");
    EXPECT_EQ(integration.at("timeoutInMillis"), 29000);
    EXPECT_FALSE(integration.as_object().contains("description"));
    EXPECT_EQ(send(request("DELETE", base, R"({"x":1})")), boost::json::value());
}

TEST(ApiGatewayService, ClaimsItsPathsUnsigned) {
    ApiGatewayService service;
    for (auto path : {"/v2/apis", "/v2/apis/", "/v2/apis/a/routes"})
        EXPECT_TRUE(service.claims_request(request("GET", path))) << path;
    for (auto path : {"/v2/apisx", "/v2", "/", "/x/v2/apis"})
        EXPECT_FALSE(service.claims_request(request("GET", path))) << path;
    EXPECT_EQ(kRow.signing_name(), "apigateway");
    EXPECT_EQ(kRow.name, "apigatewayv2");
}

TEST(ApiGatewayService, TheDoorwayAndTheStagesItPublishes) {
    std::shared_ptr<kit::Service> service = std::make_shared<ApiGatewayService>();
    core::RequestContext ctx;
    ctx.endpoint = "http://inproc";
    boost::json::object in{{"Name", "d"}, {"ProtocolType", "WEBSOCKET"}, {"RouteSelectionExpression", "x"}};
    auto api = service->call(ctx, "CreateApi", in);
    ASSERT_TRUE(api) << api.error().display();
    std::string id(api->at("ApiId").as_string());
    EXPECT_EQ(id, "0000000001");
    EXPECT_EQ(api->at("ApiEndpoint"), "http://inproc");
    auto stage = service->call(ctx, "CreateStage", boost::json::object{{"ApiId", id}, {"StageName", "dev"},
                                                                        {"AutoDeploy", true}});
    ASSERT_TRUE(stage) << stage.error().display();

    auto apis = std::dynamic_pointer_cast<kit::WebSocketApis>(service);
    ASSERT_TRUE(apis);
    auto snap = apis->find_websocket_api(id, "dev");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->route_selection_expression, "x");
    EXPECT_FALSE(apis->find_websocket_api(id, "prod"));

    auto missing = service->call(ctx, "GetApi", boost::json::object{{"ApiId", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "NotFoundException");
    // A reset empties the state; the ids go on.
    ASSERT_TRUE(service->reset());
    EXPECT_FALSE(apis->find_websocket_api(id, "dev"));
    auto next = service->call(ctx, "CreateApi", in);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("ApiId"), "0000000002");
}

}  // namespace
}  // namespace velk::apigatewayv2
