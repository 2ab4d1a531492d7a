// Message structure selection, the notification envelope, FIFO sequence
// numbers and SMS records.
#include "services/sns/message.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace velk;
using namespace velk::sns;
using namespace velk::sns::service;

namespace {

struct StructureCase {
    const char* message;
    bool json;
    const char* protocol;
    const char* expected;  // null: the error below
    const char* error;
};

TEST(MessageStructure, Table) {
    const char* kParse = "Invalid parameter: Message Structure - JSON message body failed to parse";
    const char* kDefault = "Invalid parameter: Message Structure - No default entry in JSON message body";
    const StructureCase cases[] = {
        {"not json", false, "sqs", "not json", nullptr},
        {R"({"default":"d","sqs":"s"})", true, "sqs", "s", nullptr},
        {R"({"default":"d"})", true, "sqs", "d", nullptr},
        {R"({"default":"d","email":"e"})", true, "sqs", "d", nullptr},
        {R"({"sqs":1,"default":"d"})", true, "sqs", nullptr, kDefault},
        {R"({"default":{"a":1}})", true, "sqs", nullptr, kDefault},
        {R"({"email":"e"})", true, "sqs", nullptr, kDefault},
        {"[]", true, "sqs", nullptr, kParse},
        {"{", true, "sqs", nullptr, kParse},
        {"\"default\"", true, "sqs", nullptr, kParse},
    };
    for (const auto& c : cases) {
        auto r = parse_message_structure(c.message, c.json, c.protocol);
        if (c.expected) {
            ASSERT_TRUE(r) << c.message;
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r) << c.message;
            EXPECT_EQ(r.error().code, "InvalidParameter");
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, c.error) << c.message;
        }
    }
}

TEST(Envelope, MembersInOrderWithoutOptionalOnes) {
    MessageAttributeMap none;
    EnvelopeFields f;
    f.message = "hello";
    f.attributes = &none;
    f.message_id = "mid";
    f.timestamp = 0;
    f.topic_arn = "arn:aws:sns:us-east-1:123456789012:t";
    f.topic_region = "us-east-1";
    f.subscription_arn = "arn:aws:sns:us-east-1:123456789012:t:sub";
    std::string text = notification_envelope(f);
    EXPECT_EQ(text,
              R"({"Message":"hello","MessageId":"mid","Signature":"VkVMSy1MT0NBTC1OT1RJRklDQVRJT04tU0lHTkF==",)"
              R"("SignatureVersion":"1","SigningCertURL":"https://sns.us-east-1.amazonaws.com/SimpleNotificationService-0000000000000000000000.pem",)"
              R"("Timestamp":"1970-01-01T00:00:00.000Z","TopicArn":"arn:aws:sns:us-east-1:123456789012:t","Type":"Notification",)"
              R"("UnsubscribeURL":"https://sns.us-east-1.amazonaws.com/?Action=Unsubscribe&SubscriptionArn=arn:aws:sns:us-east-1:123456789012:t:sub"})");
    auto parsed = protocol::json::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("Signature").as_string().size(), 41u);
}

TEST(Envelope, SubjectAndAttributes) {
    MessageAttributeMap attrs{{"b", {std::string("hi"), "Binary", std::nullopt}},
                              {"a", {std::nullopt, "String", std::string("x<y")}}};
    std::optional<std::string> empty_subject = std::string();
    EnvelopeFields f;
    f.message = "m";
    f.attributes = &attrs;
    f.message_id = "id";
    f.subject = &empty_subject;
    f.timestamp = 1700000000;
    f.topic_arn = "t";
    f.topic_region = "eu-west-1";
    f.subscription_arn = "s";
    auto v = protocol::json::parse(notification_envelope(f));
    ASSERT_TRUE(v);
    auto& o = v->as_object();
    EXPECT_EQ(o.at("Subject").as_string(), "");
    EXPECT_EQ(o.at("Timestamp").as_string(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(protocol::json::write(o.at("MessageAttributes")),
              R"({"a":{"Type":"String","Value":"x<y"},"b":{"Type":"Binary","Value":"aGk="}})");
    EXPECT_NE(std::string(o.at("SigningCertURL").as_string()).find("sns.eu-west-1."), std::string::npos);
}

TEST(SequenceNumber, TwentyDigits) {
    EXPECT_EQ(format_sequence_number(0), "00000000000000000000");
    EXPECT_EQ(format_sequence_number(-5), "00000000000000000000");
    EXPECT_EQ(format_sequence_number(1700000000), "00000000001700000000");
    EXPECT_EQ(fifo_sequence_number().size(), 20u);
}

TEST(SmsRecord, NullsAndAttributes) {
    MessageAttributeMap attrs{{"k", {std::string("hi"), "Binary", std::nullopt}}};
    std::optional<std::string> empty = std::string();
    std::optional<std::string> absent;
    SmsFields f;
    f.message = "text";
    f.attributes = &attrs;
    f.message_id = "id";
    f.message_structure = &absent;
    f.phone_number = "+15550100";
    f.subject = &empty;
    EXPECT_EQ(sms_record(f),
              R"({"Message":"text","MessageAttributes":{"k":{"BinaryValue":"aGk=","DataType":"Binary"}},"MessageId":"id",)"
              R"("MessageStructure":null,"PhoneNumber":"+15550100","Subject":null,"SubscriptionArn":null,"TopicArn":null})");
    MessageAttributeMap none;
    f.attributes = &none;
    EXPECT_NE(sms_record(f).find(R"("MessageAttributes":{})"), std::string::npos);
}

}  // namespace
