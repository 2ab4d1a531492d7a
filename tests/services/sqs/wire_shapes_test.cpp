// What the SQS request and result records read and write, one row per case:
// the JSON an operation's input record is read from and the record it gives
// (as the document of its fields by wire name), and the document a result
// record is built from and the exact bytes it is written as. The records are
// reached through the operations' own signatures, so the table holds for
// whatever records the operations take and return.
#include "services/sqs/generated_tables.h"
#include "services/sqs/operations.h"

#include "core/store.h"
#include "protocol/bind.h"
#include "protocol/json.h"
#include "support/operation_records.h"
#include "support/answer.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

using namespace velk;

namespace {

namespace op = sqs::service;
using test_support::codec_of;
using test_support::JsonWire;
using test_support::RecordCase;
using test_support::RecordCodec;

const std::map<std::string_view, RecordCodec>& codecs() {
    static const std::map<std::string_view, RecordCodec> kCodecs = {
        {"AddPermission", codec_of<JsonWire, &op::add_permission>()},
        {"ChangeMessageVisibility", codec_of<JsonWire, &op::change_message_visibility>()},
        {"ChangeMessageVisibilityBatch", codec_of<JsonWire, &op::change_message_visibility_batch>()},
        {"CreateQueue", codec_of<JsonWire, &op::create_queue>()},
        {"DeleteMessage", codec_of<JsonWire, &op::delete_message>()},
        {"DeleteMessageBatch", codec_of<JsonWire, &op::delete_message_batch>()},
        {"DeleteQueue", codec_of<JsonWire, &op::delete_queue>()},
        {"GetQueueAttributes", codec_of<JsonWire, &op::get_queue_attributes>()},
        {"GetQueueUrl", codec_of<JsonWire, &op::get_queue_url>()},
        {"ListQueueTags", codec_of<JsonWire, &op::list_queue_tags>()},
        {"ListQueues", codec_of<JsonWire, &op::list_queues>()},
        {"PurgeQueue", codec_of<JsonWire, &op::purge_queue>()},
        {"ReceiveMessage", codec_of<JsonWire, &op::receive_message>()},
        {"RemovePermission", codec_of<JsonWire, &op::remove_permission>()},
        {"SendMessage", codec_of<JsonWire, &op::send_message>()},
        {"SendMessageBatch", codec_of<JsonWire, &op::send_message_batch>()},
        {"SetQueueAttributes", codec_of<JsonWire, &op::set_queue_attributes>()},
        {"TagQueue", codec_of<JsonWire, &op::tag_queue>()},
        {"UntagQueue", codec_of<JsonWire, &op::untag_queue>()},
    };
    return kCodecs;
}

#define SERIAL "SerializationException: Start of structure or map found where not expected: "

const RecordCase kReads[] = {
    // Every operation with all its members.
    {"AddPermission", R"({"AWSAccountIds":["111122223333"],"Actions":["SendMessage","ReceiveMessage"],"Label":"l","QueueUrl":"q"})",
     R"({"AWSAccountIds":["111122223333"],"Actions":["SendMessage","ReceiveMessage"],"Label":"l","QueueUrl":"q"})"},
    {"ChangeMessageVisibility", R"({"QueueUrl":"q","ReceiptHandle":"h","VisibilityTimeout":30})",
     R"({"QueueUrl":"q","ReceiptHandle":"h","VisibilityTimeout":30})"},
    {"ChangeMessageVisibilityBatch",
     R"({"QueueUrl":"q","Entries":[{"Id":"a","ReceiptHandle":"h1","VisibilityTimeout":5},{"Id":"b","ReceiptHandle":"h2"}]})",
     R"({"Entries":[{"Id":"a","ReceiptHandle":"h1","VisibilityTimeout":5},{"Id":"b","ReceiptHandle":"h2"}],"QueueUrl":"q"})"},
    {"CreateQueue", R"({"QueueName":"n","Attributes":{"DelaySeconds":"5","FifoQueue":"true"},"tags":{"env":"dev"}})",
     R"({"Attributes":{"DelaySeconds":"5","FifoQueue":"true"},"QueueName":"n","tags":{"env":"dev"}})"},
    {"CreateQueue", R"({"QueueName":"n"})", R"({"Attributes":{},"QueueName":"n","tags":{}})"},
    {"DeleteMessage", R"({"QueueUrl":"q","ReceiptHandle":"h"})", R"({"QueueUrl":"q","ReceiptHandle":"h"})"},
    {"DeleteMessageBatch", R"({"QueueUrl":"q","Entries":[{"Id":"a","ReceiptHandle":"h"}]})",
     R"({"Entries":[{"Id":"a","ReceiptHandle":"h"}],"QueueUrl":"q"})"},
    {"DeleteQueue", R"({"QueueUrl":"q"})", R"({"QueueUrl":"q"})"},
    {"GetQueueAttributes", R"({"QueueUrl":"q","AttributeNames":["All","VisibilityTimeout"]})",
     R"({"AttributeNames":["All","VisibilityTimeout"],"QueueUrl":"q"})"},
    {"GetQueueAttributes", R"({"QueueUrl":"q"})", R"({"AttributeNames":[],"QueueUrl":"q"})"},
    {"GetQueueUrl", R"({"QueueName":"n","QueueOwnerAWSAccountId":"111122223333"})",
     R"({"QueueName":"n","QueueOwnerAWSAccountId":"111122223333"})"},
    {"ListQueueTags", R"({"QueueUrl":"q"})", R"({"QueueUrl":"q"})"},
    {"ListQueues", "{}", "{}"},
    {"ListQueues", R"({"MaxResults":10,"NextToken":"t","QueueNamePrefix":"p"})",
     R"({"MaxResults":10,"NextToken":"t","QueueNamePrefix":"p"})"},
    {"PurgeQueue", R"({"QueueUrl":"q"})", R"({"QueueUrl":"q"})"},
    {"ReceiveMessage",
     R"({"QueueUrl":"q","AttributeNames":["All"],"MessageSystemAttributeNames":["SenderId"],"MessageAttributeNames":["a.*"],
         "MaxNumberOfMessages":10,"VisibilityTimeout":0,"WaitTimeSeconds":20,"ReceiveRequestAttemptId":"r"})",
     R"({"AttributeNames":["All"],"MaxNumberOfMessages":10,"MessageAttributeNames":["a.*"],"MessageSystemAttributeNames":["SenderId"],"QueueUrl":"q","ReceiveRequestAttemptId":"r","VisibilityTimeout":0,"WaitTimeSeconds":20})"},
    {"ReceiveMessage", R"({"QueueUrl":"q","MaxNumberOfMessages":-1})",
     R"({"AttributeNames":[],"MaxNumberOfMessages":-1,"MessageAttributeNames":[],"MessageSystemAttributeNames":[],"QueueUrl":"q"})"},
    {"RemovePermission", R"({"Label":"l","QueueUrl":"q"})", R"({"Label":"l","QueueUrl":"q"})"},
    {"SendMessage",
     R"({"QueueUrl":"q","MessageBody":"x","DelaySeconds":0,"MessageGroupId":"g","MessageDeduplicationId":"d",
         "MessageAttributes":{"b":{"DataType":"Binary","BinaryValue":"aGk=","BinaryListValues":["AA=="]},
                              "s":{"DataType":"String","StringValue":"v","StringListValues":["l1","l2"]}},
         "MessageSystemAttributes":{"AWSTraceHeader":{"DataType":"String","StringValue":"Root=1"}}})",
     "{\"DelaySeconds\":0,\"MessageAttributes\":{\"b\":{\"BinaryListValues\":[\"\\u0000\"],\"BinaryValue\":\"hi\","
     "\"DataType\":\"Binary\",\"StringListValues\":[]},\"s\":{\"BinaryListValues\":[],\"DataType\":\"String\","
     "\"StringListValues\":[\"l1\",\"l2\"],\"StringValue\":\"v\"}},\"MessageBody\":\"x\",\"MessageDeduplicationId\":\"d\","
     "\"MessageGroupId\":\"g\",\"MessageSystemAttributes\":{\"AWSTraceHeader\":{\"BinaryListValues\":[],"
     "\"DataType\":\"String\",\"StringListValues\":[],\"StringValue\":\"Root=1\"}},\"QueueUrl\":\"q\"}"},
    {"SendMessage", R"({"MessageBody":"","QueueUrl":"q"})",
     R"({"MessageAttributes":{},"MessageBody":"","MessageSystemAttributes":{},"QueueUrl":"q"})"},
    {"SendMessageBatch",
     R"({"QueueUrl":"q","Entries":[{"Id":"a","MessageBody":"x","DelaySeconds":-3,
         "MessageAttributes":{"b":{"DataType":"Binary","BinaryValue":"aGk"}},"MessageGroupId":"g","MessageDeduplicationId":"d",
         "MessageSystemAttributes":{"AWSTraceHeader":{"DataType":"String","StringValue":"Root=1"}}}]})",
     R"({"Entries":[{"DelaySeconds":-3,"Id":"a","MessageAttributes":{"b":{"BinaryListValues":[],"BinaryValue":"hi","DataType":"Binary","StringListValues":[]}},"MessageBody":"x","MessageDeduplicationId":"d","MessageGroupId":"g","MessageSystemAttributes":{"AWSTraceHeader":{"BinaryListValues":[],"DataType":"String","StringListValues":[],"StringValue":"Root=1"}}}],"QueueUrl":"q"})"},
    {"SendMessageBatch", R"({"QueueUrl":"q","Entries":[]})", R"({"Entries":[],"QueueUrl":"q"})"},
    {"SetQueueAttributes", R"({"QueueUrl":"q","Attributes":{"VisibilityTimeout":"10"}})",
     R"({"Attributes":{"VisibilityTimeout":"10"},"QueueUrl":"q"})"},
    {"TagQueue", R"({"QueueUrl":"q","Tags":{"a":"1","b":""}})", R"({"QueueUrl":"q","Tags":{"a":"1","b":""}})"},
    {"UntagQueue", R"({"QueueUrl":"q","TagKeys":["a"]})", R"({"QueueUrl":"q","TagKeys":["a"]})"},

    // Members that the shape does not name are ignored; null is absent.
    {"DeleteQueue", R"({"QueueUrl":"q","Other":{"deep":[1]}})", R"({"QueueUrl":"q"})"},
    {"ListQueues", R"({"MaxResults":null,"NextToken":null})", "{}"},

    // Errors come in member order (ascending byte order of the wire names).
    {"AddPermission", "{}", "MissingParameter: The request must contain the parameter AWSAccountIds."},
    {"AddPermission", R"({"AWSAccountIds":["a"]})", "MissingParameter: The request must contain the parameter Actions."},
    {"ChangeMessageVisibility", R"({"QueueUrl":"q","ReceiptHandle":"h"})",
     "MissingParameter: The request must contain the parameter VisibilityTimeout."},
    {"ChangeMessageVisibility", R"({"QueueUrl":"q","ReceiptHandle":"h","VisibilityTimeout":2147483648})",
     SERIAL "VisibilityTimeout must be an integer"},
    {"ChangeMessageVisibilityBatch", R"({"QueueUrl":"q","Entries":[{"Id":"a","ReceiptHandle":"h","VisibilityTimeout":"1"}]})",
     SERIAL "Entries.1.VisibilityTimeout must be an integer"},
    {"CreateQueue", "{}", "MissingParameter: The request must contain the parameter QueueName."},
    {"CreateQueue", R"({"QueueName":"n","tags":{"k":1}})", SERIAL "tags.k must be a string"},
    {"CreateQueue", R"({"QueueName":"n","Attributes":[]})", SERIAL "Attributes must be a map"},
    {"CreateQueue", R"({"Attributes":{"a":5}})", SERIAL "Attributes.a must be a string"},
    {"DeleteMessageBatch", R"({"QueueUrl":"q","Entries":[{"ReceiptHandle":"h"}]})",
     "MissingParameter: The request must contain the parameter Id."},
    {"DeleteMessageBatch", R"({"Entries":[{"Id":"a","ReceiptHandle":"h"}]})",
     "MissingParameter: The request must contain the parameter QueueUrl."},
    {"GetQueueAttributes", R"({"QueueUrl":"q","AttributeNames":[1]})", SERIAL "AttributeNames.1 must be a string"},
    {"GetQueueAttributes", R"({"QueueUrl":"q","AttributeNames":"All"})", SERIAL "AttributeNames must be a list"},
    {"GetQueueUrl", R"({"QueueOwnerAWSAccountId":"1"})", "MissingParameter: The request must contain the parameter QueueName."},
    {"ListQueues", R"({"MaxResults":"5"})", SERIAL "MaxResults must be an integer"},
    {"ReceiveMessage", R"({"QueueUrl":"q","MaxNumberOfMessages":"5"})", SERIAL "MaxNumberOfMessages must be an integer"},
    {"ReceiveMessage", R"({"QueueUrl":"q","MaxNumberOfMessages":5.0})", SERIAL "MaxNumberOfMessages must be an integer"},
    {"ReceiveMessage", R"({"QueueUrl":"q","MaxNumberOfMessages":2147483648})", SERIAL "MaxNumberOfMessages must be an integer"},
    {"ReceiveMessage", R"({"AttributeNames":[null],"QueueUrl":"q"})", SERIAL "AttributeNames.1 must be a string"},
    {"ReceiveMessage", R"({"QueueUrl":"q","WaitTimeSeconds":true})", SERIAL "WaitTimeSeconds must be an integer"},
    {"RemovePermission", R"({"QueueUrl":"q"})", "MissingParameter: The request must contain the parameter Label."},
    {"SendMessage", "{}", "MissingParameter: The request must contain the parameter MessageBody."},
    {"SendMessage", R"({"MessageBody":"x"})", "MissingParameter: The request must contain the parameter QueueUrl."},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":null})", "MissingParameter: The request must contain the parameter QueueUrl."},
    {"SendMessage", R"({"MessageBody":"x","QueueURL":"q"})", "MissingParameter: The request must contain the parameter QueueUrl."},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","DelaySeconds":"5"})", SERIAL "DelaySeconds must be an integer"},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","DelaySeconds":5.0})", SERIAL "DelaySeconds must be an integer"},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"color":{}}})",
     "MissingParameter: The request must contain the parameter DataType."},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"color":"red"}})",
     SERIAL "MessageAttributes.color must be an object"},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"b":{"DataType":"Binary","BinaryValue":"aG k="}}})",
     SERIAL "MessageAttributes.b.BinaryValue must be a base64 string"},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"b":{"DataType":"Binary","BinaryListValues":["aGk=",7]}}})",
     SERIAL "MessageAttributes.b.BinaryListValues.2 must be a base64 string"},
    {"SendMessage", R"({"MessageBody":"x","QueueUrl":"q","MessageSystemAttributes":{"AWSTraceHeader":{"StringValue":"v"}}})",
     "MissingParameter: The request must contain the parameter DataType."},
    {"SendMessage", R"({"MessageBody":5,"QueueUrl":"q"})", SERIAL "MessageBody must be a string"},
    {"SendMessage", "5", SERIAL "request body must be an object"},
    {"SendMessage", "[]", SERIAL "request body must be an object"},
    {"SendMessageBatch", R"({"QueueUrl":"q","Entries":{}})", SERIAL "Entries must be a list"},
    {"SendMessageBatch", R"({"QueueUrl":"q","Entries":[{"Id":"a","MessageBody":"x"},"s"]})", SERIAL "Entries.2 must be an object"},
    {"SendMessageBatch", R"({"QueueUrl":"q","Entries":[{"Id":"a","MessageBody":"x"},{"Id":2,"MessageBody":"y"}]})",
     SERIAL "Entries.2.Id must be a string"},
    {"SendMessageBatch", R"({"QueueUrl":"q","Entries":[{"Id":"a"}]})",
     "MissingParameter: The request must contain the parameter MessageBody."},
    {"SendMessageBatch", R"({"QueueUrl":"q"})", "MissingParameter: The request must contain the parameter Entries."},
    {"SetQueueAttributes", R"({"QueueUrl":"q"})", "MissingParameter: The request must contain the parameter Attributes."},
    {"TagQueue", R"({"Tags":{}})", "MissingParameter: The request must contain the parameter QueueUrl."},
    {"UntagQueue", R"({"QueueUrl":"q"})", "MissingParameter: The request must contain the parameter TagKeys."},
};

const RecordCase kWrites[] = {
    {"CreateQueue", R"({"QueueUrl":"http://localhost:5070/123456789012/q"})",
     R"({"QueueUrl":"http://localhost:5070/123456789012/q"})"},
    {"CreateQueue", "{}", "{}"},
    {"GetQueueUrl", R"({"QueueUrl":"u"})", R"({"QueueUrl":"u"})"},
    {"GetQueueAttributes", R"({"Attributes":{}})", "{}"},
    {"GetQueueAttributes", R"({"Attributes":{"VisibilityTimeout":"30","DelaySeconds":"0"}})",
     R"({"Attributes":{"DelaySeconds":"0","VisibilityTimeout":"30"}})"},
    {"ListQueueTags", R"({"Tags":{}})", "{}"},
    {"ListQueueTags", R"({"Tags":{"b":"2","a":"1"}})", R"({"Tags":{"a":"1","b":"2"}})"},
    {"ListQueues", R"({"QueueUrls":[]})", "{}"},
    {"ListQueues", R"({"QueueUrls":["u1","u2"],"NextToken":"t"})", R"({"NextToken":"t","QueueUrls":["u1","u2"]})"},
    {"ReceiveMessage", R"({"Messages":[]})", "{}"},
    {"ReceiveMessage",
     R"({"Messages":[{"MessageId":"id","ReceiptHandle":"h","MD5OfBody":"md5","Body":"b","Attributes":{}}]})",
     R"({"Messages":[{"Body":"b","MD5OfBody":"md5","MessageId":"id","ReceiptHandle":"h"}]})"},
    {"ReceiveMessage",
     R"({"Messages":[{"MessageId":"id","ReceiptHandle":"h","MD5OfBody":"md5","Body":"b",
                      "Attributes":{"SenderId":"123456789012","ApproximateReceiveCount":"1"},
                      "MD5OfMessageAttributes":"m5",
                      "MessageAttributes":{"s":{"DataType":"String","StringValue":"v"},
                                           "b":{"DataType":"Binary","BinaryValue":"hi","BinaryListValues":["x"],"StringListValues":["l"]}}},
                     {"MessageId":"id2","ReceiptHandle":"h2","MD5OfBody":"md52","Body":""}]})",
     R"({"Messages":[{"Attributes":{"ApproximateReceiveCount":"1","SenderId":"123456789012"},"Body":"b","MD5OfBody":"md5","MD5OfMessageAttributes":"m5","MessageAttributes":{"b":{"BinaryListValues":["eA=="],"BinaryValue":"aGk=","DataType":"Binary","StringListValues":["l"]},"s":{"DataType":"String","StringValue":"v"}},"MessageId":"id","ReceiptHandle":"h"},{"Body":"","MD5OfBody":"md52","MessageId":"id2","ReceiptHandle":"h2"}]})"},
    {"SendMessage", R"({"MessageId":"id","MD5OfMessageBody":"md5"})", R"({"MD5OfMessageBody":"md5","MessageId":"id"})"},
    {"SendMessage",
     R"({"MessageId":"id","MD5OfMessageBody":"md5","MD5OfMessageAttributes":"a","MD5OfMessageSystemAttributes":"s","SequenceNumber":"1"})",
     R"({"MD5OfMessageAttributes":"a","MD5OfMessageBody":"md5","MD5OfMessageSystemAttributes":"s","MessageId":"id","SequenceNumber":"1"})"},
    {"SendMessageBatch",
     R"({"Failed":[],"Successful":[{"Id":"a","MessageId":"m","MD5OfMessageBody":"md5"},
                                   {"Id":"b","MessageId":"m2","MD5OfMessageBody":"md52","MD5OfMessageAttributes":"x","SequenceNumber":"7"}]})",
     R"({"Successful":[{"Id":"a","MD5OfMessageBody":"md5","MessageId":"m"},{"Id":"b","MD5OfMessageAttributes":"x","MD5OfMessageBody":"md52","MessageId":"m2","SequenceNumber":"7"}]})"},
    {"SendMessageBatch",
     R"({"Failed":[{"Id":"a","Code":"InvalidParameterValue","Message":"m","SenderFault":true}],"Successful":[]})",
     R"({"Failed":[{"Code":"InvalidParameterValue","Id":"a","Message":"m","SenderFault":true}]})"},
    {"SendMessageBatch", R"({"Failed":[],"Successful":[]})", "{}"},
    {"DeleteMessageBatch",
     R"({"Successful":[{"Id":"x"}],"Failed":[{"Id":"y","Code":"ReceiptHandleIsInvalid","Message":"m","SenderFault":true}]})",
     R"({"Failed":[{"Code":"ReceiptHandleIsInvalid","Id":"y","Message":"m","SenderFault":true}],"Successful":[{"Id":"x"}]})"},
    {"DeleteMessageBatch", R"({"Successful":[],"Failed":[{"Id":"y","Code":"C","SenderFault":false}]})",
     R"({"Failed":[{"Code":"C","Id":"y","SenderFault":false}]})"},
    {"ChangeMessageVisibilityBatch", R"({"Successful":[{"Id":"a"},{"Id":"b"}],"Failed":[]})",
     R"({"Successful":[{"Id":"a"},{"Id":"b"}]})"},
    {"ChangeMessageVisibilityBatch", R"({"Successful":[],"Failed":[]})", "{}"},
};

TEST(SqsWireShapes, RequestRecordsRead) { test_support::expect_records(codecs(), kReads, &RecordCodec::read); }

TEST(SqsWireShapes, ResultRecordsWrite) { test_support::expect_records(codecs(), kWrites, &RecordCodec::write); }

// Operations with no result record answer the empty object; those answered
// "not implemented" read their input first.
TEST(SqsWireShapes, ThroughTheEntry) {
    auto store = core::store::Store::new_ephemeral();
    auto svc = sqs::SqsService::create(*store);
    ASSERT_TRUE(svc);
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    ctx.request_id = "r";
    ctx.endpoint = "http://localhost:5070";
    auto call = [&](std::string_view operation, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", "AmazonSQS." + std::string(operation));
        req.body = std::move(body);
        return test_support::answer(*(*svc), ctx, req);
    };
    struct EntryCase {
        std::string_view operation;
        std::string_view body;
        int status;
        std::string_view answer;
    };
    const EntryCase cases[] = {
        {"CreateQueue", R"({"QueueName":"q"})", 200, R"({"QueueUrl":"http://localhost:5070/123456789012/q"})"},
        {"TagQueue", R"({"QueueUrl":"q","Tags":{"a":"1"}})", 200, "{}"},
        {"SetQueueAttributes", R"({"QueueUrl":"q","Attributes":{}})", 200, "{}"},
        {"ListQueueTags", R"({"QueueUrl":"q"})", 200, R"({"Tags":{"a":"1"}})"},
        {"UntagQueue", R"({"QueueUrl":"q","TagKeys":["a"]})", 200, "{}"},
        {"ListQueueTags", R"({"QueueUrl":"q"})", 200, "{}"},
        {"ReceiveMessage", R"({"QueueUrl":"q"})", 200, "{}"},
        {"PurgeQueue", R"({"QueueUrl":"q"})", 200, "{}"},
        {"GetQueueAttributes", R"({"QueueUrl":"q","AttributeNames":["DelaySeconds"]})", 200,
         R"({"Attributes":{"DelaySeconds":"0"}})"},
        {"ListMessageMoveTasks", "{}", 400,
         R"({"__type":"MissingParameter","message":"The request must contain the parameter SourceArn."})"},
        {"ListMessageMoveTasks", R"({"SourceArn":"a","MaxResults":"1"})", 400,
         R"({"__type":"SerializationException","message":"Start of structure or map found where not expected: MaxResults must be an integer"})"},
        {"ListMessageMoveTasks", R"({"SourceArn":"a","MaxResults":1})", 501,
         R"({"__type":"NotImplemented","message":"velk does not implement sqs:ListMessageMoveTasks yet"})"},
        {"StartMessageMoveTask", R"({"DestinationArn":"d"})", 400,
         R"({"__type":"MissingParameter","message":"The request must contain the parameter SourceArn."})"},
        {"StartMessageMoveTask", R"({"SourceArn":"a","DestinationArn":"d","MaxNumberOfMessagesPerSecond":5})", 501,
         R"({"__type":"NotImplemented","message":"velk does not implement sqs:StartMessageMoveTask yet"})"},
        {"CancelMessageMoveTask", R"({"TaskHandle":7})", 400,
         R"({"__type":"SerializationException","message":"Start of structure or map found where not expected: TaskHandle must be a string"})"},
        {"CancelMessageMoveTask", R"({"TaskHandle":"t"})", 501,
         R"({"__type":"NotImplemented","message":"velk does not implement sqs:CancelMessageMoveTask yet"})"},
        {"ListDeadLetterSourceQueues", R"({"MaxResults":1,"NextToken":"t"})", 400,
         R"({"__type":"MissingParameter","message":"The request must contain the parameter QueueUrl."})"},
        {"ListDeadLetterSourceQueues", R"({"QueueUrl":"q","MaxResults":1,"NextToken":"t"})", 501,
         R"({"__type":"NotImplemented","message":"velk does not implement sqs:ListDeadLetterSourceQueues yet"})"},
    };
    for (const auto& c : cases) {
        auto r = call(c.operation, std::string(c.body));
        EXPECT_EQ(r.status, c.status) << c.operation << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.operation << " " << c.body;
    }
}

}  // namespace
