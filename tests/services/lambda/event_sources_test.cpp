// SQS event-source mappings over in-memory Lambda and SQS services: the
// checks a mapping passes, with their exact texts, and the poller's passes
// (batches, partial batch responses, LastProcessingResult) driven one at a
// time, with an inline handler standing in for the function.
#include "services/lambda/event_sources.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/lambda/invoke.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/operations.h"
#include "services/lambda/service.h"
#include "services/sqs/service.h"
#include "support/threads.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

using namespace velk;

namespace {

namespace bj = boost::json;

constexpr std::string_view kEsmQueueArn = "arn:aws:sqs:us-east-1:123456789012:q";
constexpr std::string_view kEsmFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:f";

bj::value esm_json(std::string_view text) {
    auto v = protocol::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : bj::value();
}


// A started thread names itself a moment later.
bool esm_thread_appears(std::string_view name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!test_support::thread_named(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A joined thread leaves the process's task list a moment after the join
// returns: the kernel wakes the joiner before it removes the thread.
bool esm_thread_gone(std::string_view name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (test_support::thread_named(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class EventSourceMappings : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto q = sqs::SqsService::create(*store);
        ASSERT_TRUE(q) << q.error().display();
        queues = *q;
        auto l = lambda::LambdaService::create(*store);
        ASSERT_TRUE(l) << l.error().display();
        svc = *l;
        svc->connect_event_sources(queues);
        ctx.region = "us-east-1";
        ctx.account_id = "123456789012";
        ctx.request_id = "req";
        ctx.endpoint = "http://localhost:5070";
        make_queue("q", "30");
        make_function("f", 30);
        // The function answers what the test set, and records each event.
        auto handler = std::make_shared<const std::function<std::expected<bj::value, std::string>(
            const bj::value&, const bj::value&)>>([this](const bj::value& event, const bj::value&) {
            std::lock_guard lock(mu);
            events.push_back(event);
            if (answer_error) return std::expected<bj::value, std::string>(std::unexpected(*answer_error));
            return std::expected<bj::value, std::string>(answer(event));
        });
        auto bound = lambda::service::bind_executor(*svc, ctx, "f", lambda::executor::register_inline_handler(handler));
        ASSERT_TRUE(bound) << bound.error().display();
    }

    void TearDown() override { svc->stop_background(); }

    void make_queue(std::string_view name, std::string_view visibility) {
        bj::object in{{"QueueName", name}, {"Attributes", bj::object{{"VisibilityTimeout", visibility}}}};
        auto r = queues->call(ctx, "CreateQueue", in);
        ASSERT_TRUE(r) << r.error().display();
        if (name == "q") queue_url = std::string(r->at("QueueUrl").as_string());
    }

    void make_function(std::string_view name, int timeout) {
        auto r = lambda::model::call_operation(
            *svc, ctx, "CreateFunction",
            bj::object{{"FunctionName", name}, {"Role", "r"}, {"Code", bj::object()}, {"Timeout", timeout}});
        ASSERT_TRUE(r) << r.error().display();
    }

    void send(int count) {
        for (int i = 0; i < count; ++i) {
            bj::object in{{"QueueUrl", queue_url}, {"MessageBody", "m" + std::to_string(i)}};
            auto r = queues->call(ctx, "SendMessage", in);
            ASSERT_TRUE(r) << r.error().display();
        }
    }

    // (visible, in flight) messages of the queue "q".
    std::pair<std::string, std::string> queue_counts() {
        bj::object in{{"QueueUrl", queue_url}, {"AttributeNames", bj::array{"All"}}};
        auto r = queues->call(ctx, "GetQueueAttributes", in);
        EXPECT_TRUE(r) << r.error().display();
        if (!r) return {};
        const auto& a = r->at("Attributes");
        return {std::string(a.at("ApproximateNumberOfMessages").as_string()),
                std::string(a.at("ApproximateNumberOfMessagesNotVisible").as_string())};
    }

    core::Result<bj::value> op(std::string_view name, bj::value in) {
        return lambda::model::call_operation(*svc, ctx, name, in);
    }

    std::string create(std::string_view extra = "") {
        std::string text = R"({"EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:q","FunctionName":"f")";
        if (!extra.empty()) text.append(",").append(extra);
        text += "}";
        auto r = op("CreateEventSourceMapping", esm_json(text));
        EXPECT_TRUE(r) << r.error().display();
        return r ? std::string(r->at("UUID").as_string()) : std::string();
    }

    std::string last_result(const std::string& uuid) {
        auto r = op("GetEventSourceMapping", bj::object{{"UUID", uuid}});
        EXPECT_TRUE(r) << r.error().display();
        return r ? std::string(r->at("LastProcessingResult").as_string()) : std::string();
    }

    std::vector<std::tuple<std::string, std::int64_t>> invocation_rows() {
        auto r = svc->db().with_transaction([](core::sqlite::Connection& c) {
            return c.query_all<std::tuple<std::string, std::int64_t>>(
                "SELECT state, attempts FROM invocations ORDER BY created, rowid");
        });
        EXPECT_TRUE(r);
        return r ? *r : decltype(invocation_rows()){};
    }

    void pass() { lambda::event_sources::poll_all(*svc, "http://127.0.0.1:4999"); }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<sqs::SqsService> queues;
    std::shared_ptr<lambda::LambdaService> svc;
    core::RequestContext ctx;
    std::string queue_url;
    std::mutex mu;
    std::vector<bj::value> events;
    std::function<bj::value(const bj::value&)> answer = [](const bj::value&) { return bj::value(nullptr); };
    std::optional<std::string> answer_error;
};


TEST_F(EventSourceMappings, CreateChecksInOrderWithExactTexts) {
    make_function("slow", 31);
    make_function("exact", 30);
    bj::object fifo_attrs{{"FifoQueue", "true"}};
    struct Case {
        std::string request;
        int status;
        std::string code;
        std::string message;
    };
    const std::string q = R"("EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:q")";
    const Case cases[] = {
        {q + R"(,"FunctionName":"f","StartingPosition":"LATEST","Topics":["t"])", 501, "NotImplemented",
         "velk does not implement lambda:event source setting StartingPosition yet"},
        {q + R"(,"FunctionName":"f","BisectBatchOnFunctionError":false)", 501, "NotImplemented",
         "velk does not implement lambda:event source setting BisectBatchOnFunctionError yet"},
        {q + R"(,"FunctionName":"f","MaximumBatchingWindowInSeconds":5)", 501, "NotImplemented",
         "velk does not implement lambda:event source batching windows yet"},
        {q + R"(,"FunctionName":"f","MaximumBatchingWindowInSeconds":-1)", 501, "NotImplemented",
         "velk does not implement lambda:event source batching windows yet"},
        {q + R"(,"FunctionName":"bad name!")", 400, "InvalidParameterValueException", ""},
        {q + R"(,"FunctionName":"arn:aws:lambda:eu-west-1:123456789012:function:f")", 404,
         "ResourceNotFoundException", "Function not found: arn:aws:lambda:eu-west-1:123456789012:function:f"},
        {q + R"(,"FunctionName":"f","BatchSize":0)", 400, "InvalidParameterValueException",
         "BatchSize must be between 1 and 10"},
        {q + R"(,"FunctionName":"f","BatchSize":11)", 400, "InvalidParameterValueException",
         "BatchSize must be between 1 and 10"},
        {q + R"(,"FunctionName":"f","FunctionResponseTypes":["ReportBatchItemFailures","ReportBatchItemFailures"])",
         400, "InvalidParameterValueException", "Only ReportBatchItemFailures is supported"},
        {q + R"(,"FunctionName":"f","FunctionResponseTypes":["Other"])", 400, "InvalidParameterValueException",
         "Only ReportBatchItemFailures is supported"},
        {R"("FunctionName":"f","BatchSize":3)", 400, "InvalidParameterValueException", "EventSourceArn is required"},
        {R"("EventSourceArn":"arn:aws:sqs:eu-west-1:123456789012:nope","FunctionName":"nope")", 400,
         "InvalidParameterValueException", "Event source and function must be in the same account and region"},
        {R"("EventSourceArn":"arn:aws:sqs:us-east-1:999999999999:q","FunctionName":"f")", 400,
         "InvalidParameterValueException", "Event source and function must be in the same account and region"},
        {q + R"(,"FunctionName":"nope")", 404, "ResourceNotFoundException",
         "Function not found: arn:aws:lambda:us-east-1:123456789012:function:nope"},
        {R"("EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:","FunctionName":"f")", 400, "InvalidParameterValue",
         "SQS event source must be in the same account and region"},
        {R"("EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:a:b","FunctionName":"f")", 400,
         "InvalidParameterValue", "SQS event source must be in the same account and region"},
        {R"("EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:none","FunctionName":"f")", 400,
         "AWS.SimpleQueueService.NonExistentQueue", "The specified queue does not exist for this wsdl version."},
        {R"("EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:jobs.fifo","FunctionName":"f")", 501,
         "NotImplemented", "velk does not implement lambda:FIFO event sources yet"},
        {q + R"(,"FunctionName":"slow")", 400, "InvalidParameterValueException",
         "Queue visibility timeout must be at least the function timeout"},
    };
    // The FIFO queue needs its attribute.
    {
        bj::object in{{"QueueName", "jobs.fifo"}, {"Attributes", fifo_attrs}};
        ASSERT_TRUE(queues->call(ctx, "CreateQueue", in));
    }
    for (const auto& c : cases) {
        auto r = op("CreateEventSourceMapping", esm_json("{" + c.request + "}"));
        ASSERT_FALSE(r) << c.request;
        EXPECT_EQ(r.error().status, c.status) << c.request;
        EXPECT_EQ(r.error().code, c.code) << c.request;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.request;
        }
    }
    auto listed = op("ListEventSourceMappings", bj::object());
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->as_object().contains("EventSourceMappings"));

    // What passes: the limits themselves, empty settings, a zero window, a
    // timeout equal to the visibility timeout.
    for (std::string extra : {R"("BatchSize":1,"Tags":{},"Queues":[])", R"("BatchSize":10)",
                              R"("FunctionResponseTypes":[],"MaximumBatchingWindowInSeconds":0)",
                              R"("FunctionResponseTypes":["ReportBatchItemFailures"])"}) {
        auto uuid = create(extra);
        ASSERT_FALSE(uuid.empty()) << extra;
        ASSERT_TRUE(op("DeleteEventSourceMapping", bj::object{{"UUID", uuid}}));
    }
    auto exact = op("CreateEventSourceMapping", esm_json("{" + q + R"(,"FunctionName":"exact"})"));
    EXPECT_TRUE(exact) << exact.error().display();
}

TEST_F(EventSourceMappings, CheckHelpers) {
    const std::string_view accepted[] = {"A"};
    struct Case {
        std::string request;
        std::string message;  // empty: passes
    };
    const Case cases[] = {
        {R"({"A":5,"N":null,"L":[],"O":{}})", ""},
        {R"({"Z":0,"B":""})", "velk does not implement lambda:event source setting B yet"},
        {R"({"Z":false})", "velk does not implement lambda:event source setting Z yet"},
        {R"({"MaximumBatchingWindowInSeconds":0})", "velk does not implement lambda:event source setting MaximumBatchingWindowInSeconds yet"},
    };
    for (const auto& c : cases) {
        auto r = lambda::event_sources::reject_batching_window(esm_json(c.request).as_object(), accepted);
        EXPECT_EQ(r ? std::string() : r.error().message, c.message) << c.request;
    }
    const std::string_view window[] = {"MaximumBatchingWindowInSeconds"};
    for (auto [text, passes] : std::initializer_list<std::pair<std::string, bool>>{
             {R"({"MaximumBatchingWindowInSeconds":0})", true},
             {R"({"MaximumBatchingWindowInSeconds":null})", true},
             {R"({"MaximumBatchingWindowInSeconds":1.5})", true},
             {R"({"MaximumBatchingWindowInSeconds":-3})", false}}) {
        EXPECT_EQ(bool(lambda::event_sources::reject_batching_window(esm_json(text).as_object(), window)), passes)
            << text;
    }
    EXPECT_TRUE(lambda::event_sources::reports_batch_item_failures({"x", "ReportBatchItemFailures"}));
    EXPECT_FALSE(lambda::event_sources::reports_batch_item_failures({"reportbatchitemfailures"}));
}

TEST_F(EventSourceMappings, WithoutSqsNothingPollsAndNothingIsCreated) {
    auto plain = lambda::LambdaService::create(*store);
    ASSERT_TRUE(plain);
    auto r = lambda::model::call_operation(**plain, ctx, "CreateEventSourceMapping",
                                           esm_json(R"({"EventSourceArn":"arn:aws:sqs:us-east-1:123456789012:q","FunctionName":"f"})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 501);
    EXPECT_EQ(r.error().message, "velk does not implement lambda:SQS event sources without a connected SQS service yet");
    (*plain)->start_background();
    EXPECT_TRUE(esm_thread_appears("velk-lambda"));
    EXPECT_FALSE(test_support::thread_named("velk-sqs-lambda"));
    (*plain)->stop_background();
}

TEST_F(EventSourceMappings, FifteenMessagesDrainInBatchesOfTenAndFive) {
    auto uuid = create();
    pass();  // an empty queue: no run, nothing written
    EXPECT_TRUE(invocation_rows().empty());
    EXPECT_EQ(last_result(uuid), "No records processed");

    send(15);
    pass();
    ASSERT_EQ(events.size(), 1u);
    const auto& first = events[0].at("Records").as_array();
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first[0].at("eventSource").as_string(), "aws:sqs");
    EXPECT_EQ(first[0].at("eventSourceARN").as_string(), kEsmQueueArn);
    EXPECT_EQ(first[0].at("awsRegion").as_string(), "us-east-1");
    EXPECT_EQ(last_result(uuid), "OK");
    pass();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].at("Records").as_array().size(), 5u);
    EXPECT_EQ(last_result(uuid), "OK");
    EXPECT_EQ(queue_counts(), std::make_pair(std::string("0"), std::string("0")));
    pass();
    EXPECT_EQ(events.size(), 2u);
    auto rows = invocation_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::make_tuple(std::string("succeeded"), std::int64_t{1}));
}

TEST_F(EventSourceMappings, PartialBatchResponses) {
    struct Case {
        std::string name;
        bool reports;
        std::function<bj::value(const bj::value&)> answer;
        std::string result;
        std::pair<std::string, std::string> counts;  // visible, in flight after the pass
    };
    auto second = [](const bj::value& event) {
        auto id = event.at("Records").at(1).at("messageId");
        return bj::value{{"batchItemFailures", bj::array{bj::object{{"itemIdentifier", id}}}}};
    };
    auto fixed = [](std::string text) { return [text](const bj::value&) { return esm_json(text); }; };
    const Case cases[] = {
        {"second failed", true, second, "Partial batch failure", {"0", "1"}},
        {"second failed, not reported", false, second, "OK", {"0", "0"}},
        {"empty list", true, fixed(R"({"batchItemFailures":[]})"), "OK", {"0", "0"}},
        {"null", true, fixed("null"), "OK", {"0", "0"}},
        {"text", true, fixed(R"("done")"), "OK", {"0", "0"}},
        {"empty id", true, fixed(R"({"batchItemFailures":[{"itemIdentifier":""}]})"),
         "Invalid partial batch response: itemIdentifier must be a nonempty string", {"0", "3"}},
        {"not an object", true, fixed(R"({"batchItemFailures":[5]})"),
         "Invalid partial batch response: itemIdentifier must be a nonempty string", {"0", "3"}},
        {"unknown id", true, fixed(R"({"batchItemFailures":[{"itemIdentifier":"nope"}]})"),
         "Invalid partial batch response: unknown message ID", {"0", "3"}},
        {"object", true, fixed(R"({"batchItemFailures":{}})"),
         "Invalid partial batch response: batchItemFailures must be an array", {"0", "3"}},
        {"null list", true, fixed(R"({"batchItemFailures":null})"),
         "Invalid partial batch response: batchItemFailures must be an array", {"0", "3"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(svc->reset());
        ASSERT_TRUE(queues->reset());
        make_queue("q", "30");
        make_function("f", 30);
        auto uuid = create(c.reports ? R"("FunctionResponseTypes":["ReportBatchItemFailures"])" : "");
        send(3);
        answer = c.answer;
        pass();
        EXPECT_EQ(last_result(uuid), c.result) << c.name;
        EXPECT_EQ(queue_counts(), c.counts) << c.name;
    }
}

TEST_F(EventSourceMappings, FailuresAreRecordedAndLeaveMessages) {
    auto uuid = create();
    send(2);
    answer_error = "handler said no";
    pass();
    EXPECT_EQ(last_result(uuid), "Function error");
    EXPECT_EQ(queue_counts(), std::make_pair(std::string("0"), std::string("2")));
    auto rows = invocation_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], std::make_tuple(std::string("failed"), std::int64_t{1}));

    // A disabled mapping leaves the queue and its result alone.
    answer_error.reset();
    send(1);
    ASSERT_TRUE(op("UpdateEventSourceMapping", bj::object{{"UUID", uuid}, {"Enabled", false}}));
    pass();
    EXPECT_EQ(last_result(uuid), "Function error");
    EXPECT_EQ(queue_counts(), std::make_pair(std::string("1"), std::string("2")));

    // A timeout grown past the queue's visibility timeout, then a deleted
    // function: each pass records the error and receives nothing.
    ASSERT_TRUE(op("UpdateEventSourceMapping", bj::object{{"UUID", uuid}, {"Enabled", true}}));
    ASSERT_TRUE(op("UpdateFunctionConfiguration", bj::object{{"FunctionName", "f"}, {"Timeout", 31}}));
    pass();
    EXPECT_EQ(last_result(uuid),
              "Error: InvalidParameterValueException: Queue visibility timeout must be at least the function timeout");
    ASSERT_TRUE(op("DeleteFunction", bj::object{{"FunctionName", "f"}}));
    pass();
    EXPECT_EQ(last_result(uuid), "Error: ResourceNotFoundException: Function not found: " + std::string(kEsmFunctionArn));
    EXPECT_EQ(queue_counts(), std::make_pair(std::string("1"), std::string("2")));
    EXPECT_EQ(invocation_rows().size(), 1u);

    // A deleted mapping is not brought back by a result written late.
    ASSERT_TRUE(op("DeleteEventSourceMapping", bj::object{{"UUID", uuid}}));
    EXPECT_TRUE(lambda::event_sources::set_mapping_last_result(svc->db(), ctx, uuid, "OK"));
    EXPECT_EQ(op("GetEventSourceMapping", bj::object{{"UUID", uuid}}).error().status, 404);
}

TEST_F(EventSourceMappings, PollerThreadDrainsTheQueue) {
    create();
    send(12);
    svc->listening_at("http://127.0.0.1:4999");
    svc->start_background();
    EXPECT_TRUE(esm_thread_appears("velk-sqs-lambda"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue_counts() != std::make_pair(std::string("0"), std::string("0")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue_counts(), std::make_pair(std::string("0"), std::string("0")));
    svc->stop_background();
    EXPECT_TRUE(esm_thread_gone("velk-sqs-lambda"));
    std::lock_guard lock(mu);
    std::size_t records = 0;
    for (const auto& e : events) records += e.at("Records").as_array().size();
    EXPECT_EQ(records, 12u);
}

TEST_F(EventSourceMappings, OtherAccountsAndRegionsSeeNoMapping) {
    auto uuid = create();
    for (auto [account, region] : {std::pair<std::string, std::string>{"999999999999", "us-east-1"},
                                   std::pair<std::string, std::string>{"123456789012", "eu-west-1"}}) {
        core::RequestContext other = ctx;
        other.account_id = account;
        other.region = region;
        for (std::string_view name : {"GetEventSourceMapping", "DeleteEventSourceMapping", "UpdateEventSourceMapping"}) {
            auto r = lambda::model::call_operation(*svc, other, name, bj::object{{"UUID", uuid}});
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().status, 404) << name;
            EXPECT_EQ(r.error().message, "Function not found: " + uuid) << name;
        }
        auto listed = lambda::model::call_operation(*svc, other, "ListEventSourceMappings", bj::object());
        ASSERT_TRUE(listed);
        EXPECT_FALSE(listed->as_object().contains("EventSourceMappings"));
    }
    EXPECT_EQ(last_result(uuid), "No records processed");
}

TEST_F(EventSourceMappings, UpdateOverHttpTellsAnEmptyResponseTypeListFromNone) {
    auto uuid = create(R"("FunctionResponseTypes":["ReportBatchItemFailures"],"BatchSize":3)");
    auto update = [&](std::string body) {
        core::Request req;
        req.method = "PUT";
        req.path = "/2015-03-31/event-source-mappings/" + uuid;
        req.body = std::move(body);
        auto r = svc->handle(ctx, req);
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(r->status, 202) << r->body;
        }
        return r ? *protocol::json::parse(r->body) : bj::value();
    };
    auto kept = update(R"({"BatchSize":2})");
    EXPECT_EQ(kept.at("FunctionResponseTypes"), bj::array{"ReportBatchItemFailures"});
    auto cleared = update(R"({"FunctionResponseTypes":[]})");
    EXPECT_FALSE(cleared.as_object().contains("FunctionResponseTypes")) << protocol::json::write(cleared);
    auto got = op("GetEventSourceMapping", bj::object{{"UUID", uuid}});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->as_object().contains("FunctionResponseTypes"));
}

TEST_F(EventSourceMappings, InProcessUpdateTellsAnEmptyResponseTypeListFromNone) {
    auto uuid = create(R"("FunctionResponseTypes":["ReportBatchItemFailures"],"BatchSize":3)");
    auto kept = op("UpdateEventSourceMapping", bj::object{{"UUID", uuid}, {"BatchSize", 2}});
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(kept->at("FunctionResponseTypes"), bj::array{"ReportBatchItemFailures"});
    auto cleared = op("UpdateEventSourceMapping", bj::object{{"UUID", uuid}, {"FunctionResponseTypes", bj::array()}});
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_FALSE(cleared->as_object().contains("FunctionResponseTypes"));
    auto got = op("GetEventSourceMapping", bj::object{{"UUID", uuid}});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->as_object().contains("FunctionResponseTypes"));
    EXPECT_EQ(got->at("BatchSize"), 2);
    EXPECT_EQ(got->at("MaximumBatchingWindowInSeconds"), 0);
    EXPECT_EQ(got->at("LastProcessingResult"), "No records processed");
    EXPECT_EQ(got->at("StateTransitionReason"), "USER_INITIATED");
}

}  // namespace
