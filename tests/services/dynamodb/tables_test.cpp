#include "ops_util.h"
#include "test_util.h"

namespace velk::dynamodb {
namespace {

using testing::Fixture;
using testing::M;

CreateTableInput provisioned(std::string name) {
    CreateTableInput in;
    in.table_name = std::move(name);
    in.key_schema = {{"pk", "HASH"}};
    in.attribute_definitions = {{"pk", "S"}};
    in.provisioned_throughput = ProvisionedThroughput{5, 7};
    return in;
}

TEST(DynamoTables, CreateTableChecksInOrder) {
    Fixture f;
    const std::string inv = "One or more parameter values were invalid: ";
    struct Case {
        const char* what;
        std::function<void(CreateTableInput&)> change;
        std::string code;
        std::string message;
    } cases[] = {
        {"short name", [](auto& in) { in.table_name = "ab"; }, "ValidationException",
         "1 validation error detected: Value 'ab' at 'tableName' failed to satisfy constraint: Member must have length "
         "greater than or equal to 3"},
        {"empty name", [](auto& in) { in.table_name = ""; }, "ValidationException",
         "2 validation errors detected: Value '' at 'tableName' failed to satisfy constraint: Member must have length "
         "greater than or equal to 3; Value '' at 'tableName' failed to satisfy constraint: Member must satisfy regular "
         "expression pattern: [a-zA-Z0-9_.-]+"},
        {"blank in name", [](auto& in) { in.table_name = "two words"; }, "ValidationException",
         "1 validation error detected: Value 'two words' at 'tableName' failed to satisfy constraint: Member must satisfy "
         "regular expression pattern: [a-zA-Z0-9_.-]+"},
        {"no key schema", [](auto& in) { in.key_schema.clear(); }, "ValidationException",
         "1 validation error detected: Value 'orders' at 'keySchema' failed to satisfy constraint: Member must have "
         "length less than or equal to 2"},
        {"range first", [](auto& in) { in.key_schema = {{"a", "RANGE"}, {"b", "HASH"}}; }, "ValidationException",
         inv + "Invalid key order. Hash Key must be specified first in key schema"},
        {"two hashes", [](auto& in) { in.key_schema = {{"a", "HASH"}, {"b", "HASH"}}; }, "ValidationException",
         inv + "Too many hash keys specified in key schema"},
        {"same names", [](auto& in) { in.key_schema = {{"a", "HASH"}, {"a", "RANGE"}}; }, "ValidationException",
         inv + "Two Key Schema elements have the same AttributeName"},
        {"no throughput", [](auto& in) { in.provisioned_throughput.reset(); }, "ValidationException",
         "No provisioned throughput specified for the table"},
        {"lower-case billing", [](auto& in) { in.billing_mode = "pay_per_request"; }, "ValidationException",
         "1 validation error detected: Value 'pay_per_request' at 'billingMode' failed to satisfy constraint: Member "
         "must satisfy enum value set: [PROVISIONED, PAY_PER_REQUEST]"},
        {"on demand with throughput", [](auto& in) { in.billing_mode = "PAY_PER_REQUEST"; }, "ValidationException",
         inv + "Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when BillingMode is PAY_PER_REQUEST"},
        {"extra definition", [](auto& in) { in.attribute_definitions.push_back({"x", "S"}); }, "ValidationException",
         inv + "Number of attributes in KeySchema does not exactly match number of attributes defined in "
               "AttributeDefinitions"},
        {"undefined key", [](auto& in) { in.attribute_definitions = {{"zz", "S"}}; }, "ValidationException",
         "Some index key attributes are not defined in AttributeDefinitions. Keys: [pk], AttributeDefinitions: [zz]"},
        {"set type", [](auto& in) { in.attribute_definitions = {{"pk", "SS"}}; }, "ValidationException",
         "1 validation error detected: Value 'SS' at 'attributeDefinitions.1.member.attributeType' failed to satisfy "
         "constraint: Member must satisfy enum value set: [B, N, S]"},
        {"local index without range", [](auto& in) { in.local_secondary_indexes.push_back({"l1", {{"pk", "HASH"}, {"x", "RANGE"}}, {}}); },
         "ValidationException",
         inv + "Table KeySchema does not have a range key, which is required when specifying a LocalSecondaryIndex"},
        {"duplicate index", [](auto& in) {
             in.key_schema.push_back({"sk", "RANGE"});
             in.attribute_definitions.push_back({"sk", "S"});
             in.global_secondary_indexes.push_back({"ix", {{"sk", "HASH"}}, {}, {}, {}, {}});
             in.local_secondary_indexes.push_back({"ix", {{"pk", "HASH"}, {"sk", "RANGE"}}, {}});
         },
         "ValidationException", inv + "Duplicate index name: ix"},
    };
    for (const auto& c : cases) {
        auto in = provisioned("orders");
        c.change(in);
        auto r = handle_CreateTable(f.state, f.ctx, std::move(in));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
        EXPECT_EQ(r.error().status, 400) << c.what;
    }
}

TEST(DynamoTables, LifecycleAndDescriptions) {
    Fixture f;
    auto created = handle_CreateTable(f.state, f.ctx, provisioned("orders"));
    ASSERT_TRUE(created) << created.error().debug();
    EXPECT_EQ(created->table_status, "ACTIVE");
    EXPECT_EQ(created->table_arn, "arn:aws:dynamodb:us-east-1:123456789012:table/orders");
    EXPECT_EQ(created->provisioned_throughput.read_capacity_units, 5);
    EXPECT_EQ(created->provisioned_throughput.write_capacity_units, 7);
    EXPECT_FALSE(created->billing_mode_summary);

    auto again = handle_CreateTable(f.state, f.ctx, provisioned("orders"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "ResourceInUseException");
    EXPECT_EQ(again.error().message, "Table already exists: orders");

    // The same description through the table's ARN, and through an index ARN.
    auto by_arn = handle_DescribeTable(f.state, f.ctx, {created->table_arn});
    ASSERT_TRUE(by_arn);
    EXPECT_EQ(by_arn->table_id, created->table_id);
    EXPECT_TRUE(handle_DescribeTable(f.state, f.ctx, {created->table_arn + "/index/x"}));

    // On demand drops the throughput; throughput on an on-demand table fails and changes nothing.
    UpdateTableInput u;
    u.table_name = "orders";
    u.billing_mode = "PAY_PER_REQUEST";
    u.provisioned_throughput = ProvisionedThroughput{1, 1};
    auto bad = handle_UpdateTable(f.state, f.ctx, u);
    ASSERT_FALSE(bad);
    u.provisioned_throughput.reset();
    u.deletion_protection_enabled = true;
    auto updated = handle_UpdateTable(f.state, f.ctx, u);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->provisioned_throughput.read_capacity_units, 0);
    ASSERT_TRUE(updated->billing_mode_summary);

    auto protected_delete = handle_DeleteTable(f.state, f.ctx, {"orders"});
    ASSERT_FALSE(protected_delete);
    EXPECT_EQ(protected_delete.error().message,
              "Resource cannot be deleted as it is currently protected against deletion. Disable deletion protection first.");
    UpdateTableInput off;
    off.table_name = "orders";
    off.deletion_protection_enabled = false;
    ASSERT_TRUE(handle_UpdateTable(f.state, f.ctx, off));
    auto deleted = handle_DeleteTable(f.state, f.ctx, {"orders"});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->table_status, "DELETING");
    auto gone = handle_DeleteTable(f.state, f.ctx, {"orders"});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "ResourceNotFoundException");
    EXPECT_EQ(gone.error().message, "Requested resource not found");
}

// A table whose deletion a stop or a kill cut after its mark: described as
// DELETING, found by nothing else, its name still taken; a DeleteTable goes
// on with it, as the next start would.
TEST(DynamoTables, ATableMarkedForDeletionIsDeletingUntilItIsGone) {
    Fixture f;
    auto created = f.create("orders");
    ASSERT_TRUE(created) << created.error().debug();
    PutItemInput put;
    put.table_name = "orders";
    put.item = M(R"({"pk":{"S":"a"}})");
    ASSERT_TRUE(handle_PutItem(f.state, f.ctx, put));
    {
        TablesChange change(f.state.tables);
        ASSERT_TRUE(f.state.db->with_transaction(
            [&](core::sqlite::Connection& c) { return db::mark_table_deleting(c, created->table_id); }));
    }
    auto described = handle_DescribeTable(f.state, f.ctx, {"orders"});
    ASSERT_TRUE(described) << described.error().debug();
    EXPECT_EQ(described->table_status, "DELETING");
    auto listed = handle_ListTables(f.state, f.ctx, ListTablesInput{});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->table_names.empty());
    GetItemInput get;
    get.table_name = "orders";
    get.key = M(R"({"pk":{"S":"a"}})");
    auto read = handle_GetItem(f.state, f.ctx, get);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "ResourceNotFoundException");
    auto written = handle_PutItem(f.state, f.ctx, put);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "ResourceNotFoundException");
    auto again = handle_CreateTable(f.state, f.ctx, provisioned("orders"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "ResourceInUseException");

    auto deleted = handle_DeleteTable(f.state, f.ctx, {"orders"});
    ASSERT_TRUE(deleted) << deleted.error().debug();
    EXPECT_EQ(deleted->table_status, "DELETING");
    auto gone = handle_DescribeTable(f.state, f.ctx, {"orders"});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "ResourceNotFoundException");
    ASSERT_TRUE(f.create("orders"));
}

TEST(DynamoTables, GlobalIndexUpdates) {
    Fixture f;
    ASSERT_TRUE(f.create("orders"));
    auto update = [&](std::vector<GlobalSecondaryIndexUpdate> updates) {
        UpdateTableInput u;
        u.table_name = "orders";
        u.global_secondary_index_updates = std::move(updates);
        return handle_UpdateTable(f.state, f.ctx, std::move(u));
    };
    auto create = [](std::string name, std::vector<KeySchemaElement> ks) {
        GlobalSecondaryIndexUpdate u;
        u.create = CreateGlobalSecondaryIndexAction{std::move(name), std::move(ks), {}, {{}, "ALL"}, {}, {}};
        return u;
    };
    auto del = [](std::string name) {
        GlobalSecondaryIndexUpdate u;
        u.delete_ = DeleteGlobalSecondaryIndexAction{std::move(name)};
        return u;
    };
    // Two creates of one name: refused, and neither stays.
    auto dup = update({create("x", {{"a", "HASH"}}), create("x", {{"a", "HASH"}})});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "One or more parameter values were invalid: Index already exists: x");
    // An index whose key schema CreateTable would refuse is refused here too.
    auto empty_keys = update({create("y", {})});
    ASSERT_FALSE(empty_keys);
    EXPECT_EQ(empty_keys.error().message,
              "1 validation error detected: Value 'y' at 'keySchema' failed to satisfy constraint: Member must have "
              "length less than or equal to 2");
    auto three = update({create("g1", {{"a", "HASH"}}), create("g2", {{"b", "HASH"}}), create("g3", {{"c", "HASH"}})});
    ASSERT_TRUE(three) << three.error().debug();
    ASSERT_EQ(three->global_secondary_indexes.size(), 3u);
    auto removed = update({del("g2")});
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->global_secondary_indexes.size(), 2u);
    EXPECT_EQ(removed->global_secondary_indexes[0].index_name, "g1");
    EXPECT_EQ(removed->global_secondary_indexes[1].index_name, "g3");
    auto missing = update({del("G1")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Requested resource not found: Index: G1 not found");
    // The indexes survive a reload.
    auto described = handle_DescribeTable(f.state, f.ctx, {"orders"});
    ASSERT_EQ(described->global_secondary_indexes.size(), 2u);
}

TEST(DynamoTables, ListTablesPages) {
    Fixture f;
    for (const char* n : {"ccc", "aaa", "bbb"}) ASSERT_TRUE(f.create(n));
    core::RequestContext other = f.ctx;
    other.region = "eu-west-1";
    ASSERT_TRUE(handle_CreateTable(f.state, other, [] {
        CreateTableInput in;
        in.table_name = "elsewhere";
        in.billing_mode = "PAY_PER_REQUEST";
        in.key_schema = {{"pk", "HASH"}};
        in.attribute_definitions = {{"pk", "S"}};
        return in;
    }()));
    auto page = handle_ListTables(f.state, f.ctx, ListTablesInput{std::nullopt, 2});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->table_names, (std::vector<std::string>{"aaa", "bbb"}));
    EXPECT_EQ(page->last_evaluated_table_name, "bbb");
    auto rest = handle_ListTables(f.state, f.ctx, ListTablesInput{"bbb", std::nullopt});
    EXPECT_EQ(rest->table_names, (std::vector<std::string>{"ccc"}));
    EXPECT_FALSE(rest->last_evaluated_table_name);
    auto exact = handle_ListTables(f.state, f.ctx, ListTablesInput{std::nullopt, 3});
    EXPECT_FALSE(exact->last_evaluated_table_name);
    for (auto [limit, words] : {std::pair{0, "greater than or equal to 1"}, std::pair{101, "less than or equal to 100"}}) {
        auto r = handle_ListTables(f.state, f.ctx, ListTablesInput{std::nullopt, limit});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "1 validation error detected: Value '" + std::to_string(limit) +
                                         "' at 'limit' failed to satisfy constraint: Member must have value " + words);
    }
}

TEST(DynamoTables, ResetEmptiesEverything) {
    Fixture f;
    ASSERT_TRUE(f.create("orders"));
    ASSERT_TRUE(reset_all(f.state));
    auto r = handle_ListTables(f.state, f.ctx, {});
    EXPECT_TRUE(r->table_names.empty());
    ASSERT_TRUE(f.create("orders"));
}

}  // namespace
}  // namespace velk::dynamodb

namespace velk::dynamodb {
namespace {

TEST(DynamoTables, DescriptionsOfSettings) {
    testing::Fixture f;
    struct Case {
        const char* region;
        const char* arn_prefix;
    } regions[] = {{"cn-north-1", "arn:aws-cn:dynamodb:cn-north-1:"},
                   {"us-gov-west-1", "arn:aws-us-gov:dynamodb:us-gov-west-1:"},
                   {"us-gov", "arn:aws:dynamodb:us-gov:"}};
    for (const auto& c : regions) {
        core::RequestContext ctx = f.ctx;
        ctx.region = c.region;
        CreateTableInput in;
        in.table_name = "settings";
        in.key_schema = {{"pk", "HASH"}};
        in.attribute_definitions = {{"pk", "S"}};
        in.provisioned_throughput = ProvisionedThroughput{1, 2};
        in.stream_specification = StreamSpecification{true, "KEYS_ONLY"};
        in.sse_specification = SSESpecification{true, std::nullopt, std::nullopt};
        in.table_class = "STANDARD";
        auto d = handle_CreateTable(f.state, ctx, in);
        ASSERT_TRUE(d) << c.region;
        EXPECT_TRUE(d->table_arn.starts_with(c.arn_prefix)) << d->table_arn;
        ASSERT_TRUE(d->latest_stream_label);
        EXPECT_EQ(*d->latest_stream_arn, d->table_arn + "/stream/" + *d->latest_stream_label);
        EXPECT_EQ(d->latest_stream_label->size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
        ASSERT_TRUE(d->sse_description);
        EXPECT_EQ(d->sse_description->sse_type, "KMS");
        EXPECT_EQ(d->sse_description->status, "ENABLED");
        EXPECT_EQ(d->table_class_summary->table_class, "STANDARD");
        EXPECT_FALSE(d->deletion_protection_enabled);

        // A stream switched off drops the stream members.
        UpdateTableInput u;
        u.table_name = "settings";
        u.stream_specification = StreamSpecification{false, std::nullopt};
        auto off = handle_UpdateTable(f.state, ctx, u);
        ASSERT_TRUE(off);
        EXPECT_FALSE(off->latest_stream_arn);
        EXPECT_FALSE(off->stream_specification);
    }
}

}  // namespace
}  // namespace velk::dynamodb
