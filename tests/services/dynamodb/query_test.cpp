#include "services/dynamodb/query.h"

#include "ops_util.h"
#include "services/dynamodb/operations_more.h"
#include "test_util.h"

#include <set>

namespace velk::dynamodb::query {
namespace {

using dynamodb::testing::J;
using dynamodb::testing::M;
using dynamodb::testing::T;

const TableKeys kKeys{{"pk", "S"}, KeyAttribute{"sk", "N"}};

// The analysed condition as text ("pk=<value> sk<op><value>"), or the error.
std::string analyse(std::string_view text, std::string_view values = R"({":p":{"S":"a"},":n":{"N":"1"},":m":{"N":"2"}})",
                    std::map<std::string, std::string> names = {}) {
    expr::ExpressionAttributes attrs;
    if (!names.empty()) attrs.names = names;
    std::map<std::string, AttributeValue> vals;
    const auto parsed = J(values);
    for (const auto& kv : parsed.as_object()) vals.emplace(std::string(kv.key()), kv.value());
    attrs.values = vals;
    auto cond = expr::parse_condition_expression(text, "KeyConditionExpression", attrs);
    if (!cond) return "parse: " + cond.error();
    auto kc = analyze_key_condition_expression(*cond, kKeys, &vals);
    if (!kc) return kc.error().message;
    std::string out = "pk=" + T(kc->hash_value);
    if (!kc->range) return out;
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    if (auto* c = std::get_if<Compare>(&*kc->range)) return out + " sk" + ops[static_cast<int>(c->op)] + T(c->value);
    if (auto* b = std::get_if<Between>(&*kc->range)) return out + " sk between " + T(b->low) + "," + T(b->high);
    return out + " sk begins " + T(std::get<BeginsWith>(*kc->range).prefix);
}

TEST(DynamoKeyCondition, ExpressionForms) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"pk = :p", R"(pk={"S":"a"})"},
        {":p = pk", R"(pk={"S":"a"})"},
        {"pk = :p AND sk <> :n", R"(pk={"S":"a"} sk<>{"N":"1"})"},
        {":n < sk AND pk = :p", R"(pk={"S":"a"} sk>{"N":"1"})"},
        {":n >= sk AND pk = :p", R"(pk={"S":"a"} sk<={"N":"1"})"},
        {"pk = :p AND sk BETWEEN :m AND :n", R"(pk={"S":"a"} sk between {"N":"2"},{"N":"1"})"},
        {"(pk = :p) AND (sk = :n)", R"(pk={"S":"a"} sk={"N":"1"})"},
        {"pk = :p OR sk = :n", "Invalid KeyConditionExpression: Operator not supported: OR"},
        {"pk = :p AND NOT sk = :n", "Invalid KeyConditionExpression: Operator not supported: NOT"},
        {"pk = :p AND pk = :p", "Invalid KeyConditionExpression: Multiple conditions on the same key"},
        {"pk = :p AND sk > :n AND sk < :m",
         "Invalid KeyConditionExpression: The KeyConditionExpression contains multiple conditions on the same key "
         "attribute"},
        {"sk = :n", "Query condition missed key schema element: pk"},
        {"attr1 = :n AND pk = :p", "Query condition missed key schema element: pk"},
        {"pk <> :p", "Query key condition not supported"},
        {"begins_with(pk, :p)", "Query key condition not supported"},
        {"pk = :p AND contains(sk, :n)", "Invalid KeyConditionExpression: Invalid function name; function: contains"},
        {"pk = :p AND begins_with(sk, :n)",
         "Invalid KeyConditionExpression: Incorrect operand type for operator or function; operator or function: "
         "begins_with, operand type: N"},
        {"pk = attr1", "Invalid KeyConditionExpression: Syntax error; key conditions must compare a key attribute to a value"},
        {"size(pk) = :p", "Invalid KeyConditionExpression: Syntax error; key conditions must compare a key attribute to a value"},
        {"pk = :n", "One or more parameter values were invalid: Condition parameter type does not match schema type"},
        {"pk IN (:p)", "Invalid KeyConditionExpression: Syntax error"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(analyse(text), want) << text;
    EXPECT_EQ(analyse("#k = :p", R"({":p":{"S":"a"}})", {{"#k", "pk"}}), R"(pk={"S":"a"})");
}

TEST(DynamoKeyCondition, LegacyForms) {
    auto run = [](std::string_view json) -> std::string {
        std::map<std::string, LegacyCondition> conds;
        const auto parsed = J(json);
        for (const auto& kv : parsed.as_object()) {
            LegacyCondition c;
            c.op = std::string(kv.value().at("op").as_string());
            for (const auto& v : kv.value().at("values").as_array()) c.values.push_back(v);
            conds.emplace(std::string(kv.key()), std::move(c));
        }
        auto kc = analyze_key_conditions(conds, kKeys);
        if (!kc) return kc.error().message;
        return T(kc->hash_value) + (kc->range ? " +range" : "");
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"pk":{"op":"EQ","values":[{"S":"a"},{"S":"b"}]}})", R"({"S":"a"})"},
        {R"({"pk":{"op":"EQ","values":[{"S":"a"}]},"sk":{"op":"BETWEEN","values":[{"N":"1"},{"N":"2"}]}})",
         R"({"S":"a"} +range)"},
        {R"({"pk":{"op":"eq","values":[{"S":"a"}]}})", "Query key condition not supported"},
        {R"({"pk":{"op":"EQ","values":[]}})",
         "One or more parameter values were invalid: Invalid number of argument(s) for the EQ ComparisonOperator"},
        {R"({"pk":{"op":"EQ","values":[{"S":"a"}]},"sk":{"op":"NE","values":[{"N":"1"}]}})",
         "Query key condition not supported: NE"},
        {R"({"pk":{"op":"EQ","values":[{"S":"a"}]},"sk":{"op":"BETWEEN","values":[{"N":"1"}]}})",
         "Query key condition not supported: BETWEEN"},
        {R"({"a":{"op":"EQ","values":[{"S":"x"}]},"pk":{"op":"EQ","values":[{"S":"a"}]}})",
         "Query condition missed key schema element"},
        {R"({"sk":{"op":"EQ","values":[{"N":"1"}]}})", "Query condition missed key schema element: pk"},
    };
    for (const auto& [json, want] : cases) EXPECT_EQ(run(json), want) << json;
}

TEST(DynamoKeyCondition, PrefixSuccessor) {
    EXPECT_EQ(prefix_successor("ab\xff"), std::optional<std::string>("ac"));
    EXPECT_EQ(prefix_successor("a"), std::optional<std::string>("b"));
    EXPECT_EQ(prefix_successor(std::string("\x00\xff", 2)), std::optional<std::string>("\x01"));
    EXPECT_EQ(prefix_successor("\xff\xff"), std::nullopt);
    EXPECT_EQ(prefix_successor(""), std::nullopt);
}

TEST(DynamoScanSegments, FnvAssignmentPartitionsTheKeys) {
    // 64-bit FNV-1a of "a" is 0xaf63dc4c8601ec8c.
    EXPECT_EQ(segment_of("a", 1000), 0xaf63dc4c8601ec8cULL % 1000);
    EXPECT_EQ(segment_of("", 7), 0xcbf29ce484222325ULL % 7);
    std::set<std::uint32_t> used;
    for (int i = 0; i < 200; ++i) {
        auto seg = segment_of("key" + std::to_string(i), 4);
        ASSERT_LT(seg, 4u);
        used.insert(seg);
    }
    EXPECT_EQ(used.size(), 4u);
}

// Paging keeps its place by key: items written behind the cursor between
// pages never show up, items ahead do, and nothing is repeated.
TEST(DynamoQueryPaging, PagesNeitherSkipNorRepeatUnderWrites) {
    dynamodb::testing::Fixture f;
    ASSERT_TRUE(f.create("paged", "N").has_value());
    auto put = [&](int sk) {
        PutItemInput in;
        in.table_name = "paged";
        in.item = M(R"({"pk":{"S":"p"},"sk":{"N":")" + std::to_string(sk) + R"("}})");
        ASSERT_TRUE(handle_PutItem(f.state, f.ctx, in).has_value());
    };
    for (int i = 0; i < 6; ++i) put(i * 10);
    std::vector<int> seen;
    ValueMap start;
    for (int page = 0; page < 20; ++page) {
        QueryInput q;
        q.table_name = "paged";
        q.key_condition_expression = "pk = :p";
        q.expression_attribute_values = M(R"({":p":{"S":"p"}})");
        q.limit = 2;
        q.exclusive_start_key = start;
        auto r = handle_Query(f.state, f.ctx, q);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        for (const auto& item : r->items) seen.push_back(std::stoi(std::string(item.at("sk").at("N").as_string())));
        if (r->last_evaluated_key.empty()) break;
        start = r->last_evaluated_key;
        const int last = std::stoi(std::string(start.at("sk").at("N").as_string()));
        put(last - 1);
        put(last + 1);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 10, 11, 20, 21, 30, 31, 40, 41, 50}));
}

TEST(DynamoBatch, FailedBatchWritesNothing) {
    dynamodb::testing::Fixture f;
    ASSERT_TRUE(f.create("batch").has_value());
    BatchWriteItemInput in;
    for (std::string_view item : {R"({"pk":{"S":"a"}})", R"({"pk":{"S":"b"}})", R"({"pk":{"S":"c"},"n":{"N":"x"}})"}) {
        WriteRequest w;
        w.put_request = PutRequest{M(item)};
        in.request_items["batch"].push_back(std::move(w));
    }
    auto r = handle_BatchWriteItem(f.state, f.ctx, in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "ValidationException");
    ScanInput scan;
    scan.table_name = "batch";
    auto all = handle_Scan(f.state, f.ctx, scan);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->count, 0);
}

}  // namespace
}  // namespace velk::dynamodb::query
