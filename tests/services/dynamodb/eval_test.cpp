#include "services/dynamodb/eval.h"

#include "test_util.h"

namespace velk::dynamodb::eval {
namespace {

using dynamodb::testing::J;
using dynamodb::testing::O;
using dynamodb::testing::T;

// Values shared by the tables below.
std::map<std::string, AttributeValue> values() {
    std::map<std::string, AttributeValue> v;
    const std::pair<const char*, const char*> defs[] = {
        {":s", R"({"S":"abc"})"},     {":n1", R"({"N":"1"})"},        {":n10", R"({"N":"10"})"},
        {":n5", R"({"N":"5"})"},      {":n1_0", R"({"N":"1.0"})"},    {":sn", R"({"S":"5"})"},
        {":tS", R"({"S":"S"})"},      {":tstr", R"({"S":"string"})"}, {":pre", R"({"S":"ab"})"},
        {":zero", R"({"N":"0"})"},    {":one", R"({"N":"1"})"},       {":more", R"({"L":[{"S":"c"}]})"},
        {":ns1", R"({"NS":["1.0","2"]})"}, {":ss", R"({"SS":["x"]})"}, {":big", R"({"N":"1E+125"})"},
        {":negbig", R"({"N":"-9E+125"})"}, {":p1", R"({"N":"0.1"})"}, {":p2", R"({"N":"0.2"})"},
        {":v", R"({"S":"v"})"},       {":w", R"({"S":"w"})"},         {":empty", R"({"L":[]})"},
    };
    for (const auto& [k, text] : defs) v[k] = J(text);
    return v;
}

const Item kItem = O(R"({
  "pk":{"S":"k"}, "s":{"S":"abcdef"}, "h":{"S":"héllo"}, "n":{"N":"1"}, "b":{"B":"AQID"},
  "ss":{"SS":["x","y"]}, "ns":{"NS":["1","2"]}, "l":{"L":[{"N":"1.0"},{"S":"a"}]},
  "m":{"M":{"k":{"BOOL":true},"deep":{"M":{"x":{"N":"3"}}}}}, "nul":{"NULL":true}
})");

struct CondCase {
    const char* expression;
    std::string outcome;  // "true", "false" or the message
};

TEST(DynamoEval, Conditions) {
    const auto vals = values();
    const std::string p = "Invalid ConditionExpression: ";
    const CondCase cases[] = {
        {"attribute_exists(pk)", "true"},
        {"attribute_not_exists(gone)", "true"},
        {"gone = :s", "false"},
        {"gone <> :s", "true"},
        {"s < :n1", "false"},
        {"n = :n1_0", "true"},
        {"n < :n10", "true"},
        {"size(gone) > :n1", "false"},
        {"size(gone) <> :n1", "true"},
        {"size(h) = :n10", "false"},
        {"size(ss) = :n1", "false"},
        {"size(m) > :n1", "true"},
        // A stored Number has no size: the comparison is false, not a fault;
        // a Number the request gives is one.
        {"size(n) > :n1", "false"},
        {"size(:n1) > :n1", p + "Incorrect operand type for operator or function; operator or function: size, operand type: N"},
        {"n BETWEEN :n10 AND :n5",
         p + "The BETWEEN operator requires upper bound to be greater than or equal to lower bound; lower bound operand: "
             "AttributeValue: {N:10}, upper bound operand: AttributeValue: {N:5}"},
        {"gone BETWEEN :n10 AND :n5", p + "The BETWEEN operator requires upper bound to be greater than or equal to "
                                             "lower bound; lower bound operand: AttributeValue: {N:10}, upper bound "
                                             "operand: AttributeValue: {N:5}"},
        {"n BETWEEN :s AND :n5", "false"},
        {"n BETWEEN :zero AND :n5", "true"},
        {"n IN (:s, :n1_0)", "true"},
        {"gone IN (:n1)", "false"},
        {"gone IN (:n1, :undefined)", p + "An expression attribute value used in expression is not defined; attribute value: :undefined"},
        {"attribute_type(s, :tS)", "true"},
        {"attribute_type(gone, :tS)", "false"},
        {"attribute_type(s, :tstr)", "One or more parameter values were invalid: Invalid attribute type name found: string"},
        {"attribute_type(s, :n1)", p + "Incorrect operand type for operator or function; operator or function: attribute_type, operand type: N"},
        {"begins_with(s, :pre)", "true"},
        {"begins_with(gone, :n1)", p + "Incorrect operand type for operator or function; operator or function: begins_with, operand type: N"},
        {"begins_with(s, :nothing_here)", p + "An expression attribute value used in expression is not defined; attribute value: :nothing_here"},
        {"begins_with(s, gone)", "false"},
        {"contains(s, :s)", "true"},
        {"contains(ss, :n1)", "false"},
        {"contains(ns, :n1_0)", "true"},
        {"contains(l, :n1)", "true"},
        {"contains(n, :n1)", "false"},
        {"attribute_exists(:s)", p + "Operator or function requires a document path; operator or function: attribute_exists"},
        {"attribute_exists(a, b)", p + "Incorrect number of operands for operator or function; operator or function: attribute_exists, number of operands: 2"},
        {"NOT size(n) > :n1", "true"},
        {"pk = :s OR size(n) > :n1", "false"},
        {"attribute_exists(pk) OR size(n) > :n1", "true"},
        {"m.deep.x > :n1 AND l[1] = :pre", "false"},
        {"m.deep.x > :n1 AND l[0] = :n1", "true"},
        {"l[5] = :n1", "false"},
    };
    for (const auto& c : cases) {
        expr::ExpressionAttributes attrs;
        attrs.values = vals;
        attrs.values->erase(":undefined");
        auto cond = expr::parse_condition_expression(c.expression, "ConditionExpression", attrs);
        if (!cond) {
            EXPECT_EQ(cond.error(), c.outcome) << c.expression;
            continue;
        }
        EvalContext ctx{vals, "ConditionExpression"};
        auto r = evaluate_condition(ctx, kItem, *cond);
        std::string got = r ? (*r ? "true" : "false") : r.error();
        EXPECT_EQ(got, c.outcome) << c.expression;
    }
}

TEST(DynamoEval, CollectPaths) {
    auto paths = [](const char* text) {
        expr::ExpressionAttributes a;
        return *expr::parse_projection_expression(text, a);
    };
    const std::pair<const char*, const char*> cases[] = {
        {"m.k, m.deep.x", R"({"m":{"M":{"deep":{"M":{"x":{"N":"3"}}},"k":{"BOOL":true}}}})"},
        {"l[3]", "{}"},
        {"l[1]", R"({"l":{"L":[{"S":"a"}]}})"},
        {"l[1], l[0]", R"({"l":{"L":[{"S":"a"},{"N":"1.0"}]}})"},
        {"pk, gone", R"({"pk":{"S":"k"}})"},
    };
    for (const auto& [text, result] : cases) EXPECT_EQ(T(collect_paths(kItem, paths(text))), result) << text;
}

struct UpdateCase {
    const char* before;
    const char* expression;
    std::string after;  // the item, or the message
};

TEST(DynamoEval, Updates) {
    const auto vals = values();
    const std::string kType = "An operand in the update expression has an incorrect data type";
    const std::string kPath = "The document path provided in the update expression is invalid for update";
    const UpdateCase cases[] = {
        {R"({})", "SET a = :v, a = :w",
         "Invalid UpdateExpression: Two document paths overlap with each other; must remove or rewrite one of these "
         "paths; path one: [a], path two: [a]"},
        {R"({})", "SET a = :v REMOVE a.b",
         "Invalid UpdateExpression: Two document paths overlap with each other; must remove or rewrite one of these "
         "paths; path one: [a], path two: [a, b]"},
        {R"({"a":{"L":[{"S":"x"},{"S":"y"}]}})", "SET a[0] = :v, a[1] = :w", R"({"a":{"L":[{"S":"v"},{"S":"w"}]}})"},
        {R"({"a":{"S":"1"},"b":{"S":"2"}})", "SET a = b, b = a", R"({"a":{"S":"2"},"b":{"S":"1"}})"},
        {R"({})", "SET n = n + :one", "The provided expression refers to an attribute that does not exist in the item"},
        {R"({})", "SET n = if_not_exists(n, :zero) + :one", R"({"n":{"N":"1"}})"},
        {R"({})", "SET n = :big - :negbig", "Number overflow. Attempting to store a number with magnitude larger than supported range"},
        {R"({})", "SET n = :p1 + :p2", R"({"n":{"N":"0.3"}})"},
        {R"({"l":{"S":"x"}})", "SET l = list_append(l, :more)", kType},
        {R"({"l":{"L":[{"S":"a"}]}})", "SET l = list_append(l, :more)", R"({"l":{"L":[{"S":"a"},{"S":"c"}]}})"},
        {R"({})", "SET l = list_append(if_not_exists(l, :empty), :more)", R"({"l":{"L":[{"S":"c"}]}})"},
        {R"({"l":{"L":[{"S":"a"},{"S":"b"}]}})", "SET l[5] = :v", R"({"l":{"L":[{"S":"a"},{"S":"b"},{"S":"v"}]}})"},
        {R"({"l":{"L":[{"S":"a"}]}})", "SET l[0].x = :v", kPath},
        {R"({})", "SET m.x = :v", kPath},
        {R"({})", "SET n = size(a)", "Invalid UpdateExpression: Invalid function name; function: size"},
        {R"({"l":{"L":[{"S":"0"},{"S":"1"},{"S":"2"},{"S":"3"}]}})", "REMOVE l[0], l[2]", R"({"l":{"L":[{"S":"1"},{"S":"3"}]}})"},
        {R"({"l":{"L":[{"S":"0"},{"S":"1"},{"S":"2"},{"S":"3"}]}})", "REMOVE l[2], l[0]", R"({"l":{"L":[{"S":"1"},{"S":"3"}]}})"},
        {R"({"l":{"L":[{"S":"0"},{"S":"1"}]}})", "REMOVE l[1], l[5]", R"({"l":{"L":[{"S":"0"}]}})"},
        {R"({"a":{"S":"x"}})", "REMOVE gone.x", R"({"a":{"S":"x"}})"},
        {R"({})", "ADD n :p1", R"({"n":{"N":"0.1"}})"},
        {R"({"n":{"N":"1"}})", "ADD n :one", R"({"n":{"N":"2"}})"},
        {R"({"s":{"NS":["1"]}})", "ADD s :ns1", R"({"s":{"NS":["1","2"]}})"},
        {R"({"s":{"SS":["a"]}})", "ADD s :ns1", kType},
        {R"({})", "ADD x :v", kType},
        {R"({"s":{"NS":["1","2"]}})", "DELETE s :ns1", R"({})"},
        {R"({"s":{"NS":["1","2","3"]}})", "DELETE s :ns1", R"({"s":{"NS":["3"]}})"},
        {R"({})", "DELETE s :ns1", R"({})"},
        {R"({"s":{"NS":["1"]}})", "DELETE s :v", kType},
        {R"({})", "ADD m.x :one", kPath},
    };
    for (const auto& c : cases) {
        expr::ExpressionAttributes attrs;
        attrs.values = vals;
        auto u = expr::parse_update_expression(c.expression, attrs);
        ASSERT_TRUE(u) << c.expression << ": " << u.error();
        Item item = O(c.before);
        EvalContext ctx{vals, "UpdateExpression"};
        auto r = apply_update(ctx, item, *u);
        std::string got = r ? T(item) : r.error();
        EXPECT_EQ(got, c.after) << c.expression;
    }
}

TEST(DynamoEval, PathText) {
    expr::DocumentPath p{{false, "a", 0}, {false, "b", 0}, {true, "", 2}};
    EXPECT_EQ(path_text(p), "[a, b, [2]]");
}

}  // namespace
}  // namespace velk::dynamodb::eval
