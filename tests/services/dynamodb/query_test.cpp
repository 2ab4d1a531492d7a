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

// How many items of `size` bytes a page takes from `available` under `limit`.
std::size_t page_items(std::optional<std::size_t> limit, std::uint64_t size, std::size_t available) {
    PageBudget budget(limit);
    std::size_t taken = 0;
    while (taken < available && !budget.full()) {
        budget.take(size);
        ++taken;
    }
    return taken;
}

TEST(DynamoPageBudget, StopsAtTheLimitOrOnceOneMegabyteIsRead) {
    struct Case {
        std::optional<std::size_t> limit;
        std::uint64_t size;
        std::size_t available, want;
    };
    const Case cases[] = {
        {std::nullopt, 100'000, 50, 11},  // 1,000,000 bytes after ten items: the eleventh reaches 1 MB
        {5, 100'000, 50, 5},              // the limit first
        {20, 100'000, 50, 11},            // 1 MB first
        {11, 100'000, 50, 11},            // both at once
        {std::nullopt, 100'000, 7, 7},    // the items run out first
        {std::nullopt, 1024, 5000, 1024}, // exactly 1 MB
        {std::nullopt, 1023, 5000, 1026}, // 1,025 items fall one byte short
        {std::nullopt, 3 << 20, 4, 1},    // an item over 1 MB still makes a page
        {1, 0, 9, 1},
        {std::nullopt, 0, 9, 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_items(c.limit, c.size, c.available), c.want)
            << "limit " << (c.limit ? std::to_string(*c.limit) : "none") << " size " << c.size;
}

// Every read form cuts its pages at 1 MB of items read (before the filter)
// or at its Limit, answers where to go on, and its pages together hold
// every item once.
TEST(DynamoQueryPaging, PagesStopOnceOneMegabyteOfItemsIsRead) {
    dynamodb::testing::Fixture f;
    CreateTableInput table;
    table.table_name = "big";
    table.billing_mode = "PAY_PER_REQUEST";
    table.key_schema = {{"pk", "HASH"}, {"sk", "RANGE"}};
    table.attribute_definitions = {{"pk", "S"}, {"sk", "N"}, {"g", "S"}};
    GlobalSecondaryIndex by_g;
    by_g.index_name = "by_g";
    by_g.key_schema = {{"g", "HASH"}, {"sk", "RANGE"}};
    by_g.projection.projection_type = "ALL";
    table.global_secondary_indexes.push_back(by_g);
    ASSERT_TRUE(handle_CreateTable(f.state, f.ctx, table).has_value());
    constexpr int kItems = 25;
    const std::string data(100'000, 'x');  // about 100 KB an item: 11 items reach 1 MB
    for (int i = 0; i < kItems; ++i) {
        PutItemInput in;
        in.table_name = "big";
        in.item = M(R"({"pk":{"S":"p"},"sk":{"N":")" + std::to_string(i) + R"("},"g":{"S":"g"},"data":{"S":")" + data +
                    R"("}})");
        ASSERT_TRUE(handle_PutItem(f.state, f.ctx, in).has_value());
    }

    struct Form {
        std::string name;
        bool query = false;
        std::optional<std::string> index;
        std::optional<std::int32_t> limit;
        std::optional<std::string> filter;  // matches no item
        std::optional<std::string> select;
        std::optional<std::pair<int, int>> segment;
        std::size_t full_page;  // items read by every page but the last
    };
    const Form forms[] = {
        {"scan", false, {}, {}, {}, {}, {}, 11},
        {"query", true, {}, {}, {}, {}, {}, 11},
        {"index query", true, "by_g", {}, {}, {}, {}, 11},
        {"index scan", false, "by_g", {}, {}, {}, {}, 11},
        {"scan with limit", false, {}, 4, {}, {}, {}, 4},
        {"query with larger limit", true, {}, 20, {}, {}, {}, 11},
        {"filtered scan", false, {}, {}, "attribute_exists(missing_attr)", {}, {}, 11},
        {"counting query", true, {}, {}, {}, "COUNT", {}, 11},
        {"segment 0 of 1", false, {}, {}, {}, {}, std::pair{0, 1}, 11},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        std::multiset<std::string> seen;
        ValueMap start;
        int pages = 0;
        for (;; ++pages) {
            ASSERT_LT(pages, 10);
            core::Result<QueryOutput> r = core::fail(validation_error("unset"));
            if (form.query) {
                QueryInput q;
                q.table_name = "big";
                q.index_name = form.index;
                q.key_condition_expression = form.index ? "g = :v" : "pk = :v";
                q.expression_attribute_values = M(form.index ? R"({":v":{"S":"g"}})" : R"({":v":{"S":"p"}})");
                q.limit = form.limit;
                q.filter_expression = form.filter;
                q.select = form.select;
                q.exclusive_start_key = start;
                r = handle_Query(f.state, f.ctx, q);
            } else {
                ScanInput s;
                s.table_name = "big";
                s.index_name = form.index;
                s.limit = form.limit;
                s.filter_expression = form.filter;
                s.select = form.select;
                if (form.segment) {
                    s.segment = form.segment->first;
                    s.total_segments = form.segment->second;
                }
                s.exclusive_start_key = start;
                auto scanned = handle_Scan(f.state, f.ctx, s);
                if (!scanned) r = core::fail(std::move(scanned.error()));
                else r = QueryOutput{std::nullopt, scanned->count, std::move(scanned->items), std::move(scanned->last_evaluated_key),
                                     scanned->scanned_count};
            }
            ASSERT_TRUE(r.has_value()) << r.error().message;
            if (form.filter) {
                EXPECT_EQ(r->count, 0);
                EXPECT_TRUE(r->items.empty());
            } else {
                EXPECT_EQ(r->count, r->scanned_count);
            }
            for (const auto& item : r->items) seen.insert(std::string(item.at("sk").at("N").as_string()));
            if (r->last_evaluated_key.empty()) {
                EXPECT_LE(static_cast<std::size_t>(r->scanned_count), form.full_page);
                EXPECT_EQ(static_cast<std::size_t>(pages) * form.full_page + r->scanned_count,
                          static_cast<std::size_t>(kItems));
                break;
            }
            EXPECT_EQ(static_cast<std::size_t>(r->scanned_count), form.full_page);
            if (!form.filter && !form.select) {
                const auto& last = r->items.back();
                EXPECT_EQ(T(r->last_evaluated_key.at("sk")), T(last.at("sk")));
            }
            start = r->last_evaluated_key;
        }
        if (!form.filter && !form.select) {
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(kItems));
            EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kItems));
        }
    }
}

// An index read finds its key attributes in each stored item's text without
// building the item; awkward names and values around them change nothing.
TEST(DynamoQueryPaging, IndexReadsFindKeysAmongAwkwardAttributes) {
    dynamodb::testing::Fixture f;
    const std::string g = "g\"\\\x01}";  // quote, backslash, control byte, brace
    CreateTableInput table;
    table.table_name = "awkward";
    table.billing_mode = "PAY_PER_REQUEST";
    table.key_schema = {{"pk", "HASH"}};
    table.attribute_definitions = {{"pk", "S"}, {g, "S"}, {"n", "N"}};
    GlobalSecondaryIndex ix;
    ix.index_name = "ix";
    ix.key_schema = {{g, "HASH"}, {"n", "RANGE"}};
    ix.projection.projection_type = "KEYS_ONLY";
    table.global_secondary_indexes.push_back(ix);
    ASSERT_TRUE(handle_CreateTable(f.state, f.ctx, table).has_value());
    const std::string gj = R"("g\"\\\u0001}")";  // `g` as a JSON string
    const std::string items[] = {
        R"({"pk":{"S":"a"},)" + gj + R"(:{"S":"x"},"n":{"N":"2"}})",
        R"({"pk":{"S":"b"},"a\"":{"S":"}]\",{\"n\":{\"N\":\"0\"}}"},)" + gj + R"(:{"S":"x"},"n":{"N":"1"}})",
        R"({"pk":{"S":"c"},"m":{"M":{"n":{"N":"9"},"l":{"L":[{"S":"]"},{"M":{}}]}}},)" + gj +
            R"(:{"S":"x"},"n":{"N":"3"},"z":{"BOOL":true}})",
        R"({"pk":{"S":"d"},)" + gj + R"(:{"S":"y"},"n":{"N":"0"}})",
        R"({"pk":{"S":"e"},"n":{"N":"0"}})",  // not in the index
    };
    for (const auto& item : items) {
        PutItemInput in;
        in.table_name = "awkward";
        in.item = M(item);
        auto r = handle_PutItem(f.state, f.ctx, in);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    QueryInput q;
    q.table_name = "awkward";
    q.index_name = "ix";
    q.key_condition_expression = "#g = :x AND n >= :one";
    q.expression_attribute_names = {{"#g", g}};
    q.expression_attribute_values = M(R"({":x":{"S":"x"},":one":{"N":"1"}})");
    auto r = handle_Query(f.state, f.ctx, q);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> pks;
    for (const auto& item : r->items) pks.emplace_back(item.at("pk").at("S").as_string());
    EXPECT_EQ(pks, (std::vector<std::string>{"b", "a", "c"}));
    ScanInput scan;
    scan.table_name = "awkward";
    scan.index_name = "ix";
    auto all = handle_Scan(f.state, f.ctx, scan);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_EQ(all->count, 4);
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
