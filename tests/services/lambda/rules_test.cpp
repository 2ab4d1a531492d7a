// Function names and ARNs, the configuration check, the revision check and
// the stored form of layers.
#include "services/lambda/rules.h"

#include "protocol/json.h"
#include "services/lambda/documents.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk::lambda;

namespace {

core::RequestContext lambda_context() {
    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = "123456789012";
    ctx.request_id = "req";
    return ctx;
}

boost::json::object lambda_object(std::string_view text) {
    auto parsed = protocol::json::parse(text);
    EXPECT_TRUE(parsed && parsed->is_object()) << text;
    return parsed && parsed->is_object() ? parsed->get_object() : boost::json::object();
}

}  // namespace

TEST(LambdaRules, FunctionNamesResolveToTheCallersArn) {
    const std::string arn = "arn:aws:lambda:us-east-1:123456789012:function:my-func";
    const std::string bad =
        "FunctionName must contain 1\xE2\x80\x93" "64 letters, digits, hyphens or underscores; only $LATEST is supported";
    struct Case {
        std::string name;
        std::uint16_t status;  // 0: resolves to `arn`
        std::string message;
    };
    const Case cases[] = {
        {"my-func", 0, {}},
        {"my-func:$LATEST", 0, {}},
        {arn, 0, {}},
        {arn + ":$LATEST", 0, {}},
        {"arn:aws:lambda:eu-west-1:123456789012:function:my-func", 404,
         "Function not found: arn:aws:lambda:eu-west-1:123456789012:function:my-func"},
        {"arn:aws:lambda:us-east-1:999999999999:function:my-func", 404,
         "Function not found: arn:aws:lambda:us-east-1:999999999999:function:my-func"},
        {"123456789012:function:my-func", 400, bad},
        {"my-func:1", 400, bad},
        {"my-func:prod", 400, bad},
        {"arn:aws:lambda:us-east-1:123456789012:function:", 400, bad},
        {":$LATEST", 400, bad},
        {"ARN:aws:lambda:us-east-1:123456789012:function:my-func", 400, bad},
        {std::string(65, 'a'), 400, bad},
        {"caf\xC3\xA9", 400, bad},
        {"", 400, bad},
    };
    auto ctx = lambda_context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rules::resolve_function(ctx, c.name);
        if (c.status == 0) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, arn);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    EXPECT_EQ(bad.size(), 99u);
    auto long_name = rules::resolve_function(ctx, std::string(64, 'a'));
    ASSERT_TRUE(long_name);
    EXPECT_EQ(*long_name, "arn:aws:lambda:us-east-1:123456789012:function:" + std::string(64, 'a'));
}

TEST(LambdaRules, QualifierOnlyLatest) {
    EXPECT_TRUE(rules::check_qualifier(std::nullopt));
    EXPECT_TRUE(rules::check_qualifier(std::string("$LATEST")));
    for (const char* q : {"1", "prod", ""}) {
        auto r = rules::check_qualifier(std::string(q));
        ASSERT_FALSE(r) << q;
        EXPECT_EQ(r.error().status, 501);
        EXPECT_EQ(r.error().message, "velk does not implement lambda:versions/aliases yet");
    }
}

TEST(LambdaRules, ConfigurationCheck) {
    const char* timeout = "Timeout must be between 1 and 900 seconds";
    const char* memory = "MemorySize must be between 128 and 10240";
    const char* env = "Invalid environment variable";
    struct Case {
        const char* document;
        const char* message;  // nullptr: passes
    };
    const Case cases[] = {
        {R"({"Timeout":900,"MemorySize":10240})", nullptr},
        {R"({"Timeout":1,"MemorySize":128,"Environment":{"Variables":{"with space":""}}})", nullptr},
        {R"({"Timeout":3,"MemorySize":128,"Environment":{}})", nullptr},
        {R"({"MemorySize":128})", timeout},
        {R"({"Timeout":0,"MemorySize":128})", timeout},
        {R"({"Timeout":901,"MemorySize":128})", timeout},
        {R"({"Timeout":3.5,"MemorySize":128})", timeout},
        {R"({"Timeout":3.0,"MemorySize":128})", timeout},
        {R"({"Timeout":-1,"MemorySize":128})", timeout},
        {R"({"Timeout":"3","MemorySize":128})", timeout},
        {R"({"Timeout":3,"MemorySize":127})", memory},
        {R"({"Timeout":3,"MemorySize":10241})", memory},
        {R"({"Timeout":3,"MemorySize":128,"Environment":{"Variables":{"A=B":"x"}}})", env},
        {R"({"Timeout":3,"MemorySize":128,"Environment":{"Variables":{"":"x"}}})", env},
        {R"({"Timeout":3,"MemorySize":128,"Environment":{"Variables":{"A":1}}})", env},
        {R"({"Timeout":3,"MemorySize":128,"Environment":{"Variables":{"A":"x\u0000y"}}})", env},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto r = rules::validate_function_config(lambda_object(c.document));
        if (!c.message) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "InvalidParameterValueException");
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(LambdaRules, LayersAreStoredAsLayerObjectsAndReadBack) {
    auto config = lambda_object(R"({"FunctionName":"f","Layers":["arn:a:1",{"Arn":"arn:b:2","CodeSize":5}]})");
    rules::layers_as_objects(config);
    EXPECT_EQ(protocol::json::write(config),
              R"({"FunctionName":"f","Layers":[{"Arn":"arn:a:1"},{"Arn":"arn:b:2","CodeSize":5}]})");
    auto read = documents::configuration(boost::json::value(config));
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->layers.size(), 2u);
    EXPECT_EQ(read->layers[0].arn, "arn:a:1");
    EXPECT_EQ(read->layers[1].code_size, 5);
    // Unconverted, a stored list of ARNs would not read as a configuration.
    auto raw = documents::configuration(boost::json::value(lambda_object(R"({"Layers":["arn:a:1"]})")));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "Start of structure or map found where not expected: Layers.1 must be an object");
    auto none = lambda_object(R"({"Timeout":3})");
    rules::layers_as_objects(none);
    EXPECT_EQ(protocol::json::write(none), R"({"Timeout":3})");
}

TEST(LambdaRules, RevisionAndDigest) {
    auto config = lambda_object(R"({"RevisionId":"r1"})");
    EXPECT_TRUE(rules::check_revision(config, std::nullopt));
    EXPECT_TRUE(rules::check_revision(config, std::string("r1")));
    auto stale = rules::check_revision(config, std::string("R1"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().status, 412);
    EXPECT_EQ(stale.error().code, "PreconditionFailedException");
    EXPECT_EQ(stale.error().message, "RevisionId mismatch");
    rules::set_code_digest(config, "");
    EXPECT_EQ(config["CodeSize"].as_int64(), 0);
    EXPECT_EQ(config["CodeSha256"].as_string(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    rules::stamp_revision(config);
    EXPECT_NE(config["RevisionId"].as_string(), "r1");
    EXPECT_EQ(config["LastModified"].as_string().size(), 20u);
}
