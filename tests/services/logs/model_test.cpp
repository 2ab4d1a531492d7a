// The entry and the dispatcher: envelope, operation names, request reading
// (kinds, member paths, required members, reading order) and answers.
#include "services/logs/service.h"

#include "core/store.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "services/logs/generated_operations.h"
#include "services/logs/operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace velk;
using namespace velk::logs;

namespace {

class LogsModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        logs = *LogsService::create(*store);
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "rid-1";
    }

    core::Response call(std::optional<std::string> target, std::string body, std::string method = "POST",
                        std::string path = "/") {
        core::Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        if (target) req.headers.emplace_back("x-amz-target", *target);
        req.body = std::move(body);
        return logs->handle(ctx, req).value();
    }
    core::Response op(const std::string& name, std::string body) { return call("Logs_20140328." + name, body); }

    static std::string type_of(const core::Response& r) {
        return protocol::json::parse(r.body)->as_object().at("__type").as_string().c_str();
    }
    static std::string message_of(const core::Response& r) {
        return protocol::json::parse(r.body)->as_object().at("message").as_string().c_str();
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<LogsService> logs;
    core::RequestContext ctx;
};

const std::string kTypeError = "Start of structure or map found where not expected: ";


TEST_F(LogsModelTest, EnvelopeAndOperationNames) {
    struct Case {
        std::optional<std::string> target;
        std::string body;
        int status;
        std::string body_or_type;  // the whole body for 200, else the error code
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "{}", 400, "MissingAuthenticationToken", "Missing X-Amz-Target header"},
        {"Logs_20140328.DescribeLogGroups", "", 200, "{}", ""},
        {"DescribeLogGroups", "{}", 200, "{}", ""},
        {"a.b.c.DescribeLogGroups", "{}", 200, "{}", ""},
        {"Logs_20140328.DescribeLogGroups", "  ", 400, "SerializationException", ""},
        {"Logs_20140328.DescribeLogGroups", "{} 1", 400, "SerializationException", ""},
        {"Logs_20140328.DescribeLogGroups", "[]", 400, "SerializationException", kTypeError + "request body must be an object"},
        {"Logs_20140328.DescribeLogGroups", "null", 400, "SerializationException", kTypeError + "request body must be an object"},
        {"Logs_20140328.createLogGroup", "{}", 400, "InvalidAction", "Could not find operation createLogGroup for this service"},
        {"Logs_20140328.", "{}", 400, "InvalidAction", "Could not find operation  for this service"},
        {"Logs_20140328.stopquery", "{}", 400, "InvalidAction", "Could not find operation stopquery for this service"},
        {"Logs_20140328.GetLogObject", "[]", 501, "NotImplemented", "velk does not implement logs:GetLogObject yet"},
        {"Logs_20140328.StartLiveTail", "\"x\"", 501, "NotImplemented", "velk does not implement logs:StartLiveTail yet"},
        {"Logs_20140328.StopQuery", "{}", 400, "MissingParameter", "The request must contain the parameter queryId."},
        {"Logs_20140328.StopQuery", "[]", 400, "SerializationException", kTypeError + "request body must be an object"},
        {"Logs_20140328.StopQuery", R"({"queryId":"q"})", 501, "NotImplemented", "velk does not implement logs:StopQuery yet"},
        {"Logs_20140328.CreateLogGroup", R"({"logGroupName":"g"})", 200, "{}", ""},
    };
    for (const auto& c : cases) {
        auto r = call(c.target, c.body, "GET", "/anything");
        SCOPED_TRACE(c.target.value_or("(none)") + " " + c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), "application/x-amz-json-1.1");
        EXPECT_EQ(r.header("x-amzn-requestid"), "rid-1");
        EXPECT_FALSE(r.header("x-amzn-query-error"));
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body_or_type);
            continue;
        }
        EXPECT_EQ(type_of(r), c.body_or_type);
        if (c.body_or_type == "SerializationException" && c.message.empty())
            EXPECT_TRUE(message_of(r).starts_with("invalid JSON: ")) << message_of(r);
        else
            EXPECT_EQ(message_of(r), c.message);
    }
}

// Every row answers as the table says: the model's own rows (the generated
// ones no row of the service replaced) answer 501 with the shared text, the
// service's rows never do. Nothing here names a row, so a new operation needs
// no edit here.
TEST_F(LogsModelTest, EveryRowAnswersAsItsTableSays) {
    const auto& table = model::operation_table();
    const auto& generated = model::model_operations<LogsService>;
    ASSERT_EQ(table.operations.size(), generated.size());
    std::size_t own = 0;
    for (std::size_t i = 0; i < table.operations.size(); ++i) {
        const auto& row = table.operations[i];
        const std::string name(row.name);
        SCOPED_TRACE(name);
        ASSERT_EQ(row.name, generated[i].name);
        const bool implemented = row.run != generated[i].run;
        // Given a document that counts as read already, a row of the model's
        // answers 501 whatever the document holds.
        const boost::json::value empty = boost::json::object();
        auto in_process = kit::run(table, logs->state(), ctx, row, kit::Input{.document = &empty});
        if (implemented) {
            ++own;
            if (!in_process) {
                EXPECT_NE(in_process.error().status, 501) << in_process.error().message;
            }
        } else {
            ASSERT_FALSE(in_process);
            const auto shared = core::error::not_implemented(table.service, name);
            EXPECT_EQ(in_process.error().status, 501);
            EXPECT_EQ(in_process.error().code, shared.code);
            EXPECT_EQ(in_process.error().message, shared.message);
            EXPECT_EQ(in_process.error().message, "velk does not implement logs:" + name + " yet");
        }
        // On the wire every row reads its request first (malformed input gets
        // its 400), but a row that reads no input: its answer is an event
        // stream, and it answers 501 at once.
        auto r = op(name, "[]");
        if (!row.input) {
            EXPECT_FALSE(implemented);
            EXPECT_EQ(r.status, 501);
            EXPECT_EQ(type_of(r), "NotImplemented");
            continue;
        }
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(message_of(r), kTypeError + "request body must be an object");
    }
    EXPECT_GT(own, 0u);
    EXPECT_LT(own, table.operations.size());
    EXPECT_EQ(op("DescribeDeliveries", "").status, 501);
    EXPECT_EQ(op("ListLogGroups", "{}").status, 501);
}

TEST_F(LogsModelTest, ReadingRules) {
    struct Case {
        std::string op, body, type, message;
    };
    const std::string missing = "The request must contain the parameter ";
    const Case cases[] = {
        {"CreateLogGroup", "{}", "MissingParameter", missing + "logGroupName."},
        {"CreateLogGroup", R"({"logGroupName":null})", "MissingParameter", missing + "logGroupName."},
        {"CreateLogGroup", R"({"LogGroupName":"g","other":[1]})", "MissingParameter", missing + "logGroupName."},
        {"CreateLogGroup", R"({"logGroupName":5})", "SerializationException", kTypeError + "logGroupName must be a string"},
        {"CreateLogGroup", R"({"deletionProtectionEnabled":"true"})", "SerializationException",
         kTypeError + "deletionProtectionEnabled must be a boolean"},
        {"CreateLogGroup", R"({"logGroupName":"g","tags":{"team":5}})", "SerializationException",
         kTypeError + "tags.team must be a string"},
        {"CreateLogGroup", R"({"logGroupName":"g","tags":[]})", "SerializationException", kTypeError + "tags must be a map"},
        {"DescribeLogGroups", R"({"limit":5.0})", "SerializationException", kTypeError + "limit must be an integer"},
        {"DescribeLogGroups", R"({"limit":1e3})", "SerializationException", kTypeError + "limit must be an integer"},
        {"DescribeLogGroups", R"({"limit":"5"})", "SerializationException", kTypeError + "limit must be an integer"},
        {"DescribeLogGroups", R"({"limit":2147483648})", "SerializationException", kTypeError + "limit must be an integer"},
        {"DescribeLogGroups", R"({"logGroupNamePrefix":5,"limit":"x"})", "SerializationException",
         kTypeError + "limit must be an integer"},
        {"FilterLogEvents", R"({"startTime":9223372036854775808})", "SerializationException",
         kTypeError + "startTime must be an integer"},
        {"FilterLogEvents", R"({"interleaved":"true"})", "SerializationException", kTypeError + "interleaved must be a boolean"},
        {"FilterLogEvents", R"({"logStreamNames":"a"})", "SerializationException", kTypeError + "logStreamNames must be a list"},
        {"FilterLogEvents", R"({"logStreamNames":["a",5]})", "SerializationException",
         kTypeError + "logStreamNames.2 must be a string"},
        {"FilterLogEvents", R"({"logStreamNames":[null]})", "SerializationException",
         kTypeError + "logStreamNames.1 must be a string"},
        {"PutRetentionPolicy", R"({"logGroupName":"g","retentionInDays":4294967296})", "SerializationException",
         kTypeError + "retentionInDays must be an integer"},
        {"TagResource", R"({"resourceArn":"g"})", "MissingParameter", missing + "tags."},
        {"UntagResource", R"({"resourceArn":"g"})", "MissingParameter", missing + "tagKeys."},
        {"CreateImportTask", R"({"importFilter":5})", "SerializationException", kTypeError + "importFilter must be an object"},
        {"PutTransformer",
         R"({"logGroupIdentifier":"g","transformerConfig":[{"addKeys":{"entries":[{"key":"a","value":"b"},{"key":"c"}]}}]})",
         "MissingParameter", missing + "value."},
        {"PutTransformer", R"({"logGroupIdentifier":"g","transformerConfig":[{"dateTimeConverter":{}}]})",
         "MissingParameter", missing + "matchPatterns."},
        {"PutTransformer", R"({"logGroupIdentifier":"g","transformerConfig":[{"parseToOCSF":{"eventSource":"e"}}]})",
         "MissingParameter", missing + "ocsfVersion."},
        {"TestTransformer", "{}", "MissingParameter", missing + "logEventMessages."},
        {"PutAccountPolicy", "{}", "MissingParameter", missing + "policyDocument."},
        {"PutBearerTokenAuthentication", R"({"bearerTokenAuthenticationEnabled":null})", "MissingParameter",
         missing + "bearerTokenAuthenticationEnabled."},
        {"ListAnomalies", R"({"limit":2147483648})", "SerializationException", kTypeError + "limit must be an integer"},
        {"PutIntegration", R"({"integrationName":"i","integrationType":"t","resourceConfig":{"openSearchResourceConfig":{"dataSourceRoleArn":"r","retentionDays":1}}})",
         "MissingParameter", missing + "dashboardViewerPrincipals."},
        {"CreateScheduledQuery", R"({"destinationConfiguration":{}})", "MissingParameter", missing + "s3Configuration."},
        {"PutDeliverySource", R"({"logType":"l","name":"n","resourceArn":"r","deliverySourceConfiguration":5})",
         "NotImplemented", "velk does not implement logs:PutDeliverySource yet"},
        {"ListLogGroups", R"({"logGroupTags":5})", "NotImplemented", "velk does not implement logs:ListLogGroups yet"},
        {"PutMetricFilter",
         R"({"filterName":"f","filterPattern":"p","logGroupName":"g","metricTransformations":[{"defaultValue":3,"metricName":"n","metricNamespace":"s","metricValue":"1"}]})",
         "NotImplemented", "velk does not implement logs:PutMetricFilter yet"},
        {"UpdateAnomaly", R"({"anomalyDetectorArn":"a","suppressionType":"x","suppressionPeriod":{"suppressionUnit":"any"}})",
         "NotImplemented", "velk does not implement logs:UpdateAnomaly yet"},
        {"DescribeDestinations", R"({"DestinationNamePrefix":5})", "SerializationException",
         kTypeError + "DestinationNamePrefix must be a string"},
    };
    for (const auto& c : cases) {
        auto r = op(c.op, c.body);
        SCOPED_TRACE(c.op + " " + c.body);
        EXPECT_EQ(type_of(r), c.type);
        EXPECT_EQ(message_of(r), c.message);
    }
}

TEST_F(LogsModelTest, AnswersListMembersInByteOrderAndLeaveOutWhatIsUnset) {
    ASSERT_EQ(op("CreateLogGroup", R"({"logGroupName":"g","tags":{"b":"2","a":"1"}})").status, 200);
    auto r = op("DescribeLogGroups", "{}");
    ASSERT_EQ(r.status, 200);
    auto v = protocol::json::parse(r.body);
    ASSERT_TRUE(v);
    const auto& g = v->as_object().at("logGroups").as_array().at(0).as_object();
    std::string expected_prefix = R"({"logGroups":[{"arn":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","creationTime":)";
    EXPECT_TRUE(r.body.starts_with(expected_prefix)) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(,"logGroupArn":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","logGroupClass":"STANDARD","logGroupName":"g","storedBytes":0}]})"))
        << r.body;
    EXPECT_EQ(g.size(), 6u);
    EXPECT_EQ(op("ListTagsForResource", R"({"resourceArn":"g"})").body, R"({"tags":{"a":"1","b":"2"}})");
    EXPECT_EQ(op("FilterLogEvents", R"({"logGroupName":"g"})").body, "{}");
    EXPECT_EQ(op("DescribeLogGroups", R"({"logGroupNamePrefix":"zzz"})").body, "{}");
    ASSERT_EQ(op("UntagResource", R"({"resourceArn":"g","tagKeys":[]})").status, 200);
    ASSERT_EQ(op("TagResource", R"({"resourceArn":"g","tags":{}})").status, 200);
    ASSERT_EQ(op("UntagResource", R"({"resourceArn":"g","tagKeys":["a","b"]})").status, 200);
    EXPECT_EQ(op("ListTagsForResource", R"({"resourceArn":"g"})").body, "{}");

    ASSERT_TRUE(service::deliver_lambda_logs_at(*logs, "arn:aws:lambda:us-east-1:123456789012:function:f", "r",
                                                "x", 1741478400000));
    EXPECT_EQ(op("FilterLogEvents", R"({"logGroupName":"/aws/lambda/f"})").body.substr(0, 98),
              R"({"events":[{"eventId":"1","ingestionTime":1741478400000,"logStreamName":"2025/03/09/[$LATEST]r","m)");
}

}  // namespace
