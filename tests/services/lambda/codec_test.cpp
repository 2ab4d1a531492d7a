// The model's readers and writers on Lambda's shapes: member paths in error
// texts, base64 blobs, timestamps as numbers, written member order.
#include "protocol/bind.h"
#include "protocol/json.h"
#include "services/lambda/generated_tables.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk::lambda;

namespace {

std::string lambda_read_error(std::string_view text) {
    auto parsed = protocol::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return {};
    auto r = protocol::bind::read_json<model::CreateFunctionRequest>(*parsed);
    return r ? std::string("ok") : r.error().code + ": " + r.error().message;
}

}  // namespace

TEST(LambdaCodec, CreateFunctionReaderErrors) {
    const std::string ser = "SerializationException: Start of structure or map found where not expected: ";
    struct Case {
        const char* body;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"FunctionName":"f","Role":"r","Code":{}})", "ok"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"MemorySize":"128"})", ser + "MemorySize must be an integer"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"MemorySize":5.0})", ser + "MemorySize must be an integer"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"MemorySize":2147483648})", ser + "MemorySize must be an integer"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"MemorySize":-2147483648})", "ok"},
        {R"({"FunctionName":"f","Role":"r","Code":{"S3Bucket":1}})", ser + "Code.S3Bucket must be a string"},
        {R"({"FunctionName":"f","Role":"r","Code":{"ZipFile":"QQ==QQ"}})", ser + "Code.ZipFile must be a base64 string"},
        {R"({"FunctionName":"f","Role":"r","Code":{"ZipFile":"QQ\nQQ"}})", ser + "Code.ZipFile must be a base64 string"},
        {R"({"FunctionName":"f","Role":"r","Code":{"ZipFile":""}})", "ok"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"FileSystemConfigs":"x"})", ser + "FileSystemConfigs must be a list"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"FileSystemConfigs":[null]})", ser + "FileSystemConfigs.1 must be an object"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"FileSystemConfigs":[{"Arn":"a","LocalMountPath":"/m"},{"Arn":2}]})",
         ser + "FileSystemConfigs.2.Arn must be a string"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"FileSystemConfigs":[{"Arn":"a"}]})",
         "MissingParameter: The request must contain the parameter LocalMountPath."},
        {R"({"FunctionName":"f","Role":"r","Code":{},"Environment":{"Variables":{"DEBUG":true}}})",
         ser + "Environment.Variables.DEBUG must be a string"},
        {R"({"FunctionName":"f","Role":"r","Code":{},"Tags":{"team":1}})", ser + "Tags.team must be a string"},
        {R"({"FunctionName":"f","Role":"r","Code":"x","Timeout":"y"})", ser + "Code must be an object"},
        {R"({"FunctionName":null,"Role":"r","Code":{}})", "MissingParameter: The request must contain the parameter FunctionName."},
        {R"({"functionname":"f","Role":"r","Code":{}})", "MissingParameter: The request must contain the parameter FunctionName."},
        {R"([])", ser + "request body must be an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(lambda_read_error(c.body), c.expected) << c.body;
}

TEST(LambdaCodec, BlobsAndTimestamps) {
    auto code = protocol::bind::read_json<model::FunctionCode>(*protocol::json::parse(R"({"ZipFile":"QUJD"})"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->zip_file, "ABC");
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(*code)), R"({"ZipFile":"QUJD"})");
    // Epoch seconds from any number, cut toward zero.
    for (auto [text, seconds] : {std::pair{R"({"LastModified":1.9})", 1L}, std::pair{R"({"LastModified":-1.9})", -1L},
                                 std::pair{R"({"LastModified":1e300})", 9223372036854775807L}}) {
        auto esm = protocol::bind::read_json<model::EventSourceMappingConfiguration>(*protocol::json::parse(text));
        ASSERT_TRUE(esm) << text;
        EXPECT_EQ(esm->last_modified, seconds) << text;
    }
    auto bad = protocol::bind::read_json<model::EventSourceMappingConfiguration>(
        *protocol::json::parse(R"({"LastModified":"2024-01-01"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Start of structure or map found where not expected: LastModified must be a number");
}

TEST(LambdaCodec, WritersOrderMembersAndLeaveOutEmptyOnes) {
    model::ListFunctionsResponse empty;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(empty)), R"({"Functions":[]})");
    model::ListTagsResponse no_tags;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(no_tags)), R"({"Tags":{}})");
    model::GetFunctionResponse got;
    got.code.emplace();
    got.code->repository_type = "Local";
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(got)), R"({"Code":{"RepositoryType":"Local"}})");
    model::CreateFunctionRequest req;
    req.role = "r";
    req.function_name = "f";
    req.timeout = 3;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(req)), R"({"Code":{},"FunctionName":"f","Role":"r","Timeout":3})");
}
