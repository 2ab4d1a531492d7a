// The SNS entry in process: parameters, the action table, the readers'
// errors and the exact XML documents.
#include "services/sns/service.h"

#include "core/store.h"
#include "protocol/xml_writer.h"
#include "services/sqs/service.h"

#include <gtest/gtest.h>

using namespace velk;

namespace {

constexpr std::string_view kNs = "http://sns.amazonaws.com/doc/2010-03-31/";

class SnsEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto q = sqs::SqsService::create(*store);
        ASSERT_TRUE(q);
        auto s = sns::SnsService::create(*store, *q);
        ASSERT_TRUE(s);
        svc = *s;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "rid-1";
    }

    core::Response call(std::string query, std::string body = {}) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.query = std::move(query);
        req.body = std::move(body);
        return svc->handle(ctx, req).value();
    }

    static std::string error_doc(std::string_view type, std::string_view code, std::string_view message) {
        return "<ErrorResponse xmlns=\"" + std::string(kNs) + "\"><Error><Type>" + std::string(type) + "</Type><Code>" +
               std::string(code) + "</Code><Message>" + protocol::xml::escape(message) +
               "</Message></Error><RequestId>rid-1</RequestId></ErrorResponse>";
    }

    static std::string ok_doc(std::string_view action, std::optional<std::string> result) {
        std::string out = "<" + std::string(action) + "Response xmlns=\"" + std::string(kNs) + "\">";
        if (result) out += "<" + std::string(action) + "Result>" + *result + "</" + std::string(action) + "Result>";
        return out + "<ResponseMetadata><RequestId>rid-1</RequestId></ResponseMetadata></" + std::string(action) + "Response>";
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<sns::SnsService> svc;
    core::RequestContext ctx;
};

TEST_F(SnsEntryTest, ActionLookup) {
    auto r = call("Action=ListTopics", "Action=Publish");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ok_doc("ListTopics", "<Topics></Topics>"));
    EXPECT_EQ(r.header("content-type"), "text/xml");
    EXPECT_EQ(r.header("x-amzn-requestid"), "rid-1");

    r = call("", "action=ListTopics");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_doc("Sender", "MissingParameter", "The request must contain the parameter Action."));

    struct Case {
        std::string action;
        std::string shown;
    };
    for (const Case& c : {Case{"Action=", ""}, Case{"Action=publish", "publish"}, Case{"Action=Publish+", "Publish "}}) {
        r = call("", c.action);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, error_doc("Sender", "InvalidAction", "Could not find operation " + c.shown + " for this service"));
    }
    // Any body is read as parameters, bytes that are not UTF-8 included.
    r = call("", "Action=CreateTopic&Name=t&Junk=%FF\xff");
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SnsEntryTest, NotImplementedActionsReadTheirInputFirst) {
    struct Case {
        std::string params;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"Action=DeleteEndpoint", 400, "The request must contain the parameter EndpointArn."},
        {"Action=DeleteEndpoint&EndpointArn=x", 501, "velk does not implement sns:DeleteEndpoint yet"},
        {"Action=GetSMSSandboxAccountStatus&Anything=1", 501, "velk does not implement sns:GetSMSSandboxAccountStatus yet"},
        {"Action=ListOriginationNumbers&MaxResults=x", 400, "Value 'x' at 'MaxResults' is not a valid i32"},
        {"Action=ListOriginationNumbers&MaxResults=5", 501, "velk does not implement sns:ListOriginationNumbers yet"},
        {"Action=CheckIfPhoneNumberIsOptedOut&PhoneNumber=1", 400, "The request must contain the parameter phoneNumber."},
        {"Action=CreatePlatformApplication&Attributes.entry.1.key=k", 400,
         "The request must contain the parameter Attributes.entry.1.value."},
        {"Action=CreatePlatformApplication&Name=n", 400, "The request must contain the parameter Platform."},
        {"Action=SetSMSAttributes", 501, "velk does not implement sns:SetSMSAttributes yet"},
        {"Action=VerifySMSSandboxPhoneNumber&PhoneNumber=1", 400, "The request must contain the parameter OneTimePassword."},
    };
    for (const auto& c : cases) {
        auto r = call("", c.params);
        EXPECT_EQ(r.status, c.status) << c.params;
        if (c.status == 501)
            EXPECT_EQ(r.body, error_doc("Receiver", "NotImplemented", c.message));
        else
            EXPECT_NE(r.body.find("<Message>" + protocol::xml::escape(c.message) + "</Message>"), std::string::npos) << r.body;
    }
}

TEST_F(SnsEntryTest, ReaderErrors) {
    struct Case {
        std::string params;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"Action=CreateTopic&Name=t&Tags.member.1.Key=k", "MissingParameter",
         "The request must contain the parameter Tags.member.1.Value."},
        {"Action=TagResource&ResourceArn=x", "MissingParameter", "The request must contain the parameter Tags."},
        {"Action=UntagResource&ResourceArn=x&TagKeys.member.0=a", "MissingParameter",
         "The request must contain the parameter TagKeys."},
        {"Action=CreateTopic&Name=t&Attributes.entry.1.key=k", "MissingParameter",
         "The request must contain the parameter Attributes.entry.1.value."},
        {"Action=Publish&Message=m&MessageAttributes.entry.1.Name=a&MessageAttributes.entry.1.Value.StringValue=v",
         "MissingParameter", "The request must contain the parameter MessageAttributes.entry.1.Value.DataType."},
        {"Action=Publish&Message=m&MessageAttributes.entry.1.Name=a", "MissingParameter",
         "The request must contain the parameter MessageAttributes.entry.1.Value."},
        {"Action=Publish&Message=m&MessageAttributes.entry.1.Name=a&MessageAttributes.entry.1.Value.DataType=Binary"
         "&MessageAttributes.entry.1.Value.BinaryValue=a-b",
         "InvalidParameterValue", "Value at 'MessageAttributes.entry.1.Value.BinaryValue' is not valid base64"},
        {"Action=PublishBatch&PublishBatchRequestEntries.member.1.Message=m", "MissingParameter",
         "The request must contain the parameter PublishBatchRequestEntries.member.1.Id."},
        {"Action=PublishBatch&TopicArn=t", "MissingParameter",
         "The request must contain the parameter PublishBatchRequestEntries."},
        {"Action=AddPermission", "MissingParameter", "The request must contain the parameter Label."},
        {"Action=AddPermission&Label=l&TopicArn=t", "MissingParameter", "The request must contain the parameter AWSAccountId."},
        {"Action=Subscribe&TopicArn=t&Protocol=sqs&ReturnSubscriptionArn=True", "InvalidParameterValue",
         "Value 'True' at 'ReturnSubscriptionArn' must be true or false"},
        {"Action=Publish", "MissingParameter", "The request must contain the parameter Message."},
    };
    for (const auto& c : cases) {
        auto r = call("", c.params);
        EXPECT_EQ(r.status, 400) << c.params;
        EXPECT_EQ(r.body, error_doc("Sender", c.code, c.message)) << c.params;
    }
}

// Maps end at the first entry without its key; a value alone is no entry.
TEST_F(SnsEntryTest, MapsEndAtTheFirstMissingKey) {
    auto r = call("Action=CreateTopic&Name=m&Attributes.entry.1.value=x&Attributes.entry.2.key=DisplayName"
                  "&Attributes.entry.2.value=y");
    ASSERT_EQ(r.status, 200) << r.body;
    r = call("Action=GetTopicAttributes&TopicArn=arn:aws:sns:us-east-1:123456789012:m");
    EXPECT_NE(r.body.find("<entry><key>DisplayName</key><value></value></entry>"), std::string::npos) << r.body;
    r = call("Action=Publish&TopicArn=arn:aws:sns:us-east-1:123456789012:m&Message=x"
             "&MessageAttributes.entry.1.Value.DataType=String");
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SnsEntryTest, Documents) {
    auto r = call("Action=CreateTopic&Name=t&Tags.member.1.Key=a&Tags.member.1.Value=1&Tags.member.3.Key=c&Tags.member.3.Value=3"
                  "&Attributes.entry.1.key=DisplayName&Attributes.entry.1.value=first&Attributes.entry.1.key=ignored"
                  "&Attributes.entry.2.key=DisplayName&Attributes.entry.2.value=a%26b<c>\"'");
    std::string arn = "arn:aws:sns:us-east-1:123456789012:t";
    EXPECT_EQ(r.body, ok_doc("CreateTopic", "<TopicArn>" + arn + "</TopicArn>"));
    r = call("Action=ListTagsForResource&ResourceArn=" + arn);
    EXPECT_EQ(r.body, ok_doc("ListTagsForResource", "<Tags><member><Key>a</Key><Value>1</Value></member></Tags>"));
    r = call("Action=GetTopicAttributes&TopicArn=" + arn);
    EXPECT_NE(r.body.find("<entry><key>DisplayName</key><value>a&amp;b&lt;c&gt;&quot;&apos;</value></entry>"),
              std::string::npos)
        << r.body;
    r = call("Action=TagResource&ResourceArn=" + arn + "&Tags.member.1.Key=b&Tags.member.1.Value=2");
    EXPECT_EQ(r.body, ok_doc("TagResource", ""));
    r = call("Action=UntagResource&ResourceArn=" + arn + "&TagKeys.member.1=b");
    EXPECT_EQ(r.body, ok_doc("UntagResource", ""));
    r = call("Action=SetTopicAttributes&TopicArn=" + arn + "&AttributeName=DisplayName");
    EXPECT_EQ(r.body, ok_doc("SetTopicAttributes", std::nullopt));
    r = call("Action=Subscribe&TopicArn=" + arn + "&Protocol=email&Endpoint=a@example.com");
    EXPECT_EQ(r.body, ok_doc("Subscribe", "<SubscriptionArn>pending confirmation</SubscriptionArn>"));
    r = call("Action=PublishBatch&TopicArn=" + arn + "&PublishBatchRequestEntries.member.1.Id=1"
             "&PublishBatchRequestEntries.member.1.Message=m");
    EXPECT_TRUE(r.body.find("<PublishBatchResult><Failed></Failed><Successful><member><Id>1</Id><MessageId>") !=
                std::string::npos)
        << r.body;
    r = call("Action=Publish&TopicArn=" + arn + "x&Message=m");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_doc("Sender", "NotFound", "Topic does not exist"));
    r = call("Action=DeleteTopic&TopicArn=" + arn);
    EXPECT_EQ(r.body, ok_doc("DeleteTopic", std::nullopt));
    r = call("Action=GetSubscriptionAttributes&SubscriptionArn=" + arn + ":nope");
    EXPECT_EQ(r.body, error_doc("Sender", "NotFound", "Subscription does not exist"));
}

}  // namespace
