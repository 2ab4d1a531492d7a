// What a REST-JSON request body that is not a JSON object gets: the
// parser's description when it is not JSON, one fixed message when it is
// JSON of another kind; the same for an operation that reads no member from
// its body.
#include "services/lambda/service.h"

#include "core/store.h"
#include "kit/call_record.h"
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

namespace {

std::string header_of(const core::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

TEST(LambdaBodyErrors, BodiesThatAreNotObjectsAreRefusedByKind) {
    auto store = core::store::Store::new_ephemeral();
    auto created = lambda::LambdaService::create(*store);
    ASSERT_TRUE(created) << created.error().display();
    auto& svc = **created;
    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = "123456789012";
    ctx.request_id = "req";

    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* code;
        const char* message;  // nullptr: the parser's description, "... at line L column C"
    };
    const Case cases[] = {
        {"POST", "/2015-03-31/functions", "[1]", "InvalidParameterValue", "Request body must be an object"},
        {"POST", "/2015-03-31/functions", "5", "InvalidParameterValue", "Request body must be an object"},
        {"POST", "/2015-03-31/functions", "\"text\"", "InvalidParameterValue", "Request body must be an object"},
        {"POST", "/2015-03-31/functions", "null", "InvalidParameterValue", "Request body must be an object"},
        {"POST", "/2015-03-31/functions", "{", "InvalidRequestContentException", nullptr},
        {"POST", "/2015-03-31/functions", "not json", "InvalidRequestContentException", nullptr},
        {"PUT", "/2015-03-31/functions/f/configuration", "{\"Timeout\":", "InvalidRequestContentException", nullptr},
        // An operation that reads nothing from its body still refuses one
        // that is not an object.
        {"GET", "/2015-03-31/functions", "[", "InvalidRequestContentException", nullptr},
        {"GET", "/2015-03-31/functions", "[]", "InvalidParameterValue", "Request body must be an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        core::Request req;
        req.method = c.method;
        req.path = c.path;
        req.body = c.body;
        req.headers.emplace_back("content-type", "application/json");
        auto answered = svc.handle(ctx, req, svc.resolve(req));
        ASSERT_TRUE(answered);
        const core::Response& r = *answered;
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(header_of(r, "x-amzn-errortype"), c.code);
        auto body = protocol::json::parse(r.body);
        ASSERT_TRUE(body) << r.body;
        const auto* message = body->as_object().if_contains("message");
        ASSERT_TRUE(message && message->is_string()) << r.body;
        std::string text(message->as_string());
        if (c.message) {
            EXPECT_EQ(text, c.message);
        }
        else EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    }

    // A well-formed body is read as before.
    core::Request ok;
    ok.method = "GET";
    ok.path = "/2015-03-31/functions";
    ok.body = "{}";
    auto listed = svc.handle(ctx, ok, svc.resolve(ok));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << listed->body;
}

}  // namespace
