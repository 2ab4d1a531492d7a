// Every row of the kind table, driven through creation, configuration and
// deletion against the stand-in services.
#include "services/cloudformation/resource_kinds.h"

#include "fake_services.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/template.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace velk::cloudformation {
namespace {

using test_support::js;

constexpr std::string_view kKindsUuid = "0123abcd-ef45-4678-9abc-def012345678";

struct KindCase {
    std::string_view type;
    std::string_view properties;  // the least each kind takes
    // What the stand-in holds for a resource named `name`.
    std::function<bool(const fakes::Services&, const std::string& name)> exists;
};

const std::vector<KindCase>& kind_cases() {
    static const std::vector<KindCase> all = {
        {"AWS::IAM::Role", R"({"RoleName":"r","AssumeRolePolicyDocument":{}})",
         [](const fakes::Services& s, const std::string& n) { return s.roles.contains(n); }},
        {"AWS::IAM::Policy", R"({"PolicyName":"p","PolicyDocument":{},"Roles":["r"]})", nullptr},
        {"AWS::S3::Bucket", R"({"BucketName":"b"})",
         [](const fakes::Services& s, const std::string& n) { return s.buckets.contains(n); }},
        {"AWS::SQS::Queue", R"({"QueueName":"q"})",
         [](const fakes::Services& s, const std::string& n) { return s.queues.contains(n); }},
        {"AWS::SNS::Topic", R"({"TopicName":"t"})",
         [](const fakes::Services& s, const std::string& n) {
             return s.topics.contains("arn:aws:sns:eu-west-1:123456789012:" + n);
         }},
        {"AWS::DynamoDB::Table",
         R"({"TableName":"d","KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"}]})",
         [](const fakes::Services& s, const std::string& n) { return s.tables.contains(n); }},
        {"AWS::Kinesis::Stream", R"({"Name":"s"})",
         [](const fakes::Services& s, const std::string& n) { return s.streams.contains(n); }},
        {"AWS::Lambda::Function", R"({"FunctionName":"f","Code":{"ZipFile":"x"},"Tags":[{"Key":"a","Value":"1"}]})",
         [](const fakes::Services& s, const std::string& n) { return s.functions.contains(n); }},
    };
    return all;
}

class Kinds : public ::testing::Test {
protected:
    fakes::Services services;
    core::RequestContext ctx;
    void SetUp() override {
        ctx.account_id = "123456789012";
        ctx.region = "eu-west-1";
    }
};

TEST_F(Kinds, EveryRowIsCheckedNamedAndReplacedByItsOwnProperties) {
    EXPECT_EQ(resources::kinds().size(), 9u);
    for (const auto& kind : resources::kinds()) {
        SCOPED_TRACE(std::string(kind.type));
        EXPECT_EQ(resources::find_kind(kind.type), &kind);
        if (!kind.name_property.empty()) {
            EXPECT_TRUE(resources::accepts_property(kind.type, kind.name_property));
            EXPECT_EQ(resources::physical_name_property(kind.type), kind.name_property);
        }
        for (auto p : kind.replacing) EXPECT_TRUE(resources::accepts_property(kind.type, p)) << p;
        // A property outside the row is refused by name.
        auto refused = resources::check_resource_properties(kind.type, js(R"({"Nope":1})"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, fmt::format("Unsupported property {}.Nope", kind.type));
        // Tags reach a kind that accepts them only through its tag calls.
        EXPECT_EQ(kind.tags.has_value(), resources::accepts_property(kind.type, "Tags") && !kind.nested_stack);
        EXPECT_EQ(resources::is_nested_stack(kind.type), kind.type == "AWS::CloudFormation::Stack");
    }
    EXPECT_EQ(resources::find_kind("AWS::EC2::Instance"), nullptr);
    EXPECT_EQ(resources::physical_name_property("AWS::CloudFormation::Stack"), "TableName");
}

TEST_F(Kinds, EveryRowCreatesConfiguresAndDeletes) {
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(std::string(c.type));
        auto record = resources::create_resource(services, ctx, "s", "R", c.type, js(c.properties), kKindsUuid);
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(record->resource_type, c.type);
        EXPECT_EQ(record->status, "CREATE_IN_PROGRESS");
        if (c.exists) {
            EXPECT_TRUE(c.exists(services, record->name));
        }
        // What recovery finds by the name of a resource whose creating call
        // it cannot tell about: the physical id creation gave.
        auto by_name = resources::physical_id_by_name(services, ctx, c.type, record->name);
        ASSERT_TRUE(by_name) << by_name.error().message;
        EXPECT_EQ(*by_name, std::optional<std::string>(record->physical_id));
        auto configured = resources::update_resource(services, ctx, *record, js(c.properties), resources::UpdateMode::configure);
        ASSERT_TRUE(configured) << configured.error().message;
        EXPECT_EQ(record->properties, js(c.properties));
        auto unchanged = resources::update_resource(services, ctx, *record, js(c.properties), resources::UpdateMode::update);
        ASSERT_TRUE(unchanged) << unchanged.error().message;
        auto deleted = resources::delete_resource(services, ctx, *record);
        ASSERT_TRUE(deleted) << deleted.error().message;
        if (c.exists) {
            EXPECT_FALSE(c.exists(services, record->name));
        }
    }
    // A queue its service lacks stands for nothing; a kind addressed by a
    // name it is given needs no call to say so.
    auto gone = resources::physical_id_by_name(services, ctx, "AWS::SQS::Queue", "never-made");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(Kinds, ANestedStackIsNamedButNeverCalled) {
    auto record = resources::create_resource(services, ctx, "s", "Child", "AWS::CloudFormation::Stack",
                                             js(R"({"TemplateURL":"s3://b/k"})"), kKindsUuid);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->name, "s-Child-0123abcd-ef4");
    EXPECT_TRUE(services.log.empty());
    auto update = resources::update_resource(services, ctx, *record, js("{}"), resources::UpdateMode::update);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message, "Unsupported resource type");
    auto gone = resources::delete_resource(services, ctx, *record);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Unsupported resource type");
}

}  // namespace
}  // namespace velk::cloudformation
