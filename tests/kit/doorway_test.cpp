// The in-process doorway (`kit::Service::call`): for each built service one
// call made in process and the same call over HTTP give the same answer, and
// one failing call the same error, through the same readers, handlers and
// writers; no HTTP is made for the in-process call.
#include "core/store.h"
#include "kit/row.h"
#include "server/app_state.h"
#include "server/catalogue.h"
#include "server/http_server.h"
#include "server/startup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::server::doorway_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;

constexpr std::string_view kAccount = "123456789012";
constexpr std::string_view kRegion = "eu-west-1";

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string query_error;
    std::string error_type;  // REST-JSON: x-amzn-errortype
};

// What one call is over HTTP.
struct Wire {
    http::verb method = http::verb::post;
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class Doorway : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = core::store::Store::new_ephemeral();
        state_ = std::make_shared<main::AppState>();
        state_->catalogue = &catalogue_;
        state_->store = store_;
        state_->account_id = std::string(kAccount);
        state_->pool = std::make_shared<BlockingPool>();
        auto built = main::build_services(catalogue_, *store_, state_->registry);
        ASSERT_TRUE(built) << built.error().display();
        server_ = std::make_unique<HttpServer>(state_);
        auto bound = server_->bind("127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error();
        runner_ = std::thread([this] { server_->run(2); });
    }

    void TearDown() override {
        if (runner_.joinable()) {
            server_->stop();
            runner_.join();
        }
        if (state_ && state_->pool) state_->pool->shutdown();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->bound_port()); }

    core::RequestContext context() const {
        core::RequestContext ctx;
        ctx.account_id = std::string(kAccount);
        ctx.region = std::string(kRegion);
        ctx.request_id = "doorway";
        ctx.endpoint = "http://" + host();
        return ctx;
    }

    core::Result<bj::value> in_process(std::string_view service, std::string_view operation, std::string_view input) {
        auto svc = state_->registry.find(service);
        EXPECT_TRUE(svc) << service;
        if (!svc) return core::fail(core::AwsError::receiver(500, "InternalFailure", "no service"));
        return svc->call(context(), operation, bj::parse(input));
    }

    HttpAnswer send(std::string_view service, Wire wire) {
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        socket.connect({asio::ip::make_address("127.0.0.1"), server_->bound_port()});
        http::request<http::string_body> req{wire.method, wire.target, 11};
        req.set(http::field::host, host());
        req.set(http::field::authorization,
                "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/" + std::string(kRegion) + "/" +
                    std::string(service) + "/aws4_request, SignedHeaders=host, Signature=0");
        req.body() = std::move(wire.body);
        req.prepare_payload();
        for (auto& [name, value] : wire.headers) req.set(name, value);
        beast::error_code ec;
        http::write(socket, req, ec);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        EXPECT_FALSE(ec) << ec.message();
        return {res.result_int(), res.body(), std::string(res["x-amzn-query-error"]),
                std::string(res["x-amzn-errortype"])};
    }

    static std::vector<const kit::ServiceRow*> linked_rows() {
        auto linked = linked_service_rows();
        return {linked.begin(), linked.end()};
    }

    Catalogue catalogue_{linked_rows()};
    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<main::AppState> state_;
    std::unique_ptr<HttpServer> server_;
    std::thread runner_;
};

Wire json_call(std::string_view target, std::string_view version, std::string body) {
    return {http::verb::post,
            "/",
            {{"x-amz-target", std::string(target)}, {"content-type", "application/x-amz-json-" + std::string(version)}},
            std::move(body)};
}

Wire query_call(std::string body) {
    return {http::verb::post, "/", {{"content-type", "application/x-www-form-urlencoded"}}, std::move(body)};
}

// The text of the first element `name` of an XML document.
std::string xml_text(const std::string& xml, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(xml, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return {};
    std::string text = m[1];
    for (std::size_t at; (at = text.find("&quot;")) != std::string::npos;) text.replace(at, 6, "\"");
    return text;
}

// The same error: status, code and message, whatever the protocol renders.
void expect_same_error(const core::Result<bj::value>& inproc, const HttpAnswer& wire, bool xml) {
    ASSERT_FALSE(inproc) << bj::serialize(*inproc);
    const core::AwsError& e = inproc.error();
    EXPECT_EQ(wire.status, e.status) << wire.body;
    if (xml) {
        EXPECT_EQ(xml_text(wire.body, "Code"), e.code) << wire.body;
        EXPECT_EQ(xml_text(wire.body, "Message"), e.message) << wire.body;
        return;
    }
    auto body = bj::parse(wire.body).as_object();
    std::string code;
    if (!wire.query_error.empty()) {
        code = wire.query_error.substr(0, wire.query_error.find(';'));
    } else if (!wire.error_type.empty()) {
        code = wire.error_type.substr(0, wire.error_type.find(':'));
    } else {
        std::string type(body.at("__type").as_string());
        code = type.substr(type.find('#') + 1);
    }
    EXPECT_EQ(code, e.code) << wire.body;
    const bj::value* message = body.if_contains("message");
    if (!message) message = body.if_contains("Message");
    ASSERT_TRUE(message) << wire.body;
    EXPECT_EQ(message->as_string(), e.message) << wire.body;
}

testing::AssertionResult succeeded(const core::Result<bj::value>& r) {
    if (r) return testing::AssertionSuccess();
    return testing::AssertionFailure() << r.error().display();
}

struct JsonCase {
    const char* service;
    const char* target_prefix;
    const char* version;
    const char* operation;
    const char* input;
};

// The awsJson services: one answer and one error each, compared whole.
TEST_F(Doorway, AwsJsonCallsAnswerAsOverHttp) {
    ASSERT_TRUE(succeeded(in_process("sqs", "CreateQueue", R"({"QueueName":"door"})")));
    ASSERT_TRUE(succeeded(in_process("logs", "CreateLogGroup", R"({"logGroupName":"door"})")));
    ASSERT_TRUE(succeeded(in_process("kinesis", "CreateStream", R"({"StreamName":"door","ShardCount":1})")));
    ASSERT_TRUE(succeeded(in_process("secretsmanager", "CreateSecret", R"({"Name":"door","SecretString":"s"})")));
    ASSERT_TRUE(succeeded(in_process("events", "PutRule", R"({"Name":"door","EventPattern":"{\"source\":[\"door\"]}"})")));
    JsonCase answers[] = {
        {"sqs", "AmazonSQS", "1.0", "GetQueueUrl", R"({"QueueName":"door"})"},
        {"dynamodb", "DynamoDB_20120810", "1.0", "ListTables", R"({})"},
        {"logs", "Logs_20140328", "1.1", "DescribeLogGroups", R"({"logGroupNamePrefix":"door"})"},
        {"kinesis", "Kinesis_20131202", "1.1", "ListStreams", R"({})"},
        {"kms", "TrentService", "1.1", "ListAliases", R"({})"},
        {"secretsmanager", "secretsmanager", "1.1", "DescribeSecret", R"({"SecretId":"door"})"},
        {"events", "AWSEvents", "1.1", "DescribeRule", R"({"Name":"door"})"},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(c.service);
        auto inproc = in_process(c.service, c.operation, c.input);
        ASSERT_TRUE(inproc) << inproc.error().display();
        auto wire = send(c.service, json_call(std::string(c.target_prefix) + "." + c.operation, c.version, c.input));
        ASSERT_EQ(wire.status, 200u) << wire.body;
        EXPECT_EQ(*inproc, bj::parse(wire.body)) << wire.body;
    }
    JsonCase errors[] = {
        {"sqs", "AmazonSQS", "1.0", "GetQueueUrl", R"({"QueueName":"missing"})"},
        {"sqs", "AmazonSQS", "1.0", "CreateQueue", R"({"QueueName":7})"},
        {"dynamodb", "DynamoDB_20120810", "1.0", "DescribeTable", R"({"TableName":"missing"})"},
        {"logs", "Logs_20140328", "1.1", "DeleteLogGroup", R"({"logGroupName":"missing"})"},
        {"kinesis", "Kinesis_20131202", "1.1", "DescribeStream", R"({"StreamName":"missing"})"},
        {"kms", "TrentService", "1.1", "DescribeKey", R"({"KeyId":"alias/missing"})"},
        {"kms", "TrentService", "1.1", "Sign", R"({"KeyId":"k","Message":"bQ==","SigningAlgorithm":"ECDSA_SHA_256"})"},
        {"secretsmanager", "secretsmanager", "1.1", "GetSecretValue", R"({"SecretId":"missing"})"},
        {"events", "AWSEvents", "1.1", "DescribeRule", R"({"Name":"missing"})"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(std::string(c.service) + " " + c.operation);
        auto inproc = in_process(c.service, c.operation, c.input);
        auto wire = send(c.service, json_call(std::string(c.target_prefix) + "." + c.operation, c.version, c.input));
        expect_same_error(inproc, wire, false);
    }
}

TEST_F(Doorway, AwsQueryCallsAnswerAsOverHttp) {
    auto created = in_process("sns", "CreateTopic", R"({"Name":"door"})");
    ASSERT_TRUE(created) << created.error().display();
    auto wire = send("sns", query_call("Action=CreateTopic&Version=2010-03-31&Name=door"));
    ASSERT_EQ(wire.status, 200u) << wire.body;
    EXPECT_EQ(xml_text(wire.body, "TopicArn"), created->at("TopicArn").as_string()) << wire.body;

    auto inproc = in_process("sns", "GetTopicAttributes",
                             R"({"TopicArn":"arn:aws:sns:eu-west-1:123456789012:missing"})");
    auto missing = send("sns", query_call("Action=GetTopicAttributes&Version=2010-03-31&TopicArn=arn%3Aaws%3Asns%3A"
                                          "eu-west-1%3A123456789012%3Amissing"));
    expect_same_error(inproc, missing, true);
}

TEST_F(Doorway, RestJsonCallsAnswerAsOverHttp) {
    auto inproc = in_process("lambda", "ListFunctions", R"({"MaxItems":20})");
    ASSERT_TRUE(inproc) << inproc.error().display();
    auto wire = send("lambda", {http::verb::get, "/2015-03-31/functions?MaxItems=20", {}, ""});
    ASSERT_EQ(wire.status, 200u) << wire.body;
    EXPECT_EQ(*inproc, bj::parse(wire.body));

    auto missing = in_process("lambda", "GetFunction", R"({"FunctionName":"missing"})");
    auto wire_missing = send("lambda", {http::verb::get, "/2015-03-31/functions/missing", {}, ""});
    expect_same_error(missing, wire_missing, false);
}

TEST_F(Doorway, RestXmlCallsAnswerAsOverHttp) {
    ASSERT_TRUE(succeeded(in_process("s3", "CreateBucket",
                                     R"({"Bucket":"door-bucket","CreateBucketConfiguration":{"LocationConstraint":"eu-west-1"}})")));
    auto put = in_process("s3", "PutObject", R"({"Bucket":"door-bucket","Key":"k","Body":"aGVsbG8="})");
    ASSERT_TRUE(put) << put.error().display();

    auto listed = in_process("s3", "ListObjectsV2", R"({"Bucket":"door-bucket"})");
    ASSERT_TRUE(listed) << listed.error().display();
    auto wire = send("s3", {http::verb::get, "/door-bucket?list-type=2", {}, ""});
    ASSERT_EQ(wire.status, 200u) << wire.body;
    const auto& contents = listed->at("Contents").as_array();
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].at("Key").as_string(), xml_text(wire.body, "Key"));
    EXPECT_EQ(contents[0].at("Size").as_int64(), std::stoll(xml_text(wire.body, "Size")));
    EXPECT_EQ(contents[0].at("ETag").as_string(), xml_text(wire.body, "ETag"));

    auto got = send("s3", {http::verb::get, "/door-bucket/k", {}, ""});
    EXPECT_EQ(got.body, "hello");

    auto missing = in_process("s3", "GetBucketLocation", R"({"Bucket":"missing-bucket"})");
    auto wire_missing = send("s3", {http::verb::get, "/missing-bucket?location", {}, ""});
    expect_same_error(missing, wire_missing, true);
}

TEST_F(Doorway, NamesOutsideTheModelAreInvalidAction) {
    for (const char* service : {"sqs", "sns", "lambda", "s3", "kms"}) {
        SCOPED_TRACE(service);
        auto r = in_process(service, "NoSuchOperation", "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "InvalidAction");
    }
}

}  // namespace velk::server::doorway_test
