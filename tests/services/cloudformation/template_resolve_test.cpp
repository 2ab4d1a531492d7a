#include "services/cloudformation/template.h"

#include "protocol/json.h"
#include "support/json_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velk::cloudformation {
namespace {

using test_support::js;

std::vector<std::string> order_of(std::string_view resources) {
    auto r = templates::resource_order(js(std::string(R"({"Resources":)") + std::string(resources) + "}"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::vector<std::string>{};
}

std::string order_error(std::string_view tmpl) {
    auto r = templates::resource_order(js(tmpl));
    return r ? "(ordered)" : r.error().message;
}

TEST(ResourceOrder, LayersInByteOrder) {
    EXPECT_EQ(order_of("{}"), std::vector<std::string>{});
    EXPECT_EQ(order_of(R"({"b9":{},"B9":{},"B10":{},"a":{}})"), (std::vector<std::string>{"B10", "B9", "a", "b9"}));
    // The worked example: B, C first, then A, then D.
    EXPECT_EQ(order_of(R"({"A":{"DependsOn":"B"},"B":{},"C":{},"D":{"DependsOn":["A","C"]}})"),
              (std::vector<std::string>{"B", "C", "A", "D"}));
    EXPECT_EQ(order_of(R"({"A":{"Properties":{"x":{"Fn::GetAtt":"B.Arn"}}},"B":{"Properties":{"y":{"Fn::GetAtt":["C","Arn"]}}},"C":{}})"),
              (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(order_of(R"({"A":{"Metadata":{"Ref":"B"}},"B":{"DependsOn":[]}})"), (std::vector<std::string>{"A", "B"}));
}

TEST(ResourceOrder, SubVariables) {
    std::set<std::string> refs;
    templates::collect_references(
        js(R"({"Fn::Sub":["${!Lit}${V}${B.Arn}${AWS::Region}${C}-${D",{"V":{"Ref":"E"}}]})"), refs);
    EXPECT_EQ(refs, (std::set<std::string>{"AWS::Region", "B", "C", "E"}));
    refs.clear();
    templates::collect_references(js(R"({"Fn::Sub":"x${A}y${B"})"), refs);
    EXPECT_EQ(refs, (std::set<std::string>{"A"}));
}

TEST(ResourceOrder, Refusals) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"Resources":[]})", "Resources must be an object"},
        {R"({"Resources":{"A":{"DependsOn":5}}})", "DependsOn must be a string or list"},
        {R"({"Resources":{"A":{"DependsOn":["B",5]},"B":{}}})", "DependsOn must contain logical IDs"},
        {R"({"Resources":{"A":{"DependsOn":["Z","Y"]}}})", "DependsOn requires a resource ID: Y"},
        {R"({"Resources":{"A":{"Properties":{"x":{"Ref":"AWS::Foo"}}}}})", "Unresolved dependency AWS::Foo in resource A"},
        {R"({"Resources":{"A":{"Properties":{"x":{"Ref":"A"}}}}})", "Circular resource dependency"},
        {R"({"Resources":{"A":{"DependsOn":"A"}}})", "Circular resource dependency"},
        {R"({"Resources":{"A":{"DependsOn":"B"},"B":{"Properties":{"x":{"Ref":"A"}}},"C":{"DependsOn":5}}})",
         "DependsOn must be a string or list"},
        {R"({"Parameters":{"P":{}},"Resources":{"A":{"Properties":{"x":{"Ref":"P"},"y":{"Ref":"AWS::NoValue"}}}}})",
         "(ordered)"},
    };
    for (const auto& [tmpl, message] : cases) EXPECT_EQ(order_error(tmpl), message) << tmpl;
}

class Resolve : public ::testing::Test {
protected:
    core::RequestContext request = make_request();
    static core::RequestContext make_request() {
        core::RequestContext r;
        r.account_id = "123456789012";
        r.region = "us-east-1";
        return r;
    }
    TextMap parameters{{"Env", "prod"}, {"AWS::Region", "shadow"}, {"Q", "param-wins"}};
    std::vector<Resource> resources;
    boost::json::value conditions = js(R"({
        "IsProd":{"Fn::Equals":[{"Ref":"Env"},"prod"]},
        "IsDev":{"Fn::Not":[{"Condition":"IsProd"}]},
        "Either":{"Fn::Or":[{"Condition":"IsDev"},{"Condition":"IsProd"}]},
        "Bad":{"Fn::And":[]}})");

    void SetUp() override {
        Resource q;
        q.logical_id = "Q";
        q.physical_id = "https://q";
        Resource b;
        b.logical_id = "B";
        b.physical_id = "bucket-1";
        b.attributes["Arn"] = "arn:aws:s3:::bucket-1";
        b.attributes["A.B"] = 7;
        resources = {q, b};
    }

    templates::ResolveContext ctx() {
        return {request, "stack", "arn:stack/id", parameters, resources, conditions, TextMap{{"shared", "v"}, {"5", "five"}}};
    }
    std::string resolved(std::string_view value) {
        auto r = templates::resolve_intrinsic(ctx(), js(value));
        return r ? protocol::json::write(*r) : "error: " + r.error().message;
    }
};

TEST_F(Resolve, ValuesAndErrors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"Ref":"AWS::Region"})", R"("us-east-1")"},
        {R"({"Ref":"AWS::AccountId"})", R"("123456789012")"},
        {R"({"Ref":"AWS::StackName"})", R"("stack")"},
        {R"({"Ref":"AWS::StackId"})", R"("arn:stack/id")"},
        {R"({"Ref":"AWS::Partition"})", R"("aws")"},
        {R"({"Ref":"AWS::URLSuffix"})", R"("amazonaws.com")"},
        {R"({"Ref":"Env"})", R"("prod")"},
        {R"({"Ref":"Q"})", R"("param-wins")"},
        {R"({"Ref":"B","Other":1})", R"("bucket-1")"},
        {R"({"Ref":"Nope"})", "error: Unresolved Ref: Nope"},
        {R"({"Ref":5})", "error: Ref requires a string"},
        {R"({"Ref":"AWS::NoValue"})", "error: AWS::NoValue is only supported as a property or list item"},
        {R"([1,{"Ref":"AWS::NoValue"},2])", "[1,2]"},
        {R"({"a":{"Ref":"AWS::NoValue"},"b":{"Fn::If":["IsProd",{"Ref":"AWS::NoValue"},1]},"c":{"Fn::If":["IsDev",{"Ref":"AWS::NoValue"},1]}})",
         R"({"c":1})"},
        {R"({"Fn::If":["IsProd",{"Ref":"Env"},"x"],"Ref":"B"})", R"("prod")"},
        {R"({"Fn::If":["Either",{"Fn::If":["IsDev","a","b"]},"c"]})", R"("b")"},
        {R"({"Fn::If":["Missing",1,2]})", "error: Unknown condition: Missing"},
        {R"({"Fn::If":["IsProd",1]})", "error: Fn::If requires [condition, true, false]"},
        {R"({"Fn::If":[1,1,2]})", "error: Fn::If requires a condition name"},
        {R"({"Fn::If":["Bad",1,2]})", "error: Fn::And requires conditions"},
        {R"({"Fn::GetAtt":"B.Arn"})", R"("arn:aws:s3:::bucket-1")"},
        {R"({"Fn::GetAtt":["B","A.B"]})", "7"},
        {R"({"Fn::GetAtt":"B.A.B"})", "7"},
        {R"({"Fn::GetAtt":"BArn"})", "error: GetAtt requires resource.attribute"},
        {R"({"Fn::GetAtt":["B"]})", "error: GetAtt requires resource and attribute"},
        {R"({"Fn::GetAtt":[1,"Arn"]})", "error: GetAtt requires resource ID"},
        {R"({"Fn::GetAtt":["B",1]})", "error: GetAtt requires attribute name"},
        {R"({"Fn::GetAtt":["B","Nope"]})", "error: Unresolved attribute: B.Nope"},
        {R"({"Fn::GetAtt":["Q","Arn"]})", "error: Unresolved attribute: Q.Arn"},
        {R"({"Fn::Sub":"a${!B}c${!}"})", R"("a${B}c${}")"},
        {R"({"Fn::Sub":"$ {Env} $x }"})", R"("$ {Env} $x }")"},
        {R"({"Fn::Sub":"x ${Env"})", "error: Unterminated Sub variable"},
        {R"({"Fn::Sub":"${AWS::Region}-${Env}-${B.Arn}-${B.A.B}"})", R"("us-east-1-prod-arn:aws:s3:::bucket-1-7")"},
        {R"({"Fn::Sub":["${B.Arn}/${N}",{"B.Arn":"var-wins","N":2.0}]})", R"("var-wins/2.0")"},
        {R"({"Fn::Sub":["${Env}",{"Env":{"Ref":"AWS::NoValue"}}]})", R"("prod")"},
        {R"({"Fn::Sub":["${L}",{"L":[1]}]})", "error: Expected a scalar value"},
        {R"({"Fn::Sub":["${L}",5]})", "error: Sub variables must be an object"},
        {R"({"Fn::Sub":[1,{}]})", "error: Sub requires a string"},
        {R"({"Fn::Sub":["a"]})", "error: Sub requires a string or [string, variables]"},
        {R"({"Fn::Sub":"${AWS::NoValue}"})", "error: AWS::NoValue is only supported as a property or list item"},
        {R"({"Fn::Join":["-",[1,true,"x",{"Ref":"Env"}]]})", R"("1-true-x-prod")"},
        {R"({"Fn::Join":["-",[]]})", R"("")"},
        {R"({"Fn::Join":["-",{"Ref":"Env"}]})", "error: Join values must be a list"},
        {R"({"Fn::Join":["-"]})", "error: Join requires [delimiter, values]"},
        {R"({"Fn::Join":["-",[{"Fn::If":["IsProd",{"Ref":"AWS::NoValue"},"a"]}]]})",
         "error: AWS::NoValue is only supported as a property or list item"},
        {R"({"Fn::ImportValue":"shared"})", R"("v")"},
        {R"({"Fn::ImportValue":5})", R"("five")"},
        {R"({"Fn::ImportValue":""})", "error: Fn::ImportValue requires a non-empty export name"},
        {R"({"Fn::ImportValue":"nope"})", "error: No export named nope found in this account and region"},
        // Condition functions outside Conditions are plain objects.
        {R"({"Fn::Equals":[1,1],"Condition":"IsProd"})", R"({"Condition":"IsProd","Fn::Equals":[1,1]})"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(resolved(value), expected) << value;
}

TEST_F(Resolve, PartitionsAndSuffixes) {
    EXPECT_EQ(templates::partition_for_region("us-gov-west-1"), "aws-us-gov");
    EXPECT_EQ(templates::partition_for_region("cn-north-1"), "aws-cn");
    EXPECT_EQ(templates::partition_for_region("us-gov"), "aws");
    EXPECT_EQ(templates::partition_for_region("cn"), "aws");
    EXPECT_EQ(templates::url_suffix_for_region("cn-north-1").size(), 16u);
    EXPECT_EQ(templates::url_suffix_for_region("eu-west-1").size(), 13u);
}

TEST_F(Resolve, Conditions) {
    auto cond = [&](std::string_view def) {
        auto r = templates::resolve_condition(ctx(), js(def));
        return r ? (*r ? std::string("true") : std::string("false")) : "error: " + r.error().message;
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"Fn::Equals":["a","a"]})", "true"},
        {R"({"Fn::Equals":["1",1]})", "false"},
        {R"({"Fn::Equals":[1,1.0]})", "false"},
        {R"({"Fn::Equals":[[1,"a"],[1,"a"]]})", "true"},
        {R"({"Fn::Equals":[{"Ref":"Env"},"prod"]})", "true"},
        {R"({"Fn::Equals":[1]})", "error: Fn::Equals requires two values"},
        {R"({"Fn::Equals":[{"Ref":"AWS::NoValue"},1]})", "error: AWS::NoValue is only supported as a property or list item"},
        {R"({"Fn::And":[]})", "error: Fn::And requires conditions"},
        {R"({"Fn::Or":{}})", "error: Fn::Or requires conditions"},
        {R"({"Fn::Or":[{"Condition":"IsProd"}]})", "true"},
        {R"({"Fn::And":[{"Condition":"IsDev"},"malformed"]})", "false"},
        {R"({"Fn::Or":[{"Condition":"IsProd"},"malformed"]})", "true"},
        {R"({"Fn::And":[{"Condition":"IsProd"},"malformed"]})", "error: A condition must contain exactly one function"},
        {R"({"Fn::Not":[{"Condition":"IsProd"},{"Condition":"IsProd"}]})", "error: Fn::Not requires one condition"},
        {R"({"Fn::Not":[{"Condition":"IsProd"}],"Fn::And":[]})", "error: A condition must contain exactly one function"},
        {R"({})", "error: A condition must contain exactly one function"},
        {R"("IsProd")", "error: A condition must contain exactly one function"},
        {R"({"Equals":[1,1]})", "error: Unsupported condition function: Equals"},
        {R"({"Condition":1})", "error: Condition reference must be a name"},
        {R"({"Condition":"Nope"})", "error: Unknown condition: Nope"},
    };
    for (const auto& [def, expected] : cases) EXPECT_EQ(cond(def), expected) << def;
}

TEST_F(Resolve, RefOfAResourceNotYetProvisioned) {
    resources.clear();
    EXPECT_EQ(resolved(R"({"Ref":"B"})"), "error: Unresolved Ref: B");
}

// Fn::Sub and Fn::Join repeat what they name: a small template can ask for
// gigabytes. Resolution stops before it builds text past the bound.
class ResolveBounds : public Resolve {
protected:
    void SetUp() override {
        Resolve::SetUp();
        parameters["P"] = std::string(40000, 'p');
    }
    static std::string repeated(std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    }
    std::string bounded(std::string_view value, templates::StackBudget& budget, std::string_view subject = "resource Q") {
        auto r = templates::resolve_bounded(ctx(), js(value), subject, budget);
        if (!r) return "error: " + r.error().message;
        return r->is_string() ? "string of " + std::to_string(r->get_string().size()) : protocol::json::write(*r);
    }
};

TEST_F(ResolveBounds, SubAndJoinStopAtTheBound) {
    const std::string sub = R"({"Fn::Sub":")" + repeated("${P}", 2500) + R"("})";
    const std::string join = R"({"Fn::Join":["",[)" + repeated(R"({"Ref":"P"},)", 2499) + R"({"Ref":"P"}]]})";
    const std::string join_delimiter = R"({"Fn::Join":[{"Ref":"P"},[)" + repeated(R"("a",)", 2499) + R"("a"]]})";
    const std::string literal_sub = R"({"Fn::Sub":[")" + repeated("${V}", 2500) + R"(",{"V":{"Ref":"P"}}]})";
    const std::string in_a_list = "[" + repeated(R"({"Fn::Sub":"${P}${P}${P}${P}"},)", 10) + "1]";
    const std::string in_tags =
        R"({"Tags":[{"Key":"k","Value":)" + sub + R"(}],"QueueName":"q"})";
    for (const auto& value : {sub, join, join_delimiter, literal_sub, in_a_list, in_tags}) {
        EXPECT_EQ(resolved(value), "error: Template error: a value resolves to more than 1048576 bytes") << value.substr(0, 80);
        templates::StackBudget budget;
        EXPECT_EQ(bounded(value, budget, "the Properties of resource Q"),
                  "error: Template error: the Properties of resource Q resolves to more than 1048576 bytes");
        // What was built before the refusal counts, no more than the bound.
        EXPECT_GE(budget.left, templates::kMaxStackResolvedBytes - templates::kMaxResolvedBytes);
    }
    // What stays within it is as before.
    templates::StackBudget budget;
    EXPECT_EQ(bounded(R"({"Fn::Sub":")" + repeated("${P}", 26) + R"("})", budget), "string of 1040000");
    EXPECT_EQ(bounded(R"({"Fn::Join":["-",[)" + repeated(R"({"Ref":"P"},)", 25) + R"("x"]]})", budget), "string of 1000026");
    EXPECT_EQ(resolved(R"({"Fn::Sub":["a${V}-${P}",{"V":"b"}]})").size(), 40005u);
}

TEST_F(ResolveBounds, TheBoundIsTheJsonTextOfTheValue) {
    // A string's text is its bytes and two quotes.
    parameters["P"] = std::string(templates::kMaxResolvedBytes - 2, 'p');
    templates::StackBudget budget;
    EXPECT_EQ(bounded(R"({"Ref":"P"})", budget), "string of 1048574");
    EXPECT_EQ(budget.left, templates::kMaxStackResolvedBytes - templates::kMaxResolvedBytes);
    EXPECT_EQ(bounded(R"({"Fn::Sub":"${P}x"})", budget), "error: Template error: resource Q resolves to more than 1048576 bytes");
    EXPECT_EQ(bounded(R"({"Fn::Join":["",[{"Ref":"P"},"x"]]})", budget),
              "error: Template error: resource Q resolves to more than 1048576 bytes");
    EXPECT_EQ(bounded(R"({"Fn::Sub":"${P}"})", budget), "string of 1048574");
}

TEST_F(ResolveBounds, AStacksResolutionsShareOneBound) {
    templates::StackBudget budget;
    const std::string value = R"({"Fn::Sub":")" + repeated("${P}", 25) + R"("})";
    for (int i = 0; i < 16; ++i) ASSERT_EQ(bounded(value, budget), "string of 1000000") << i;
    EXPECT_EQ(bounded(value, budget, "the Value of output Out"),
              "error: Template error: the Value of output Out takes what the stack's resources and outputs resolve to "
              "past 16777216 bytes");
    // Small values still fit what is left.
    EXPECT_EQ(bounded(R"({"Ref":"Env"})", budget), "string of 4");
}

TEST_F(ResolveBounds, WhatResolutionThrowsAwayCountsToo) {
    // Sub variables the text never names.
    std::string unused = R"({"Fn::Sub":["x",{)";
    for (int i = 0; i < 30; ++i) unused += R"("V)" + std::to_string(i) + R"(":{"Ref":"P"},)";
    unused += R"("W":1}]})";
    EXPECT_EQ(resolved(unused), "error: Template error: a value resolves to more than 1048576 bytes");
    // A condition's operands count each time it is evaluated, and a
    // condition is evaluated once per resolution: conditions that name each
    // other twice over, forty deep, take forty-one evaluations, not 2^40.
    std::string chain = R"({"C0":{"Fn::Equals":[{"Ref":"Env"},"prod"]},"Big":{"Fn::Equals":[{"Ref":"P"},"x"]})";
    for (int i = 1; i <= 40; ++i)
        chain += fmt::format(R"(,"C{}":{{"Fn::And":[{{"Condition":"C{}"}},{{"Condition":"C{}"}}]}})", i, i - 1, i - 1);
    conditions = js(chain + "}");
    EXPECT_EQ(resolved(R"({"Fn::If":["C40","a","b"]})"), R"("a")");
    EXPECT_EQ(resolved("[" + repeated(R"({"Fn::If":["C40","a","b"]},)", 10000) + "1]").size(), 40003u);
    EXPECT_EQ(resolved(R"({"Fn::If":["Big","a","b"]})"), R"("b")");
    std::string many = "[";
    for (int i = 0; i < 30; ++i) many += fmt::format(R"({{"Fn::Equals":[{{"Ref":"P"}},"{}"]}},)", i);
    auto big_or = templates::resolve_condition(ctx(), js(R"({"Fn::Or":)" + many + R"({"Condition":"C0"}]})"));
    ASSERT_FALSE(big_or);
    EXPECT_EQ(big_or.error().message, "Template error: a condition resolves to more than 1048576 bytes");
}

}  // namespace
}  // namespace velk::cloudformation
