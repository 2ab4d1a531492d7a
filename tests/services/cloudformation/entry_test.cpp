// The CloudFormation entry in process: actions read from the query and the
// form body, answered as awsQuery documents.
#include "core/store.h"
#include "kit/call_record.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/service.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/backend_fixture.h"
#include "services/cloudformation/fake_services.h"
#include "services/cloudformation/stack_store.h"

#include <gtest/gtest.h>

#include <regex>

namespace velk::cloudformation {
namespace {

constexpr std::string_view kNs = "http://cloudformation.amazonaws.com/doc/2010-05-15/";

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += "&";
        out += std::string(k) + "=" + resources::uri_encode(v);
    }
    return out;
}

class Entry : public fakes::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        ctx.request_id = "rid-1";
    }
    core::Response call(std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.body = std::move(body);
        // The entry the service answers HTTP with: resolve, then answer.
        auto answer = entry().answer(backend, ctx, req, entry().resolve(req));
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : core::Response{};
    }
};

TEST_F(Entry, CreateDescribeDelete) {
    auto created = call(form({{"Action", "CreateStack"}, {"StackName", "s"},
                              {"TemplateBody", R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"a"}}}})"},
                              {"Tags.member.1.Key", "team"}, {"Tags.member.1.Value", "x"}}));
    ASSERT_EQ(created.status, 200) << created.body;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(created.body, id, std::regex("<StackId>(arn:aws:cloudformation:us-east-1:123456789012:stack/s/[0-9a-f-]{36})</StackId>")))
        << created.body;
    EXPECT_TRUE(created.body.starts_with("<CreateStackResponse xmlns=\"" + std::string(kNs) + "\"><CreateStackResult>"));

    auto described = call(form({{"Action", "DescribeStacks"}, {"StackName", "s"}}));
    ASSERT_EQ(described.status, 200) << described.body;
    EXPECT_NE(described.body.find("<StackStatus>CREATE_COMPLETE</StackStatus>"), std::string::npos) << described.body;
    EXPECT_NE(described.body.find("<Key>team</Key><Value>x</Value>"), std::string::npos) << described.body;
    EXPECT_NE(described.body.find("<EnableTerminationProtection>false</EnableTerminationProtection>"), std::string::npos);
    // Every list of a stack is written, the empty ones as an empty element.
    for (auto empty : {"<Capabilities></Capabilities>", "<LastOperations></LastOperations>",
                       "<NotificationARNs></NotificationARNs>", "<Outputs></Outputs>", "<Parameters></Parameters>"})
        EXPECT_NE(described.body.find(empty), std::string::npos) << empty << " in " << described.body;

    auto events = call(form({{"Action", "DescribeStackEvents"}, {"StackName", "s"}}));
    ASSERT_EQ(events.status, 200) << events.body;
    EXPECT_NE(events.body.find("<LogicalResourceId>Q</LogicalResourceId>"), std::string::npos);

    auto deleted = call(form({{"Action", "DeleteStack"}, {"StackName", "s"}}));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, "<DeleteStackResponse xmlns=\"" + std::string(kNs) +
                                "\"><ResponseMetadata><RequestId>rid-1</RequestId></ResponseMetadata></DeleteStackResponse>");
    EXPECT_TRUE(services->queues.empty());

    auto gone = call(form({{"Action", "DescribeStacks"}, {"StackName", "s"}}));
    EXPECT_EQ(gone.status, 400);
    EXPECT_NE(gone.body.find("<Code>ValidationError</Code><Message>Stack with id s does not exist</Message>"), std::string::npos)
        << gone.body;
    auto by_id = call(form({{"Action", "DescribeStacks"}, {"StackName", id[1].str()}}));
    EXPECT_NE(by_id.body.find("<StackStatus>DELETE_COMPLETE</StackStatus>"), std::string::npos) << by_id.body;
}

TEST_F(Entry, RefusalsAreErrorDocuments) {
    auto exists = call(form({{"Action", "CreateStack"}, {"StackName", "s"}, {"TemplateBody", R"({"Resources":{}})"}}));
    ASSERT_EQ(exists.status, 200) << exists.body;
    auto again = call(form({{"Action", "CreateStack"}, {"StackName", "s"}, {"TemplateBody", R"({"Resources":{}})"}}));
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("<Type>Sender</Type><Code>AlreadyExistsException</Code><Message>Stack s already exists</Message>"),
              std::string::npos)
        << again.body;
    auto missing = call(form({{"Action", "CreateStack"}, {"TemplateBody", "{}"}}));
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(missing.body.find("StackName"), std::string::npos) << missing.body;
    auto yaml = call(form({{"Action", "CreateStack"}, {"StackName", "y"},
                           {"TemplateBody", "Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties:\n      QueueName: !Join [a, [b]]\n"}}));
    EXPECT_EQ(yaml.status, 400);
    EXPECT_NE(yaml.body.find("<Message>Template format error: Unsupported YAML tag: !Join</Message>"), std::string::npos) << yaml.body;
    // Members are read in byte order, the first fault answering.
    auto flag = call(form({{"Action", "CreateStack"}, {"DisableRollback", "yes"}}));
    EXPECT_NE(flag.body.find("<Message>Value &apos;yes&apos; at &apos;DisableRollback&apos; must be true or false</Message>"), std::string::npos)
        << flag.body;
    auto tag = call(form({{"Action", "CreateStack"}, {"StackName", "t"}, {"Tags.member.1.Key", "a"}}));
    EXPECT_NE(tag.body.find("<Code>MissingParameter</Code><Message>The request must contain the parameter Tags.member.1.Value.</Message>"),
              std::string::npos)
        << tag.body;
    auto timeout = call(form({{"Action", "CreateStack"}, {"StackName", "t"}, {"TimeoutInMinutes", "2147483648"}}));
    EXPECT_NE(timeout.body.find("<Message>Value &apos;2147483648&apos; at &apos;TimeoutInMinutes&apos; is not a valid i32</Message>"), std::string::npos)
        << timeout.body;
    auto unknown = call(form({{"Action", "liststacks"}}));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.body.find("<Code>InvalidAction</Code>"), std::string::npos) << unknown.body;
    // An action of the model without a handler reads its input, then answers 501.
    auto later = call(form({{"Action", "DescribeStackSet"}, {"StackSetName", "s"}}));
    EXPECT_EQ(later.status, 501) << later.body;
    EXPECT_NE(later.body.find("<Code>NotImplemented</Code>"), std::string::npos) << later.body;
    auto unread = call(form({{"Action", "DescribeStackSet"}}));
    EXPECT_EQ(unread.status, 400) << unread.body;
    EXPECT_NE(unread.body.find("StackSetName"), std::string::npos) << unread.body;
}

TEST_F(Entry, ContinueUpdateRollbackReadsForceRollback) {
    // A member the pinned model lacks, read as the boolean it is.
    struct Case {
        std::string_view value;
        int status;
        std::string_view text;
    };
    for (const auto& c : {Case{"TRUE", 400, "<Code>InvalidParameterValue</Code><Message>Value &apos;TRUE&apos; at "
                                             "&apos;ForceRollback&apos; must be true or false</Message>"},
                          Case{"1", 400, "at &apos;ForceRollback&apos; must be true or false"},
                          Case{"true", 501, "<Code>NotImplemented</Code>"},
                          Case{"false", 501, "<Code>NotImplemented</Code>"}}) {
        auto answer = call(form({{"Action", "ContinueUpdateRollback"}, {"ForceRollback", c.value}, {"StackName", "s"}}));
        EXPECT_EQ(answer.status, c.status) << c.value << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.value << ": " << answer.body;
    }
    // Read before StackName, in byte order of the member names.
    auto first = call(form({{"Action", "ContinueUpdateRollback"}, {"ForceRollback", "yes"}}));
    EXPECT_NE(first.body.find("at &apos;ForceRollback&apos;"), std::string::npos) << first.body;
}

TEST_F(Entry, TemplateLimitsAnswerValidationErrors) {
    auto cycle = call(form({{"Action", "CreateStack"}, {"StackName", "c"},
                            {"TemplateBody", "a: &a [*a]\nResources: {Q: {Type: AWS::SQS::Queue}}\n"}}));
    EXPECT_EQ(cycle.status, 400);
    EXPECT_NE(cycle.body.find("<Code>ValidationError</Code><Message>Template format error: YAML alias *a refers to a "
                              "node that contains it</Message>"),
              std::string::npos)
        << cycle.body;
    auto big = call(form({{"Action", "CreateStack"}, {"StackName", "b"},
                          {"TemplateBody", R"({"Resources":{},"Description":")" + std::string(51200, 'x') + "\"}"}}));
    EXPECT_EQ(big.status, 400);
    EXPECT_NE(big.body.find("failed to satisfy constraint: Member must have length less than or equal to 51200</Message>"),
              std::string::npos);
    auto listed = call(form({{"Action", "ListStacks"}}));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("<StackName>"), std::string::npos) << listed.body;
    EXPECT_TRUE(services->queues.empty());
}

}  // namespace
}  // namespace velk::cloudformation
