#include "core/store.h"
#include "protocol/json.h"
#include "services/dynamodb/service.h"
#include "test_util.h"

namespace velk::dynamodb {
namespace {

struct Entry : ::testing::Test {
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<DynamoDbService> service = *DynamoDbService::create(*store);
    core::RequestContext ctx{"123456789012", "us-east-1", "rid", "http://localhost", std::nullopt};

    core::Response call(std::optional<std::string> target, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        if (target) req.headers.emplace_back("x-amz-target", *target);
        req.body = std::move(body);
        return service->handle(ctx, req).value();
    }
    // "{status} {__type}: {message}" or the body of a success.
    std::string outcome(const core::Response& r) {
        if (r.status == 200) return r.body;
        auto v = protocol::json::parse(r.body);
        return std::to_string(r.status) + " " + std::string(v->at("__type").as_string()) + ": " +
               std::string(v->at("message").as_string());
    }
};

TEST_F(Entry, EnvelopeAndReaderErrors) {
    const std::pair<std::optional<std::string>, std::string> requests[] = {
        {std::nullopt, "{}"},
        {"DynamoDB_20120810.getitem", "{}"},
        {"DynamoDB_20120810.", "{}"},
        {"DynamoDB_20120810.ListTables", "["},
        {"DynamoDB_20120810.ListTables", "[]"},
        {"DynamoDB_20120810.Nope", "[]"},
        {"DynamoDB_20120810.ListTables", R"({"Limit":1.0})"},
        {"DynamoDB_20120810.GetItem", R"({"TableName":null,"Key":{}})"},
        {"DynamoDB_20120810.CreateTable", R"({"TableName":"t","KeySchema":{}})"},
        {"DynamoDB_20120810.CreateTable",
         R"({"TableName":"t","GlobalSecondaryIndexes":[{},{"IndexName":"i","Projection":{},"KeySchema":[{"KeyType":5}]}]})"},
        {"DynamoDB_20120810.PutItem", R"({"TableName":"t","Item":[]})"},
        {"DynamoDB_20120810.Query", R"({"TableName":"t"})"},
        // Operations answered not implemented read their input first.
        {"DynamoDB_20120810.ExecuteStatement", R"({"Parameters":[{"S":5}]})"},
        {"DynamoDB_20120810.ExecuteStatement", R"({"Statement":"SELECT 1"})"},
    };
    const char* expected[] = {
        "400 MissingAuthenticationToken: Missing X-Amz-Target header",
        "400 InvalidAction: Could not find operation getitem for this service",
        "400 InvalidAction: Could not find operation  for this service",
        nullptr,  // invalid JSON
        "400 SerializationException: Start of structure or map found where not expected: request body must be an object",
        "400 InvalidAction: Could not find operation Nope for this service",
        "400 SerializationException: Start of structure or map found where not expected: Limit must be an integer",
        "400 MissingParameter: The request must contain the parameter TableName.",
        "400 SerializationException: Start of structure or map found where not expected: KeySchema must be a list",
        "400 MissingParameter: The request must contain the parameter IndexName.",
        "400 SerializationException: Start of structure or map found where not expected: Item must be a map",
        "400 ValidationException: Either the KeyConditions or KeyConditionExpression parameter must be specified in the "
        "request.",
        "400 MissingParameter: The request must contain the parameter Statement.",
        "501 NotImplemented: velk does not implement dynamodb:ExecuteStatement yet",
    };
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        auto r = call(requests[i].first, requests[i].second);
        std::string got = outcome(r);
        if (expected[i]) {
            EXPECT_EQ(got, expected[i]) << requests[i].second;
        } else {
            EXPECT_TRUE(got.starts_with("400 SerializationException: invalid JSON: ")) << got;
        }
    }
}

TEST_F(Entry, AnswersCarryOnlyContentTypeAndRequestId) {
    auto r = call("DynamoDB_20120810.DescribeLimits", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"AccountMaxReadCapacityUnits":20000,"AccountMaxWriteCapacityUnits":20000,)"
              R"("TableMaxReadCapacityUnits":10000,"TableMaxWriteCapacityUnits":10000})");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "content-type");
    EXPECT_EQ(r.headers[0].second, "application/x-amz-json-1.0");
}

TEST_F(Entry, ItemsThroughTheWire) {
    auto created = call("DynamoDB_20120810.CreateTable",
                        R"({"TableName":"orders","BillingMode":"PAY_PER_REQUEST",)"
                        R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
                        R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}]})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto desc = protocol::json::parse(created.body)->at("TableDescription").as_object();
    EXPECT_EQ(desc.at("TableStatus").as_string(), "ACTIVE");
    EXPECT_TRUE(desc.at("CreationDateTime").is_int64() || desc.at("CreationDateTime").is_uint64());
    EXPECT_FALSE(desc.contains("GlobalSecondaryIndexes"));
    EXPECT_EQ(desc.at("BillingModeSummary").at("BillingMode").as_string(), "PAY_PER_REQUEST");

    auto put = call("DynamoDB_20120810.PutItem",
                    R"({"TableName":"orders","Item":{"pk":{"S":"a"},"n":{"N":"1"}},"ReturnConsumedCapacity":"INDEXES"})");
    EXPECT_EQ(outcome(put), R"({"ConsumedCapacity":{"CapacityUnits":1.0,"Table":{"CapacityUnits":1.0},"TableName":"orders"}})");
    auto get = call("DynamoDB_20120810.GetItem", R"({"TableName":"orders","Key":{"pk":{"S":"a"}}})");
    EXPECT_EQ(outcome(get), R"({"Item":{"n":{"N":"1"},"pk":{"S":"a"}}})");
    auto none = call("DynamoDB_20120810.GetItem", R"({"TableName":"orders","Key":{"pk":{"S":"b"}}})");
    EXPECT_EQ(outcome(none), "{}");
    auto cond = call("DynamoDB_20120810.PutItem",
                     R"~({"TableName":"orders","Item":{"pk":{"S":"a"}},"ConditionExpression":"attribute_not_exists(pk)"})~");
    EXPECT_EQ(outcome(cond), "400 ConditionalCheckFailedException: The conditional request failed");
    auto upd = call("DynamoDB_20120810.UpdateItem",
                    R"({"TableName":"orders","Key":{"pk":{"S":"a"}},"UpdateExpression":"ADD n :d",)"
                    R"("ExpressionAttributeValues":{":d":{"N":"0.5"}},"ReturnValues":"UPDATED_NEW"})");
    EXPECT_EQ(outcome(upd), R"({"Attributes":{"n":{"N":"1.5"}}})");
    auto del = call("DynamoDB_20120810.DeleteItem", R"({"TableName":"orders","Key":{"pk":{"S":"a"}}})");
    EXPECT_EQ(outcome(del), "{}");
    auto list = call("DynamoDB_20120810.ListTables", "");
    EXPECT_EQ(outcome(list), R"({"TableNames":["orders"]})");
}

// A point read answers at once (the server may answer it on the thread that
// read the request); writes, and reads whose answers can be large, do not.
// Point reads, and the writes of one item whose one change is their last
// step (a grouped commit), may be answered where they were read.
TEST_F(Entry, OnlyPointReadsAndSingleItemWritesAnswerAtOnce) {
    const std::pair<const char*, bool> cases[] = {
        {"GetItem", true},       {"PutItem", true},         {"UpdateItem", true},  {"DeleteItem", false},
        {"Query", false},        {"Scan", false},           {"BatchGetItem", false}, {"TransactGetItems", false},
        {"DescribeTable", false}, {"ListTables", false},
    };
    for (const auto& [operation, quick] : cases) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", std::string("DynamoDB_20120810.") + operation);
        req.body = "{}";
        EXPECT_EQ(service->resolve(req).quick, quick) << operation;
    }
}

}  // namespace
}  // namespace velk::dynamodb
