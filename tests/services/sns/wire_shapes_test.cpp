// What the SNS input and output records read and write, one row per case:
// the query parameters an action's input record is read from and the record
// it gives (as the document of its fields by wire name), and the document an
// output record is built from and the exact XML it is written as. The
// records are reached through the operations' own signatures
// (support/operation_records.h); the actions answered "not implemented" are
// driven through the entry.
#include "services/sns/generated_tables.h"
#include "services/sns/operations.h"

#include "core/store.h"
#include "protocol/bind.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "protocol/query.h"
#include "protocol/xml_writer.h"
#include "services/sqs/service.h"
#include "support/operation_records.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

using namespace velk;

namespace {

namespace bind = protocol::bind;
namespace kit = velk::kit;
namespace op = sns::service;
using test_support::codec_of;
using test_support::RecordCase;
using test_support::RecordCodec;

// The record read from the form-encoded `params`, as the document of its
// fields, or the error as "Code: message"; the XML of the record built from
// the document `doc` (the content of the result element).
struct QueryWire {
    template <class R>
    static std::string read(std::string_view params) {
        auto doc = kit::read_query_input(bind::shape_of<R>, protocol::query::parse_pairs(params));
        if (!doc) return doc.error().code + ": " + doc.error().message;
        auto r = bind::bind<R>(*doc);
        if (!r) return r.error().code + ": " + r.error().message;
        return protocol::json::write(bind::unbind(*r));
    }
    template <class R>
    static std::string write(std::string_view doc) {
        return test_support::write_from_document<R>(doc, [](const R& r) { return kit::write_query_output(bind::shape_of<R>, bind::unbind(r)); });
    }
};

const std::map<std::string_view, RecordCodec>& codecs() {
    static const std::map<std::string_view, RecordCodec> kCodecs = {
        {"AddPermission", codec_of<QueryWire, &op::add_permission>()},
        {"ConfirmSubscription", codec_of<QueryWire, &op::confirm_subscription>()},
        {"CreateTopic", codec_of<QueryWire, &op::create_topic>()},
        {"DeleteTopic", codec_of<QueryWire, &op::delete_topic>()},
        {"GetSubscriptionAttributes", codec_of<QueryWire, &op::get_subscription_attributes>()},
        {"GetTopicAttributes", codec_of<QueryWire, &op::get_topic_attributes>()},
        {"ListSubscriptions", codec_of<QueryWire, &op::list_subscriptions>()},
        {"ListSubscriptionsByTopic", codec_of<QueryWire, &op::list_subscriptions_by_topic>()},
        {"ListTagsForResource", codec_of<QueryWire, &op::list_tags_for_resource>()},
        {"ListTopics", codec_of<QueryWire, &op::list_topics>()},
        {"Publish", codec_of<QueryWire, &op::publish>()},
        {"PublishBatch", codec_of<QueryWire, &op::publish_batch>()},
        {"RemovePermission", codec_of<QueryWire, &op::remove_permission>()},
        {"SetSubscriptionAttributes", codec_of<QueryWire, &op::set_subscription_attributes>()},
        {"SetTopicAttributes", codec_of<QueryWire, &op::set_topic_attributes>()},
        {"Subscribe", codec_of<QueryWire, &op::subscribe>()},
        {"TagResource", codec_of<QueryWire, &op::tag_resource>()},
        {"Unsubscribe", codec_of<QueryWire, &op::unsubscribe>()},
        {"UntagResource", codec_of<QueryWire, &op::untag_resource>()},
    };
    return kCodecs;
}

#define MISSING "MissingParameter: The request must contain the parameter "

const RecordCase kReads[] = {
    // Every action with all its members.
    {"AddPermission", "TopicArn=t&Label=l&AWSAccountId.member.1=111&AWSAccountId.member.2=222&ActionName.member.1=Publish",
     R"({"AWSAccountId":["111","222"],"ActionName":["Publish"],"Label":"l","TopicArn":"t"})"},
    {"ConfirmSubscription", "TopicArn=t&Token=k&AuthenticateOnUnsubscribe=yes",
     R"({"AuthenticateOnUnsubscribe":"yes","Token":"k","TopicArn":"t"})"},
    {"CreateTopic",
     "Name=t.fifo&Attributes.entry.1.key=FifoTopic&Attributes.entry.1.value=true&Attributes.entry.2.key=DisplayName"
     "&Attributes.entry.2.value=a%26b&Tags.member.1.Key=k&Tags.member.1.Value=v&DataProtectionPolicy=%7B%7D",
     R"({"Attributes":{"DisplayName":"a&b","FifoTopic":"true"},"DataProtectionPolicy":"{}","Name":"t.fifo","Tags":[{"Key":"k","Value":"v"}]})"},
    {"CreateTopic", "Name=t", R"({"Attributes":{},"Name":"t","Tags":[]})"},
    {"DeleteTopic", "TopicArn=t", R"({"TopicArn":"t"})"},
    {"GetSubscriptionAttributes", "SubscriptionArn=s", R"({"SubscriptionArn":"s"})"},
    {"GetTopicAttributes", "TopicArn=t", R"({"TopicArn":"t"})"},
    {"ListSubscriptions", "", "{}"},
    {"ListSubscriptions", "NextToken=100", R"({"NextToken":"100"})"},
    {"ListSubscriptionsByTopic", "TopicArn=t&NextToken=", R"({"NextToken":"","TopicArn":"t"})"},
    {"ListTagsForResource", "ResourceArn=r", R"({"ResourceArn":"r"})"},
    {"ListTopics", "NextToken=x", R"({"NextToken":"x"})"},
    {"Publish",
     "TopicArn=t&TargetArn=a&PhoneNumber=%2B15550100&Message=m&Subject=s&MessageStructure=json&MessageGroupId=g"
     "&MessageDeduplicationId=d&MessageAttributes.entry.1.Name=s&MessageAttributes.entry.1.Value.DataType=String"
     "&MessageAttributes.entry.1.Value.StringValue=v&MessageAttributes.entry.2.Name=b"
     "&MessageAttributes.entry.2.Value.DataType=Binary&MessageAttributes.entry.2.Value.BinaryValue=aGk",
     R"({"Message":"m","MessageAttributes":{"b":{"BinaryValue":"hi","DataType":"Binary"},"s":{"DataType":"String","StringValue":"v"}},"MessageDeduplicationId":"d","MessageGroupId":"g","MessageStructure":"json","PhoneNumber":"+15550100","Subject":"s","TargetArn":"a","TopicArn":"t"})"},
    {"Publish", "Message=", R"({"Message":"","MessageAttributes":{}})"},
    {"PublishBatch",
     "TopicArn=t&PublishBatchRequestEntries.member.1.Id=1&PublishBatchRequestEntries.member.1.Message=m"
     "&PublishBatchRequestEntries.member.1.Subject=s&PublishBatchRequestEntries.member.1.MessageStructure=json"
     "&PublishBatchRequestEntries.member.1.MessageGroupId=g&PublishBatchRequestEntries.member.1.MessageDeduplicationId=d"
     "&PublishBatchRequestEntries.member.1.MessageAttributes.entry.1.Name=a"
     "&PublishBatchRequestEntries.member.1.MessageAttributes.entry.1.Value.DataType=Number"
     "&PublishBatchRequestEntries.member.1.MessageAttributes.entry.1.Value.StringValue=5"
     "&PublishBatchRequestEntries.member.2.Id=2&PublishBatchRequestEntries.member.2.Message=n",
     R"({"PublishBatchRequestEntries":[{"Id":"1","Message":"m","MessageAttributes":{"a":{"DataType":"Number","StringValue":"5"}},"MessageDeduplicationId":"d","MessageGroupId":"g","MessageStructure":"json","Subject":"s"},{"Id":"2","Message":"n","MessageAttributes":{}}],"TopicArn":"t"})"},
    {"RemovePermission", "TopicArn=t&Label=l", R"({"Label":"l","TopicArn":"t"})"},
    {"SetSubscriptionAttributes", "SubscriptionArn=s&AttributeName=RawMessageDelivery&AttributeValue=true",
     R"({"AttributeName":"RawMessageDelivery","AttributeValue":"true","SubscriptionArn":"s"})"},
    {"SetSubscriptionAttributes", "SubscriptionArn=s&AttributeName=FilterPolicy",
     R"({"AttributeName":"FilterPolicy","SubscriptionArn":"s"})"},
    {"SetTopicAttributes", "TopicArn=t&AttributeName=DisplayName&AttributeValue=",
     R"({"AttributeName":"DisplayName","AttributeValue":"","TopicArn":"t"})"},
    {"Subscribe",
     "TopicArn=t&Protocol=sqs&Endpoint=arn%3Aaws%3Asqs%3Aus-east-1%3A1%3Aq&ReturnSubscriptionArn=true"
     "&Attributes.entry.1.key=RawMessageDelivery&Attributes.entry.1.value=true",
     R"({"Attributes":{"RawMessageDelivery":"true"},"Endpoint":"arn:aws:sqs:us-east-1:1:q","Protocol":"sqs","ReturnSubscriptionArn":true,"TopicArn":"t"})"},
    {"Subscribe", "TopicArn=t&Protocol=email&ReturnSubscriptionArn=false",
     R"({"Attributes":{},"Protocol":"email","ReturnSubscriptionArn":false,"TopicArn":"t"})"},
    {"TagResource", "ResourceArn=r&Tags.member.1.Key=a&Tags.member.1.Value=&Tags.member.2.Key=b&Tags.member.2.Value=2",
     R"({"ResourceArn":"r","Tags":[{"Key":"a","Value":""},{"Key":"b","Value":"2"}]})"},
    {"Unsubscribe", "SubscriptionArn=s", R"({"SubscriptionArn":"s"})"},
    {"UntagResource", "ResourceArn=r&TagKeys.member.1=a&TagKeys.member.2=b", R"({"ResourceArn":"r","TagKeys":["a","b"]})"},

    // Lists and maps: numbered from 1, ending at the first gap; the first of
    // two equal parameters wins; a later map entry with an equal key wins.
    {"CreateTopic", "Name=t&Tags.member.1.Key=a&Tags.member.1.Value=1&Tags.member.3.Key=c&Tags.member.3.Value=3",
     R"({"Attributes":{},"Name":"t","Tags":[{"Key":"a","Value":"1"}]})"},
    {"CreateTopic",
     "Name=t&Attributes.entry.1.key=DisplayName&Attributes.entry.1.value=first&Attributes.entry.1.key=ignored"
     "&Attributes.entry.2.key=DisplayName&Attributes.entry.2.value=second",
     R"({"Attributes":{"DisplayName":"second"},"Name":"t","Tags":[]})"},
    {"CreateTopic", "Name=t&Attributes.entry.1.value=x&Attributes.entry.2.key=DisplayName&Attributes.entry.2.value=y",
     R"({"Attributes":{},"Name":"t","Tags":[]})"},
    {"CreateTopic", "Name=a&Name=b", R"({"Attributes":{},"Name":"a","Tags":[]})"},
    {"Publish", "Message=m&MessageAttributes.entry.1.Value.DataType=String", R"({"Message":"m","MessageAttributes":{}})"},
    {"Publish",
     "Message=m&MessageAttributes.entry.1.Name=a&MessageAttributes.entry.1.Value.DataType=String"
     "&MessageAttributes.entry.1.Value.StringValue=1&MessageAttributes.entry.2.Name=a"
     "&MessageAttributes.entry.2.Value.DataType=Number&MessageAttributes.entry.2.Value.StringValue=2",
     R"({"Message":"m","MessageAttributes":{"a":{"DataType":"Number","StringValue":"2"}}})"},
    {"Publish",
     "Message=m&MessageAttributes.entry.1.Name=b&MessageAttributes.entry.1.Value.DataType=Binary"
     "&MessageAttributes.entry.1.Value.BinaryValue=aGVsbG8",
     R"({"Message":"m","MessageAttributes":{"b":{"BinaryValue":"hello","DataType":"Binary"}}})"},
    {"UntagResource", "ResourceArn=r&TagKeys.member.1=a&TagKeys.member.3=c", R"({"ResourceArn":"r","TagKeys":["a"]})"},
    {"AddPermission", "TopicArn=t&Label=l&AWSAccountId.member.1=1&ActionName.member.1=Publish&Ignored.member.1=x",
     R"({"AWSAccountId":["1"],"ActionName":["Publish"],"Label":"l","TopicArn":"t"})"},

    // Errors: the first failing member in ascending name order; an empty
    // required list only after every member was read.
    {"AddPermission", "", MISSING "Label."},
    {"AddPermission", "Label=l&TopicArn=t", MISSING "AWSAccountId."},
    {"AddPermission", "Label=l&TopicArn=t&AWSAccountId.member.1=1", MISSING "ActionName."},
    {"ConfirmSubscription", "TopicArn=t", MISSING "Token."},
    {"ConfirmSubscription", "Token=k", MISSING "TopicArn."},
    {"CreateTopic", "", MISSING "Name."},
    {"CreateTopic", "Name=t&Tags.member.1.Key=k", MISSING "Tags.member.1.Value."},
    {"CreateTopic", "Name=t&Tags.member.1.Value=v", MISSING "Tags.member.1.Key."},
    {"CreateTopic", "Name=t&Attributes.entry.1.key=k", MISSING "Attributes.entry.1.value."},
    {"CreateTopic", "Attributes.entry.1.key=k", MISSING "Attributes.entry.1.value."},
    {"DeleteTopic", "topicArn=t", MISSING "TopicArn."},
    {"GetSubscriptionAttributes", "", MISSING "SubscriptionArn."},
    {"GetTopicAttributes", "", MISSING "TopicArn."},
    {"ListSubscriptionsByTopic", "NextToken=1", MISSING "TopicArn."},
    {"ListTagsForResource", "", MISSING "ResourceArn."},
    {"Publish", "", MISSING "Message."},
    {"Publish", "TopicArn=t", MISSING "Message."},
    {"Publish", "Message=m&MessageAttributes.entry.1.Name=a&MessageAttributes.entry.1.Value.StringValue=v",
     MISSING "MessageAttributes.entry.1.Value.DataType."},
    {"Publish", "Message=m&MessageAttributes.entry.1.Name=a", MISSING "MessageAttributes.entry.1.Value."},
    {"Publish",
     "Message=m&MessageAttributes.entry.1.Name=a&MessageAttributes.entry.1.Value.DataType=Binary"
     "&MessageAttributes.entry.1.Value.BinaryValue=a-b",
     "InvalidParameterValue: Value at 'MessageAttributes.entry.1.Value.BinaryValue' is not valid base64"},
    {"Publish",
     "Message=m&MessageAttributes.entry.1.Name=a&MessageAttributes.entry.1.Value.DataType=Binary"
     "&MessageAttributes.entry.1.Value.BinaryValue=a+b",
     "InvalidParameterValue: Value at 'MessageAttributes.entry.1.Value.BinaryValue' is not valid base64"},
    {"PublishBatch", "PublishBatchRequestEntries.member.1.Message=m", MISSING "PublishBatchRequestEntries.member.1.Id."},
    {"PublishBatch", "TopicArn=t&PublishBatchRequestEntries.member.1.Id=1", MISSING "PublishBatchRequestEntries.member.1.Message."},
    {"PublishBatch", "TopicArn=t", MISSING "PublishBatchRequestEntries."},
    {"PublishBatch", "PublishBatchRequestEntries.member.1.Id=1&PublishBatchRequestEntries.member.1.Message=m", MISSING "TopicArn."},
    {"RemovePermission", "TopicArn=t", MISSING "Label."},
    {"SetSubscriptionAttributes", "SubscriptionArn=s&AttributeValue=v", MISSING "AttributeName."},
    {"SetTopicAttributes", "AttributeName=a", MISSING "TopicArn."},
    {"Subscribe", "TopicArn=t", MISSING "Protocol."},
    {"Subscribe", "TopicArn=t&Protocol=sqs&ReturnSubscriptionArn=True",
     "InvalidParameterValue: Value 'True' at 'ReturnSubscriptionArn' must be true or false"},
    {"Subscribe", "TopicArn=t&Protocol=sqs&Attributes.entry.1.key=k", MISSING "Attributes.entry.1.value."},
    {"TagResource", "ResourceArn=r", MISSING "Tags."},
    {"TagResource", "Tags.member.1.Key=k&Tags.member.1.Value=v", MISSING "ResourceArn."},
    {"Unsubscribe", "", MISSING "SubscriptionArn."},
    {"UntagResource", "ResourceArn=r&TagKeys.member.0=a", MISSING "TagKeys."},
    {"UntagResource", "TagKeys.member.1=a", MISSING "ResourceArn."},
};

const RecordCase kWrites[] = {
    {"Publish", R"({"MessageId":"m"})", "<MessageId>m</MessageId>"},
    {"Publish", R"({"MessageId":"m","SequenceNumber":"10000000000000000001"})",
     "<MessageId>m</MessageId><SequenceNumber>10000000000000000001</SequenceNumber>"},
    {"Publish", "{}", ""},
    {"PublishBatch", R"({"Failed":[],"Successful":[]})", "<Failed></Failed><Successful></Successful>"},
    {"PublishBatch",
     R"({"Failed":[{"Code":"InvalidParameter","Id":"2","Message":"a<b","SenderFault":true},{"Code":"C","Id":"3","SenderFault":false}],
         "Successful":[{"Id":"1","MessageId":"m","SequenceNumber":"5"},{"Id":"4"}]})",
     "<Failed><member><Code>InvalidParameter</Code><Id>2</Id><Message>a&lt;b</Message><SenderFault>true</SenderFault></member>"
     "<member><Code>C</Code><Id>3</Id><SenderFault>false</SenderFault></member></Failed>"
     "<Successful><member><Id>1</Id><MessageId>m</MessageId><SequenceNumber>5</SequenceNumber></member>"
     "<member><Id>4</Id></member></Successful>"},
    {"ListTopics", R"({"Topics":[]})", "<Topics></Topics>"},
    {"ListTopics", R"({"NextToken":"100","Topics":[{"TopicArn":"a"},{}]})",
     "<NextToken>100</NextToken><Topics><member><TopicArn>a</TopicArn></member><member></member></Topics>"},
    {"ListSubscriptions", R"({"Subscriptions":[]})", "<Subscriptions></Subscriptions>"},
    {"ListSubscriptions",
     R"({"NextToken":"1","Subscriptions":[{"SubscriptionArn":"s","Owner":"o","Protocol":"sqs","Endpoint":"e","TopicArn":"t"},
                                          {"SubscriptionArn":"PendingConfirmation","Protocol":"email","Endpoint":""}]})",
     "<NextToken>1</NextToken><Subscriptions><member><Endpoint>e</Endpoint><Owner>o</Owner><Protocol>sqs</Protocol>"
     "<SubscriptionArn>s</SubscriptionArn><TopicArn>t</TopicArn></member><member><Endpoint></Endpoint>"
     "<Protocol>email</Protocol><SubscriptionArn>PendingConfirmation</SubscriptionArn></member></Subscriptions>"},
    {"ListSubscriptionsByTopic", R"({"Subscriptions":[{"TopicArn":"t"}]})",
     "<Subscriptions><member><TopicArn>t</TopicArn></member></Subscriptions>"},
    {"GetTopicAttributes", R"({"Attributes":{}})", ""},
    {"GetTopicAttributes", R"({"Attributes":{"Owner":"1","DisplayName":"a&b<c>\"'"}})",
     "<Attributes><entry><key>DisplayName</key><value>a&amp;b&lt;c&gt;&quot;&apos;</value></entry>"
     "<entry><key>Owner</key><value>1</value></entry></Attributes>"},
    {"GetSubscriptionAttributes", R"({"Attributes":{}})", ""},
    {"GetSubscriptionAttributes", R"({"Attributes":{"RawMessageDelivery":"false"}})",
     "<Attributes><entry><key>RawMessageDelivery</key><value>false</value></entry></Attributes>"},
    {"ListTagsForResource", R"({"Tags":[]})", "<Tags></Tags>"},
    {"ListTagsForResource", R"({"Tags":[{"Key":"a","Value":""},{"Key":"b","Value":"2"}]})",
     "<Tags><member><Key>a</Key><Value></Value></member><member><Key>b</Key><Value>2</Value></member></Tags>"},
    {"CreateTopic", R"({"TopicArn":"arn:aws:sns:us-east-1:123456789012:t"})",
     "<TopicArn>arn:aws:sns:us-east-1:123456789012:t</TopicArn>"},
    {"CreateTopic", "{}", ""},
    {"Subscribe", R"({"SubscriptionArn":"pending confirmation"})", "<SubscriptionArn>pending confirmation</SubscriptionArn>"},
    {"Subscribe", "{}", ""},
    {"ConfirmSubscription", R"({"SubscriptionArn":"s"})", "<SubscriptionArn>s</SubscriptionArn>"},
    {"TagResource", "{}", ""},
    {"UntagResource", "{}", ""},
};

TEST(SnsWireShapes, InputRecordsRead) { test_support::expect_records(codecs(), kReads, &RecordCodec::read); }

TEST(SnsWireShapes, OutputRecordsWrite) { test_support::expect_records(codecs(), kWrites, &RecordCodec::write); }

// The actions answered "not implemented" read their input first: a bad one
// is refused as the implemented actions refuse it, a good one answers 501.
TEST(SnsWireShapes, NotImplementedActionsThroughTheEntry) {
    auto store = core::store::Store::new_ephemeral();
    auto queues = sqs::SqsService::create(*store);
    ASSERT_TRUE(queues);
    auto svc = sns::SnsService::create(*store, *queues);
    ASSERT_TRUE(svc);
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    ctx.request_id = "r";
    struct EntryCase {
        std::string_view params;
        int status;
        std::string_view code;
        std::string_view message;
    };
    const EntryCase cases[] = {
        {"Action=CheckIfPhoneNumberIsOptedOut&phoneNumber=1", 501, "", ""},
        {"Action=CheckIfPhoneNumberIsOptedOut&PhoneNumber=1", 400, "MissingParameter", "phoneNumber"},
        {"Action=CreatePlatformApplication&Name=n&Platform=GCM", 501, "", ""},
        {"Action=CreatePlatformApplication&Name=n&Platform=GCM&Attributes.entry.1.key=a&Attributes.entry.1.value=b", 501, "", ""},
        {"Action=CreatePlatformApplication&Attributes.entry.1.key=k", 400, "MissingParameter", "Attributes.entry.1.value"},
        {"Action=CreatePlatformApplication&Name=n", 400, "MissingParameter", "Platform"},
        {"Action=CreatePlatformEndpoint&PlatformApplicationArn=a&Token=t&CustomUserData=u", 501, "", ""},
        {"Action=CreatePlatformEndpoint&Token=t", 400, "MissingParameter", "PlatformApplicationArn"},
        {"Action=CreateSMSSandboxPhoneNumber&PhoneNumber=1&LanguageCode=en-US", 501, "", ""},
        {"Action=CreateSMSSandboxPhoneNumber&LanguageCode=en-US", 400, "MissingParameter", "PhoneNumber"},
        {"Action=DeleteEndpoint&EndpointArn=x", 501, "", ""},
        {"Action=DeleteEndpoint", 400, "MissingParameter", "EndpointArn"},
        {"Action=DeletePlatformApplication&PlatformApplicationArn=a", 501, "", ""},
        {"Action=DeletePlatformApplication", 400, "MissingParameter", "PlatformApplicationArn"},
        {"Action=DeleteSMSSandboxPhoneNumber&PhoneNumber=1", 501, "", ""},
        {"Action=DeleteSMSSandboxPhoneNumber&phoneNumber=1", 400, "MissingParameter", "PhoneNumber"},
        {"Action=GetDataProtectionPolicy&ResourceArn=r", 501, "", ""},
        {"Action=GetDataProtectionPolicy", 400, "MissingParameter", "ResourceArn"},
        {"Action=GetEndpointAttributes&EndpointArn=e", 501, "", ""},
        {"Action=GetEndpointAttributes", 400, "MissingParameter", "EndpointArn"},
        {"Action=GetPlatformApplicationAttributes&PlatformApplicationArn=a", 501, "", ""},
        {"Action=GetPlatformApplicationAttributes", 400, "MissingParameter", "PlatformApplicationArn"},
        {"Action=GetSMSAttributes", 501, "", ""},
        {"Action=GetSMSAttributes&attributes.member.1=DefaultSMSType", 501, "", ""},
        {"Action=GetSMSSandboxAccountStatus&Anything=1", 501, "", ""},
        {"Action=ListEndpointsByPlatformApplication&PlatformApplicationArn=a&NextToken=t", 501, "", ""},
        {"Action=ListEndpointsByPlatformApplication&NextToken=t", 400, "MissingParameter", "PlatformApplicationArn"},
        {"Action=ListOriginationNumbers&MaxResults=5&NextToken=t", 501, "", ""},
        {"Action=ListOriginationNumbers&MaxResults=x", 400, "InvalidParameterValue", "Value 'x' at 'MaxResults' is not a valid i32"},
        {"Action=ListPhoneNumbersOptedOut&nextToken=t", 501, "", ""},
        {"Action=ListPlatformApplications&NextToken=t", 501, "", ""},
        {"Action=ListSMSSandboxPhoneNumbers&MaxResults=1", 501, "", ""},
        {"Action=ListSMSSandboxPhoneNumbers&MaxResults=2147483648", 400, "InvalidParameterValue",
         "Value '2147483648' at 'MaxResults' is not a valid i32"},
        {"Action=OptInPhoneNumber&phoneNumber=1", 501, "", ""},
        {"Action=OptInPhoneNumber", 400, "MissingParameter", "phoneNumber"},
        {"Action=PutDataProtectionPolicy&ResourceArn=r&DataProtectionPolicy=p", 501, "", ""},
        {"Action=PutDataProtectionPolicy&ResourceArn=r", 400, "MissingParameter", "DataProtectionPolicy"},
        {"Action=SetEndpointAttributes&EndpointArn=e", 501, "", ""},
        {"Action=SetEndpointAttributes&Attributes.entry.1.key=k&Attributes.entry.1.value=v", 400, "MissingParameter",
         "EndpointArn"},
        {"Action=SetPlatformApplicationAttributes&PlatformApplicationArn=a", 501, "", ""},
        {"Action=SetPlatformApplicationAttributes&PlatformApplicationArn=a&Attributes.entry.1.key=k", 400,
         "MissingParameter", "Attributes.entry.1.value"},
        {"Action=SetSMSAttributes", 501, "", ""},
        {"Action=SetSMSAttributes&attributes.entry.1.key=k", 400, "MissingParameter", "attributes.entry.1.value"},
        {"Action=SetSMSAttributes&attributes.entry.1.value=v", 501, "", ""},
        {"Action=VerifySMSSandboxPhoneNumber&PhoneNumber=1&OneTimePassword=123456", 501, "", ""},
        {"Action=VerifySMSSandboxPhoneNumber&PhoneNumber=1", 400, "MissingParameter", "OneTimePassword"},
    };
    for (const auto& c : cases) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.body = std::string(c.params);
        auto r = (*svc)->handle(ctx, req).value();
        EXPECT_EQ(r.status, c.status) << c.params;
        std::string action(c.params.substr(7, c.params.find('&') - 7));
        std::string code = c.status == 501 ? "NotImplemented" : std::string(c.code);
        std::string message = c.status == 501 ? "velk does not implement sns:" + action + " yet"
                              : code == "MissingParameter"
                                  ? "The request must contain the parameter " + std::string(c.message) + "."
                                  : std::string(c.message);
        std::string doc = "<ErrorResponse xmlns=\"http://sns.amazonaws.com/doc/2010-03-31/\"><Error><Type>" +
                          std::string(c.status == 501 ? "Receiver" : "Sender") + "</Type><Code>" + code +
                          "</Code><Message>" + protocol::xml::escape(message) +
                          "</Message></Error><RequestId>r</RequestId></ErrorResponse>";
        EXPECT_EQ(r.body, doc) << c.params;
    }
}

}  // namespace
