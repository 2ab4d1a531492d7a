// The generic awsJson shape codec, driven by a small fixture of queue-service
// shapes (a message attribute value, single and batch sends, a receive
// request and result).
#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "protocol/shape.h"
#include "support/json_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
namespace pj = velk::protocol::json;
namespace shape = velk::protocol::shape;
using velk::test_support::js;

namespace {

constexpr shape::Member kAttributeValueMembers[] = {
    {"BinaryListValues", shape::blob_list, shape::skip_empty},
    {"BinaryValue", shape::blob},
    {"DataType", shape::string, shape::required},
    {"StringListValues", shape::string_list, shape::skip_empty},
    {"StringValue", shape::string},
};
constexpr shape::Type kAttributeValue = shape::structure("MessageAttributeValue", kAttributeValueMembers);
constexpr shape::Type kAttributeMap = shape::map_of(kAttributeValue);

constexpr shape::Member kSendMessageMembers[] = {
    {"DelaySeconds", shape::integer},
    {"MessageAttributes", kAttributeMap},
    {"MessageBody", shape::string, shape::required},
    {"MessageDeduplicationId", shape::string},
    {"MessageGroupId", shape::string},
    {"MessageSystemAttributes", kAttributeMap},
    {"QueueUrl", shape::string, shape::required},
};
constexpr shape::Type kSendMessageRequest = shape::structure("SendMessageRequest", kSendMessageMembers);

constexpr shape::Member kBatchEntryMembers[] = {
    {"DelaySeconds", shape::integer},
    {"Id", shape::string, shape::required},
    {"MessageAttributes", kAttributeMap},
    {"MessageBody", shape::string, shape::required},
};
constexpr shape::Type kBatchEntry = shape::structure("SendMessageBatchRequestEntry", kBatchEntryMembers);
constexpr shape::Type kBatchEntryList = shape::list_of(kBatchEntry);
constexpr shape::Member kBatchMembers[] = {
    {"Entries", kBatchEntryList, shape::required},
    {"QueueUrl", shape::string, shape::required},
};
constexpr shape::Type kSendMessageBatchRequest = shape::structure("SendMessageBatchRequest", kBatchMembers);

constexpr shape::Member kReceiveMembers[] = {
    {"AttributeNames", shape::string_list},
    {"MaxNumberOfMessages", shape::integer},
    {"QueueUrl", shape::string, shape::required},
    {"WaitTimeSeconds", shape::integer},
};
constexpr shape::Type kReceiveMessageRequest = shape::structure("ReceiveMessageRequest", kReceiveMembers);

constexpr shape::Member kMessageMembers[] = {
    {"Attributes", shape::string_map, shape::skip_empty},
    {"Body", shape::string},
    {"MD5OfBody", shape::string},
    {"MessageAttributes", kAttributeMap, shape::skip_empty},
    {"MessageId", shape::string},
};
constexpr shape::Type kMessage = shape::structure("Message", kMessageMembers);
constexpr shape::Type kMessageList = shape::list_of(kMessage);
constexpr shape::Member kReceiveResultMembers[] = {
    {"Messages", kMessageList, shape::skip_empty},
};
constexpr shape::Type kReceiveMessageResult = shape::structure("ReceiveMessageResult", kReceiveResultMembers);

// A self-referencing value type, as document databases use.
extern const shape::Type kNode;
constexpr shape::Type kNodeList = shape::list_of(kNode);
constexpr shape::Member kNodeMembers[] = {
    {"Children", kNodeList},
    {"Name", shape::string, shape::required},
};
constexpr shape::Type kNode = shape::structure("Node", kNodeMembers);

constexpr shape::Member kScalarMembers[] = {
    {"B", shape::boolean}, {"D", shape::double_}, {"L", shape::long_}, {"T", shape::timestamp}, {"X", shape::blob},
};
constexpr shape::Type kScalars = shape::structure("Scalars", kScalarMembers);

// The error message of reading `text` as `type`, or "" when it reads.
std::string read_error(const shape::Type& type, std::string_view text) {
    auto r = pj::read_shape(type, js(text), "");
    return r ? std::string() : r.error().code + ": " + r.error().message;
}

const std::string kType = "SerializationException: Start of structure or map found where not expected: ";

}  // namespace

TEST(ShapeRead, ErrorsComeInMemberOrder) {
    struct Case {
        const shape::Type* type;
        const char* input;
        std::string error;
    };
    const Case cases[] = {
        {&kSendMessageRequest, "{}", "MissingParameter: The request must contain the parameter MessageBody."},
        {&kSendMessageRequest, R"({"MessageBody":"x"})", "MissingParameter: The request must contain the parameter QueueUrl."},
        {&kSendMessageRequest, R"({"MessageBody":"x","QueueUrl":null})",
         "MissingParameter: The request must contain the parameter QueueUrl."},
        {&kSendMessageRequest, R"({"MessageBody":"x","QueueURL":"u"})",
         "MissingParameter: The request must contain the parameter QueueUrl."},
        // A type error in an earlier member wins over a missing later one.
        {&kSendMessageRequest, R"({"DelaySeconds":"5"})", kType + "DelaySeconds must be an integer"},
        {&kSendMessageRequest, R"({"DelaySeconds":5.0,"MessageBody":1})", kType + "DelaySeconds must be an integer"},
        {&kSendMessageRequest, R"({"DelaySeconds":2147483648})", kType + "DelaySeconds must be an integer"},
        {&kSendMessageRequest, R"({"MessageBody":1})", kType + "MessageBody must be a string"},
        {&kSendMessageRequest, "[]", kType + "request body must be an object"},
        {&kSendMessageRequest, "5", kType + "request body must be an object"},
        {&kSendMessageRequest, R"({"MessageAttributes":[]})", kType + "MessageAttributes must be a map"},
        {&kSendMessageRequest, R"({"MessageAttributes":{"color":"red"}})", kType + "MessageAttributes.color must be an object"},
        {&kSendMessageRequest, R"({"MessageAttributes":{"color":{"StringValue":"red"}}})",
         "MissingParameter: The request must contain the parameter DataType."},
        {&kSendMessageRequest, R"({"MessageAttributes":{"b":{"DataType":"Binary","BinaryValue":"a b"}}})",
         kType + "MessageAttributes.b.BinaryValue must be a base64 string"},
        {&kSendMessageRequest, R"({"MessageAttributes":{"b":{"DataType":"S","StringListValues":["a",null]}}})",
         kType + "MessageAttributes.b.StringListValues.2 must be a string"},
        // Map entries are read in ascending byte order of their keys.
        {&kSendMessageRequest, R"({"MessageAttributes":{"z":1,"a":2}})", kType + "MessageAttributes.a must be an object"},
        {&kSendMessageBatchRequest, R"({"Entries":{}})", kType + "Entries must be a list"},
        {&kSendMessageBatchRequest, R"({"Entries":[{"Id":"1","MessageBody":"b"},{"Id":2}]})", kType + "Entries.2.Id must be a string"},
        {&kSendMessageBatchRequest, R"({"Entries":[{"Id":"1","MessageBody":"b"},"x"]})", kType + "Entries.2 must be an object"},
        {&kSendMessageBatchRequest, R"({"Entries":[{"Id":"1","MessageBody":"b"},null]})", kType + "Entries.2 must be an object"},
        {&kSendMessageBatchRequest, R"({"Entries":[{"Id":"1","MessageBody":"b"},{"MessageBody":"b"}]})",
         "MissingParameter: The request must contain the parameter Id."},
        {&kSendMessageBatchRequest, R"({"QueueUrl":"u"})", "MissingParameter: The request must contain the parameter Entries."},
        {&kReceiveMessageRequest, R"({"MaxNumberOfMessages":"5","QueueUrl":"u"})", kType + "MaxNumberOfMessages must be an integer"},
        {&kScalars, R"({"B":"true"})", kType + "B must be a boolean"},
        {&kScalars, R"({"D":"1"})", kType + "D must be a number"},
        {&kScalars, R"({"L":1.5})", kType + "L must be an integer"},
        {&kScalars, R"({"T":"2020"})", kType + "T must be a number"},
        {&kNode, R"({"Name":"a","Children":[{"Name":"b","Children":[{"Children":[]}]}]})",
         "MissingParameter: The request must contain the parameter Name."},
        {&kNode, R"({"Name":"a","Children":[{"Name":"b","Children":[{"Name":3}]}]})", kType + "Children.1.Children.1.Name must be a string"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(*c.type, c.input), c.error) << c.input;
}

TEST(ShapeRead, AcceptedInputsNormalize) {
    EXPECT_EQ(read_error(kSendMessageBatchRequest, R"({"Entries":[],"QueueUrl":"u"})"), "");
    EXPECT_EQ(read_error(kReceiveMessageRequest, R"({"MaxNumberOfMessages":-5,"QueueUrl":"u"})"), "");

    auto r = pj::read_shape(kSendMessageRequest,
                            js(R"({"QueueUrl":"u","MessageBody":"hi","DelaySeconds":7,"Extra":[1],"MessageGroupId":null,
                                   "MessageAttributes":{"z":{"DataType":"Binary","BinaryValue":"aGk"},
                                                        "a":{"DataType":"String","StringValue":"v"}}})"),
                            "");
    ASSERT_TRUE(r) << r.error().message;
    const bj::value& d = *r;
    EXPECT_EQ(d.at("QueueUrl"), "u");
    EXPECT_EQ(d.at("DelaySeconds").to_number<std::int32_t>(), 7);
    EXPECT_FALSE(d.as_object().contains("MessageGroupId"));
    EXPECT_FALSE(d.as_object().contains("Extra"));
    const bj::object& attrs = d.at("MessageAttributes").as_object();
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs.begin()->key(), "a");  // inserted in key order
    EXPECT_EQ(attrs.at("z").at("BinaryValue"), "hi");  // decoded bytes
    EXPECT_EQ(pj::write(d),
              R"({"DelaySeconds":7,"MessageAttributes":{"a":{"DataType":"String","StringValue":"v"},)"
              R"("z":{"BinaryValue":"hi","DataType":"Binary"}},"MessageBody":"hi","QueueUrl":"u"})");
}

TEST(ShapeRead, NestedPathsStartBelowTheGivenPath) {
    auto r = pj::read_shape(kAttributeValue, js(R"({"DataType":1})"), "MessageAttributes.k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Start of structure or map found where not expected: MessageAttributes.k.DataType must be a string");
    auto not_object = pj::read_shape(kAttributeValue, js("1"), "MessageAttributes.k");
    EXPECT_EQ(not_object.error().message, "Start of structure or map found where not expected: MessageAttributes.k must be an object");
}

TEST(ShapeRead, ScalarsNormalize) {
    auto r = pj::read_shape(kScalars, js(R"({"B":true,"D":3,"L":-9223372036854775808,"T":1700000000.9,"X":"aGk="})"), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("B"), bj::value(true));
    EXPECT_TRUE(r->at("D").is_double());
    EXPECT_EQ(r->at("D").as_double(), 3.0);
    EXPECT_EQ(r->at("L").to_number<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r->at("T").to_number<std::int64_t>(), 1700000000);
    EXPECT_EQ(r->at("X"), "hi");
}

TEST(ShapeWrite, SkipsAbsentAndEmptyAndEncodesBlobs) {
    bj::object empty_result;
    EXPECT_EQ(pj::write(pj::write_shape(kReceiveMessageResult, empty_result)), "{}");
    bj::object with_empty_list;
    with_empty_list["Messages"] = bj::array();
    EXPECT_EQ(pj::write(pj::write_shape(kReceiveMessageResult, with_empty_list)), "{}");

    bj::object attr;
    attr["DataType"] = "Binary";
    attr["BinaryValue"] = std::string("\x00\xff", 2);
    attr["StringListValues"] = bj::array();
    bj::object msg;
    msg["MessageId"] = "m1";
    msg["Body"] = "b";
    msg["Attributes"] = bj::object();
    msg["MessageAttributes"] = bj::object{{"k", attr}};
    msg["Unknown"] = 1;
    msg["MD5OfBody"] = nullptr;
    bj::object result;
    result["Messages"] = bj::array{msg};
    EXPECT_EQ(pj::write(pj::write_shape(kReceiveMessageResult, result)),
              R"({"Messages":[{"Body":"b","MessageAttributes":{"k":{"BinaryValue":"AP8=","DataType":"Binary"}},"MessageId":"m1"}]})");
}

TEST(ShapeWrite, NonFiniteDoublesAreNull) {
    bj::object o;
    o["D"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(pj::write(pj::write_shape(kScalars, o)), R"({"D":null})");
}

TEST(ShapeRoundTrip, ReadThenWriteGivesTheWireForm) {
    const char* wire = R"({"DelaySeconds":1,"MessageAttributes":{"k":{"BinaryListValues":["aGk=","AP8="],"DataType":"Binary.x"}},"MessageBody":"b","QueueUrl":"u"})";
    auto r = pj::read_shape(kSendMessageRequest, js(wire), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(pj::write(pj::write_shape(kSendMessageRequest, *r)), wire);
}

TEST(ShapeTables, FindMember) {
    EXPECT_EQ(shape::find_member(kSendMessageRequest, "QueueUrl")->is_required(), true);
    EXPECT_EQ(shape::find_member(kSendMessageRequest, "Nope"), nullptr);
}
