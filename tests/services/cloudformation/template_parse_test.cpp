#include "services/cloudformation/template.h"

#include "protocol/json.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>

namespace velk::cloudformation {
namespace {

using test_support::js;

std::string parse_error(std::string_view body) {
    auto t = templates::parse_template(body);
    if (t) return "(accepted)";
    EXPECT_EQ(t.error().status, 400);
    EXPECT_EQ(t.error().code, "ValidationError");
    EXPECT_TRUE(t.error().sender);
    return t.error().message;
}

struct RefusalCase {
    std::string_view body;
    std::string_view message;
};

TEST(TemplateParse, RefusalsNameTheFirstFaultInMemberOrder) {
    const RefusalCase cases[] = {
        {"[1]", "Template must be an object"},
        {"\"x\"", "Template must be an object"},
        {"7", "Template must be an object"},
        {"justaword", "Template must be an object"},
        {R"({"Transform":"x","Mappings":{},"Resources":{}})", "Unsupported template section: Mappings"},
        {R"({"Description":"d"})", "Template requires a Resources object"},
        {R"({"Resources":[]})", "Template requires a Resources object"},
        {R"({"Resources":{},"Conditions":[]})", "Conditions must be an object"},
        {R"({"Resources":{},"Parameters":[]})", "Parameters must be an object"},
        {R"({"Resources":{},"Parameters":{"P":1}})", "Parameter definition must be an object"},
        {R"({"Resources":{},"Parameters":{"P":{"Type":"Number"}}})", "Only String parameters are supported: P"},
        {R"({"Resources":{},"Parameters":{"P":{"Default":"x"}}})", "Only String parameters are supported: P"},
        {R"({"Resources":{},"Parameters":{"P":{"Type":"String","AllowedValues":[]}}})",
         "Unsupported parameter field P.AllowedValues"},
        {R"({"Resources":{},"Outputs":5})", "Outputs must be an object"},
        {R"({"Resources":{},"Outputs":{"O":"x"}})", "Output definition must be an object"},
        {R"({"Resources":{},"Outputs":{"O":{"Condition":"C","Export":{}}}})", "Output O requires Value"},
        {R"({"Resources":{},"Outputs":{"O":{"Value":1,"Condition":"C"}}})", "Unsupported output field O.Condition"},
        {R"({"Resources":{"My-Queue":{"Type":"AWS::SQS::Queue"}}})", "Invalid logical resource ID: My-Queue"},
        {R"({"Resources":{"My_Queue":{"Type":"AWS::SQS::Queue"}}})", "Invalid logical resource ID: My_Queue"},
        {R"({"Resources":{"":{"Type":"AWS::SQS::Queue"}}})", "Invalid logical resource ID: "},
        {R"({"Resources":{"Q":"AWS::SQS::Queue"}})", "Resource Q requires Type"},
        {R"({"Resources":{"Q":[]}})", "Resource Q requires Type"},
        {R"({"Resources":{"Q":{"Type":"AWS::EC2::Instance","Properties":5}}})",
         "Unsupported resource type: AWS::EC2::Instance"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":[]}}})", "Properties must be an object"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"queueName":"a"}}}})",
         "Unsupported property AWS::SQS::Queue.queueName"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Condition":"C"}}})", "Unsupported resource field Q.Condition"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","DeletionPolicy":5}}})",
         "DeletionPolicy for resource Q must be a string"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","DeletionPolicy":"Snapshot"}}})",
         "Unsupported DeletionPolicy for resource Q: Snapshot"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","UpdateReplacePolicy":"retain"}}})",
         "Unsupported UpdateReplacePolicy for resource Q: retain"},
        {R"({"Resources":{},"Conditions":{"A":{"Condition":"A"}}})", "Circular or excessively nested condition: A"},
        {R"({"Resources":{},"Conditions":{"A":{"Condition":"B"},"B":{"Fn::Not":[{"Condition":"A"}]}}})",
         "Circular or excessively nested condition: A"},
        {R"({"Resources":{},"Conditions":{"A":{"Fn::Equals":[{"Fn::If":["Nope",1,2]},1]}}})", "Unknown condition: Nope"},
        {R"({"Resources":{},"Metadata":{"x":{"Fn::Select":[0,[1]]}}})", "Unsupported intrinsic function: Fn::Select"},
        {R"({"Resources":{},"Description":{"Fn::":1}})", "Unsupported intrinsic function: Fn::"},
        {R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","DependsOn":"B"},"B":{"Type":"AWS::SQS::Queue","DependsOn":"A"}}})",
         "Circular resource dependency"},
        {R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":{"Ref":"Nope"}}}}})",
         "Unresolved dependency Nope in resource A"},
        // A resource member fault is found before an unsupported function,
        // which is found before a cycle.
        {R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","DependsOn":"A","Metadata":{"Fn::Split":1}},"B":{"Type":"AWS::SQS::Queue","Bad":1}}})",
         "Unsupported resource field B.Bad"},
        {R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","DependsOn":"A","Metadata":{"Fn::Split":1}}}})",
         "Unsupported intrinsic function: Fn::Split"},
        // Property requirements.
        {R"({"Resources":{"S":{"Type":"AWS::CloudFormation::Stack","Properties":{"TemplateURL":""}}}})",
         "AWS::CloudFormation::Stack requires a TemplateURL"},
        {R"({"Resources":{"S":{"Type":"AWS::CloudFormation::Stack"}}})",
         "AWS::CloudFormation::Stack requires a TemplateURL"},
        {R"({"Resources":{"P":{"Type":"AWS::IAM::Policy","Properties":{"PolicyDocument":"x"}}}})",
         "AWS::IAM::Policy requires PolicyDocument and Roles"},
        {R"({"Resources":{"P":{"Type":"AWS::IAM::Policy","Properties":{"PolicyDocument":"x","Roles":1}}}})",
         "PolicyDocument must be an object"},
        {R"({"Resources":{"R":{"Type":"AWS::IAM::Role"}}})", "AWS::IAM::Role requires AssumeRolePolicyDocument"},
        {R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"Zeta":1,"QueueName":"a","Alpha":2}}}})",
         "Unsupported property AWS::SQS::Queue.Alpha"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.body), c.message) << c.body;
}

TEST(TemplateParse, AcceptsTheSupportedShapes) {
    const std::string_view accepted[] = {
        R"({"Resources":{}})",
        R"({"AWSTemplateFormatVersion":"2010-09-09","Description":1,"Metadata":[],"Resources":{},
            "Parameters":{"P":{"Type":"String","Default":5,"Description":"d"}},
            "Outputs":{"O":{"Value":{"Ref":"NothingAtAll"},"Export":{"Name":"x"},"Description":"d"}}})",
        R"({"Resources":{"R":{"Type":"AWS::IAM::Role","Properties":{"AssumeRolePolicyDocument":null}}}})",
        R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Metadata":{"Ref":"Nope"},"DeletionPolicy":"Retain"}}})",
        R"({"Resources":{},"Conditions":{"A":{"Condition":"B"},"B":{"Fn::Equals":[1,1]}},
            "Outputs":{"O":{"Value":{"Condition":"Unknown"}}}})",
        // Ref and Condition members are no intrinsic names to refuse.
        R"({"Resources":{},"Metadata":{"Ref":1,"Condition":2,"fn::Whatever":3}})",
    };
    for (auto body : accepted) EXPECT_EQ(parse_error(body), "(accepted)") << body;
}

TEST(TemplateParse, ConditionPathLimitBoundsTheChainFromTheTopName) {
    auto chain = [](int n, bool forward) {
        std::string conditions;
        for (int i = 1; i <= n; ++i) {
            std::string def = R"({"Fn::Equals":[1,1]})";
            if (forward && i < n) def = fmt::format(R"({{"Condition":"C{:03}"}})", i + 1);
            if (!forward && i > 1) def = fmt::format(R"({{"Condition":"C{:03}"}})", i - 1);
            if (!conditions.empty()) conditions += ",";
            conditions += fmt::format(R"("C{:03}":{})", i, def);
        }
        return fmt::format(R"({{"Resources":{{}},"Conditions":{{{}}}}})", conditions);
    };
    EXPECT_EQ(parse_error(chain(128, true)), "(accepted)");
    EXPECT_EQ(parse_error(chain(129, true)), "Circular or excessively nested condition: C129");
    EXPECT_EQ(parse_error(chain(300, false)), "(accepted)");
}

TEST(TemplateParse, DiamondConditionsPass) {
    EXPECT_EQ(parse_error(R"({"Resources":{},"Conditions":{
        "A":{"Fn::And":[{"Condition":"B"},{"Condition":"C"}]},
        "B":{"Condition":"D"},"C":{"Condition":"D"},"D":{"Fn::Equals":[1,2]}}})"),
              "(accepted)");
}

TEST(TemplateParse, JsonFirstThenYaml) {
    // Valid JSON is JSON even though it is valid YAML too.
    auto t = templates::parse_template(R"({"Resources":{},"Description":5.0})");
    ASSERT_TRUE(t);
    EXPECT_TRUE((*t).at("Description").is_double());
    // Neither: the YAML reader's message, never the JSON reader's.
    auto msg = parse_error("{\"Resources\": [\n");
    EXPECT_TRUE(msg.starts_with("Template format error: ")) << msg;
    EXPECT_EQ(msg.find("EOF while parsing"), std::string::npos) << msg;
}

TEST(TemplateParse, YamlShortTagsBecomeTheLongForm) {
    auto t = templates::parse_template(R"(
Resources:
  Q:
    Type: AWS::SQS::Queue
    Properties:
      QueueName: !Sub "${AWS::StackName}-q"
      Tags:
        - Key: a
          Value: !Sub ["${X}-${Y}", {X: !Ref AWS::Region, Y: !GetAtt B.Arn}]
        - Key: b
          Value: !ImportValue shared
  B:
    Type: AWS::SQS::Queue
    Properties:
      DelaySeconds: !GetAtt [Q2, Arn]
  Q2:
    Type: AWS::SQS::Queue
)");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(protocol::json::write((*t).at("Resources").at("Q").at("Properties")),
              R"({"QueueName":{"Fn::Sub":"${AWS::StackName}-q"},"Tags":[{"Key":"a","Value":{"Fn::Sub":["${X}-${Y}",)"
              R"({"X":{"Ref":"AWS::Region"},"Y":{"Fn::GetAtt":"B.Arn"}}]}},{"Key":"b","Value":{"Fn::ImportValue":"shared"}}]})");
    EXPECT_EQ(protocol::json::write((*t).at("Resources").at("B").at("Properties")),
              R"({"DelaySeconds":{"Fn::GetAtt":["Q2","Arn"]}})");
}

TEST(TemplateParse, YamlRefusesOtherTags) {
    EXPECT_EQ(parse_error("Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties:\n      QueueName: !Join ['-', [a, b]]\n"),
              "Template format error: Unsupported YAML tag: !Join");
    EXPECT_EQ(parse_error("Resources: {}\nConditions:\n  C: !Equals [a, b]\n"),
              "Template format error: Unsupported YAML tag: !Equals");
    EXPECT_EQ(parse_error("Resources: {}\nDescription: !If [C, a, b]\n"),
              "Template format error: Unsupported YAML tag: !If");
    EXPECT_EQ(parse_error("Resources: {}\nDescription: !!binary aGk=\n"),
              "Template format error: Unsupported YAML tag: !!binary");
    // The long form of the same function is accepted.
    EXPECT_EQ(parse_error("Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties:\n      QueueName:\n        Fn::Join: ['-', [a, b]]\n"),
              "(accepted)");
}

TEST(TemplateParse, YamlScalarsFollowTheCoreSchema) {
    auto t = templates::parse_template(R"(
Resources: {}
Metadata:
  bools: [true, False, TRUE, yes, no, on, off]
  nulls: [null, ~, Null, ""]
  ints: [0, 42, -7, +5, 0o17, 0x1F, 18446744073709551616]
  floats: [1.5, 3.0, .5, -2e3, .inf, -.Inf, .nan]
  texts: ['5', "true", 1_000, 0b11, 2001-12-14, !!str 8]
  typed: [!!int "12", !!float "2", !!bool "false", !!null "null"]
)");
    ASSERT_TRUE(t) << t.error().message;
    const auto& m = (*t).at("Metadata");
    EXPECT_EQ(protocol::json::write(m.at("bools")), R"([true,false,true,"yes","no","on","off"])");
    EXPECT_EQ(protocol::json::write(m.at("nulls")), R"([null,null,null,""])");
    EXPECT_EQ(protocol::json::write(m.at("ints")), R"([0,42,-7,5,15,31,18446744073709551616.0])");
    EXPECT_TRUE(m.at("ints").at(0).is_uint64());
    EXPECT_TRUE(m.at("ints").at(2).is_int64());
    EXPECT_EQ(protocol::json::write(m.at("floats")), R"([1.5,3.0,0.5,-2000.0,null,null,null])");
    EXPECT_EQ(protocol::json::write(m.at("texts")), R"(["5","true","1_000","0b11","2001-12-14","8"])");
    EXPECT_EQ(protocol::json::write(m.at("typed")), R"([12,2.0,false,null])");
}

TEST(TemplateParse, YamlEdgeForms) {
    EXPECT_TRUE(parse_error("Resources: {}\n---\nResources: {}\n").starts_with("Template format error: "));
    EXPECT_EQ(parse_error(""), "Template must be an object");
    EXPECT_TRUE(parse_error("Resources: {}\n? [a]\n: 1\n").starts_with("Template format error: "));
    // Anchors and aliases are read.
    auto t = templates::parse_template("Resources: {}\nMetadata:\n  a: &x {k: 1}\n  b: *x\n");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(protocol::json::write((*t).at("Metadata")), R"({"a":{"k":1},"b":{"k":1}})");
}

TEST(TemplateParse, StoredTemplateRoundTripsExactly) {
    const std::string body =
        R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"DelaySeconds":5.0,"VisibilityTimeout":5,"RedrivePolicy":{"z":-1,"a":1e300}}}}})";
    auto t = templates::parse_template(body);
    ASSERT_TRUE(t);
    auto text = protocol::json::write(*t);
    auto again = templates::parse_template(text);
    ASSERT_TRUE(again);
    EXPECT_TRUE(json_equal(*t, *again));
    EXPECT_EQ(protocol::json::write(*again), text);
    const auto& props = (*again).at("Resources").at("Q").at("Properties");
    EXPECT_TRUE(props.at("DelaySeconds").is_double());
    EXPECT_TRUE(props.at("VisibilityTimeout").is_uint64());
}

TEST(TemplateScalars, TextOfEachKind) {
    EXPECT_EQ(*templates::scalar_to_string(js("true")), "true");
    EXPECT_EQ(*templates::scalar_to_string(js("42")), "42");
    EXPECT_EQ(*templates::scalar_to_string(js("-7")), "-7");
    EXPECT_EQ(*templates::scalar_to_string(js("3.0")), "3.0");
    EXPECT_EQ(*templates::scalar_to_string(js("2.5")), "2.5");
    EXPECT_EQ(*templates::scalar_to_string(js("\"x\"")), "x");
    for (auto bad : {"null", "[]", "{}"}) {
        auto r = templates::scalar_to_string(js(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Expected a scalar value");
    }
    auto list = templates::scalar_list_to_strings(js(R"([1,"a",false])").get_array());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"1", "a", "false"}));
    EXPECT_FALSE(templates::scalar_list_to_strings(js(R"([1,null,"a"])").get_array()));
}

TEST(JsonEquality, KindSensitive) {
    EXPECT_FALSE(json_equal(js("5"), js("5.0")));
    EXPECT_FALSE(json_equal(js("\"1\""), js("1")));
    EXPECT_FALSE(json_equal(js("true"), js("\"true\"")));
    EXPECT_FALSE(json_equal(boost::json::value(std::int64_t{1}), boost::json::value(std::uint64_t{1})));
    EXPECT_TRUE(json_equal(js(R"({"a":[1,{"b":null}],"c":2.5})"), js(R"({"c":2.5,"a":[1,{"b":null}]})")));
    EXPECT_FALSE(json_equal(js("[1,2]"), js("[2,1]")));
    EXPECT_FALSE(json_equal(js(R"({"a":1})"), js(R"({"a":1,"b":1})")));
}

}  // namespace
}  // namespace velk::cloudformation
