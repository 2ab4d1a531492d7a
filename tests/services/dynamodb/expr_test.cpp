#include "services/dynamodb/expr.h"

#include "test_util.h"

namespace velk::dynamodb::expr {
namespace {

using dynamodb::testing::J;

ExpressionAttributes attrs(std::map<std::string, std::string> names, std::vector<std::string> values) {
    ExpressionAttributes a;
    if (!names.empty()) a.names = std::move(names);
    if (!values.empty()) {
        a.values.emplace();
        for (auto& v : values) (*a.values)[v] = J(R"({"S":"x"})");
    }
    return a;
}

// A compact rendering of a condition tree for table-driven checks.
std::string show(const Operand& o);
std::string show_path(const DocumentPath& p) {
    std::string s;
    for (const auto& e : p) {
        if (e.is_index) s += "[" + std::to_string(e.index) + "]";
        else s += (s.empty() ? "" : ".") + e.name;
    }
    return s;
}
std::string show(const Operand& o) {
    if (o.kind == Operand::Kind::Path) return show_path(o.path);
    if (o.kind == Operand::Kind::Value) return o.text;
    std::string s = o.text + "(";
    for (std::size_t i = 0; i < o.args.size(); ++i) s += (i ? "," : "") + show(o.args[i]);
    return s + ")";
}
std::string show(const Condition& c) {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (c.kind) {
        case Condition::Kind::Compare: return show(c.operands[0]) + ops[static_cast<int>(c.op)] + show(c.operands[1]);
        case Condition::Kind::Between:
            return "Between(" + show(c.operands[0]) + "," + show(c.operands[1]) + "," + show(c.operands[2]) + ")";
        case Condition::Kind::In: {
            std::string s = "In(" + show(c.operands[0]);
            for (std::size_t i = 1; i < c.operands.size(); ++i) s += "," + show(c.operands[i]);
            return s + ")";
        }
        case Condition::Kind::And: return "And(" + show(c.children[0]) + "," + show(c.children[1]) + ")";
        case Condition::Kind::Or: return "Or(" + show(c.children[0]) + "," + show(c.children[1]) + ")";
        case Condition::Kind::Not: return "Not(" + show(c.children[0]) + ")";
        case Condition::Kind::Function: {
            std::string s = "F:" + c.name + "(";
            for (std::size_t i = 0; i < c.operands.size(); ++i) s += (i ? "," : "") + show(c.operands[i]);
            return s + ")";
        }
    }
    return "?";
}

TEST(DynamoExpr, Tokens) {
    auto t = tokenize("a <> b", "ConditionExpression");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 4u);
    EXPECT_EQ((*t)[1].kind, TokenKind::Comparator);
    EXPECT_EQ((*t)[1].comparator, Comparator::Ne);
    EXPECT_EQ((*t)[1].pos, 2u);
    EXPECT_EQ((*t)[2].pos, 5u);
    EXPECT_EQ((*t)[3].kind, TokenKind::End);
    EXPECT_EQ((*t)[3].pos, 6u);
    // Positions count characters, not bytes.
    auto u = tokenize("é = :v", "ConditionExpression");
    EXPECT_EQ((*u)[1].pos, 2u);
    auto n = tokenize("a[007]", "ProjectionExpression");
    EXPECT_EQ((*n)[2].kind, TokenKind::Number);
    EXPECT_EQ((*n)[2].number, 7u);
    auto mixed = tokenize("1a", "X");
    EXPECT_EQ((*mixed)[0].kind, TokenKind::Number);
    EXPECT_EQ((*mixed)[1].kind, TokenKind::Ident);
    // Ideographic and no-break spaces are white space.
    EXPECT_TRUE(tokenize("a\u3000=\u00A0:v", "X"));
}

TEST(DynamoExpr, ConditionTrees) {
    auto a = attrs({{"#n", "a.b"}}, {":x", ":y", ":z", ":v", ":w"});
    const std::pair<const char*, const char*> cases[] = {
        {"a = :x OR b = :y AND c = :z", "Or(a=:x,And(b=:y,c=:z))"},
        {"NOT NOT a = :x", "Not(Not(a=:x))"},
        {"attribute_exists(a)", "F:attribute_exists(a)"},
        {"size(a) > :x", "size(a)>:x"},
        {"contains(a, :v) = :w", "contains(a,:v)=:w"},
        {"a IN (:x)", "In(a,:x)"},
        {"a between :x and :y", "Between(a,:x,:y)"},
        {"(a = :x)", "a=:x"},
        {"a.b[2].c <= :x", "a.b[2].c<=:x"},
        {"#n = :x", "a.b=:x"},
        {"a = :x AND b = :y AND c = :z", "And(And(a=:x,b=:y),c=:z)"},
    };
    for (const auto& [text, tree] : cases) {
        auto c = parse_condition_expression(text, "ConditionExpression", a);
        ASSERT_TRUE(c) << text << ": " << c.error();
        EXPECT_EQ(show(*c), tree) << text;
    }
}

TEST(DynamoExpr, SyntaxErrors) {
    auto a = attrs({}, {":x", ":y", ":v", ":w"});
    const std::string p = "Invalid ConditionExpression: ";
    const std::pair<std::string, std::string> cases[] = {
        {"#", p + R"(Syntax error; token: "#", near: "#")"},
        {"a = !b", p + R"(Syntax error; token: "!", near: "!b")"},
        {"a[18446744073709551616]", p + R"(Syntax error; token: "18446744073709551616", near: "1844674407")"},
        {"a = \u200B:x", p + "Syntax error; token: \"\u200B\", near: \"\u200B:x\""},
        {"size(a)", p + "Invalid function name; function: size"},
        {"ATTRIBUTE_EXISTS(a)", p + "Invalid function name; function: ATTRIBUTE_EXISTS"},
        {"a IN ()", p + R"~(Syntax error; token: ")", near: ")")~"},
        {"a BETWEEN :x :y", p + R"(Syntax error; token: ":y", near: ":y")"},
        {"(a) = :x", p + R"~(Syntax error; token: ")", near: ") = :x")~"},
        {"a[x] = :x", p + R"(Syntax error; token: "x", near: "x] = :x")"},
        {"a[", p + R"(Syntax error; token: "<EOF>", near: "")"},
        {"a.", p + R"(Syntax error; token: "<EOF>", near: "")"},
        {"a = :x :y", p + R"(Syntax error; token: ":y", near: ":y")"},
        {"a <= <= b", p + R"(Syntax error; token: "<", near: "<= b")"},
        {"a = :x and b = :y and c", p + R"(Syntax error; token: "<EOF>", near: "")"},
        {"a = :x AND b 12345678901234567890", p + R"(Syntax error; token: "12345678901234567890", near: "123456789012")"},
        {"status = :x", p + "Attribute name is a reserved keyword; reserved keyword: status"},
        {"sIzE = :x", p + "Attribute name is a reserved keyword; reserved keyword: sIzE"},
        {"remove = :x", p + "Attribute name is a reserved keyword; reserved keyword: remove"},
        {"#a = :x", p + "An expression attribute name used in the document path is not defined; attribute name: #a"},
        {"a = :V", p + "An expression attribute value used in expression is not defined; attribute value: :V"},
    };
    for (const auto& [text, message] : cases) {
        auto c = parse_condition_expression(text, "ConditionExpression", a);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error(), message) << text;
    }
    // A name in another script is never reserved.
    EXPECT_TRUE(parse_condition_expression("статус = :x", "ConditionExpression", a));
}

TEST(DynamoExpr, LimitsOfSizeAndNesting) {
    auto a = attrs({}, {":x"});
    std::string deep(65, '(');
    deep += "a = :x" + std::string(65, ')');
    auto r = parse_condition_expression(deep, "ConditionExpression", a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Invalid ConditionExpression: Syntax error; token: \"(\"")) << r.error();
    std::string ok(64, '(');
    ok += "a = :x" + std::string(64, ')');
    EXPECT_TRUE(parse_condition_expression(ok, "ConditionExpression", a));
    std::string nots;
    for (int i = 0; i < 2000; ++i) nots += "NOT ";
    EXPECT_FALSE(parse_condition_expression(nots + "a = :x", "ConditionExpression", a));
    std::string calls;
    for (int i = 0; i < 1000; ++i) calls += "f(";
    EXPECT_FALSE(parse_condition_expression(calls, "ConditionExpression", a));
    std::string huge(5000, ' ');
    auto big = parse_condition_expression(huge + "a = :x", "ConditionExpression", a);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Invalid ConditionExpression: Expression size has exceeded the maximum allowed size; "
                           "expression size: 5006");
}

TEST(DynamoExpr, UpdateExpressions) {
    auto a = attrs({}, {":v", ":z", ":w", ":one", ":set"});
    auto u = parse_update_expression("SET a = :v, b = if_not_exists(b, :z) + :w", a);
    ASSERT_TRUE(u) << u.error();
    ASSERT_EQ(u->set.size(), 2u);
    EXPECT_EQ(u->set[1].value.kind, SetValue::Kind::Plus);
    EXPECT_EQ(show(u->set[1].value.first), "if_not_exists(b,:z)");
    auto v = parse_update_expression("set a = :v remove b, c[1] ADD n :one, s :set DELETE d :set", a);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->remove.size(), 2u);
    EXPECT_EQ(v->add.size(), 2u);
    EXPECT_EQ(v->del.size(), 1u);

    const std::pair<const char*, std::string> errors[] = {
        {"SET a = :v SET b = :w", R"(Invalid UpdateExpression: The "SET" section can only be used once in an update expression;)"},
        {"   ", "Invalid UpdateExpression: The expression can not be empty;"},
        {"SET", R"(Invalid UpdateExpression: Syntax error; token: "<EOF>", near: "")"},
        {"SET a = b + c + d", R"(Invalid UpdateExpression: Syntax error; token: "+", near: "+ d")"},
        {"SET a = :v, REMOVE b", "Invalid UpdateExpression: Attribute name is a reserved keyword; reserved keyword: REMOVE"},
        {"SET a :v", R"(Invalid UpdateExpression: Syntax error; token: ":v", near: ":v")"},
        {"SET _123 = :v", R"(Invalid UpdateExpression: Syntax error; token: "_", near: "_123 = :v")"},
        {"SET a = if_not_exists(a, if_not_exists(b, :v))",
         "Invalid UpdateExpression: The function is not allowed to be used this way in an expression; function: "
         "if_not_exists"},
        {"SET a = :w + list_append(a, list_append(b, :v))",
         "Invalid UpdateExpression: The function is not allowed to be used this way in an expression; function: "
         "list_append"},
    };
    for (const auto& [text, message] : errors) {
        auto r = parse_update_expression(text, a);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
    // One function within the other is allowed.
    EXPECT_TRUE(parse_update_expression("SET a = list_append(if_not_exists(a, :v), :w)", a));
    auto b = attrs({{"#_a", "_a"}}, {":v"});
    EXPECT_TRUE(parse_update_expression("SET #_a = :v", b));
}

TEST(DynamoExpr, Projections) {
    ExpressionAttributes a;
    auto p = parse_projection_expression("a, b.c, d[0]", a);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 3u);
    EXPECT_EQ(parse_projection_expression("a,, b", a).error(),
              R"(Invalid ProjectionExpression: Syntax error; token: ",", near: ", b")");
    EXPECT_EQ(parse_projection_expression("", a).error(),
              R"(Invalid ProjectionExpression: Syntax error; token: "<EOF>", near: "")");
}

TEST(DynamoExpr, UnusedPlaceholders) {
    auto a = attrs({{"#b", "b"}, {"#a", "a"}, {"#c", "c"}}, {":x", ":unused"});
    ASSERT_TRUE(parse_condition_expression("#c = :x", "ConditionExpression", a));
    EXPECT_EQ(check_unused_attribute_placeholders(a).value_or(""),
              "Value provided in ExpressionAttributeNames unused in expressions: keys: {#a, #b}");
    auto b = attrs({}, {":x", ":unused"});
    ASSERT_TRUE(parse_condition_expression("a = :x", "ConditionExpression", b));
    EXPECT_EQ(check_unused_attribute_placeholders(b).value_or(""),
              "Value provided in ExpressionAttributeValues unused in expressions: keys: {:unused}");
}

}  // namespace
}  // namespace velk::dynamodb::expr
