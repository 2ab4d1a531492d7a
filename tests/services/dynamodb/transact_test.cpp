#include "core/store.h"
#include "protocol/json.h"
#include "services/dynamodb/service.h"
#include "test_util.h"

#include <string>

namespace velk::dynamodb {
namespace {

// A fresh service with table "orders" (pk S, sk N) holding one item
// {pk a, sk 1, n 1}, driven through its entry.
struct Orders {
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<DynamoDbService> service = *DynamoDbService::create(*store);
    core::RequestContext ctx{"123456789012", "us-east-1", "rid", "http://localhost", std::nullopt};

    Orders() {
        EXPECT_EQ(call("CreateTable", R"j({"TableName":"orders","BillingMode":"PAY_PER_REQUEST",
            "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],
            "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"}]})j")
                      .substr(0, 3),
                  "200");
        EXPECT_EQ(call("PutItem", R"j({"TableName":"orders","Item":{"pk":{"S":"a"},"sk":{"N":"1"},"n":{"N":"1"}}})j"),
                  "200 {}");
    }

    // "{status} {body}".
    std::string call(const std::string& operation, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", "DynamoDB_20120810." + operation);
        req.body = std::move(body);
        auto r = service->handle(ctx, req).value();
        return std::to_string(r.status) + " " + r.body;
    }
    // The items under keys a and b, as GetItem answers them.
    std::string items() {
        return call("GetItem", R"j({"TableName":"orders","Key":{"pk":{"S":"a"},"sk":{"N":"1"}}})j") + " | " +
               call("GetItem", R"j({"TableName":"orders","Key":{"pk":{"S":"b"},"sk":{"N":"1"}}})j");
    }
};

constexpr const char* kA = R"j("Key":{"pk":{"S":"a"},"sk":{"N":"1"}})j";
constexpr const char* kNew = R"j({"Put":{"TableName":"orders","Item":{"pk":{"S":"b"},"sk":{"N":"1"}},
    "ConditionExpression":"attribute_not_exists(pk)"}})j";
constexpr const char* kAOnly = R"j(200 {"Item":{"n":{"N":"1"},"pk":{"S":"a"},"sk":{"N":"1"}}} | 200 {})j";
constexpr const char* kCancelled =
    R"j(400 {"CancellationReasons":[{"Code":"ConditionalCheckFailed","Message":"The conditional request failed"},)j"
    R"j({"Code":"None"}],"__type":"TransactionCanceledException",)j"
    R"j("message":"Transaction cancelled, please refer cancellation reasons for specific reasons [ConditionalCheckFailed, None]"})j";

// Every entry kind runs as its single-item request with its own condition,
// names and values; one failed condition cancels the whole transaction.
TEST(TransactWrite, EntriesRunWithTheirConditionsNamesAndValues) {
    struct Case {
        std::string items;  // the TransactItems list
        std::string answer;
        std::string after;  // items() once the transaction has run
    };
    const std::string check = std::string(R"j({"ConditionCheck":{"TableName":"orders",)j") + kA +
                              R"j(,"ConditionExpression":"#n = :v","ExpressionAttributeNames":{"#n":"n"},)j";
    const Case cases[] = {
        {"[" + check + R"j("ExpressionAttributeValues":{":v":{"N":"1"}}}},)j" + kNew + "]", "200 {}",
         R"j(200 {"Item":{"n":{"N":"1"},"pk":{"S":"a"},"sk":{"N":"1"}}} | 200 {"Item":{"pk":{"S":"b"},"sk":{"N":"1"}}})j"},
        {"[" + check + R"j("ExpressionAttributeValues":{":v":{"N":"2"}}}},)j" + kNew + "]", kCancelled, kAOnly},
        {"[" + check + R"j("ExpressionAttributeValues":{":v":{"N":"1"},":x":{"N":"1"}}}},)j" + kNew + "]",
         R"j(400 {"__type":"ValidationException",)j"
         R"j("message":"Value provided in ExpressionAttributeValues unused in expressions: keys: {:x}"})j",
         kAOnly},
        {std::string(R"j([{"Update":{"TableName":"orders",)j") + kA +
             R"j(,"UpdateExpression":"SET #n = #n + :one","ConditionExpression":"attribute_exists(pk)",
             "ExpressionAttributeNames":{"#n":"n"},"ExpressionAttributeValues":{":one":{"N":"1"}}}},)j" +
             kNew + "]",
         "200 {}",
         R"j(200 {"Item":{"n":{"N":"2"},"pk":{"S":"a"},"sk":{"N":"1"}}} | 200 {"Item":{"pk":{"S":"b"},"sk":{"N":"1"}}})j"},
        {std::string(R"j([{"Delete":{"TableName":"orders",)j") + kA +
             R"j(,"ConditionExpression":"#n = :two","ExpressionAttributeNames":{"#n":"n"},
             "ExpressionAttributeValues":{":two":{"N":"2"}},"ReturnValuesOnConditionCheckFailure":"ALL_OLD"}}])j",
         R"j(400 {"CancellationReasons":[{"Code":"ConditionalCheckFailed",)j"
         R"j("Item":{"n":{"N":"1"},"pk":{"S":"a"},"sk":{"N":"1"}},"Message":"The conditional request failed"}],)j"
         R"j("__type":"TransactionCanceledException",)j"
         R"j("message":"Transaction cancelled, please refer cancellation reasons for specific reasons [ConditionalCheckFailed]"})j",
         kAOnly},
        {std::string(R"j([{"Delete":{"TableName":"orders",)j") + kA +
             R"j(,"ConditionExpression":"#n = :one","ExpressionAttributeNames":{"#n":"n"},
             "ExpressionAttributeValues":{":one":{"N":"1"}}}},)j" +
             kNew + "]",
         "200 {}", R"j(200 {} | 200 {"Item":{"pk":{"S":"b"},"sk":{"N":"1"}}})j"},
        {std::string(R"j([{"Put":{"TableName":"orders","Item":{"pk":{"S":"a"},"sk":{"N":"1"}},
             "ConditionExpression":"attribute_not_exists(pk)"}},)j") +
             kNew + "]",
         R"j(400 {"CancellationReasons":[{"Code":"ConditionalCheckFailed","Message":"The conditional request failed"},)j"
         R"j({"Code":"None"}],"__type":"TransactionCanceledException",)j"
         R"j("message":"Transaction cancelled, please refer cancellation reasons for specific reasons [ConditionalCheckFailed, None]"})j",
         kAOnly},
    };
    for (const auto& c : cases) {
        Orders o;
        EXPECT_EQ(o.call("TransactWriteItems", R"j({"TransactItems":)j" + c.items + "}"), c.answer) << c.items;
        EXPECT_EQ(o.items(), c.after) << c.items;
    }
}

}  // namespace
}  // namespace velk::dynamodb
