// Lambda's REST-JSON requests read straight into their records answer as
// the document the entry used to read first: the same record, or the same
// error in the same order.
#include "services/lambda/generated_shapes.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/generated_routes.h"
#include "support/rest_read_compare.h"

#include <gtest/gtest.h>

#include <functional>

namespace velk::lambda::rest_read {
namespace {

namespace kit = velk::kit;
using namespace lambda::model;

core::Request lambda_call(std::string method, std::string target, std::string body = {},
                          core::HeaderList headers = {}) {
    core::Request r;
    r.method = std::move(method);
    auto [path, query] = core::Request::split_target(target);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

template <class R>
test::RestReadOutcome agree(core::Request req) {
    return test::expect_rest_readers_agree<R>(ROUTES, req, kit::RestBody::json);
}

TEST(LambdaRestRead, RecordsAndErrorsAsThroughTheDocument) {
    const std::string create =
        R"({"FunctionName":"f","Role":"arn:aws:iam::123456789012:role/r","Runtime":"python3.12","Handler":"h",)"
        R"("Code":{"ZipFile":"UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="},"Timeout":30,"MemorySize":256,"Publish":true,)"
        R"("Environment":{"Variables":{"A":"1"}},"Tags":{"t":"v"},"Architectures":["arm64"],"Layers":[]})";
    struct Case {
        const char* what;
        std::function<test::RestReadOutcome()> read;
        bool ok;
    };
    const Case cases[] = {
        {"create", [&] { return agree<CreateFunctionRequest>(lambda_call("POST", "/2015-03-31/functions", create)); },
         true},
        {"create, nulls left out",
         [&] {
             return agree<CreateFunctionRequest>(lambda_call("POST", "/2015-03-31/functions",
                                                             R"({"FunctionName":"f","Role":"r","Code":{},"Timeout":null})"));
         },
         true},
        {"create, body not JSON",
         [&] { return agree<CreateFunctionRequest>(lambda_call("POST", "/2015-03-31/functions", "{")); }, false},
        {"create, body an array",
         [&] { return agree<CreateFunctionRequest>(lambda_call("POST", "/2015-03-31/functions", "[]")); }, false},
        {"create, member of the wrong kind",
         [&] {
             return agree<CreateFunctionRequest>(
                 lambda_call("POST", "/2015-03-31/functions", R"({"FunctionName":"f","Timeout":"long"})"));
         },
         false},
        {"create, nested member of the wrong kind",
         [&] {
             return agree<CreateFunctionRequest>(lambda_call(
                 "POST", "/2015-03-31/functions", R"({"FunctionName":"f","Role":"r","Code":{},"Tags":{"a":1}})"));
         },
         false},
        {"create, integer out of range",
         [&] {
             return agree<CreateFunctionRequest>(lambda_call(
                 "POST", "/2015-03-31/functions", R"({"FunctionName":"f","Role":"r","Code":{},"Timeout":4294967296})"));
         },
         false},
        {"create, required member missing",
         [&] { return agree<CreateFunctionRequest>(lambda_call("POST", "/2015-03-31/functions", R"({"Role":"r"})")); },
         false},
        {"create, empty body",
         [&] { return agree<CreateFunctionRequest>(lambda_call("POST", "/2015-03-31/functions")); }, false},
        {"get, label and query",
         [&] { return agree<GetFunctionRequest>(lambda_call("GET", "/2015-03-31/functions/my%20fn?Qualifier=%24LATEST")); },
         true},
        {"invoke, headers and payload",
         [&] {
             return agree<InvocationRequest>(lambda_call("POST", "/2015-03-31/functions/f/invocations?Qualifier=1",
                                                         R"({"not":"read as members"})",
                                                         {{"x-amz-invocation-type", "Event"},
                                                          {"x-amz-log-type", "Tail"},
                                                          {"x-amz-client-context", "e30="}}));
         },
         true},
        {"invoke, empty payload",
         [&] { return agree<InvocationRequest>(lambda_call("POST", "/2015-03-31/functions/f/invocations")); }, true},
        {"list, integer query",
         [&] { return agree<ListFunctionsRequest>(lambda_call("GET", "/2015-03-31/functions?MaxItems=5&Marker=m")); },
         true},
        {"list, integer query that is none",
         [&] { return agree<ListFunctionsRequest>(lambda_call("GET", "/2015-03-31/functions?MaxItems=five")); }, false},
        {"list, integer query out of range",
         [&] { return agree<ListFunctionsRequest>(lambda_call("GET", "/2015-03-31/functions?MaxItems=2147483648")); },
         false},
        {"untag, query list",
         [&] { return agree<UntagResourceRequest>(lambda_call("DELETE", "/2017-03-31/tags/r?tagKeys=a&tagKeys=b")); },
         true},
        {"untag, query list missing",
         [&] { return agree<UntagResourceRequest>(lambda_call("DELETE", "/2017-03-31/tags/r")); }, false},
        {"durable executions, timestamps and boolean",
         [&] {
             return agree<ListDurableExecutionsByFunctionRequest>(lambda_call(
                 "GET", "/2025-12-01/functions/f/durable-executions?StartedAfter=2023-11-14T22%3A13%3A20Z"
                        "&StartedBefore=1700000001&ReverseOrder=true"));
         },
         true},
        {"durable executions, bad timestamp",
         [&] {
             return agree<ListDurableExecutionsByFunctionRequest>(
                 lambda_call("GET", "/2025-12-01/functions/f/durable-executions?StartedAfter=soon"));
         },
         false},
        {"durable executions, bad boolean",
         [&] {
             return agree<ListDurableExecutionsByFunctionRequest>(
                 lambda_call("GET", "/2025-12-01/functions/f/durable-executions?ReverseOrder=yes"));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = c.read();
        EXPECT_EQ(outcome.ok, c.ok) << outcome.text;
    }
}

}  // namespace
}  // namespace velk::lambda::rest_read
