#include "ops_util.h"
#include "test_util.h"

namespace velk::dynamodb {
namespace {

using testing::Fixture;
using testing::J;
using testing::M;
using testing::O;
using testing::T;

ValueMap values(std::initializer_list<std::pair<const char*, const char*>> defs) {
    ValueMap v;
    for (const auto& [k, text] : defs) v[k] = J(text);
    return v;
}

struct Items : ::testing::Test {
    Fixture f;
    void SetUp() override { ASSERT_TRUE(f.create("orders", "N")); }

    core::Result<WriteItemOutput> put(const char* item, std::optional<std::string> cond = std::nullopt, ValueMap v = {},
                                      std::optional<std::string> rv = std::nullopt) {
        PutItemInput in;
        in.table_name = "orders";
        in.item = M(item);
        in.condition_expression = std::move(cond);
        in.expression_attribute_values = std::move(v);
        in.return_values = std::move(rv);
        return handle_PutItem(f.state, f.ctx, std::move(in));
    }
    std::string get(const char* key) {
        GetItemInput in;
        in.table_name = "orders";
        in.key = M(key);
        auto r = handle_GetItem(f.state, f.ctx, std::move(in));
        if (!r) return r.error().message;
        return !r->item ? "none" : T(*r->item);
    }
    core::Result<UpdateItemOutput> update(const char* expression, ValueMap v, std::optional<std::string> rv = std::nullopt,
                                         std::optional<std::string> cond = std::nullopt) {
        UpdateItemInput in;
        in.table_name = "orders";
        in.key = M(R"({"pk":{"S":"a"},"sk":{"N":"1"}})");
        in.update_expression = expression;
        in.expression_attribute_values = std::move(v);
        in.return_values = std::move(rv);
        in.condition_expression = std::move(cond);
        return handle_UpdateItem(f.state, f.ctx, std::move(in));
    }
};

constexpr const char* kKey = R"({"pk":{"S":"a"},"sk":{"N":"1"}})";

TEST_F(Items, PutGetDeleteRoundTrip) {
    const char* item = R"({"pk":{"S":"a"},"sk":{"N":"1.0"},"b":{"B":"AQID"},"bool":{"BOOL":true},"nul":{"NULL":true},
        "ss":{"SS":["x","y"]},"ns":{"NS":["1","2.5"]},"bs":{"BS":["AQ=="]},"l":{"L":[{"S":"e"},{"N":"-3"}]},
        "m":{"M":{"k":{"S":"v"}}}})";
    ASSERT_TRUE(put(item));
    // 1.0 and 1 name the same key, answered as 1; attributes come back
    // sorted by name.
    std::string item_text = item;
    item_text.replace(item_text.find(R"("1.0")"), 5, R"("1")");
    std::string got = get(kKey);
    EXPECT_EQ(got, T(O(item_text.c_str())));
    auto old = put(R"({"pk":{"S":"a"},"sk":{"N":"1"},"only":{"S":"new"}})", std::nullopt, {}, "ALL_OLD");
    ASSERT_TRUE(old);
    EXPECT_EQ(T(old->attributes), T(O(item_text.c_str())));
    EXPECT_EQ(get(kKey), R"({"only":{"S":"new"},"pk":{"S":"a"},"sk":{"N":"1"}})");

    DeleteItemInput del;
    del.table_name = "orders";
    del.key = M(kKey);
    del.return_values = "ALL_OLD";
    auto d = handle_DeleteItem(f.state, f.ctx, del);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->attributes.empty());
    EXPECT_EQ(get(kKey), "none");
    auto again = handle_DeleteItem(f.state, f.ctx, del);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->attributes.empty());
}

TEST_F(Items, RequestErrors) {
    struct Case {
        const char* item;
        std::optional<std::string> cond;
        ValueMap v;
        std::optional<std::string> rv;
        std::string message;
    } cases[] = {
        {R"({"pk":{"S":"a"}})", {}, {}, {}, "One or more parameter values were invalid: Missing the key sk in the item"},
        {R"({"pk":{"N":"1"},"sk":{"N":"1"}})", {}, {}, {}, "One or more parameter values were invalid: Type mismatch for key pk expected: S actual: N"},
        {kKey, {}, {}, "ALL_NEW", "Return values set to invalid value"},
        {kKey, {}, {}, "all_old", "1 validation error detected: Value 'all_old' at 'returnValues' failed to satisfy constraint: Member must satisfy enum value set: [ALL_NEW, UPDATED_OLD, ALL_OLD, NONE, UPDATED_NEW]"},
        {kKey, {}, values({{":v", R"({"S":"x"})"}}), {}, "ExpressionAttributeValues can only be specified when using expressions: ConditionExpression is null"},
        {kKey, "attribute_exists(pk)", values({{":v", R"({"S":"x"})"}}), {}, "Value provided in ExpressionAttributeValues unused in expressions: keys: {:v}"},
        {kKey, "a = :v", values({{":v", R"({"S":1})"}}), {}, "One or more parameter values were invalid: Supplied AttributeValue is empty, must contain exactly one of the supported datatypes"},
        {R"({"pk":{"S":"a"},"sk":{"N":"1"},"":{"S":"x"}})", {}, {}, {}, "One or more parameter values were invalid: Empty attribute name"},
        {R"({"pk":{"S":"a"},"sk":{"N":"1"},"s":{"SS":[]}})", {}, {}, {}, "One or more parameter values were invalid: An string set  may not be empty"},
        {kKey, "a = :v", {}, {}, "Invalid ConditionExpression: An expression attribute value used in expression is not defined; attribute value: :v"},
    };
    for (const auto& c : cases) {
        auto r = put(c.item, c.cond, c.v, c.rv);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, "ValidationException");
        EXPECT_EQ(r.error().message, c.message);
    }
    PutItemInput missing_table;
    missing_table.table_name = "nope";
    missing_table.item = M(kKey);
    auto r = handle_PutItem(f.state, f.ctx, missing_table);
    EXPECT_EQ(r.error().code, "ResourceNotFoundException");
}

TEST_F(Items, ConditionalWritesLeaveTheItemUntouched) {
    ASSERT_TRUE(put(R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"N":"1"}})", "attribute_not_exists(pk)"));
    auto second = put(R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"N":"2"}})", "attribute_not_exists(pk)");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "ConditionalCheckFailedException");
    EXPECT_EQ(second.error().message, "The conditional request failed");
    auto failed_update = update("SET v = :two", values({{":two", R"({"N":"2"})"}, {":one", R"({"N":"5"})"}}), {}, "v = :one");
    ASSERT_FALSE(failed_update);
    auto bad_update = update("SET v = v + :s", values({{":s", R"({"S":"x"})"}}));
    ASSERT_FALSE(bad_update);
    EXPECT_EQ(bad_update.error().message, "An operand in the update expression has an incorrect data type");
    EXPECT_EQ(get(kKey), R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"N":"1"}})");
}

TEST_F(Items, LegacyExpected) {
    ASSERT_TRUE(put(R"({"pk":{"S":"a"},"sk":{"N":"1"},"a":{"S":"x"}})"));
    auto expect = [&](std::map<std::string, ExpectedAttributeValue> expected, std::optional<std::string> op) {
        PutItemInput in;
        in.table_name = "orders";
        in.item = M(R"({"pk":{"S":"a"},"sk":{"N":"1"},"a":{"S":"x"}})");
        in.expected = std::move(expected);
        in.conditional_operator = std::move(op);
        auto r = handle_PutItem(f.state, f.ctx, std::move(in));
        return r ? std::string("ok") : r.error().message;
    };
    ExpectedAttributeValue absent;
    absent.exists = false;
    ExpectedAttributeValue equals_x;
    equals_x.value = J(R"({"S":"x"})");
    ExpectedAttributeValue equals_y;
    equals_y.value = J(R"({"S":"y"})");
    ExpectedAttributeValue eq_no_args;
    eq_no_args.comparison_operator = "EQ";
    ExpectedAttributeValue lt_number;
    lt_number.comparison_operator = "LT";
    lt_number.attribute_value_list = {J(R"({"N":"1"})")};
    const std::string failed = "The conditional request failed";
    EXPECT_EQ(expect({{"gone", absent}}, std::nullopt), "ok");
    EXPECT_EQ(expect({{"a", absent}}, std::nullopt), failed);
    EXPECT_EQ(expect({{"a", equals_y}, {"gone", absent}}, "OR"), "ok");
    EXPECT_EQ(expect({{"a", equals_y}, {"gone", absent}}, "or"), failed);
    EXPECT_EQ(expect({{"a", equals_x}}, std::nullopt), "ok");
    EXPECT_EQ(expect({{"a", eq_no_args}}, std::nullopt),
              "One or more parameter values were invalid: Invalid number of argument(s) for the comparison operator");
    EXPECT_EQ(expect({{"gone", eq_no_args}}, std::nullopt), failed);
    EXPECT_EQ(expect({{"a", lt_number}}, std::nullopt), failed);
    EXPECT_EQ(expect({{"a", ExpectedAttributeValue{}}}, std::nullopt),
              "One or more parameter values were invalid: Value or Exists must be provided");
    EXPECT_EQ(expect({}, "OR"), "ConditionalOperator can only be used with Expected");
}

TEST_F(Items, UpdateActionsAndReturnValues) {
    auto first = update("SET a = :v, n = if_not_exists(n, :zero) + :one", values({{":v", R"({"S":"x"})"}, {":zero", R"({"N":"0"})"}, {":one", R"({"N":"1"})"}}), "UPDATED_OLD");
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_TRUE(first->attributes.empty());  // a new item has no old values
    auto second = update("SET n = n + :one ADD s :s REMOVE a", values({{":one", R"({"N":"1.5"})"}, {":s", R"({"SS":["p"]})"}}), "UPDATED_NEW");
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(T(second->attributes), R"({"n":{"N":"2.5"},"s":{"SS":["p"]}})");
    auto all_new = update("DELETE s :s", values({{":s", R"({"SS":["p"]})"}}), "ALL_NEW");
    ASSERT_TRUE(all_new);
    EXPECT_EQ(T(all_new->attributes), R"({"n":{"N":"2.5"},"pk":{"S":"a"},"sk":{"N":"1"}})");
    auto key_change = update("SET pk = :v", values({{":v", R"({"S":"x"})"}}));
    ASSERT_FALSE(key_change);
    EXPECT_EQ(key_change.error().message, "One or more parameter values were invalid: Cannot update attribute pk. This attribute is part of the key");
    auto nested_key = update("SET sk.x = :v", values({{":v", R"({"S":"x"})"}}));
    ASSERT_FALSE(nested_key);
    auto remove_all = update("REMOVE n", {});
    ASSERT_TRUE(remove_all);
    EXPECT_EQ(get(kKey), R"({"pk":{"S":"a"},"sk":{"N":"1"}})");
}

TEST_F(Items, LegacyAttributeUpdates) {
    ASSERT_TRUE(put(R"({"pk":{"S":"a"},"sk":{"N":"1"},"a":{"S":"x"},"l":{"L":[{"S":"1"}]}})"));
    UpdateItemInput in;
    in.table_name = "orders";
    in.key = M(kKey);
    in.attribute_updates["a"] = AttributeValueUpdate{"DELETE", {}};
    in.attribute_updates["c"] = AttributeValueUpdate{"PUT", J(R"({"S":"new"})")};
    in.attribute_updates["l"] = AttributeValueUpdate{"ADD", J(R"({"L":[{"S":"2"}]})")};
    in.attribute_updates["n"] = AttributeValueUpdate{"ADD", J(R"({"N":"3"})")};
    ASSERT_TRUE(handle_UpdateItem(f.state, f.ctx, in));
    EXPECT_EQ(get(kKey), R"({"c":{"S":"new"},"l":{"L":[{"S":"1"},{"S":"2"}]},"n":{"N":"3"},"pk":{"S":"a"},"sk":{"N":"1"}})");
    UpdateItemInput bad = in;
    bad.attribute_updates.clear();
    bad.attribute_updates["z"] = AttributeValueUpdate{"put", J(R"({"S":"x"})")};
    EXPECT_EQ(handle_UpdateItem(f.state, f.ctx, bad).error().message,
              "1 validation error detected: Value 'put' at 'attributeUpdates.z.member.action' failed to satisfy "
              "constraint: Member must satisfy enum value set: [ADD, PUT, DELETE]");
    bad.attribute_updates["z"] = AttributeValueUpdate{std::nullopt, {}};
    EXPECT_EQ(handle_UpdateItem(f.state, f.ctx, bad).error().message,
              "One or more parameter values were invalid: Only DELETE action is allowed when no attribute value is specified");
}

TEST_F(Items, ItemSizeLimit) {
    // pk (2 + 1) + sk (2 + 1) + "d" (1) + value: exactly 409600 passes, one byte more fails.
    const std::size_t fixed = 3 + 3 + 1;
    auto item_of = [&](std::size_t value_bytes) {
        ValueMap it = M(kKey);
        it["d"] = boost::json::object{{"S", std::string(value_bytes, 'x')}};
        return it;
    };
    PutItemInput in;
    in.table_name = "orders";
    in.item = item_of(409600 - fixed);
    ASSERT_TRUE(handle_PutItem(f.state, f.ctx, in));
    in.item = item_of(409601 - fixed);
    auto r = handle_PutItem(f.state, f.ctx, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Item size has exceeded the maximum allowed size");
    auto grow = update("SET e = :v", values({{":v", R"({"S":"yy"})"}}));
    ASSERT_FALSE(grow);
    EXPECT_EQ(grow.error().message, "Item size to update has exceeded the maximum allowed size");
}

TEST_F(Items, NestingIsBounded) {
    auto nested = [](int levels) {
        boost::json::value v = boost::json::object{{"S", "leaf"}};
        for (int i = 0; i < levels; ++i) v = boost::json::object{{"M", boost::json::object{{"x", v}}}};
        return v;
    };
    PutItemInput in;
    in.table_name = "orders";
    in.item = M(kKey);
    in.item["deep"] = nested(32);
    ASSERT_TRUE(handle_PutItem(f.state, f.ctx, in));
    in.item["deep"] = nested(33);
    auto r = handle_PutItem(f.state, f.ctx, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Nesting Levels have exceeded supported limits");
    // An update cannot push the stored item past the limit either.
    std::string path = "deep";
    for (int i = 0; i < 32; ++i) path += ".x";  // the leaf string
    auto grow = update(("SET " + path + " = :v").c_str(), {{":v", nested(1)}});
    ASSERT_FALSE(grow);
    EXPECT_EQ(grow.error().message, "Nesting Levels have exceeded supported limits");
    EXPECT_NE(get(kKey), "none");
}

TEST_F(Items, GetItemProjectionsAndCapacity) {
    ASSERT_TRUE(put(R"({"pk":{"S":"a"},"sk":{"N":"1"},"a":{"M":{"b":{"S":"x"},"c":{"S":"y"}}},"d":{"S":"z"}})"));
    GetItemInput in;
    in.table_name = "orders";
    in.key = M(kKey);
    in.projection_expression = "#a.b, d, nothing";
    in.expression_attribute_names = {{"#a", "a"}, {"#unused", "u"}};
    in.return_consumed_capacity = "TOTAL";
    auto r = handle_GetItem(f.state, f.ctx, in);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(r->item);
    EXPECT_EQ(T(*r->item), R"({"a":{"M":{"b":{"S":"x"}}},"d":{"S":"z"}})");
    ASSERT_TRUE(r->consumed_capacity);
    EXPECT_EQ(r->consumed_capacity->capacity_units, 0.5);
    EXPECT_FALSE(r->consumed_capacity->table);
    EXPECT_EQ(r->consumed_capacity->table_name, "orders");
    in.attributes_to_get = {"d"};
    EXPECT_EQ(handle_GetItem(f.state, f.ctx, in).error().message,
              "Can not use both expression and non-expression parameters in the same request: Non-expression "
              "parameters: {AttributesToGet} Expression parameters: {ProjectionExpression}");
    in.projection_expression.reset();
    EXPECT_EQ(handle_GetItem(f.state, f.ctx, in).error().message,
              "ExpressionAttributeNames can only be specified when using expressions: ProjectionExpression is null");
}

TEST_F(Items, AFailedRequestNeverDisablesTheService) {
    // A thrown fault inside a transaction rolls back; the next request is served.
    EXPECT_THROW(f.state.db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        (void)c.execute("DELETE FROM items");
        throw std::runtime_error("fault");
    }),
                 std::runtime_error);
    ASSERT_TRUE(put(R"({"pk":{"S":"a"},"sk":{"N":"1"}})"));
    EXPECT_EQ(get(kKey), R"({"pk":{"S":"a"},"sk":{"N":"1"}})");
}

}  // namespace
}  // namespace velk::dynamodb

namespace velk::dynamodb {
namespace {

TEST(DynamoItemCache, TableChangesReachLaterItemRequests) {
    testing::Fixture f;
    ASSERT_TRUE(f.create("orders"));
    PutItemInput put;
    put.table_name = "orders";
    put.item = testing::M(R"({"pk":{"S":"a"},"g":{"N":"1"}})");
    ASSERT_TRUE(handle_PutItem(f.state, f.ctx, put));  // the table is now cached

    // A new index on g (type S) makes the same item refused.
    UpdateTableInput u;
    u.table_name = "orders";
    u.attribute_definitions = {{"g", "S"}};
    GlobalSecondaryIndexUpdate create;
    create.create = CreateGlobalSecondaryIndexAction{"by-g", {{"g", "HASH"}}, {}, {{}, "ALL"}, {}, {}};
    u.global_secondary_index_updates = {create};
    ASSERT_TRUE(handle_UpdateTable(f.state, f.ctx, u));
    auto refused = handle_PutItem(f.state, f.ctx, put);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "One or more parameter values were invalid: Type mismatch for Index Key g Expected: S Actual: N IndexName: by-g");

    // Recreated with another key type, through its ARN as well.
    ASSERT_TRUE(handle_DeleteTable(f.state, f.ctx, {"orders"}));
    CreateTableInput again;
    again.table_name = "orders";
    again.billing_mode = "PAY_PER_REQUEST";
    again.key_schema = {{"pk", "HASH"}};
    again.attribute_definitions = {{"pk", "N"}};
    ASSERT_TRUE(handle_CreateTable(f.state, f.ctx, again));
    put.table_name = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";
    auto mismatch = handle_PutItem(f.state, f.ctx, put);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "One or more parameter values were invalid: Type mismatch for key pk expected: N actual: S");

    ASSERT_TRUE(reset_all(f.state));
    auto gone = handle_PutItem(f.state, f.ctx, put);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "ResourceNotFoundException");
}

}  // namespace
}  // namespace velk::dynamodb
