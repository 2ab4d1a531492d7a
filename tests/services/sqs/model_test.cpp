// SQS request readers and result writers: the member order of errors, the
// wire names, and what writers leave out.
#include "services/sqs/model.h"

#include "protocol/json.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::sqs;

namespace {

boost::json::value parse(std::string_view text) { return protocol::json::parse(text).value(); }

std::string write(const boost::json::value& v) { return protocol::json::write(v); }

}  // namespace

TEST(SqsModel, ReaderErrorsComeInMemberOrder) {
    struct Case {
        std::string input;
        std::string code, message;
    } cases[] = {
        {"{}", "MissingParameter", "The request must contain the parameter MessageBody."},
        {R"({"MessageBody":"x"})", "MissingParameter", "The request must contain the parameter QueueUrl."},
        {R"({"MessageBody":"x","QueueUrl":null})", "MissingParameter", "The request must contain the parameter QueueUrl."},
        {R"({"MessageBody":"x","QueueURL":"q"})", "MissingParameter", "The request must contain the parameter QueueUrl."},
        {R"({"MessageBody":"x","QueueUrl":"q","DelaySeconds":"5"})", "SerializationException",
         "Start of structure or map found where not expected: DelaySeconds must be an integer"},
        {R"({"MessageBody":"x","QueueUrl":"q","DelaySeconds":5.0})", "SerializationException",
         "Start of structure or map found where not expected: DelaySeconds must be an integer"},
        {R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"color":{}}})", "MissingParameter",
         "The request must contain the parameter DataType."},
        {R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"color":"red"}})", "SerializationException",
         "Start of structure or map found where not expected: MessageAttributes.color must be an object"},
        {R"({"MessageBody":"x","QueueUrl":"q","MessageAttributes":{"b":{"DataType":"Binary","BinaryValue":"aG k="}}})",
         "SerializationException",
         "Start of structure or map found where not expected: MessageAttributes.b.BinaryValue must be a base64 string"},
        {"5", "SerializationException", "Start of structure or map found where not expected: request body must be an object"},
    };
    for (const auto& c : cases) {
        auto r = protocol::bind::read_json<model::SendMessageRequest>(parse(c.input), "");
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().code, c.code) << c.input;
        EXPECT_EQ(r.error().message, c.message) << c.input;
    }
}

TEST(SqsModel, ReadsEntriesAndAttributes) {
    auto r = protocol::bind::read_json<model::SendMessageBatchRequest>(
        parse(R"({"QueueUrl":"q","Entries":[{"Id":"a","MessageBody":"x","DelaySeconds":-3,
                  "MessageAttributes":{"b":{"DataType":"Binary","BinaryValue":"aGk"},"s":{"DataType":"String","StringValue":"v","StringListValues":["l"]}},
                  "MessageSystemAttributes":{"AWSTraceHeader":{"DataType":"String","StringValue":"Root=1"}}}]})"),
        "");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->entries.size(), 1u);
    const auto& e = r->entries[0];
    EXPECT_EQ(e.delay_seconds, -3);
    EXPECT_EQ(e.message_attributes.at("b").binary_value, "hi");
    EXPECT_EQ(e.message_attributes.at("s").string_list_values, std::vector<std::string>{"l"});
    EXPECT_EQ(e.message_system_attributes.at("AWSTraceHeader").string_value, "Root=1");

    auto bad = protocol::bind::read_json<model::SendMessageBatchRequest>(parse(R"({"QueueUrl":"q","Entries":{}})"), "");
    EXPECT_EQ(bad.error().message, "Start of structure or map found where not expected: Entries must be a list");
    bad = protocol::bind::read_json<model::SendMessageBatchRequest>(parse(R"({"QueueUrl":"q","Entries":[{"Id":"a","MessageBody":"x"},"s"]})"), "");
    EXPECT_EQ(bad.error().message, "Start of structure or map found where not expected: Entries.2 must be an object");
    auto bad_delete = protocol::bind::read_json<model::DeleteMessageBatchRequest>(parse(R"({"QueueUrl":"q","Entries":[{"ReceiptHandle":"h"}]})"), "");
    EXPECT_EQ(bad_delete.error().message, "The request must contain the parameter Id.");
    EXPECT_TRUE(protocol::bind::read_json<model::SendMessageBatchRequest>(parse(R"({"QueueUrl":"q","Entries":[]})"), ""));
}

TEST(SqsModel, WritersLeaveOutWhatIsUnset) {
    EXPECT_EQ(write(protocol::bind::write_json(model::ReceiveMessageResult{})), "{}");
    model::Message m;
    m.message_id = "id";
    m.receipt_handle = "h";
    m.md5_of_body = "md5";
    m.body = "b";
    EXPECT_EQ(write(protocol::bind::write_json(model::ReceiveMessageResult{{m}})),
              R"({"Messages":[{"Body":"b","MD5OfBody":"md5","MessageId":"id","ReceiptHandle":"h"}]})");
    model::SendMessageResult s;
    s.message_id = "id";
    s.md5_of_message_body = "md5";
    EXPECT_EQ(write(protocol::bind::write_json(s)), R"({"MD5OfMessageBody":"md5","MessageId":"id"})");
    model::DeleteMessageBatchResult b;
    b.successful = {{.id = "x"}};
    b.failed = {{.code = "ReceiptHandleIsInvalid", .id = "y", .message = "m", .sender_fault = true}};
    EXPECT_EQ(write(protocol::bind::write_json(b)),
              R"({"Failed":[{"Code":"ReceiptHandleIsInvalid","Id":"y","Message":"m","SenderFault":true}],"Successful":[{"Id":"x"}]})");
    MessageAttributeValue bin;
    bin.data_type = "Binary";
    bin.binary_value = "hi";
    EXPECT_EQ(write(protocol::bind::write_json(bin)), R"({"BinaryValue":"aGk=","DataType":"Binary"})");
    EXPECT_EQ(write(protocol::bind::write_json(model::ListQueuesResult{})), "{}");
}
