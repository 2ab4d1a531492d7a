#include "services/cloudformation/resources.h"

#include "protocol/json.h"
#include "protocol/xml_writer.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <regex>

namespace velk::cloudformation {
namespace {

using test_support::js;

std::string tags_or_error(std::string_view properties) {
    auto r = resources::read_tags(js(properties));
    if (!r) return "error: " + r.error().message;
    return protocol::json::write(resources::tags_to_list(std::move(*r)));
}

TEST(Tags, ReadAndWrittenBack) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})", "[]"},
        {R"(5)", "[]"},
        {R"({"Tags":[{"Key":"b","Value":1.5},{"Key":"a","Value":1},{"Key":"a","Value":true},{"Key":"c","Value":10}]})",
         R"([{"Key":"a","Value":"true"},{"Key":"b","Value":"1.5"},{"Key":"c","Value":"10"}])"},
        {R"({"Tags":{"Key":"a"}})", "error: Tags must be a list"},
        {R"({"Tags":null})", "error: Tags must be a list"},
        {R"({"Tags":[{"Value":"x"}]})", "error: Tag requires Key"},
        {R"({"Tags":["a"]})", "error: Tag requires Key"},
        {R"({"Tags":[{"Key":1,"Value":"x"}]})", "error: Tag requires Key"},
        {R"({"Tags":[{"Key":"a"}]})", "error: Expected a scalar value"},
        {R"({"Tags":[{"Key":"a","Value":[]}]})", "error: Expected a scalar value"},
    };
    for (const auto& [props, expected] : cases) EXPECT_EQ(tags_or_error(props), expected) << props;
}

TEST(Attributes, QueueAndTopicMaps) {
    auto q = resources::queue_attributes(
        js(R"({"QueueName":"q","VisibilityTimeout":45,"RedrivePolicy":{"maxReceiveCount":3,"deadLetterTargetArn":"arn"},"Tags":[],"FifoQueue":true,"Unknown":"x"})")
            .get_object());
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (TextMap{{"FifoQueue", "true"},
                           {"RedrivePolicy", R"({"deadLetterTargetArn":"arn","maxReceiveCount":3})"},
                           {"Unknown", "x"},
                           {"VisibilityTimeout", "45"}}));
    auto bad_queue = resources::queue_attributes(js(R"({"DelaySeconds":null})").get_object());
    ASSERT_FALSE(bad_queue);
    EXPECT_EQ(bad_queue.error().message, "Expected a scalar value");

    auto t = resources::topic_attributes(
        js(R"({"TopicName":"t","Subscription":[],"Tags":[],"DisplayName":"d","FifoTopic":true})").get_object());
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (TextMap{{"DisplayName", "d"}, {"FifoTopic", "true"}}));
    for (auto bad : {R"({"DisplayName":null})", R"({"DisplayName":[]})", R"({"DisplayName":{}})"}) {
        auto r = resources::topic_attributes(js(bad).get_object());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "Expected a scalar value");
    }
}

TEST(Names, PhysicalNameProperties) {
    EXPECT_EQ(resources::physical_name_property("AWS::IAM::Role"), "RoleName");
    EXPECT_EQ(resources::physical_name_property("AWS::Kinesis::Stream"), "Name");
    EXPECT_EQ(resources::physical_name_property("AWS::DynamoDB::Table"), "TableName");
    EXPECT_EQ(resources::physical_name_property("AWS::EC2::Instance"), "TableName");
}

std::string name_of(std::string_view stack, std::string_view id, std::string_view type, std::string_view props) {
    auto r = resources::resource_name(stack, id, type, js(props), "0123abcd-ef45-4678-9abc-def012345678");
    return r ? *r : "error: " + r.error().message;
}

TEST(Names, GivenOrGenerated) {
    EXPECT_EQ(name_of("s", "Q", "AWS::SQS::Queue", "{}"), "s-Q-0123abcd-ef4");
    EXPECT_EQ(name_of("s", "Q", "AWS::SQS::Queue", R"({"FifoQueue":true})"), "s-Q-0123abcd-ef4.fifo");
    EXPECT_EQ(name_of("s", "Q", "AWS::SQS::Queue", R"({"FifoQueue":"true"})"), "s-Q-0123abcd-ef4");
    EXPECT_EQ(name_of("s", "Q", "AWS::SQS::Queue", R"({"FifoQueue":true,"QueueName":"x"})"), "x");
    EXPECT_EQ(name_of("s", "T", "AWS::SNS::Topic", R"({"TopicName":5})"), "5");
    EXPECT_EQ(name_of("s", "T", "AWS::SNS::Topic", R"({"TopicName":null})"), "error: Expected a scalar value");
    EXPECT_EQ(name_of("My_Stack", "My_Bucket", "AWS::S3::Bucket", "{}"), "my-stack-my-bucket-0123abcd-ef4");
    EXPECT_EQ(name_of("s", "B", "AWS::S3::Bucket", R"({"BucketName":"Keep_Me"})"), "Keep_Me");
    // A nested stack: 24 characters of the logical id, no name property read.
    EXPECT_EQ(name_of("parent", "ChildStackWithAVeryLongLogicalId", "AWS::CloudFormation::Stack", R"({"TableName":"x"})"),
              "parent-ChildStackWithAVeryLongL-0123abcd-ef4");
    // Thirty characters of the stack name.
    EXPECT_EQ(name_of(std::string(40, 'a'), "T", "AWS::DynamoDB::Table", "{}"),
              std::string(30, 'a') + "-T-0123abcd-ef4");
}

TEST(Names, GeneratedNamesFitTheirService) {
    struct Case {
        std::string_view type;
        std::string_view props;
        std::size_t limit;
    };
    const Case cases[] = {{"AWS::IAM::Role", "{}", 64},
                          {"AWS::Lambda::Function", "{}", 64},
                          {"AWS::S3::Bucket", "{}", 63},
                          {"AWS::SQS::Queue", "{}", 80},
                          {"AWS::SQS::Queue", R"({"FifoQueue":true})", 80}};
    const std::string stack(35, 'S');
    const std::string id = "MyFunctionExecutionRoleWithAnEvenLongerLogicalIdentifierThanUsual";
    for (const auto& c : cases) {
        auto name = name_of(stack, id, c.type, c.props);
        EXPECT_EQ(name.size(), c.limit) << c.type << " " << name;
        EXPECT_TRUE(name.find("-0123abcd-ef4") != std::string::npos) << name;
        if (c.props != "{}") {
            EXPECT_TRUE(name.ends_with("-0123abcd-ef4.fifo")) << name;
        }
    }
    // The longer part gives way first: a short stack name is kept whole.
    auto role = name_of("app", id, "AWS::IAM::Role", "{}");
    EXPECT_TRUE(role.starts_with("app-MyFunctionExecutionRole")) << role;
    EXPECT_EQ(role.size(), 64u);
    // Names that fit are not touched.
    EXPECT_EQ(name_of("s", "MyFunctionExecutionRole", "AWS::IAM::Role", "{}"), "s-MyFunctionExecutionRole-0123abcd-ef4");
}

TEST(Encoding, UriEncode) {
    EXPECT_EQ(resources::uri_encode("a b/c-d._~"), "a%20b%2Fc-d._~");
    EXPECT_EQ(resources::uri_encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(resources::uri_encode("AZaz09"), "AZaz09");
}

TEST(Encoding, RequiredXmlText) {
    auto ok = resources::required_xml_text(
        R"(<CreateRoleResponse xmlns="x"><CreateRoleResult><Role><Arn>arn:1</Arn></Role></CreateRoleResult></CreateRoleResponse>)",
        "Arn");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "arn:1");
    auto root = resources::required_xml_text("<Arn>root</Arn>", "Arn");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, "root");
    auto empty_first = resources::required_xml_text("<R><Arn/><X><Arn>later</Arn></X></R>", "Arn");
    ASSERT_FALSE(empty_first);
    EXPECT_EQ(empty_first.error().status, 500);
    EXPECT_EQ(empty_first.error().code, "InternalFailure");
    EXPECT_FALSE(empty_first.error().sender);
    EXPECT_EQ(empty_first.error().message, "Missing Arn in resource response");
    auto malformed = resources::required_xml_text("<R>", "Arn");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code, "MalformedXML");
}

TEST(Encoding, JsonAsXml) {
    protocol::xml::XmlWriter w;
    ASSERT_TRUE(resources::write_json_as_xml(w, "Rules", js(R"([{"A":1},{"A":"<x>","B":[true,2.0]}])")));
    EXPECT_EQ(w.str(), "<Rules><A>1</A></Rules><Rules><A>&lt;x&gt;</A><B>true</B><B>2.0</B></Rules>");

    protocol::xml::XmlWriter e;
    ASSERT_TRUE(resources::write_json_as_xml(e, "Empty", js(R"({"O":{},"L":[]})")));
    EXPECT_EQ(e.str(), "<Empty><O></O></Empty>");

    protocol::xml::XmlWriter n;
    auto null_member = resources::write_json_as_xml(n, "C", js(R"({"A":"x","B":null})"));
    ASSERT_FALSE(null_member);
    EXPECT_EQ(null_member.error().message, "Expected a scalar value");
    EXPECT_EQ(n.str(), "<C><A>x</A>");

    // A member name that is no XML name would make the request body
    // unreadable (or say something else): refused.
    for (auto bad : {R"({"a b":1})", R"({"1a":1})", R"({"x><y":1})", R"({"":1})", R"({"a/b":1})"}) {
        protocol::xml::XmlWriter x;
        auto r = resources::write_json_as_xml(x, "Config", js(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().code, "ValidationError");
        EXPECT_EQ(r.error().message, "Invalid property name " + js(bad).get_object().begin()->key().operator std::string());
    }
    protocol::xml::XmlWriter ok;
    EXPECT_TRUE(resources::write_json_as_xml(ok, "Config", js(R"({"a-b.c_d:e":1,"_x":2})")));
}

Resource record(std::string_view type, std::string_view props) {
    Resource r;
    r.resource_type = type;
    r.properties = js(props);
    return r;
}

TEST(Replacement, Rules) {
    struct Case {
        std::string_view type;
        std::string_view before;
        std::string_view new_type;
        std::string_view after;
        bool replaced;
    };
    const Case cases[] = {
        {"AWS::SQS::Queue", "{}", "AWS::SNS::Topic", "{}", true},
        {"AWS::SQS::Queue", "{}", "AWS::SQS::Queue", R"({"FifoQueue":false})", true},
        {"AWS::SQS::Queue", R"({"FifoQueue":true})", "AWS::SQS::Queue", R"({"FifoQueue":true,"DelaySeconds":5})", false},
        {"AWS::SQS::Queue", R"({"QueueName":"a"})", "AWS::SQS::Queue", R"({"QueueName":"b"})", true},
        {"AWS::SNS::Topic", "{}", "AWS::SNS::Topic", R"({"FifoTopic":true})", true},
        {"AWS::SNS::Topic", "{}", "AWS::SNS::Topic", R"({"DisplayName":"d"})", false},
        // A global index and the definition it brings change in place; the
        // type of an attribute the table keys on does not.
        {"AWS::DynamoDB::Table", R"({"KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"}]})",
         "AWS::DynamoDB::Table",
         R"({"KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}],"GlobalSecondaryIndexes":[{"IndexName":"G","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}]})",
         false},
        {"AWS::DynamoDB::Table", R"({"KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"}]})",
         "AWS::DynamoDB::Table", R"({"KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"N"}]})", true},
        {"AWS::DynamoDB::Table", R"({"LocalSecondaryIndexes":[{"KeySchema":[{"AttributeName":"l"}]}],"AttributeDefinitions":[{"AttributeName":"l","AttributeType":"S"}]})",
         "AWS::DynamoDB::Table", R"({"LocalSecondaryIndexes":[{"KeySchema":[{"AttributeName":"l"}]}],"AttributeDefinitions":[{"AttributeName":"l","AttributeType":"B"}]})", true},
        {"AWS::DynamoDB::Table", R"({"KeySchema":[1]})", "AWS::DynamoDB::Table", R"({"KeySchema":[2]})", true},
        {"AWS::DynamoDB::Table", R"({"BillingMode":"A"})", "AWS::DynamoDB::Table", R"({"BillingMode":"B"})", false},
        {"AWS::DynamoDB::Table", R"({"TableName":5})", "AWS::DynamoDB::Table", R"({"TableName":5.0})", true},
        {"AWS::DynamoDB::Table", "{}", "AWS::DynamoDB::Table", R"({"LocalSecondaryIndexes":[]})", true},
        {"AWS::Kinesis::Stream", R"({"Name":"s"})", "AWS::Kinesis::Stream", R"({})", false},
        {"AWS::Kinesis::Stream", R"({"Name":"s"})", "AWS::Kinesis::Stream", R"({"Name":"t"})", true},
        {"AWS::S3::Bucket", "{}", "AWS::S3::Bucket", R"({"BucketName":"b"})", true},
        {"AWS::Lambda::Function", R"({"FunctionName":"f","Timeout":3})", "AWS::Lambda::Function", R"({"FunctionName":"f","Timeout":4})", false},
        {"AWS::IAM::Role", R"({"RoleName":"r"})", "AWS::IAM::Role", R"({"RoleName":"r","Path":"/x/"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resources::requires_replacement(record(c.type, c.before), c.new_type, js(c.after)), c.replaced)
            << c.type << " " << c.before << " -> " << c.after;
}

std::string url_or_error(std::string_view url) {
    auto r = resources::parse_template_url(url);
    if (!r) return "error: " + r.error().message;
    return r->bucket + " | " + r->key + " | " + resources::template_object_path(*r);
}

TEST(TemplateUrl, Forms) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"s3://tpl/child.json", "tpl | child.json | /tpl/child.json"},
        {"S3://Tpl/dir/child.json", "Tpl | dir/child.json | /Tpl/dir/child.json"},
        {"s3://tpl", "error: TemplateURL must include an S3 bucket and key"},
        {"s3://tpl/", "error: TemplateURL must include an S3 bucket and key"},
        {"http://127.0.0.1:4566/tpl/a/b.json", "tpl | a/b.json | /tpl/a/b.json"},
        {"http://localhost/tpl/a%20b.json?X-Amz-Signature=1#f", "tpl | a b.json | /tpl/a%20b.json"},
        {"http://[::1]:9000/tpl/k", "tpl | k | /tpl/k"},
        {"https://s3.amazonaws.com/tpl/k", "tpl | k | /tpl/k"},
        {"https://s3-eu-west-1.amazonaws.com/tpl/k", "tpl | k | /tpl/k"},
        {"https://S3.us-east-1.AmazonAWS.com//tpl/k", "tpl | k | /tpl/k"},
        {"http://localhost:4566/tpl/", "error: TemplateURL must include an S3 bucket and key"},
        {"http://localhost:4566/tpl", "error: TemplateURL must include an S3 bucket and key"},
        {"http://tpl.localhost:4566/dir/k.yaml", "tpl | dir/k.yaml | /tpl/dir/k.yaml"},
        {"https://tpl.s3.amazonaws.com/child.json", "tpl | child.json | /tpl/child.json"},
        // The first marker decides: a bucket name holding ".s3." is cut there.
        {"https://my.s3.bucket.s3.eu-west-1.amazonaws.com/k", "my | k | /my/k"},
        {"https://tpl.s3-eu-west-1.amazonaws.com/k", "tpl | k | /tpl/k"},
        {"https://example.com/tpl/k", "error: TemplateURL must identify an S3 object"},
        {"ftp://tpl/k", "error: TemplateURL must identify an S3 object"},
        {"s3:tpl/k", "error: TemplateURL must identify an S3 object"},
        {"https://.s3.amazonaws.com/k", "error: TemplateURL must include an S3 bucket and key"},
        {"https://tpl.s3.amazonaws.com/", "error: TemplateURL must include an S3 bucket and key"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(url_or_error(url), expected) << url;
    for (auto bad : {"no-scheme/k", "http://", "http://host:99999/k", "1http://x/y"}) {
        auto r = url_or_error(bad);
        EXPECT_TRUE(r.starts_with("error: Invalid TemplateURL: ")) << bad << " " << r;
    }
}

TEST(TemplateUrl, ObjectText) {
    auto ok = resources::template_text("\xEF\xBB\xBF{\"Resources\":{}}\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "\xEF\xBB\xBF{\"Resources\":{}}\r\n");
    auto bad = resources::template_text("{\"a\":\"\xC3\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "ValidationError");
    EXPECT_TRUE(bad.error().message.starts_with("Nested stack template is not UTF-8: ")) << bad.error().message;
}

}  // namespace
}  // namespace velk::cloudformation
