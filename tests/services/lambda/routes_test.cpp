// The generated route table against the kit's matcher: which operation a
// request names, its labels, and what the request reader makes of the
// query (fixed query parts, repeated tagKeys, timestamps).
#include "services/lambda/generated_routes.h"

#include "protocol/json.h"
#include "kit/runner.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace velk;

namespace {

core::Request lambda_request(std::string method, std::string path, std::string query = "") {
    core::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    return r;
}

}  // namespace

TEST(LambdaRoutes, TableIsSortedAndComplete) {
    ASSERT_EQ(std::size(lambda::model::ROUTES), 85u);
    EXPECT_EQ(lambda::model::ROUTES[0].operation, "AddLayerVersionPermission");
    EXPECT_EQ(lambda::model::ROUTES[84].operation, "UpdateFunctionUrlConfig");
    EXPECT_TRUE(std::is_sorted(std::begin(lambda::model::ROUTES), std::end(lambda::model::ROUTES),
                               [](const auto& a, const auto& b) { return a.operation < b.operation; }));
    EXPECT_TRUE(std::adjacent_find(std::begin(lambda::model::ROUTES), std::end(lambda::model::ROUTES),
                                   [](const auto& a, const auto& b) { return a.operation == b.operation; }) ==
                std::end(lambda::model::ROUTES));
}

TEST(LambdaRoutes, RequestsFindTheirOperation) {
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        const char* operation;  // nullptr: no route
        const char* label;      // the first label's value, when one is expected
        std::uint16_t status;
    };
    const Case cases[] = {
        {"GET", "/2015-03-31/functions/my-function", "", "GetFunction", "my-function", 200},
        {"GET", "/2015-03-31/functions", "", "ListFunctions", nullptr, 200},
        {"PUT", "/2015-03-31/functions", "", nullptr, nullptr, 0},
        {"POST", "/2015-03-31/functions", "", "CreateFunction", nullptr, 201},
        {"DELETE", "/2015-03-31/functions/f", "Qualifier=1", "DeleteFunction", "f", 200},
        {"GET", "/2015-03-31/functions/a%20b/configuration", "", "GetFunctionConfiguration", "a b", 200},
        {"POST", "/2015-03-31/functions/f/policy", "", "AddPermission", "f", 201},
        {"GET", "/2015-03-31/functions/f/policy", "", "GetPolicy", "f", 200},
        {"DELETE", "/2015-03-31/functions/f/policy/s1", "", "RemovePermission", "f", 204},
        {"PUT", "/2019-09-25/functions/f/event-invoke-config", "", "PutFunctionEventInvokeConfig", "f", 200},
        {"POST", "/2019-09-25/functions/f/event-invoke-config", "", "UpdateFunctionEventInvokeConfig", "f", 200},
        {"GET", "/2018-10-31/layers", "", "ListLayers", nullptr, 200},
        {"GET", "/2018-10-31/layers", "find=LayerVersion&Arn=x", "GetLayerVersionByArn", nullptr, 200},
        {"GET", "/2018-10-31/layers", "Arn=x&MaxItems=2&find=LayerVersion", "GetLayerVersionByArn", nullptr, 200},
        {"GET", "/2018-10-31/layers", "find=Other", "ListLayers", nullptr, 200},
        {"GET", "/2019-09-30/functions/f/provisioned-concurrency", "Qualifier=1",
         "GetProvisionedConcurrencyConfig", "f", 200},
        {"GET", "/2019-09-30/functions/f/provisioned-concurrency", "Marker=m&List=ALL",
         "ListProvisionedConcurrencyConfigs", "f", 200},
        {"DELETE", "/2017-03-31/tags/arn:aws:lambda:us-east-1:1:function:f", "tagKeys=a", "UntagResource",
         "arn:aws:lambda:us-east-1:1:function:f", 204},
        {"POST", "/2017-03-31/tags/r", "", "TagResource", "r", 204},
        {"GET", "/2017-03-31/tags/r", "", "ListTags", "r", 200},
        {"POST", "/2015-03-31/functions/f/invocations", "", "Invoke", "f", 200},
        {"PUT", "/2015-03-31/event-source-mappings/u", "", "UpdateEventSourceMapping", "u", 202},
        {"GET", "/2018-10-31/layers/l/versions/3", "", "GetLayerVersion", "l", 200},
        {"GET", "/2015-03-31/functions/f/extra/segment", "", nullptr, nullptr, 0},
        // Older SDKs end the collection paths in "/"; AWS serves the listing.
        {"GET", "/2015-03-31/functions/", "", "ListFunctions", nullptr, 200},
        {"GET", "/2015-03-31/functions/", "MaxItems=5", "ListFunctions", nullptr, 200},
        {"POST", "/2015-03-31/functions/", "", "CreateFunction", nullptr, 201},
        {"GET", "/2015-03-31/event-source-mappings/", "FunctionName=f", "ListEventSourceMappings", nullptr, 200},
        {"POST", "/2015-03-31/event-source-mappings/", "", "CreateEventSourceMapping", nullptr, 202},
        {"GET", "/2015-03-31/functions/my-function/", "", "GetFunction", "my-function", 200},
        {"GET", "/2015-03-31/functions//configuration", "", "GetFunctionConfiguration", "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
        auto match = velk::kit::match_route(lambda::model::ROUTES, lambda_request(c.method, c.path, c.query));
        if (!c.operation) {
            EXPECT_FALSE(match.has_value());
            continue;
        }
        ASSERT_TRUE(match.has_value());
        EXPECT_EQ(match->route->operation, c.operation);
        EXPECT_EQ(match->route->status, c.status);
        if (c.label) {
            ASSERT_FALSE(match->labels.empty());
            EXPECT_EQ(match->labels[0].second, c.label);
        }
    }
}

TEST(LambdaRoutes, QueryMembersAreReadByType) {
    namespace kit = velk::kit;
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        const protocol::shape::Type* input;
        const char* expected;  // the input document, or the error message
    };
    using namespace lambda::model;
    const Case cases[] = {
        {"DELETE", "/2017-03-31/tags/r", "tagKeys=a&tagKeys=b", &protocol::bind::shape_of<UntagResourceRequest>,
         R"({"Resource":"r","TagKeys":["a","b"]})"},
        {"DELETE", "/2017-03-31/tags/r", "tagKeys=a%2Cb", &protocol::bind::shape_of<UntagResourceRequest>,
         R"({"Resource":"r","TagKeys":["a,b"]})"},
        {"DELETE", "/2017-03-31/tags/r", "", &protocol::bind::shape_of<UntagResourceRequest>,
         "The request must contain the parameter TagKeys."},
        {"GET", "/2015-03-31/functions", "MaxItems=5&Marker=m", &protocol::bind::shape_of<ListFunctionsRequest>,
         R"({"Marker":"m","MaxItems":5})"},
        {"GET", "/2015-03-31/functions", "MaxItems=five", &protocol::bind::shape_of<ListFunctionsRequest>,
         "Invalid value 'five' for MaxItems"},
        {"GET", "/2025-12-01/functions/f/durable-executions",
         "StartedAfter=2023-11-14T22%3A13%3A20Z&StartedBefore=1700000001&ReverseOrder=true",
         &protocol::bind::shape_of<ListDurableExecutionsByFunctionRequest>,
         R"({"FunctionName":"f","ReverseOrder":true,"StartedAfter":1700000000,"StartedBefore":1700000001})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "?" + c.query);
        auto req = lambda_request(c.method, c.path, c.query);
        auto match = kit::match_route(lambda::model::ROUTES, req);
        ASSERT_TRUE(match.has_value());
        auto doc = kit::read_rest_input(*c.input, req, *match, kit::RestBody::json);
        if (doc) {
            EXPECT_EQ(protocol::json::write(*doc), c.expected);
        }
        else EXPECT_EQ(doc.error().message, c.expected);
    }
}

TEST(LambdaRoutes, ClaimsEveryApiPrefixButNotItsParents) {
    struct Case {
        const char* path;
        bool claimed;
    };
    const Case cases[] = {
        {"/2015-03-31/functions", true},
        {"/2015-03-31/", true},
        {"/2015-03-31", false},
        {"/2017-03-31/tags/arn:aws:lambda:us-east-1:1:function:f", true},
        {"/2017-03-31/tags", false},
        {"/velk-api/lambda/invocations", true},
        {"/velk-api/lambda", false},
        {"/2018-10-31/layers", true},
        {"/2018-10-31/layers/l/versions", true},
        {"/2018-10-31/other", false},
        {"/2016-08-19/account-settings", true},
        {"/2021-10-31/functions/f/url", true},
        {"/2025-12-01/durable-execution-callbacks/c/fail", true},
        {"/2014-11-13/functions/f/invoke-async", true},
        {"/bucket/key", false},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lambda::claims(lambda_request("GET", c.path)), c.claimed) << c.path;
}
