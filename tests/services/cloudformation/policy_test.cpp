#include "services/cloudformation/stack.h"
#include "services/cloudformation/template.h"

#include "protocol/json.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

namespace velk::cloudformation {
namespace {

using test_support::js;

std::string check(std::optional<std::string> policy, const std::vector<PlannedChange>& plan) {
    auto r = policy::check_stack_policy(policy, plan);
    return r ? "allowed" : r.error().message;
}

PlannedChange modify(std::string id, std::optional<bool> replacement) {
    return {"Modify", std::move(id), "AWS::SQS::Queue", "p", replacement};
}
PlannedChange add(std::string id) { return {"Add", std::move(id), "AWS::SQS::Queue", std::nullopt, std::nullopt}; }
PlannedChange remove(std::string id) { return {"Remove", std::move(id), "AWS::SQS::Queue", "p", std::nullopt}; }

TEST(StackPolicy, ParseRefusals) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{", "Invalid StackPolicyBody: "},
        {"[]", "StackPolicyBody requires a non-empty Statement list"},
        {R"({"Statement":[]})", "StackPolicyBody requires a non-empty Statement list"},
        {R"({"Statement":{}})", "StackPolicyBody requires a non-empty Statement list"},
        {R"({"Statement":[{"Effect":"deny","Action":"*","Resource":"*"}]})",
         "Each policy statement needs Effect (Allow or Deny), Action and Resource"},
        {R"({"Statement":[{"Effect":"Deny","Resource":"*"}]})",
         "Each policy statement needs Effect (Allow or Deny), Action and Resource"},
        {R"({"Statement":["x"]})", "Each policy statement needs Effect (Allow or Deny), Action and Resource"},
    };
    for (const auto& [text, message] : cases) {
        auto r = policy::parse_stack_policy(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message.starts_with(message)) << text << ": " << r.error().message;
        EXPECT_EQ(r.error().code, "ValidationError");
    }
    auto ok = policy::parse_stack_policy(R"({"Statement":[{"Effect":"Allow","Action":null,"Resource":"*","Principal":"*"}]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statements.size(), 1u);
}

TEST(StackPolicy, OnlyDenyStatementsDecide) {
    const std::string allow_only = R"({"Statement":[{"Effect":"Allow","Action":"Update:Modify","Resource":"LogicalResourceId/A"}]})";
    EXPECT_EQ(check(allow_only, {modify("A", true), remove("A")}), "allowed");
    const std::string deny_all = R"({"Statement":[{"Effect":"Deny","Action":"Update:*","Resource":"*"}]})";
    EXPECT_EQ(check(deny_all, {add("N")}), "allowed");
    EXPECT_EQ(check(deny_all, {add("N"), modify("A", false)}), "Action denied by stack policy: Update:Modify on LogicalResourceId/A");
    EXPECT_EQ(check(deny_all, {remove("B"), modify("A", true)}), "Action denied by stack policy: Update:Delete on LogicalResourceId/B");
    const std::string deny_replace_web =
        R"({"Statement":[{"Effect":"Deny","Action":"Update:Replace","Resource":"LogicalResourceId/Web*"}]})";
    EXPECT_EQ(check(deny_replace_web, {modify("WebServer", std::nullopt), modify("Other", true)}), "allowed");
    EXPECT_EQ(check(deny_replace_web, {modify("WebQueue", true)}),
              "Action denied by stack policy: Update:Replace on LogicalResourceId/WebQueue");
    const std::string deny_list = R"({"Statement":[{"Effect":"Deny","Action":["Update:Delete",7],"Resource":["x","*"]}]})";
    EXPECT_EQ(check(deny_list, {remove("Q")}), "Action denied by stack policy: Update:Delete on LogicalResourceId/Q");
    const std::string object_action = R"({"Statement":[{"Effect":"Deny","Action":{"a":1},"Resource":"*"}]})";
    EXPECT_EQ(check(object_action, {remove("Q")}), "allowed");
    // A malformed text fails even for an empty plan; no policy allows all.
    EXPECT_TRUE(check(std::string("nope"), {}).starts_with("Invalid StackPolicyBody: "));
    EXPECT_EQ(check(std::nullopt, {remove("Q")}), "allowed");
}

TEST(StackPolicy, PatternMatching) {
    EXPECT_TRUE(policy::policy_pattern_matches(js(R"("*")"), "anything"));
    EXPECT_TRUE(policy::policy_pattern_matches(js(R"("Update:*")"), "Update:Replace"));
    EXPECT_FALSE(policy::policy_pattern_matches(js(R"("update:*")"), "Update:Replace"));
    EXPECT_FALSE(policy::policy_pattern_matches(js(R"("Up*date")"), "Update"));
    EXPECT_TRUE(policy::policy_pattern_matches(js(R"("Up*date")"), "Up*date"));
    EXPECT_FALSE(policy::policy_pattern_matches(js("null"), "x"));
}

class Planning : public ::testing::Test {
protected:
    core::RequestContext ctx;
    StackState current;

    void SetUp() override {
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        current.name = "s";
        current.id = "arn:stack";
        current.parameters = {{"Env", "a"}};
        current.template_ = *templates::parse_template(template_text("a"));
        for (auto [id, props] : {std::pair{"A", R"({"QueueName":"qa"})"}, std::pair{"B", R"({"DelaySeconds":"a"})"},
                                 std::pair{"Gone", R"({})"}, std::pair{"Old", R"({})"}}) {
            Resource r;
            r.logical_id = id;
            r.resource_type = "AWS::SQS::Queue";
            r.physical_id = std::string("https://") + id;
            r.properties = js(props);
            current.resources.push_back(r);
        }
    }
    static std::string template_text(std::string_view default_env) {
        return std::string(R"({"Parameters":{"Env":{"Type":"String","Default":")") + std::string(default_env) +
               R"("}},"Resources":{
                 "B":{"Type":"AWS::SQS::Queue","Properties":{"DelaySeconds":{"Ref":"Env"}}},
                 "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}}}})";
    }
    std::vector<PlannedChange> plan(const StackState& proposed) {
        auto r = plan_changes(ctx, current, proposed, {});
        EXPECT_TRUE(r);
        return r ? *r : std::vector<PlannedChange>{};
    }
};

TEST_F(Planning, UnchangedResourcesGiveNothingRemovalsComeLast) {
    auto plan1 = plan(current);
    ASSERT_EQ(plan1.size(), 2u);
    EXPECT_EQ(plan1[0].action, "Remove");
    EXPECT_EQ(plan1[0].logical_id, "Gone");
    EXPECT_EQ(plan1[0].physical_id, "https://Gone");
    EXPECT_EQ(plan1[1].logical_id, "Old");
}

TEST_F(Planning, ParameterChangeTypeChangeAndUnresolvable) {
    StackState proposed = current;
    proposed.parameters["Env"] = "b";
    proposed.template_ = *templates::parse_template(R"({"Parameters":{"Env":{"Type":"String"}},"Resources":{
        "A":{"Type":"AWS::SNS::Topic"},
        "B":{"Type":"AWS::SQS::Queue","Properties":{"DelaySeconds":{"Ref":"Env"}}},
        "C":{"Type":"AWS::SQS::Queue","DependsOn":"D"},
        "D":{"Type":"AWS::SQS::Queue"},
        "Gone":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":{"Ref":"D"}}},
        "Old":{"Type":"AWS::SQS::Queue"}}})");
    auto p = plan(proposed);
    ASSERT_EQ(p.size(), 5u);
    // Layer one: A, B, D, Old (byte order); then C and Gone.
    EXPECT_EQ(p[0].logical_id, "A");
    EXPECT_EQ(p[0].action, "Modify");
    EXPECT_EQ(p[0].replacement, std::optional<bool>(true));
    EXPECT_EQ(p[0].resource_type, "AWS::SNS::Topic");
    EXPECT_EQ(p[1].logical_id, "B");
    EXPECT_EQ(p[1].replacement, std::optional<bool>(false));
    EXPECT_EQ(p[2].logical_id, "D");
    EXPECT_EQ(p[2].action, "Add");
    EXPECT_FALSE(p[2].physical_id);
    EXPECT_EQ(p[3].logical_id, "C");
    EXPECT_EQ(p[3].action, "Add");
    // D is not provisioned yet: its Ref fails, the change stays open.
    EXPECT_EQ(p[4].logical_id, "Gone");
    EXPECT_EQ(p[4].action, "Modify");
    EXPECT_FALSE(p[4].replacement);
    EXPECT_EQ(planned_change_to_change(p[4]).replacement, std::optional<std::string>("Conditional"));
    EXPECT_EQ(planned_change_to_change(p[0]).replacement, std::optional<std::string>("True"));
    EXPECT_EQ(planned_change_to_change(p[1]).replacement, std::optional<std::string>("False"));
    EXPECT_FALSE(planned_change_to_change(p[2]).replacement);
    EXPECT_EQ(planned_change_to_change(p[2]).type, "Resource");
}

TEST_F(Planning, EmptyStackAddsEverythingInOrder) {
    StackState fresh = current;
    fresh.resources.clear();
    auto p = plan_changes(ctx, fresh, current, {});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ((*p)[0].logical_id, "A");
    EXPECT_EQ((*p)[1].logical_id, "B");
}

TEST_F(Planning, StackTagsCountAsProperties) {
    StackState proposed = current;
    proposed.tags = {{"team", "x"}};
    auto p = plan(proposed);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].action, "Modify");
    EXPECT_EQ(p[0].replacement, std::optional<bool>(false));
}

TEST(StackParameters, Merging) {
    auto tmpl = js(R"({"Parameters":{"B":{"Type":"String","Default":5},"A":{"Type":"String"}},"Resources":{}})");
    auto values = [&](std::vector<ParameterInput> request, const TextMap* previous) {
        auto r = parse_stack_parameters(tmpl, request, previous);
        if (!r) return "error: " + r.error().message;
        std::string out;
        for (const auto& [k, v] : *r) out += k + "=" + v + ";";
        return out;
    };
    EXPECT_EQ(values({}, nullptr), "error: Parameter A requires a value");
    EXPECT_EQ(values({{"A", "x", std::nullopt}}, nullptr), "A=x;B=5;");
    EXPECT_EQ(values({{"A", "x", std::nullopt}, {"A", "y", false}}, nullptr), "A=y;B=5;");
    EXPECT_EQ(values({{std::nullopt, "x", std::nullopt}}, nullptr), "error: Parameter requires ParameterKey");
    EXPECT_EQ(values({{"Z", "x", std::nullopt}}, nullptr), "error: Unknown parameter: Z");
    EXPECT_EQ(values({{"A", std::nullopt, std::nullopt}}, nullptr), "error: Parameter requires ParameterValue");
    EXPECT_EQ(values({{"A", std::nullopt, true}}, nullptr), "error: No previous value for A");
    TextMap previous{{"A", "old"}, {"B", "prev"}, {"Dropped", "d"}};
    EXPECT_EQ(values({}, &previous), "A=old;B=prev;");
    EXPECT_EQ(values({{"A", "ignored", true}}, &previous), "A=old;B=prev;");
    EXPECT_EQ(values({{"Dropped", "x", std::nullopt}}, &previous), "error: Unknown parameter: Dropped");
    auto none = parse_stack_parameters(js(R"({"Resources":{}})"), {}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(StackParameters, IdsNamesAndTagMerging) {
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "cn-north-1";
    auto id = new_stack_id(ctx, "s");
    EXPECT_TRUE(id.starts_with("arn:aws-cn:cloudformation:cn-north-1:123456789012:stack/s/")) << id;
    EXPECT_EQ(id.size(), std::string("arn:aws-cn:cloudformation:cn-north-1:123456789012:stack/s/").size() + 36);
    EXPECT_NE(id, new_stack_id(ctx, "s"));
    EXPECT_TRUE(is_valid_stack_name("my_stack-1"));
    EXPECT_FALSE(is_valid_stack_name(""));
    EXPECT_FALSE(is_valid_stack_name("my.stack"));
    EXPECT_EQ(default_on_failure(), "ROLLBACK");

    StackState stack;
    stack.name = "s";
    stack.tags = {{"x", "0"}, {"y", "2"}};
    stack.template_ = js(R"({"Resources":{}})");
    templates::StackBudget budget;
    auto props = resolve_resource_properties(
        stack, ctx, "R", js(R"({"Type":"AWS::SQS::Queue","Properties":{"Tags":[{"Key":"x","Value":1}],"DelaySeconds":1}})"), {}, budget);
    ASSERT_TRUE(props);
    EXPECT_EQ(protocol::json::write(*props),
              R"({"DelaySeconds":1,"Tags":[{"Key":"x","Value":"1"},{"Key":"y","Value":"2"}]})");
    // A type without Tags gets no stack tags: the policy stays creatable.
    auto policy_props = resolve_resource_properties(
        stack, ctx, "R", js(R"({"Type":"AWS::IAM::Policy","Properties":{"PolicyDocument":{},"Roles":["r"]}})"), {},
        budget);
    ASSERT_TRUE(policy_props);
    EXPECT_EQ(protocol::json::write(*policy_props), R"({"PolicyDocument":{},"Roles":["r"]})");
    auto no_props = resolve_resource_properties(stack, ctx, "R", js(R"({"Type":"AWS::S3::Bucket"})"), {}, budget);
    ASSERT_TRUE(no_props);
    EXPECT_EQ(protocol::json::write(*no_props), R"({"Tags":[{"Key":"x","Value":"0"},{"Key":"y","Value":"2"}]})");
    auto bad_tags = resolve_resource_properties(stack, ctx, "R", js(R"({"Type":"AWS::S3::Bucket","Properties":{"Tags":{}}})"), {},
                                                budget);
    ASSERT_FALSE(bad_tags);
    EXPECT_EQ(bad_tags.error().message, "Tags must be a list");
}

}  // namespace
}  // namespace velk::cloudformation
