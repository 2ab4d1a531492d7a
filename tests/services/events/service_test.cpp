// The EventBridge service over an in-memory store, with SQS and Lambda
// stood in by recording fakes: the awsJson envelope, bus and rule names,
// targets with their per-target failures, publishing and the delivery
// worker's outcomes.
#include "services/events/service.h"

#include "core/clock.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/events/requests.h"
#include "services/lambda/async_invoke.h"
#include "services/sqs/delivery.h"
#include "support/service_request.h"
#include "support/threads.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <functional>
#include <string>
#include <vector>

using namespace velk;

namespace {

namespace bj = boost::json;

struct SentMessage {
    std::string arn;
    std::string body;
    std::optional<std::string> group;
    std::optional<std::string> dedup;
};

class RecordingQueues final : public sqs::QueueDelivery {
public:
    core::Result<bool> deliver_to_queue_arn(std::string_view queue_arn, std::string body, sqs::DeliveryAttributes,
                                            std::optional<std::string> group_id,
                                            std::optional<std::string> dedup_id) override {
        if (during_send) during_send();
        if (queue_arn.ends_with(":missing")) return false;
        sent.push_back({std::string(queue_arn), std::move(body), std::move(group_id), std::move(dedup_id)});
        return true;
    }
    core::Result<std::vector<core::Result<bool>>> deliver_all(std::vector<sqs::QueueMessage> messages) override {
        ++batches;
        if (store_fails) return core::fail(*store_fails);
        std::vector<core::Result<bool>> out;
        for (auto& m : messages)
            out.push_back(deliver_to_queue_arn(m.queue_arn, std::move(m.body), std::move(m.attributes),
                                               std::move(m.group_id), std::move(m.dedup_id)));
        return out;
    }
    std::vector<SentMessage> sent;
    std::function<void()> during_send;
    int batches = 0;
    // Where set, a whole batch fails as a store would.
    std::optional<core::AwsError> store_fails;
};

class RecordingFunctions final : public lambda::AsyncInvoker {
public:
    core::Result<std::string> enqueue_async_invocation(const core::RequestContext&, std::string_view function,
                                                       const bj::value& event) override {
        if (!function.ends_with(":bound"))
            return core::fail(core::AwsError::sender_error(400, "InvalidParameterValueException", "No executor"));
        invoked.push_back(protocol::json::write(event));
        return std::string("id");
    }
    std::vector<std::string> invoked;
};

constexpr const char* kQueue = "arn:aws:sqs:us-east-1:123456789012:q";

class EventBridgeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        queues = std::make_shared<RecordingQueues>();
        functions = std::make_shared<RecordingFunctions>();
        auto svc = events::EventBridgeService::create(*store, queues, functions);
        ASSERT_TRUE(svc) << svc.error().display();
        service = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
        ctx.endpoint = "http://localhost:1";
    }

    core::Response raw(std::optional<std::string> target, std::string body, std::string method = "POST",
                       std::string path = "/") {
        auto r = service->handle(ctx, test_support::service_request(std::move(target), std::move(body),
                                                                     std::move(method), std::move(path)));
        EXPECT_TRUE(r);
        return r ? *r : core::Response{};
    }

    // The operation's answer as JSON, with its status.
    std::pair<int, bj::value> call(const std::string& op, const bj::value& body) {
        auto r = raw("AWSEvents." + op, protocol::json::write(body));
        auto parsed = protocol::json::parse(r.body);
        return {r.status, parsed ? *parsed : bj::value()};
    }

    bj::value ok(const std::string& op, const bj::value& body) {
        auto [status, out] = call(op, body);
        EXPECT_EQ(status, 200) << op << " " << protocol::json::write(out);
        return out;
    }

    std::string error_of(const std::string& op, const bj::value& body) {
        auto [status, out] = call(op, body);
        EXPECT_GE(status, 400);
        return protocol::json::write(out);
    }

    bj::value deliveries() {
        auto r = raw(std::nullopt, "", "GET", "/velk-api/events/deliveries");
        EXPECT_EQ(r.status, 200);
        return *protocol::json::parse(r.body);
    }

    void rule_to(const std::string& rule, const bj::value& target, const char* pattern = R"({"source":["app"]})") {
        ok("PutRule", bj::object{{"Name", rule}, {"EventPattern", pattern}});
        auto put = ok("PutTargets", bj::object{{"Rule", rule}, {"Targets", bj::array{target}}});
        ASSERT_EQ(put.at("FailedEntryCount"), 0) << protocol::json::write(put);
    }

    void publish(const char* detail = R"({"b":1,"a":2})") {
        auto out = ok("PutEvents", bj::object{{"Entries", bj::array{bj::object{
                                                            {"Source", "app"}, {"DetailType", "d"}, {"Detail", detail}}}}});
        ASSERT_EQ(out.at("FailedEntryCount"), 0) << protocol::json::write(out);
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<RecordingQueues> queues;
    std::shared_ptr<RecordingFunctions> functions;
    std::shared_ptr<events::EventBridgeService> service;
    core::RequestContext ctx;
};

TEST_F(EventBridgeServiceTest, TheEnvelopeReadsTheBodyBeforeTheTarget) {
    struct Case {
        std::optional<std::string> target;
        std::string body;
        int status;
        std::string type;
        std::string message;
    } cases[] = {
        {std::nullopt, "", 400, "SerializationException", "EOF while parsing a value at line 1 column 0"},
        {std::nullopt, "{}", 400, "MissingParameter", "The request must contain the parameter X-Amz-Target."},
        {"AWSEvents.ListRules", "", 400, "SerializationException", "EOF while parsing a value at line 1 column 0"},
        {"AWSEvents.ListRules", "{} x", 400, "SerializationException", ""},
        {"AWSEvents.putRule", "{}", 400, "InvalidAction", "Could not find operation putRule for this service"},
        {"AWSEvents.", "{}", 400, "InvalidAction", "Could not find operation  for this service"},
        {"AWSEvents.ListRules", "[]", 400, "SerializationException",
         "Start of structure or map found where not expected: request body must be an object"},
        {"AWSEvents.DeleteRule", "{}", 400, "MissingParameter", "The request must contain the parameter Name."},
        {"AWSEvents.DeleteRule", R"({"Force":"yes"})", 400, "SerializationException",
         "Start of structure or map found where not expected: Force must be a boolean"},
        {"AWSEvents.CreateConnection", "{}", 400, "MissingParameter",
         "The request must contain the parameter AuthParameters."},
        {"AWSEvents.ListReplays", "{}", 501, "NotImplemented", "velk does not implement events:ListReplays yet"},
        {"AWSEvents.ListArchives", R"({"Limit":10.0})", 400, "SerializationException",
         "Start of structure or map found where not expected: Limit must be an integer"},
        {"AWSEvents.CreateEndpoint", R"({"EventBuses":[{"EventBusArn":"a"},7],"Name":"n"})", 400,
         "SerializationException", "Start of structure or map found where not expected: EventBuses.2 must be an object"},
    };
    for (const auto& c : cases) {
        auto r = raw(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        auto body = protocol::json::parse(r.body);
        ASSERT_TRUE(body) << r.body;
        EXPECT_EQ(body->at("__type"), c.type.c_str()) << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(body->at("message"), c.message.c_str()) << r.body;
        }
        bool typed = false;
        for (auto& [k, v] : r.headers) typed = typed || (k == "content-type" && v == "application/x-amz-json-1.1");
        EXPECT_TRUE(typed);
    }
    // Blanks after the body are allowed; the operation's own prefix plays no part.
    EXPECT_EQ(raw("AWSEvents.ListRules", "{} \t\r\n").status, 200);
    EXPECT_EQ(raw("Other.Words.ListRules", "{}").status, 200);
}

TEST_F(EventBridgeServiceTest, ClaimsItsTargetPrefixAndItsDeliveryLog) {
    core::Request req;
    req.headers.emplace_back("x-amz-target", "AWSEvents.PutRule");
    EXPECT_TRUE(service->claims_request(req));
    req.headers = {{"x-amz-target", "AWSEvents"}};
    EXPECT_FALSE(service->claims_request(req));
    req.headers.clear();
    req.path = "/velk-api/events/deliveries";
    EXPECT_TRUE(service->claims_request(req));
    req.path += "/";
    EXPECT_FALSE(service->claims_request(req));
    // Any other method on the log path is an ordinary request.
    EXPECT_EQ(raw(std::nullopt, "", "POST", "/velk-api/events/deliveries").status, 400);
}

TEST_F(EventBridgeServiceTest, NamesAndBusArnsResolveByTheirRules) {
    using events::service::resolve_bus_name;
    struct Case {
        std::optional<std::string> text;
        std::string result;  // the name, or the error message
    } cases[] = {
        {std::nullopt, "default"},
        {"orders", "orders"},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), "Invalid resource name"},
        {"a b", "Invalid resource name"},
        {"a/b", "Invalid resource name"},
        {"", "Invalid resource name"},
        {"arn", "arn"},
        {"arn:", "Bus must be in the same account and region"},
        {"arn:aws:events:us-east-1:123456789012:event-bus/orders", "orders"},
        {"arn:aws:events:eu-west-1:123456789012:event-bus/orders", "Bus must be in the same account and region"},
    };
    for (const auto& c : cases) {
        auto r = resolve_bus_name(ctx, c.text);
        EXPECT_EQ(r ? *r : r.error().message, c.result) << c.text.value_or("(none)");
    }
    EXPECT_TRUE(events::service::valid_name(std::string(64, 'r'), 64));
    EXPECT_FALSE(events::service::valid_name(std::string(65, 'r'), 64));
    EXPECT_EQ(events::service::rule_arn(ctx, "default", "r"), "arn:aws:events:us-east-1:123456789012:rule/r");
    EXPECT_EQ(events::service::rule_arn(ctx, "orders", "r"), "arn:aws:events:us-east-1:123456789012:rule/orders/r");
}

TEST_F(EventBridgeServiceTest, BusesAreCreatedListedPagedAndDeleted) {
    auto listed = ok("ListEventBuses", bj::object{});
    EXPECT_EQ(protocol::json::write(listed),
              R"({"EventBuses":[{"Arn":"arn:aws:events:us-east-1:123456789012:event-bus/default","Name":"default"}]})");
    for (const char* n : {"alpha", "zeta", "delta"}) ok("CreateEventBus", bj::object{{"Name", n}});
    EXPECT_NE(error_of("CreateEventBus", bj::object{{"Name", "zeta"}}).find("Event bus already exists"), std::string::npos);
    EXPECT_NE(error_of("CreateEventBus", bj::object{{"Name", "default"}}).find("The default event bus already exists"),
              std::string::npos);
    EXPECT_NE(error_of("CreateEventBus", bj::object{{"Name", "b"}, {"KmsKeyIdentifier", "k"}})
                  .find("velk does not implement events:setting KmsKeyIdentifier yet"),
              std::string::npos);
    ok("CreateEventBus", bj::object{{"Name", "tagless"}, {"Tags", bj::array{}}});

    auto first = ok("ListEventBuses", bj::object{{"Limit", 1}});
    EXPECT_EQ(first.at("EventBuses").at(0).at("Name"), "alpha");
    EXPECT_EQ(first.at("NextToken"), "alpha");
    auto second = ok("ListEventBuses", bj::object{{"Limit", 1}, {"NextToken", "alpha"}});
    EXPECT_EQ(second.at("EventBuses").at(0).at("Name"), "default");
    auto prefixed = ok("ListEventBuses", bj::object{{"NamePrefix", "d"}});
    EXPECT_EQ(prefixed.at("EventBuses").as_array().size(), 2u);
    EXPECT_EQ(ok("ListEventBuses", bj::object{{"NamePrefix", "D"}}).as_object().count("EventBuses"), 0u);
    EXPECT_NE(error_of("ListEventBuses", bj::object{{"Limit", 0}}).find("Limit must be between 1 and 100"),
              std::string::npos);
    EXPECT_NE(error_of("ListEventBuses", bj::object{{"Limit", 101}}).find("Limit must be between 1 and 100"),
              std::string::npos);

    ok("PutRule", bj::object{{"Name", "r"}, {"EventBusName", "delta"}, {"EventPattern", "{}"}});
    EXPECT_NE(error_of("DeleteEventBus", bj::object{{"Name", "delta"}}).find("Event bus still has rules"),
              std::string::npos);
    EXPECT_NE(error_of("DeleteEventBus", bj::object{{"Name", "default"}}).find("Cannot delete default event bus"),
              std::string::npos);
    ok("DeleteEventBus", bj::object{{"Name", "arn:aws:events:us-east-1:123456789012:event-bus/alpha"}});
    ok("DeleteEventBus", bj::object{{"Name", "never"}});
    EXPECT_NE(error_of("DescribeEventBus", bj::object{{"Name", "alpha"}}).find("Resource does not exist: alpha"),
              std::string::npos);
    EXPECT_EQ(ok("DescribeEventBus", bj::object{}).at("Name"), "default");
}

TEST_F(EventBridgeServiceTest, RulesKeepTheirTargetsAndRefuseWhatVelkDoesNotDo) {
    auto arn = ok("PutRule", bj::object{{"Name", "r"}, {"EventPattern", R"({"source":["app"]})"}});
    EXPECT_EQ(arn.at("RuleArn"), "arn:aws:events:us-east-1:123456789012:rule/r");
    EXPECT_NE(error_of("PutRule", bj::object{{"Name", std::string(65, 'r')}, {"EventPattern", "{}"}})
                  .find("Rule name exceeds 64 characters"),
              std::string::npos);
    EXPECT_NE(error_of("PutRule", bj::object{{"Name", "s"}, {"ScheduleExpression", "rate(1 minute)"}})
                  .find("velk does not implement events:setting ScheduleExpression yet"),
              std::string::npos);
    EXPECT_NE(error_of("PutRule", bj::object{{"Name", "s"}}).find("EventPattern is required"), std::string::npos);
    EXPECT_NE(error_of("PutRule", bj::object{{"Name", "s"}, {"EventPattern", "{}"}, {"State", "OFF"}})
                  .find("Unsupported rule state"),
              std::string::npos);
    EXPECT_NE(error_of("PutRule", bj::object{{"Name", "s"}, {"EventBusName", "nobus"}, {"EventPattern", "{}"}})
                  .find("Resource does not exist: nobus"),
              std::string::npos);

    auto put = ok("PutTargets",
                  bj::object{{"Rule", "r"},
                             {"Targets", bj::array{bj::object{{"Id", "t1"}, {"Arn", kQueue}},
                                                   bj::object{{"Id", "t2"}, {"Arn", kQueue},
                                                              {"InputTransformer", bj::object{{"InputTemplate", "x"}}}},
                                                   bj::object{{"Id", "t3"}, {"Arn", "arn:aws:sns:us-east-1:123456789012:t"}},
                                                   bj::object{{"Id", "t4"}, {"Arn", kQueue}, {"Input", "{"}},
                                                   bj::object{{"Id", "t5"}, {"Arn", kQueue}, {"InputPath", "$.a[0]"}},
                                                   bj::object{{"Id", "t6"}, {"Arn", kQueue}, {"Input", "1"}, {"InputPath", "$"}},
                                                   bj::object{{"Id", std::string(65, 'x')}, {"Arn", kQueue}},
                                                   bj::object{{"Id", "t8"}, {"Arn", "arn:aws:sqs:eu-west-1:123456789012:q"}},
                                                   bj::object{{"Id", "t9"}, {"Arn", kQueue}, {"InputPath", "$.detail"}},
                                                   bj::object{{"Id", "a b"}, {"Arn", kQueue}}}}});
    EXPECT_EQ(put.at("FailedEntryCount"), 8);
    std::vector<std::string> messages;
    for (const auto& e : put.at("FailedEntries").as_array())
        messages.push_back(std::string(e.at("TargetId").as_string()) + " " + std::string(e.at("ErrorCode").as_string()) +
                           " " + std::string(e.at("ErrorMessage").as_string()));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "t2 NotImplemented velk does not implement events:setting InputTransformer yet",
                            "t3 ValidationException Only Lambda and SQS targets in the same account/region are supported",
                            "t4 ValidationException Input must be valid JSON",
                            "t5 ValidationException InputPath supports dot-separated object keys",
                            "t6 ValidationException Input and InputPath are mutually exclusive",
                            std::string(65, 'x') + " ValidationException Target ID exceeds 64 characters",
                            "t8 ValidationException Only Lambda and SQS targets in the same account/region are supported",
                            "a b ValidationException Invalid resource name",
                        }));
    auto listed = ok("ListTargetsByRule", bj::object{{"Rule", "r"}, {"Limit", 1}});
    EXPECT_EQ(protocol::json::write(listed.at("Targets")), std::string(R"([{"Arn":")") + kQueue + R"(","Id":"t1"}])");
    EXPECT_EQ(listed.at("NextToken"), "t1");
    auto rest = ok("ListTargetsByRule", bj::object{{"Rule", "r"}, {"NextToken", "t1"}});
    EXPECT_EQ(rest.at("Targets").at(0).at("Id"), "t9");

    // A second PutRule replaces the document and keeps the targets; an
    // omitted State enables the rule again.
    ok("DisableRule", bj::object{{"Name", "r"}});
    EXPECT_EQ(ok("DescribeRule", bj::object{{"Name", "r"}}).at("State"), "DISABLED");
    ok("PutRule", bj::object{{"Name", "r"}, {"EventPattern", R"({"source":["other"]})"}});
    auto described = ok("DescribeRule", bj::object{{"Name", "r"}});
    EXPECT_EQ(described.at("State"), "ENABLED");
    EXPECT_EQ(described.at("EventPattern"), R"({"source":["other"]})");
    EXPECT_EQ(described.at("EventBusName"), "default");
    EXPECT_EQ(ok("ListTargetsByRule", bj::object{{"Rule", "r"}}).at("Targets").as_array().size(), 2u);

    EXPECT_NE(error_of("DeleteRule", bj::object{{"Name", "r"}}).find("Remove targets before deleting the rule"),
              std::string::npos);
    auto removed = ok("RemoveTargets", bj::object{{"Rule", "r"}, {"Ids", bj::array{"t1", "t9", "none"}}});
    EXPECT_EQ(protocol::json::write(removed), R"({"FailedEntryCount":0})");
    ok("DeleteRule", bj::object{{"Name", "r"}});
    EXPECT_NE(error_of("DescribeRule", bj::object{{"Name", "r"}}).find("Resource does not exist: r"), std::string::npos);
    EXPECT_NE(error_of("PutTargets", bj::object{{"Rule", "r"}, {"Targets", bj::array{}}})
                  .find("Targets must contain 1\u201310 entries"),
              std::string::npos);
}

TEST_F(EventBridgeServiceTest, TestEventPatternAnswersWithoutStoring) {
    EXPECT_EQ(ok("TestEventPattern", bj::object{{"EventPattern", R"({"a":[{"exists":true}]})"}, {"Event", "[1]"}})
                  .at("Result"),
              false);
    EXPECT_EQ(ok("TestEventPattern", bj::object{{"EventPattern", "{}"}, {"Event", "[1]"}}).at("Result"), true);
    EXPECT_NE(error_of("TestEventPattern", bj::object{{"EventPattern", "{"}, {"Event", "{"}})
                  .find("InvalidEventPatternException"),
              std::string::npos);
    EXPECT_NE(error_of("TestEventPattern", bj::object{{"EventPattern", "{}"}, {"Event", "{"}})
                  .find("Event must be valid JSON"),
              std::string::npos);
}

TEST_F(EventBridgeServiceTest, PutEventsChecksEachEntryAndPublishesTheOthers) {
    auto out = ok("PutEvents",
                  bj::object{{"Entries", bj::array{bj::object{{"Source", ""}, {"DetailType", "d"}, {"Detail", "{}"}},
                                                   bj::object{{"Source", "s"}, {"Detail", "{}"}},
                                                   bj::object{{"Source", "s"}, {"DetailType", "d"}},
                                                   bj::object{{"Source", "s"}, {"DetailType", "d"}, {"Detail", ""}},
                                                   bj::object{{"Source", "s"}, {"DetailType", "d"}, {"Detail", "[1]"}},
                                                   bj::object{{"Source", "s"}, {"DetailType", "d"}, {"Detail", "{}"},
                                                              {"EventBusName", "nobus"}},
                                                   bj::object{{"Source", "s"}, {"DetailType", "d"}, {"Detail", "{}"}}}}});
    EXPECT_EQ(out.at("FailedEntryCount"), 6);
    std::vector<std::string> got;
    for (const auto& e : out.at("Entries").as_array())
        got.push_back(e.as_object().contains("EventId") ? "published"
                                                         : std::string(e.at("ErrorMessage").as_string()));
    EXPECT_EQ(got, (std::vector<std::string>{"Source is required", "DetailType is required", "Detail is required",
                                             "Detail must be valid JSON", "Detail must be a JSON object",
                                             "Resource does not exist: nobus", "published"}));
    EXPECT_NE(error_of("PutEvents", bj::object{{"Entries", bj::array{}}}).find("Entries must contain 1\u201310 events"),
              std::string::npos);
    EXPECT_NE(error_of("PutEvents", bj::object{{"EndpointId", ""}, {"Entries", bj::array{bj::object{}}}})
                  .find("velk does not implement events:global endpoints yet"),
              std::string::npos);
}

TEST_F(EventBridgeServiceTest, DeliveriesFollowRulesAndTargetsInNameOrder) {
    rule_to("b", bj::object{{"Id", "t2"}, {"Arn", kQueue}});
    rule_to("a", bj::object{{"Id", "t1"}, {"Arn", kQueue}, {"InputPath", "$.detail"}});
    ok("PutRule", bj::object{{"Name", "off"}, {"EventPattern", "{}"}, {"State", "DISABLED"}});
    ok("PutTargets", bj::object{{"Rule", "off"}, {"Targets", bj::array{bj::object{{"Id", "x"}, {"Arn", kQueue}}}}});
    auto out = ok("PutEvents", bj::object{{"Entries", bj::array{bj::object{{"Source", "app"},
                                                                            {"DetailType", "d"},
                                                                            {"Detail", R"({"b":1,"a":2})"},
                                                                            {"Time", 1.9}}}}});
    std::string id(out.at("Entries").at(0).at("EventId").as_string());
    ASSERT_EQ(deliveries().at("deliveries").as_array().size(), 2u);
    ASSERT_TRUE(service->deliver_next_due());
    ASSERT_TRUE(service->deliver_next_due());
    ASSERT_EQ(queues->sent.size(), 2u);
    EXPECT_EQ(queues->sent[0].body, R"({"a":2,"b":1})");
    EXPECT_EQ(queues->sent[1].body,
              R"({"account":"123456789012","detail":{"a":2,"b":1},"detail-type":"d","id":")" + id +
                  R"(","region":"us-east-1","resources":[],"source":"app","time":"1970-01-01T00:00:01Z","version":"0"})");
    auto listed = deliveries();
    for (const auto& d : listed.at("deliveries").as_array()) {
        EXPECT_EQ(d.at("state"), "succeeded");
        EXPECT_EQ(d.at("attempts"), 1);
        EXPECT_TRUE(d.at("error").is_null());
    }
    ASSERT_TRUE(service->reset());
    EXPECT_EQ(protocol::json::write(deliveries()), R"({"deliveries":[]})");
}

TEST_F(EventBridgeServiceTest, PayloadsComeFromInputOrInputPath) {
    auto event = *protocol::json::parse(R"({"detail":{"s":"text","list":[{"x":1}],"":{"e":1}},"id":"i"})");
    struct Case {
        const char* target;
        std::string result;  // the payload, or the error's display form
    } cases[] = {
        {R"({"Input":"{\"k\":1}"})", R"({"k":1})"},
        {R"({"Input":"\"quoted\""})", R"("quoted")"},
        {R"({"InputPath":"$"})", protocol::json::write(event)},
        {R"({})", protocol::json::write(event)},
        {R"({"InputPath":"$.detail.s"})", R"("text")"},
        {R"({"InputPath":"$.detail..e"})", R"(1)"},
        {R"({"InputPath":"$.detail.list.x"})", "ValidationException: InputPath is absent: detail.list.x"},
        {R"({"InputPath":"$.nothing"})", "ValidationException: InputPath is absent: nothing"},
        {R"({"InputPath":"detail"})", "ValidationException: InputPath supports $ and dot-separated object keys"},
    };
    for (const auto& c : cases) {
        auto r = events::service::target_payload(*protocol::json::parse(c.target), event);
        EXPECT_EQ(r ? protocol::json::write(*r) : r.error().display(), c.result) << c.target;
    }
}

TEST_F(EventBridgeServiceTest, AFailingTargetIsTriedThreeTimesOneAndTwoSecondsApart) {
    core::clock::ManualClock clock(1'700'000'000'000);
    rule_to("r", bj::object{{"Id", "t"}, {"Arn", "arn:aws:sqs:us-east-1:123456789012:missing"}});
    publish();
    ASSERT_TRUE(service->deliver_next_due());
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("attempts"), 1);
    ASSERT_TRUE(service->deliver_next_due());  // not yet due
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("attempts"), 1);
    clock.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(service->deliver_next_due());
    clock.advance(std::chrono::milliseconds(1999));
    ASSERT_TRUE(service->deliver_next_due());
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("attempts"), 2);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(service->deliver_next_due());
    auto d = deliveries().at("deliveries").at(0);
    EXPECT_EQ(d.at("state"), "failed");
    EXPECT_EQ(d.at("attempts"), 3);
    EXPECT_EQ(d.at("error"),
              "ResourceNotFoundException: Resource does not exist: arn:aws:sqs:us-east-1:123456789012:missing");
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(service->deliver_next_due());
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("attempts"), 3);
}

TEST_F(EventBridgeServiceTest, FifoTargetsCarryTheirGroupAndTheEventIdForDeduplication) {
    const std::string fifo = "arn:aws:sqs:us-east-1:123456789012:q.fifo";
    rule_to("r", bj::object{{"Id", "t"}, {"Arn", fifo}, {"SqsParameters", bj::object{{"MessageGroupId", "g"}}}});
    auto out = ok("PutEvents", bj::object{{"Entries", bj::array{bj::object{
                                                           {"Source", "app"}, {"DetailType", "d"}, {"Detail", "{}"}}}}});
    ASSERT_TRUE(service->deliver_next_due());
    ASSERT_EQ(queues->sent.size(), 1u);
    EXPECT_EQ(queues->sent[0].group, "g");
    EXPECT_EQ(queues->sent[0].dedup, std::string(out.at("Entries").at(0).at("EventId").as_string()));
    // A standard queue is given neither.
    ok("PutRule", bj::object{{"Name", "r"}, {"EventPattern", R"({"source":["none"]})"}});
    rule_to("s", bj::object{{"Id", "t"}, {"Arn", kQueue}});
    publish();
    ASSERT_TRUE(service->deliver_next_due());
    ASSERT_EQ(queues->sent.size(), 2u);
    EXPECT_FALSE(queues->sent[1].group);
    EXPECT_FALSE(queues->sent[1].dedup);
}

TEST_F(EventBridgeServiceTest, LambdaTargetsAreQueuedOrFailAsLambdaAnswers) {
    rule_to("a", bj::object{{"Id", "t"}, {"Arn", "arn:aws:lambda:us-east-1:123456789012:function:bound"}});
    rule_to("b", bj::object{{"Id", "t"}, {"Arn", "arn:aws:lambda:us-east-1:123456789012:function:free"}});
    publish();
    ASSERT_TRUE(service->deliver_next_due());
    ASSERT_TRUE(service->deliver_next_due());
    EXPECT_EQ(functions->invoked.size(), 1u);
    auto list = deliveries().at("deliveries").as_array();
    EXPECT_EQ(list.at(1).at("state"), "succeeded");
    EXPECT_EQ(list.at(0).at("state"), "queued");
    EXPECT_EQ(list.at(0).at("error"), "InvalidParameterValueException: No executor");
}

// One pass stores its SQS messages as one batch, in order; each delivery
// still has its own outcome, and a batch the store refuses fails only the
// deliveries it carried.
TEST_F(EventBridgeServiceTest, APassStoresItsQueueMessagesTogetherWithAnOutcomeEach) {
    const std::string missing = "arn:aws:sqs:us-east-1:123456789012:missing";
    const std::string other = "arn:aws:sqs:us-east-1:123456789012:other";
    auto make_rules = [&] {
        rule_to("a", bj::object{{"Id", "t"}, {"Arn", kQueue}});
        rule_to("b", bj::object{{"Id", "t"}, {"Arn", missing}});
        rule_to("c", bj::object{{"Id", "t"}, {"Arn", "arn:aws:lambda:us-east-1:123456789012:function:bound"}});
        rule_to("d", bj::object{{"Id", "t"}, {"Arn", other}});
    };
    make_rules();
    auto states = [&] {
        std::map<std::string, std::string> by_target;
        auto listed = deliveries();
        for (const auto& d : listed.at("deliveries").as_array()) {
            std::string error = d.at("error").is_null() ? "" : std::string(d.at("error").as_string());
            by_target[std::string(d.at("target").as_string())] =
                std::string(d.at("state").as_string()) + " " + std::to_string(d.at("attempts").to_number<std::int64_t>()) + " " + error;
        }
        return by_target;
    };

    publish();
    ASSERT_TRUE(service->deliver_due());
    EXPECT_EQ(queues->batches, 1);
    ASSERT_EQ(queues->sent.size(), 2u);
    EXPECT_EQ(queues->sent[0].arn, kQueue);
    EXPECT_EQ(queues->sent[1].arn, other);
    EXPECT_EQ(functions->invoked.size(), 1u);
    auto first = states();
    EXPECT_EQ(first[kQueue], "succeeded 1 ");
    EXPECT_TRUE(first[missing].starts_with("queued 1 ResourceNotFoundException: ")) << first[missing];
    EXPECT_NE(first[missing].find(missing), std::string::npos) << first[missing];
    EXPECT_EQ(first["arn:aws:lambda:us-east-1:123456789012:function:bound"], "succeeded 1 ");
    EXPECT_EQ(first[other], "succeeded 1 ");

    ASSERT_TRUE(service->reset());
    queues->sent.clear();
    functions->invoked.clear();
    queues->store_fails = core::AwsError::receiver(500, "InternalFailure", "storage error: database or disk is full");
    make_rules();
    publish();
    ASSERT_TRUE(service->deliver_due());
    EXPECT_TRUE(queues->sent.empty());
    EXPECT_EQ(functions->invoked.size(), 1u);
    auto second = states();
    // A refusal for room is no attempt: every attempt is left.
    EXPECT_EQ(second[kQueue], "queued 0 InternalFailure: storage error: database or disk is full");
    EXPECT_EQ(second[other], "queued 0 InternalFailure: storage error: database or disk is full");
    EXPECT_EQ(second["arn:aws:lambda:us-east-1:123456789012:function:bound"], "succeeded 1 ");
}

// An event PutEvents acknowledged is never dropped because its target's
// store had no room: it waits, retried every second, however long the disk
// stays full, and is delivered once there is room.
TEST_F(EventBridgeServiceTest, AnEventItsTargetRefusedForRoomIsDeliveredOnceRoomComes) {
    core::clock::ManualClock clock(1'700'000'000'000);
    rule_to("r", bj::object{{"Id", "t"}, {"Arn", kQueue}});
    publish();
    publish(R"({"n":2})");
    queues->store_fails = core::AwsError::receiver(500, "InternalFailure", "storage error: database or disk is full");
    for (int second = 0; second < 30; ++second) {
        ASSERT_TRUE(service->deliver_due());
        clock.advance(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(queues->batches, 30);
    auto waiting = deliveries();
    for (const auto& d : waiting.at("deliveries").as_array()) {
        EXPECT_EQ(d.at("state"), "queued");
        EXPECT_EQ(d.at("attempts"), 0);
    }
    queues->store_fails.reset();
    ASSERT_TRUE(service->deliver_due());
    ASSERT_EQ(queues->sent.size(), 2u);
    auto delivered = deliveries();
    for (const auto& d : delivered.at("deliveries").as_array()) {
        EXPECT_EQ(d.at("state"), "succeeded");
        EXPECT_EQ(d.at("attempts"), 1);
    }
}

// On a disk under its margin (its reserve given back, and one larger than
// any disk never made again), a rule to a function and to a queue whose
// store refuses for room: the function's delivery is written finished
// there, apart from the queue's, so that a new start (a service made again
// on the same store) does not send it again.
TEST(EventBridgeOnAFullDisk, ADeliveryMadeIsWrittenApartFromThoseKeptForRoom) {
    const auto dir = std::filesystem::temp_directory_path() / ("velk-events-full-" + core::new_uuid_string());
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    auto queues = std::make_shared<RecordingQueues>();
    auto functions = std::make_shared<RecordingFunctions>();
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    ctx.request_id = "req";
    auto call = [&](events::EventBridgeService& s, const std::string& op, const bj::value& body) {
        auto r = s.handle(ctx, test_support::service_request("AWSEvents." + op, protocol::json::write(body), "POST", "/"));
        EXPECT_TRUE(r && r->status == 200) << op << (r ? r->body : r.error().display());
    };
    {
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store) << store.error().display();
        auto svc = events::EventBridgeService::create(**store, queues, functions);
        ASSERT_TRUE(svc) << svc.error().display();
        call(**svc, "PutRule", bj::object{{"Name", "r"}, {"EventPattern", R"({"source":["app"]})"}});
        call(**svc, "PutTargets",
             bj::object{{"Rule", "r"},
                        {"Targets", bj::array{bj::object{{"Id", "q"}, {"Arn", kQueue}},
                                              bj::object{{"Id", "f"},
                                                         {"Arn", "arn:aws:lambda:us-east-1:123456789012:function:bound"}}}}});
        call(**svc, "PutEvents",
             bj::object{{"Entries", bj::array{bj::object{{"Source", "app"}, {"DetailType", "d"}, {"Detail", "{}"}}}}});
    }
    std::ofstream(dir / "velk.reserve", std::ios::trunc).close();
    queues->store_fails = core::AwsError::receiver(500, "InternalFailure", "storage error: database or disk is full");
    {
        auto store = core::store::Store::open(dir, false, std::uint64_t{1} << 62);
        ASSERT_TRUE(store) << store.error().display();
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            auto svc = events::EventBridgeService::create(**store, queues, functions);
            ASSERT_TRUE(svc) << svc.error().display();
            auto pass = (*svc)->deliver_due();
            ASSERT_FALSE(pass);
            EXPECT_TRUE(core::store::refused_for_room(pass.error())) << pass.error().display();
            EXPECT_EQ(functions->invoked.size(), 1u);
            EXPECT_EQ(queues->batches, start + 1);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(EventBridgeServiceTest, WithoutLambdaAFunctionTargetIsNotFound) {
    auto svc = events::EventBridgeService::create(*store, queues, nullptr);
    ASSERT_TRUE(svc);
    service = *svc;
    ASSERT_TRUE(service->reset());
    rule_to("a", bj::object{{"Id", "t"}, {"Arn", "arn:aws:lambda:us-east-1:123456789012:function:f"}});
    publish();
    ASSERT_TRUE(service->deliver_next_due());
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("error"),
              "ResourceNotFoundException: Function not found: arn:aws:lambda:us-east-1:123456789012:function:f");
}

// A delivery sent whose outcome cannot be written is not sent again: only
// the write is retried until it succeeds.
TEST_F(EventBridgeServiceTest, AnOutcomeThatCannotBeWrittenIsRetriedWithoutResending) {
    rule_to("r", bj::object{{"Id", "t"}, {"Arn", kQueue}});
    publish();
    auto exec = [&](const char* sql) {
        ASSERT_TRUE(service->transact([&](events::storage::Db& db) { return db.exec(sql); }));
    };
    queues->during_send = [&] { exec("ALTER TABLE deliveries RENAME TO parked"); };
    EXPECT_FALSE(service->deliver_next_due());
    queues->during_send = nullptr;
    EXPECT_FALSE(service->deliver_next_due());
    exec("ALTER TABLE parked RENAME TO deliveries");
    ASSERT_TRUE(service->deliver_next_due());
    ASSERT_TRUE(service->deliver_next_due());
    EXPECT_EQ(queues->sent.size(), 1u);
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("state"), "succeeded");
}

TEST_F(EventBridgeServiceTest, TheWorkerDeliversAndStopsWithTheServer) {
    rule_to("r", bj::object{{"Id", "t"}, {"Arn", kQueue}});
    service->start_background();
    publish();
    bool done = false;
    for (int i = 0; i < 2000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done = deliveries().at("deliveries").at(0).at("state") == "succeeded";
    }
    EXPECT_TRUE(done);
    ASSERT_TRUE(test_support::thread_named("velk-eventbridg"));
    service->stop_background();
    // With its thread gone nothing can deliver what comes next.
    ASSERT_TRUE(test_support::thread_gone("velk-eventbridg"));
    publish();
    EXPECT_EQ(deliveries().at("deliveries").at(0).at("state"), "queued");
}

}  // namespace
