// What the DynamoDB request and result records read and write, one row per
// case: the JSON an operation's input record is read from and the record it
// gives (as the document of its fields by wire name), and the document a
// result record is built from and the exact bytes it is written as. The
// records are reached through the operations' own signatures (the table
// operations answer their description as the one member of their result
// record), so the table holds for whatever records the operations use.
#include "services/dynamodb/generated_tables.h"
#include "services/dynamodb/operations_more.h"

#include "protocol/bind.h"
#include "protocol/json.h"
#include "support/operation_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

using namespace velk;

namespace {

namespace ddb = dynamodb;
using test_support::codec_of;
using test_support::JsonWire;
using test_support::RecordCase;
using test_support::RecordCodec;

// A table operation: its handler's request, and its result record (the
// description as its one member).
template <auto H, class Out>
RecordCodec table_codec() {
    RecordCodec c = codec_of<JsonWire, H>();
    c.write = &JsonWire::write<Out>;
    return c;
}

const std::map<std::string_view, RecordCodec>& codecs() {
    namespace g = ddb::generated;
    static const std::map<std::string_view, RecordCodec> kCodecs = {
        {"BatchGetItem", codec_of<JsonWire, &ddb::handle_BatchGetItem>()},
        {"BatchWriteItem", codec_of<JsonWire, &ddb::handle_BatchWriteItem>()},
        {"CreateTable", table_codec<&ddb::handle_CreateTable, g::CreateTableOutput>()},
        {"DeleteItem", codec_of<JsonWire, &ddb::handle_DeleteItem>()},
        {"DescribeBackup", codec_of<JsonWire, &ddb::handle_DescribeBackup>()},
        {"DescribeEndpoints", codec_of<JsonWire, &ddb::handle_DescribeEndpoints>()},
        {"DescribeLimits", codec_of<JsonWire, &ddb::handle_DescribeLimits>()},
        {"DescribeTable", table_codec<&ddb::handle_DescribeTable, g::DescribeTableOutput>()},
        {"DescribeTimeToLive", codec_of<JsonWire, &ddb::handle_DescribeTimeToLive>()},
        {"GetItem", codec_of<JsonWire, &ddb::handle_GetItem>()},
        {"ListBackups", codec_of<JsonWire, &ddb::handle_ListBackups>()},
        {"ListTables", codec_of<JsonWire, &ddb::handle_ListTables>()},
        {"ListTagsOfResource", codec_of<JsonWire, &ddb::handle_ListTagsOfResource>()},
        {"PutItem", codec_of<JsonWire, &ddb::handle_PutItem>()},
        {"Query", codec_of<JsonWire, &ddb::handle_Query>()},
        {"Scan", codec_of<JsonWire, &ddb::handle_Scan>()},
        {"TransactGetItems", codec_of<JsonWire, &ddb::handle_TransactGetItems>()},
        {"TransactWriteItems", codec_of<JsonWire, &ddb::handle_TransactWriteItems>()},
        {"UpdateItem", codec_of<JsonWire, &ddb::handle_UpdateItem>()},
        {"UpdateTable", table_codec<&ddb::handle_UpdateTable, g::UpdateTableOutput>()},
    };
    return kCodecs;
}

#define SERIAL "SerializationException: Start of structure or map found where not expected: "

const RecordCase kReads[] = {
    // Attribute values pass as received, every type and nesting kept.
    {"PutItem",
     R"({"TableName":"t","Item":{"pk":{"S":"a"},"b":{"B":"aGk="},"bs":{"BS":["aGk=","AA=="]},"ns":{"NS":["1","2.5"]},
         "z":{"NULL":true},"f":{"BOOL":false},"l":{"L":[{"N":"1"},{"M":{"x":{"SS":["a","b"]}}},{"L":[]}]},
         "m":{"M":{"k":{"M":{"deep":{"BOOL":true}}}}}},
         "ConditionExpression":"attribute_not_exists(pk) AND #a <> :v","ExpressionAttributeNames":{"#a":"a"},
         "ExpressionAttributeValues":{":v":{"N":"1"}},"ReturnValues":"ALL_OLD","ReturnConsumedCapacity":"TOTAL",
         "ReturnValuesOnConditionCheckFailure":"ALL_OLD","ReturnItemCollectionMetrics":"SIZE","ConditionalOperator":"AND"})",
     R"({"ConditionExpression":"attribute_not_exists(pk) AND #a <> :v","ConditionalOperator":"AND","Expected":{},)"
     R"("ExpressionAttributeNames":{"#a":"a"},"ExpressionAttributeValues":{":v":{"N":"1"}},)"
     R"("Item":{"b":{"B":"aGk="},"bs":{"BS":["aGk=","AA=="]},"f":{"BOOL":false},)"
     R"("l":{"L":[{"N":"1"},{"M":{"x":{"SS":["a","b"]}}},{"L":[]}]},"m":{"M":{"k":{"M":{"deep":{"BOOL":true}}}}},)"
     R"("ns":{"NS":["1","2.5"]},"pk":{"S":"a"},"z":{"NULL":true}},"ReturnConsumedCapacity":"TOTAL",)"
     R"("ReturnItemCollectionMetrics":"SIZE","ReturnValues":"ALL_OLD","ReturnValuesOnConditionCheckFailure":"ALL_OLD",)"
     R"("TableName":"t"})"},
    // Nothing inside an attribute value is judged while reading.
    {"PutItem", R"({"TableName":"t","Item":{"a":{"Q":1},"b":[],"c":null}})",
     R"({"Expected":{},"ExpressionAttributeNames":{},"ExpressionAttributeValues":{},)"
     R"("Item":{"a":{"Q":1},"b":[],"c":null},"TableName":"t"})"},
    // Legacy conditions: a Value-less Expected entry holds a null value.
    {"DeleteItem",
     R"({"TableName":"t","Key":{"pk":{"S":"a"}},"Expected":{"a":{"Exists":false},
         "b":{"ComparisonOperator":"BETWEEN","AttributeValueList":[{"N":"1"},{"N":"9"}]},"c":{"Value":{"S":"x"}}}})",
     R"({"Expected":{"a":{"AttributeValueList":[],"Exists":false,"Value":null},)"
     R"("b":{"AttributeValueList":[{"N":"1"},{"N":"9"}],"ComparisonOperator":"BETWEEN","Value":null},)"
     R"("c":{"AttributeValueList":[],"Value":{"S":"x"}}},"ExpressionAttributeNames":{},"ExpressionAttributeValues":{},)"
     R"("Key":{"pk":{"S":"a"}},"TableName":"t"})"},
    {"UpdateItem",
     R"({"TableName":"t","Key":{"pk":{"S":"a"}},"AttributeUpdates":{"n":{"Action":"ADD","Value":{"N":"2"}},"o":{"Action":"DELETE"}},
         "UpdateExpression":"SET #a = :v"})",
     R"({"AttributeUpdates":{"n":{"Action":"ADD","Value":{"N":"2"}},"o":{"Action":"DELETE","Value":null}},)"
     R"("Expected":{},"ExpressionAttributeNames":{},"ExpressionAttributeValues":{},"Key":{"pk":{"S":"a"}},)"
     R"("TableName":"t","UpdateExpression":"SET #a = :v"})"},
    // An empty list reads as an absent one.
    {"GetItem", R"({"TableName":"t","Key":{},"AttributesToGet":[],"ConsistentRead":true})",
     R"({"AttributesToGet":[],"ConsistentRead":true,"ExpressionAttributeNames":{},"Key":{},"TableName":"t"})"},
    {"Query",
     R"({"TableName":"t","IndexName":"gsi","KeyConditionExpression":"pk = :p","ExpressionAttributeValues":{":p":{"S":"a"}},
         "ExclusiveStartKey":{"pk":{"S":"a"},"sk":{"N":"5"},"g":{"B":"AA=="}},"Limit":2,"ScanIndexForward":false,
         "Select":"ALL_PROJECTED_ATTRIBUTES","FilterExpression":"x > :p","ProjectionExpression":"pk, x",
         "KeyConditions":{"pk":{"ComparisonOperator":"EQ","AttributeValueList":[{"S":"a"}]}},
         "QueryFilter":{"x":{"ComparisonOperator":"NOT_NULL"}}})",
     R"({"AttributesToGet":[],"ExclusiveStartKey":{"g":{"B":"AA=="},"pk":{"S":"a"},"sk":{"N":"5"}},)"
     R"("ExpressionAttributeNames":{},"ExpressionAttributeValues":{":p":{"S":"a"}},"FilterExpression":"x > :p",)"
     R"("IndexName":"gsi","KeyConditionExpression":"pk = :p",)"
     R"("KeyConditions":{"pk":{"AttributeValueList":[{"S":"a"}],"ComparisonOperator":"EQ"}},"Limit":2,)"
     R"("ProjectionExpression":"pk, x","QueryFilter":{"x":{"AttributeValueList":[],"ComparisonOperator":"NOT_NULL"}},)"
     R"("ScanIndexForward":false,"Select":"ALL_PROJECTED_ATTRIBUTES","TableName":"t"})"},
    {"Scan", R"({"TableName":"t","Segment":1,"TotalSegments":4,"ExclusiveStartKey":{"pk":{"S":"z"}}})",
     R"({"AttributesToGet":[],"ExclusiveStartKey":{"pk":{"S":"z"}},"ExpressionAttributeNames":{},)"
     R"("ExpressionAttributeValues":{},"ScanFilter":{},"Segment":1,"TableName":"t","TotalSegments":4})"},
    {"TransactWriteItems",
     R"({"ClientRequestToken":"tok","TransactItems":[
         {"ConditionCheck":{"TableName":"t","Key":{"pk":{"S":"a"}},"ConditionExpression":"attribute_exists(pk) OR pk = :z"}},
         {"Put":{"TableName":"t","Item":{"pk":{"S":"b"},"v":{"NS":["1"]}},"ExpressionAttributeNames":{"#v":"v"}}},
         {"Delete":{"TableName":"t","Key":{"pk":{"S":"c"}},"ReturnValuesOnConditionCheckFailure":"ALL_OLD"}},
         {"Update":{"TableName":"t","Key":{"pk":{"S":"d"}},"UpdateExpression":"ADD n :one",
                    "ExpressionAttributeValues":{":one":{"N":"1"}}}}]})",
     R"({"ClientRequestToken":"tok","TransactItems":[)"
     R"({"ConditionCheck":{"ConditionExpression":"attribute_exists(pk) OR pk = :z","ExpressionAttributeNames":{},)"
     R"("ExpressionAttributeValues":{},"Key":{"pk":{"S":"a"}},"TableName":"t"}},)"
     R"({"Put":{"ExpressionAttributeNames":{"#v":"v"},"ExpressionAttributeValues":{},)"
     R"("Item":{"pk":{"S":"b"},"v":{"NS":["1"]}},"TableName":"t"}},)"
     R"({"Delete":{"ExpressionAttributeNames":{},"ExpressionAttributeValues":{},"Key":{"pk":{"S":"c"}},)"
     R"("ReturnValuesOnConditionCheckFailure":"ALL_OLD","TableName":"t"}},)"
     R"({"Update":{"ExpressionAttributeNames":{},"ExpressionAttributeValues":{":one":{"N":"1"}},"Key":{"pk":{"S":"d"}},)"
     R"("TableName":"t","UpdateExpression":"ADD n :one"}}]})"},
    {"TransactGetItems", R"({"TransactItems":[{"Get":{"TableName":"t","Key":{"pk":{"S":"a"}},"ProjectionExpression":"v"}}]})",
     R"({"TransactItems":[{"Get":{"ExpressionAttributeNames":{},"Key":{"pk":{"S":"a"}},"ProjectionExpression":"v",)"
     R"("TableName":"t"}}]})"},
    {"BatchWriteItem",
     R"({"RequestItems":{"t":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}},{"DeleteRequest":{"Key":{"pk":{"S":"b"}}}}]}})",
     R"({"RequestItems":{"t":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}},{"DeleteRequest":{"Key":{"pk":{"S":"b"}}}}]}})"},
    {"BatchGetItem", R"({"RequestItems":{"t":{"Keys":[{"pk":{"S":"a"}},{}],"ConsistentRead":false}}})",
     R"({"RequestItems":{"t":{"AttributesToGet":[],"ConsistentRead":false,"ExpressionAttributeNames":{},)"
     R"("Keys":[{"pk":{"S":"a"}},{}]}}})"},
    // Indexes with their key schemas, projections and throughput; members
    // the service does not read are ignored.
    {"CreateTable",
     R"({"TableName":"t","BillingMode":"PROVISIONED","ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":3000000000},
         "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],
         "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},
                                 {"AttributeName":"g","AttributeType":"B"}],
         "GlobalSecondaryIndexes":[{"IndexName":"by-g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],
                                    "Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["x","y"]},
                                    "ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1},
                                    "OnDemandThroughput":{"MaxReadRequestUnits":10}},
                                   {"IndexName":"all","KeySchema":[{"AttributeName":"sk","KeyType":"HASH"}],
                                    "Projection":{"ProjectionType":"ALL"}}],
         "LocalSecondaryIndexes":[{"IndexName":"lsi","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},
                                   {"AttributeName":"g","KeyType":"RANGE"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}],
         "StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_IMAGE"},"SSESpecification":{"Enabled":true},
         "Tags":[{"Key":"k","Value":"v"}],"TableClass":"STANDARD","DeletionProtectionEnabled":false,
         "VectorIndexes":"anything","Unknown":{"x":1}})",
     R"({"AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},)"
     R"({"AttributeName":"g","AttributeType":"B"}],"BillingMode":"PROVISIONED","DeletionProtectionEnabled":false,)"
     R"("GlobalSecondaryIndexes":[{"IndexName":"by-g","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)"
     R"("OnDemandThroughput":{"MaxReadRequestUnits":10},"Projection":{"NonKeyAttributes":["x","y"],)"
     R"("ProjectionType":"INCLUDE"},"ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1}},)"
     R"({"IndexName":"all","KeySchema":[{"AttributeName":"sk","KeyType":"HASH"}],)"
     R"("Projection":{"NonKeyAttributes":[],"ProjectionType":"ALL"}}],)"
     R"("KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],)"
     R"("LocalSecondaryIndexes":[{"IndexName":"lsi","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},)"
     R"({"AttributeName":"g","KeyType":"RANGE"}],"Projection":{"NonKeyAttributes":[],"ProjectionType":"KEYS_ONLY"}}],)"
     R"("ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":3000000000},)"
     R"("SSESpecification":{"Enabled":true},"StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_IMAGE"},)"
     R"("TableClass":"STANDARD","TableName":"t","Tags":[{"Key":"k","Value":"v"}]})"},
    // Replica and witness updates are not read.
    {"UpdateTable",
     R"({"TableName":"t","ReplicaUpdates":"x","GlobalTableWitnessUpdates":7,
         "GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"n","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],
                                                  "Projection":{"ProjectionType":"ALL"}}},
                                       {"Update":{"IndexName":"u","ProvisionedThroughput":{"ReadCapacityUnits":2,"WriteCapacityUnits":2},
                                                  "OnDemandThroughput":"ignored"}},
                                       {"Delete":{"IndexName":"d"}}]})",
     R"({"AttributeDefinitions":[],"GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"n",)"
     R"("KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"NonKeyAttributes":[],"ProjectionType":"ALL"}}},)"
     R"({"Update":{"IndexName":"u","ProvisionedThroughput":{"ReadCapacityUnits":2,"WriteCapacityUnits":2}}},)"
     R"({"Delete":{"IndexName":"d"}}],"TableName":"t"})"},
    {"DescribeTable", R"({"TableName":"t","tablename":5})", R"({"TableName":"t"})"},
    {"DescribeLimits", R"({"Anything":1})", R"({})"},

    // Errors come in member order (ascending byte order of the wire names).
    {"GetItem", R"({"ConsistentRead":"yes"})", SERIAL "ConsistentRead must be a boolean"},
    {"GetItem", R"({"Key":{}})", "MissingParameter: The request must contain the parameter TableName."},
    {"PutItem", R"({"TableName":"t","Item":[]})", SERIAL "Item must be a map"},
    {"PutItem", R"({"TableName":"t","Item":{},"ExpressionAttributeNames":{"#a":1}})",
     SERIAL "ExpressionAttributeNames.#a must be a string"},
    {"Query", R"({"TableName":"t","Limit":1.5})", SERIAL "Limit must be an integer"},
    {"Query", R"({"TableName":"t","KeyConditions":{"pk":{"AttributeValueList":[]}}})",
     "MissingParameter: The request must contain the parameter ComparisonOperator."},
    {"CreateTable", R"({"TableName":"t","KeySchema":[{"AttributeName":1,"KeyType":"HASH"}]})",
     SERIAL "KeySchema.1.AttributeName must be a string"},
    {"CreateTable", R"({"TableName":"t","GlobalSecondaryIndexes":[{"IndexName":"g","KeySchema":[]}]})",
     "MissingParameter: The request must contain the parameter Projection."},
    {"CreateTable", R"({"TableName":"t","ProvisionedThroughput":{"ReadCapacityUnits":1}})",
     "MissingParameter: The request must contain the parameter WriteCapacityUnits."},
    {"TransactWriteItems", R"({"TransactItems":[{"Update":{"TableName":"t","Key":{}}}]})",
     "MissingParameter: The request must contain the parameter UpdateExpression."},
    {"TransactWriteItems", R"({"TransactItems":["x"]})", SERIAL "TransactItems.1 must be an object"},
    {"BatchWriteItem", R"({"RequestItems":{"t":{}}})", SERIAL "RequestItems.t must be a list"},
    {"DescribeTable", R"([])", SERIAL "request body must be an object"},
};

const RecordCase kWrites[] = {
    // Attribute maps are left out when empty; capacity when not asked for.
    {"PutItem", R"({"Attributes":{}})", R"({})"},
    {"DeleteItem",
     R"({"Attributes":{"pk":{"S":"a"},"b":{"BS":["AA=="]},"l":{"L":[{"NULL":true},{"M":{}}]}},
         "ConsumedCapacity":{"CapacityUnits":1,"TableName":"t","Table":{"CapacityUnits":1}}})",
     R"({"Attributes":{"b":{"BS":["AA=="]},"l":{"L":[{"NULL":true},{"M":{}}]},"pk":{"S":"a"}},)"
     R"("ConsumedCapacity":{"CapacityUnits":1.0,"Table":{"CapacityUnits":1.0},"TableName":"t"}})"},
    {"UpdateItem", R"({"ConsumedCapacity":{"CapacityUnits":0.5,"TableName":"t"}})",
     R"({"ConsumedCapacity":{"CapacityUnits":0.5,"TableName":"t"}})"},
    // A found item is written even when nothing of it is projected; a
    // missing one is not.
    {"GetItem", R"({"Item":{}})", R"({"Item":{}})"},
    {"GetItem", R"({})", R"({})"},
    // The main list or map of a listing answer is written even when empty;
    // LastEvaluatedKey only when there is one.
    {"Query", R"({"Count":0,"ScannedCount":0,"Items":[],"LastEvaluatedKey":{}})",
     R"({"Count":0,"Items":[],"ScannedCount":0})"},
    {"Query",
     R"({"Count":1,"ScannedCount":2,"Items":[{"pk":{"S":"a"},"n":{"N":"1"}}],"LastEvaluatedKey":{"pk":{"S":"b"},"sk":{"N":"2"}}})",
     R"({"Count":1,"Items":[{"n":{"N":"1"},"pk":{"S":"a"}}],"LastEvaluatedKey":{"pk":{"S":"b"},"sk":{"N":"2"}},)"
     R"("ScannedCount":2})"},
    {"Scan", R"({"Count":0,"ScannedCount":5})", R"({"Count":0,"Items":[],"ScannedCount":5})"},
    {"ListTables", R"({})", R"({"TableNames":[]})"},
    {"ListTables", R"({"TableNames":["a","b"],"LastEvaluatedTableName":"b"})",
     R"({"LastEvaluatedTableName":"b","TableNames":["a","b"]})"},
    {"ListTagsOfResource", R"({})", R"({"Tags":[]})"},
    {"ListBackups", R"({})", R"({"BackupSummaries":[]})"},
    {"BatchGetItem", R"({})", R"({"Responses":{},"UnprocessedKeys":{}})"},
    {"BatchGetItem",
     R"({"Responses":{"t":[{"pk":{"S":"a"}}],"u":[]},"UnprocessedKeys":{"t":{"Keys":[{"pk":{"S":"z"}}]}},
         "ConsumedCapacity":[{"CapacityUnits":0.5,"TableName":"t"}]})",
     R"({"ConsumedCapacity":[{"CapacityUnits":0.5,"TableName":"t"}],"Responses":{"t":[{"pk":{"S":"a"}}],"u":[]},)"
     R"("UnprocessedKeys":{"t":{"Keys":[{"pk":{"S":"z"}}]}}})"},
    {"BatchWriteItem", R"({})", R"({"UnprocessedItems":{}})"},
    {"BatchWriteItem", R"({"UnprocessedItems":{"t":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}}]}})",
     R"({"UnprocessedItems":{"t":[{"PutRequest":{"Item":{"pk":{"S":"a"}}}}]}})"},
    {"TransactGetItems", R"({})", R"({"Responses":[]})"},
    {"TransactGetItems", R"({"Responses":[{"Item":{}},{},{"Item":{"pk":{"S":"a"}}}]})",
     R"({"Responses":[{"Item":{}},{},{"Item":{"pk":{"S":"a"}}}]})"},
    {"TransactWriteItems", R"({})", R"({})"},
    {"DescribeLimits",
     R"({"AccountMaxReadCapacityUnits":20000,"AccountMaxWriteCapacityUnits":20000,"TableMaxReadCapacityUnits":10000,
         "TableMaxWriteCapacityUnits":10000})",
     R"({"AccountMaxReadCapacityUnits":20000,"AccountMaxWriteCapacityUnits":20000,"TableMaxReadCapacityUnits":10000,)"
     R"("TableMaxWriteCapacityUnits":10000})"},
    {"DescribeEndpoints", R"({"Endpoints":[{"Address":"localhost:4566","CachePeriodInMinutes":1440}]})",
     R"({"Endpoints":[{"Address":"localhost:4566","CachePeriodInMinutes":1440}]})"},
    {"DescribeTimeToLive", R"({"TimeToLiveDescription":{"TimeToLiveStatus":"DISABLED"}})",
     R"({"TimeToLiveDescription":{"TimeToLiveStatus":"DISABLED"}})"},
    // A table description with its indexes; empty lists are left out.
    {"CreateTable",
     R"({"TableDescription":{"AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],
         "BillingModeSummary":{"BillingMode":"PAY_PER_REQUEST","LastUpdateToPayPerRequestDateTime":1700000000},
         "CreationDateTime":1700000000,"DeletionProtectionEnabled":false,
         "GlobalSecondaryIndexes":[{"Backfilling":false,"IndexArn":"arn:i","IndexName":"g","IndexSizeBytes":0,
             "IndexStatus":"ACTIVE","ItemCount":0,"KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],
             "Projection":{"ProjectionType":"ALL","NonKeyAttributes":[]},
             "ProvisionedThroughput":{"NumberOfDecreasesToday":0,"ReadCapacityUnits":0,"WriteCapacityUnits":0}}],
         "ItemCount":0,"KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],"LocalSecondaryIndexes":[],
         "ProvisionedThroughput":{"NumberOfDecreasesToday":0,"ReadCapacityUnits":0,"WriteCapacityUnits":0},
         "SSEDescription":{"SSEType":"KMS","Status":"ENABLED"},"TableArn":"arn:t","TableClassSummary":{"TableClass":"STANDARD"},
         "TableId":"id","TableName":"t","TableSizeBytes":0,"TableStatus":"ACTIVE"}})",
     R"({"TableDescription":{"AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
     R"("BillingModeSummary":{"BillingMode":"PAY_PER_REQUEST","LastUpdateToPayPerRequestDateTime":1700000000},)"
     R"("CreationDateTime":1700000000,"DeletionProtectionEnabled":false,)"
     R"("GlobalSecondaryIndexes":[{"Backfilling":false,"IndexArn":"arn:i","IndexName":"g","IndexSizeBytes":0,)"
     R"("IndexStatus":"ACTIVE","ItemCount":0,"KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)"
     R"("Projection":{"ProjectionType":"ALL"},)"
     R"("ProvisionedThroughput":{"NumberOfDecreasesToday":0,"ReadCapacityUnits":0,"WriteCapacityUnits":0}}],)"
     R"("ItemCount":0,"KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
     R"("ProvisionedThroughput":{"NumberOfDecreasesToday":0,"ReadCapacityUnits":0,"WriteCapacityUnits":0},)"
     R"("SSEDescription":{"SSEType":"KMS","Status":"ENABLED"},"TableArn":"arn:t",)"
     R"("TableClassSummary":{"TableClass":"STANDARD"},"TableId":"id","TableName":"t","TableSizeBytes":0,)"
     R"("TableStatus":"ACTIVE"}})"},
    // The members a description always carries are written at their defaults.
    {"DescribeTable",
     R"({"Table":{"TableName":"t","StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"},
         "LatestStreamArn":"arn:s","LatestStreamLabel":"l"}})",
     R"({"Table":{"CreationDateTime":0,"DeletionProtectionEnabled":false,"ItemCount":0,"LatestStreamArn":"arn:s",)"
     R"("LatestStreamLabel":"l",)"
     R"("ProvisionedThroughput":{"NumberOfDecreasesToday":0,"ReadCapacityUnits":0,"WriteCapacityUnits":0},)"
     R"("StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"},"TableArn":"","TableId":"",)"
     R"("TableName":"t","TableSizeBytes":0,"TableStatus":""}})"},
    // A backup's source table: its key schema left out when empty.
    {"DescribeBackup",
     R"({"BackupDescription":{"BackupDetails":{"BackupArn":"arn:b","BackupCreationDateTime":5,"BackupName":"n",
         "BackupSizeBytes":0,"BackupStatus":"AVAILABLE","BackupType":"USER"},
         "SourceTableDetails":{"TableName":"t","TableId":"id","TableCreationDateTime":5,"KeySchema":[],
         "ProvisionedThroughput":{"ReadCapacityUnits":0,"WriteCapacityUnits":0},"ItemCount":3,"BillingMode":"PROVISIONED"}}})",
     R"({"BackupDescription":{"BackupDetails":{"BackupArn":"arn:b","BackupCreationDateTime":5,"BackupName":"n",)"
     R"("BackupSizeBytes":0,"BackupStatus":"AVAILABLE","BackupType":"USER"},)"
     R"("SourceTableDetails":{"BillingMode":"PROVISIONED","ItemCount":3,)"
     R"("ProvisionedThroughput":{"ReadCapacityUnits":0,"WriteCapacityUnits":0},"TableCreationDateTime":5,)"
     R"("TableId":"id","TableName":"t"}}})"},
};

TEST(DynamoDbWireShapes, RequestRecordsRead) { test_support::expect_records(codecs(), kReads, &RecordCodec::read); }

TEST(DynamoDbWireShapes, ResultRecordsWrite) { test_support::expect_records(codecs(), kWrites, &RecordCodec::write); }

}  // namespace
