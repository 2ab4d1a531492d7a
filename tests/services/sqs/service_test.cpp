// The SQS service driven through its entry, in process, on an ephemeral store.
#include "services/sqs/service.h"

#include "core/pending.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/sqs/rules.h"
#include "support/answer.h"
#include "support/eventually.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace velk;
namespace json = boost::json;

namespace {

struct Answer {
    int status;
    json::value body;
    core::Response raw;

    // The code callers see (botocore's Error.Code): the query-error header.
    std::string code() const {
        auto h = raw.header("x-amzn-query-error");
        EXPECT_TRUE(h.has_value()) << raw.body;
        return h ? std::string(h->substr(0, h->find(';'))) : std::string();
    }
    // The exception name the SDKs pick their class by.
    std::string type() const { return std::string(body.at("__type").as_string()); }
    std::string message() const { return std::string(body.at("message").as_string()); }
};

class SqsServiceTest : public ::testing::Test {
protected:
    virtual std::shared_ptr<core::store::Store> open_store() { return core::store::Store::new_ephemeral(); }

    void SetUp() override {
        store = open_store();
        ASSERT_TRUE(store);
        auto created = sqs::SqsService::create(*store);
        ASSERT_TRUE(created) << created.error().display();
        svc = *created;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req-1";
        ctx.endpoint = "http://localhost:5070";
    }

    Answer raw_call(std::optional<std::string> target, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        if (target) req.headers.emplace_back("x-amz-target", *target);
        req.body = std::move(body);
        auto resp = test_support::answer(*svc, ctx, req);
        auto parsed = protocol::json::parse(resp.body);
        EXPECT_TRUE(parsed) << resp.body;
        return Answer{resp.status, parsed ? *parsed : json::value(), resp};
    }

    Answer call(std::string_view op, const json::value& input) {
        return raw_call("AmazonSQS." + std::string(op), protocol::json::write(input));
    }

    Answer ok(std::string_view op, const json::value& input) {
        auto a = call(op, input);
        EXPECT_EQ(a.status, 200) << op << ": " << protocol::json::write(a.body);
        return a;
    }

    std::string create(std::string name, json::object attributes = {}) {
        json::object in{{"QueueName", name}};
        if (!attributes.empty()) in["Attributes"] = attributes;
        return std::string(ok("CreateQueue", in).body.at("QueueUrl").as_string());
    }

    json::array receive(const std::string& url, json::object extra = {}) {
        extra["QueueUrl"] = url;
        auto a = ok("ReceiveMessage", extra);
        if (auto* m = a.body.as_object().if_contains("Messages")) return m->as_array();
        return {};
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<sqs::SqsService> svc;
    core::RequestContext ctx;
};


TEST_F(SqsServiceTest, EntryEnvelopeErrors) {
    auto a = raw_call(std::nullopt, "{");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "MissingAuthenticationToken");
    EXPECT_EQ(a.message(), "Missing X-Amz-Target header");
    EXPECT_EQ(a.raw.header("x-amzn-query-error"), "MissingAuthenticationToken;Sender");

    a = raw_call("AmazonSQS.ListQueues", "{} x");
    EXPECT_EQ(a.code(), "SerializationException");
    EXPECT_TRUE(a.message().starts_with("invalid JSON: ")) << a.message();
    EXPECT_NE(a.message().find("trailing characters"), std::string::npos);

    EXPECT_EQ(raw_call("AmazonSQS.ListQueues", "{}\n\r").status, 200);
    EXPECT_EQ(raw_call("ListQueues", "").status, 200);

    a = raw_call("AmazonSQS.SendMessage", "");
    EXPECT_EQ(a.code(), "MissingParameter");
    EXPECT_EQ(a.message(), "The request must contain the parameter MessageBody.");

    a = raw_call("AmazonSQS.SendMessage", "[1]");
    EXPECT_EQ(a.message(), "Start of structure or map found where not expected: request body must be an object");

    a = raw_call("a.b.sendMessage", "{}");
    EXPECT_EQ(a.code(), "InvalidAction");
    EXPECT_EQ(a.message(), "Could not find operation sendMessage for this service");
    a = raw_call("AmazonSQS.", "{}");
    EXPECT_EQ(a.message(), "Could not find operation  for this service");

    a = call("ListDeadLetterSourceQueues", json::object{{"QueueUrl", "x"}});
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.message(), "velk does not implement sqs:ListDeadLetterSourceQueues yet");
    EXPECT_EQ(a.raw.header("x-amzn-query-error"), "NotImplemented;Receiver");
    a = call("ListMessageMoveTasks", json::object{});
    EXPECT_EQ(a.message(), "The request must contain the parameter SourceArn.");
    a = call("CancelMessageMoveTask", json::object{{"TaskHandle", 5}});
    EXPECT_EQ(a.message(), "Start of structure or map found where not expected: TaskHandle must be a string");

    a = call("SendMessageBatch", json::object{{"QueueUrl", "q"}, {"Entries", json::array{json::object{{"Id", "a"}, {"MessageBody", "x"}}, json::object{{"Id", 1}}}}});
    EXPECT_EQ(a.message(), "Start of structure or map found where not expected: Entries.2.Id must be a string");
}

TEST_F(SqsServiceTest, QueueLifecycleAndAttributes) {
    auto url = create("std");
    EXPECT_EQ(url, "http://localhost:5070/123456789012/std");
    EXPECT_EQ(create("std", {{"VisibilityTimeout", "30"}}), url);
    auto a = call("CreateQueue", json::object{{"QueueName", "std"}, {"Attributes", {{"VisibilityTimeout", "+30"}}}});
    EXPECT_EQ(a.code(), "QueueAlreadyExists");
    EXPECT_EQ(a.message(), "A queue already exists with the same name and a different value for attribute VisibilityTimeout");

    auto attrs = ok("GetQueueAttributes", json::object{{"QueueUrl", url}, {"AttributeNames", {"All"}}}).body.at("Attributes").as_object();
    EXPECT_EQ(attrs.size(), 11u);
    EXPECT_EQ(attrs.at("QueueArn"), "arn:aws:sqs:us-east-1:123456789012:std");
    EXPECT_EQ(attrs.at("ApproximateNumberOfMessages"), "0");

    auto f = create("f.fifo", {{"FifoQueue", "true"}});
    EXPECT_EQ(ok("GetQueueAttributes", json::object{{"QueueUrl", f}, {"AttributeNames", {"All"}}}).body.at("Attributes").as_object().size(), 15u);

    // An explicitly empty name list names the empty attribute.
    a = raw_call("AmazonSQS.GetQueueAttributes", R"({"QueueUrl":"std","AttributeNames":[]})");
    EXPECT_EQ(a.message(), "Unknown Attribute .");
    EXPECT_EQ(raw_call("AmazonSQS.GetQueueAttributes", R"({"QueueUrl":"std"})").raw.body, "{}");

    a = call("CreateQueue", json::object{{"QueueName", "x.fifo"}});
    EXPECT_EQ(a.message(), "The name of a FIFO queue can only include alphanumeric characters, hyphens, or underscores, must end with .fifo suffix and be 1 to 80 in length.");

    ok("DeleteQueue", json::object{{"QueueUrl", url}});
    a = call("GetQueueUrl", json::object{{"QueueName", "std"}});
    EXPECT_EQ(a.code(), "AWS.SimpleQueueService.NonExistentQueue");
}

TEST_F(SqsServiceTest, ErrorTypeIsTheModeledExceptionNameAndTheHeaderKeepsTheCode) {
    create("std");
    struct Case {
        std::string_view op;
        json::object input;
        std::string_view type, header;
    };
    const Case cases[] = {
        {"GetQueueUrl", {{"QueueName", "missing"}}, "QueueDoesNotExist", "AWS.SimpleQueueService.NonExistentQueue;Sender"},
        {"SendMessage", {{"QueueUrl", "missing"}, {"MessageBody", "x"}}, "QueueDoesNotExist",
         "AWS.SimpleQueueService.NonExistentQueue;Sender"},
        {"CreateQueue", {{"QueueName", "std"}, {"Attributes", {{"DelaySeconds", "5"}}}}, "QueueNameExists",
         "QueueAlreadyExists;Sender"},
        // Codes that already are the modeled names stay as they are.
        {"DeleteMessageBatch", {{"QueueUrl", "std"}, {"Entries", json::array()}}, "EmptyBatchRequest",
         "EmptyBatchRequest;Sender"},
        {"Nope", {}, "InvalidAction", "InvalidAction;Sender"},
        {"ListMessageMoveTasks", {{"SourceArn", "a"}}, "NotImplemented", "NotImplemented;Receiver"},
    };
    for (const auto& c : cases) {
        auto a = call(c.op, c.input);
        EXPECT_EQ(a.type(), c.type) << c.op;
        EXPECT_EQ(a.raw.header("x-amzn-query-error").value_or(""), c.header) << c.op;
    }
}

TEST_F(SqsServiceTest, ListQueuesPages) {
    for (auto n : {"b", "ab", "a"}) create(n);
    auto page = [&](json::object in) { return ok("ListQueues", in).body; };
    auto p = page({{"QueueNamePrefix", "a"}});
    EXPECT_EQ(p.at("QueueUrls").as_array().size(), 2u);
    p = page({{"MaxResults", 1}});
    EXPECT_EQ(p.at("NextToken"), "a");
    p = page({{"MaxResults", 1}, {"NextToken", "a"}});
    EXPECT_EQ(p.at("NextToken"), "ab");
    p = page({{"MaxResults", 1}, {"NextToken", "ab"}});
    EXPECT_EQ(p.at("QueueUrls").as_array().at(0), "http://localhost:5070/123456789012/b");
    EXPECT_FALSE(p.as_object().contains("NextToken"));
    EXPECT_EQ(call("ListQueues", json::object{{"MaxResults", 0}}).message(),
              "Value for parameter MaxResults is invalid. Reason: MaxResults must be an integer between 1 and 1000.");
}

TEST_F(SqsServiceTest, ReceiptHandlesOutliveRedeliveryAndPurge) {
    auto url = create("q");
    ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "hello"}});
    auto first = receive(url, {{"VisibilityTimeout", 0}, {"AttributeNames", {"All"}}});
    ASSERT_EQ(first.size(), 1u);
    auto second = receive(url, {{"VisibilityTimeout", 0}, {"AttributeNames", {"All"}}});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].at("Attributes").at("ApproximateReceiveCount"), "2");
    EXPECT_EQ(second[0].at("Attributes").at("ApproximateFirstReceiveTimestamp"),
              first[0].at("Attributes").at("ApproximateFirstReceiveTimestamp"));
    auto h1 = first[0].at("ReceiptHandle");
    EXPECT_NE(h1, second[0].at("ReceiptHandle"));
    ok("DeleteMessage", json::object{{"QueueUrl", url}, {"ReceiptHandle", h1}});
    ok("DeleteMessage", json::object{{"QueueUrl", url}, {"ReceiptHandle", h1}});
    EXPECT_TRUE(receive(url).empty());
    EXPECT_EQ(call("DeleteMessage", json::object{{"QueueUrl", url}, {"ReceiptHandle", "bogus"}}).code(), "ReceiptHandleIsInvalid");

    // A handle issued for another queue is not recognised.
    auto other = create("other");
    ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "m"}});
    auto got = receive(url);
    EXPECT_EQ(call("DeleteMessage", json::object{{"QueueUrl", other}, {"ReceiptHandle", got[0].at("ReceiptHandle")}}).code(),
              "ReceiptHandleIsInvalid");
    ok("PurgeQueue", json::object{{"QueueUrl", url}});
    ok("DeleteMessage", json::object{{"QueueUrl", url}, {"ReceiptHandle", got[0].at("ReceiptHandle")}});
    EXPECT_EQ(call("ChangeMessageVisibility", json::object{{"QueueUrl", url}, {"ReceiptHandle", got[0].at("ReceiptHandle")}, {"VisibilityTimeout", 5}}).code(),
              "ReceiptHandleIsInvalid");
}

TEST_F(SqsServiceTest, FilteredReceiveDigestsWhatItReturns) {
    auto url = create("q");
    json::object attrs{{"a", {{"DataType", "String"}, {"StringValue", "b"}}}, {"z", {{"DataType", "Number"}, {"StringValue", "1"}}}};
    auto sent = ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "x"}, {"MessageAttributes", attrs}}).body;
    auto all = receive(url, {{"MessageAttributeNames", {"All"}}, {"VisibilityTimeout", 0}});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("MD5OfMessageAttributes"), sent.at("MD5OfMessageAttributes"));
    auto only_a = receive(url, {{"MessageAttributeNames", {"a"}}, {"VisibilityTimeout", 0}});
    sqs::AttributeMap a_only{{"a", sqs::MessageAttributeValue{{}, std::nullopt, "String", {}, std::string("b")}}};
    EXPECT_EQ(only_a[0].at("MD5OfMessageAttributes"), json::value(*sqs::service::message_attributes_md5(a_only)));
    EXPECT_EQ(only_a[0].at("MessageAttributes").as_object().size(), 1u);
    auto none = receive(url, {{"VisibilityTimeout", 0}});
    EXPECT_FALSE(none[0].as_object().contains("MD5OfMessageAttributes"));
    EXPECT_FALSE(none[0].as_object().contains("MessageAttributes"));
}

TEST_F(SqsServiceTest, DeadLetterMoveNeedsItsQueue) {
    auto dlq = create("dlq");
    auto src = create("src", {{"VisibilityTimeout", "0"},
                              {"RedrivePolicy", R"({"deadLetterTargetArn":"arn:aws:sqs:us-east-1:123456789012:dlq","maxReceiveCount":"1"})"}});
    ok("SendMessage", json::object{{"QueueUrl", src}, {"MessageBody", "m1"}});
    EXPECT_EQ(receive(src).size(), 1u);
    EXPECT_TRUE(receive(src).empty());  // moved at the second attempt
    auto moved = receive(dlq, {{"AttributeNames", {"ApproximateReceiveCount"}}});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].at("Body"), "m1");
    EXPECT_EQ(moved[0].at("Attributes").at("ApproximateReceiveCount"), "1");

    // With its dead-letter queue gone, a message due for the move stays and is
    // handed out.
    ok("SendMessage", json::object{{"QueueUrl", src}, {"MessageBody", "m2"}});
    EXPECT_EQ(receive(src).size(), 1u);
    ok("DeleteQueue", json::object{{"QueueUrl", dlq}});
    auto again = receive(src);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].at("Body"), "m2");
    ok("DeleteMessage", json::object{{"QueueUrl", src}, {"ReceiptHandle", again[0].at("ReceiptHandle")}});
    EXPECT_TRUE(receive(src).empty());
}

TEST_F(SqsServiceTest, DeadLetterQueueOfAnotherRegionIsUsed) {
    ctx.region = "eu-west-1";
    create("far-dlq");
    ctx.region = "us-east-1";
    auto src = create("src", {{"VisibilityTimeout", "0"},
                              {"RedrivePolicy", R"({"deadLetterTargetArn":"arn:aws:sqs:eu-west-1:123456789012:far-dlq","maxReceiveCount":1})"}});
    ok("SendMessage", json::object{{"QueueUrl", src}, {"MessageBody", "m"}});
    EXPECT_EQ(receive(src).size(), 1u);
    EXPECT_TRUE(receive(src).empty());
    ctx.region = "eu-west-1";
    EXPECT_EQ(receive("far-dlq").size(), 1u);
}

TEST_F(SqsServiceTest, FifoGroupsAndDeduplication) {
    auto f = create("f.fifo", {{"FifoQueue", "true"}, {"ContentBasedDeduplication", "true"}});
    auto s1 = ok("SendMessage", json::object{{"QueueUrl", f}, {"MessageBody", "x"}, {"MessageGroupId", "g"}}).body;
    auto s2 = ok("SendMessage", json::object{{"QueueUrl", f}, {"MessageBody", "x"}, {"MessageGroupId", "h"}}).body;
    EXPECT_EQ(s1.at("MessageId"), s2.at("MessageId"));
    EXPECT_EQ(s1.at("SequenceNumber").as_string().size(), 18u);
    EXPECT_EQ(s1.at("SequenceNumber"), s2.at("SequenceNumber"));

    auto f2 = create("f2.fifo", {{"FifoQueue", "true"}, {"ContentBasedDeduplication", "true"}});
    for (auto [body, group] : {std::pair{"m1", "g"}, {"m2", "g"}, {"m3", "h"}})
        ok("SendMessage", json::object{{"QueueUrl", f2}, {"MessageBody", body}, {"MessageGroupId", group}});
    auto r1 = receive(f2);
    auto r2 = receive(f2);
    ASSERT_EQ(r1.size(), 1u);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r1[0].at("Body"), "m1");
    EXPECT_EQ(r2[0].at("Body"), "m3");
    EXPECT_TRUE(receive(f2).empty());
    ok("DeleteMessage", json::object{{"QueueUrl", f2}, {"ReceiptHandle", r1[0].at("ReceiptHandle")}});
    EXPECT_EQ(receive(f2)[0].at("Body"), "m2");
}

TEST_F(SqsServiceTest, BatchesWithMixedEntries) {
    auto url = create("q");
    auto b = ok("SendMessageBatch", json::object{{"QueueUrl", url}, {"Entries", {
        {{"Id", "ok"}, {"MessageBody", "a"}},
        {{"Id", "bad"}, {"MessageBody", "b"}, {"DelaySeconds", 1000}}}}}).body;
    ASSERT_EQ(b.at("Successful").as_array().size(), 1u);
    ASSERT_EQ(b.at("Failed").as_array().size(), 1u);
    EXPECT_EQ(b.at("Failed").at(0).at("Message"),
              "Value 1000 for parameter DelaySeconds is invalid. Reason: DelaySeconds must be >= 0 and <= 900.");
    EXPECT_EQ(b.at("Failed").at(0).at("SenderFault"), true);

    // A bad attribute fails the whole request and stores nothing.
    auto a = call("SendMessageBatch", json::object{{"QueueUrl", url}, {"Entries", {
        {{"Id", "one"}, {"MessageBody", "c"}},
        {{"Id", "two"}, {"MessageBody", "d"}, {"MessageAttributes", {{"", {{"DataType", "String"}, {"StringValue", "v"}}}}}}}}});
    EXPECT_EQ(a.code(), "MessageAttributesInvalid");

    auto got = receive(url, {{"MaxNumberOfMessages", 10}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("Body"), "a");
    auto d = ok("DeleteMessageBatch", json::object{{"QueueUrl", url}, {"Entries", {
        {{"Id", "x"}, {"ReceiptHandle", got[0].at("ReceiptHandle")}},
        {{"Id", "y"}, {"ReceiptHandle", "zz"}}}}}).body;
    EXPECT_EQ(d.at("Successful").at(0).at("Id"), "x");
    EXPECT_EQ(d.at("Failed").at(0).at("Message"), "The input receipt handle \"zz\" is not a valid receipt handle.");

    // An entry over the 12-hour limit fails on its own: the batch still
    // answers, and the other entries take effect.
    ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "v"}});
    auto v = receive(url);
    auto c = ok("ChangeMessageVisibilityBatch", json::object{{"QueueUrl", url}, {"Entries", {
        {{"Id", "a"}, {"ReceiptHandle", v[0].at("ReceiptHandle")}, {"VisibilityTimeout", 0}},
        {{"Id", "b"}, {"ReceiptHandle", v[0].at("ReceiptHandle")}, {"VisibilityTimeout", 50000}}}}}).body;
    EXPECT_EQ(c.at("Failed").at(0).at("Id"), "b");
    EXPECT_EQ(c.at("Failed").at(0).at("Message"), "Visibility timeout invalid");
    EXPECT_EQ(c.at("Successful").at(0).at("Id"), "a");
    EXPECT_EQ(receive(url).size(), 1u);  // made visible by entry a
}

TEST_F(SqsServiceTest, TagsAndPermissions) {
    auto url = create("q");
    json::object tags;
    for (int i = 0; i < 51; ++i) tags["k" + std::to_string(i)] = "v";
    EXPECT_EQ(call("TagQueue", json::object{{"QueueUrl", url}, {"Tags", tags}}).message(), "Too many tags added for queue q.");
    ok("AddPermission", json::object{{"QueueUrl", url}, {"Label", "l"}, {"AWSAccountIds", {"111122223333"}}, {"Actions", {"SendMessage"}}});
    auto policy = ok("GetQueueAttributes", json::object{{"QueueUrl", url}, {"AttributeNames", {"Policy"}}}).body.at("Attributes").at("Policy");
    EXPECT_EQ(policy, R"({"Id":"arn:aws:sqs:us-east-1:123456789012:q/SQSDefaultPolicy","Statement":[{"Action":["SQS:SendMessage"],"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::111122223333:root"]},"Resource":"arn:aws:sqs:us-east-1:123456789012:q","Sid":"l"}],"Version":"2012-10-17"})");
    auto a = call("AddPermission", json::object{{"QueueUrl", url}, {"Label", "m"}, {"AWSAccountIds", {"1"}}, {"Actions", {"*", "*", "*", "*", "*", "*", "*", "*"}}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.message(), "8 Actions were found, maximum allowed is 7.");
    EXPECT_EQ(call("RemovePermission", json::object{{"QueueUrl", url}, {"Label", "nope"}}).message(),
              "Value nope for parameter Label is invalid. Reason: can't find label on existing policy.");
}

TEST_F(SqsServiceTest, InProcessDeliveryAndEventSource) {
    auto url = create("q");
    EXPECT_EQ(sqs::service::deliver_to_queue_arn(*svc, "arn:aws:sqs:us-east-1:123456789012:q", "hi", {}, "g", std::nullopt).value(), true);
    EXPECT_EQ(sqs::service::deliver_to_queue_arn(*svc, "arn:aws:sqs:us-east-1:123456789012:none", "hi", {}, {}, {}).value(), false);
    EXPECT_EQ(sqs::service::deliver_to_queue_arn(*svc, "arn:aws:sns:us-east-1:123456789012:q", "hi", {}, {}, {}).value(), false);

    EXPECT_EQ(sqs::service::check_event_source_queue(*svc, ctx, "arn:aws:sqs:us-east-1:123456789012:q").value(), 30);
    auto event = sqs::service::receive_event_source_batch(*svc, ctx, "arn:aws:sqs:us-east-1:123456789012:q", 10);
    ASSERT_TRUE(event);
    auto& records = event->at("Records").as_array();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("body"), "hi");
    EXPECT_EQ(records[0].at("attributes").at("ApproximateReceiveCount"), "1");
    EXPECT_EQ(records[0].at("attributes").at("SenderId"), "123456789012");
    EXPECT_EQ(records[0].at("eventSource"), "aws:sqs");
    auto handle = std::string(records[0].at("receiptHandle").as_string());
    EXPECT_TRUE(sqs::service::delete_event_source_message(*svc, ctx, "arn:aws:sqs:us-east-1:123456789012:q", handle));
    auto attrs = ok("GetQueueAttributes", json::object{{"QueueUrl", url}, {"AttributeNames", {"All"}}}).body.at("Attributes");
    EXPECT_EQ(attrs.at("ApproximateNumberOfMessagesNotVisible"), "0");
    EXPECT_EQ(sqs::service::receive_event_source_batch(*svc, ctx, "arn:aws:sqs:us-east-1:123456789012:q", 0).error().message,
              "Event batch size must be between 1 and 10");
}

// Only the send's wake-up can end this poll early: its own re-poll comes
// after the whole wait, so a lost wake-up answers after 20 s, not at once.
TEST_F(SqsServiceTest, LongPollIsWokenBySendFromAnotherThread) {
    using namespace std::chrono;
    auto url = create("q");
    svc->state().repoll = hours(1);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // Sent once the poll waits, so that only a wake-up can tell it.
        ASSERT_TRUE(test_support::eventually([&] { return svc->state().wakeup.waiting() > 0; }));
        core::RequestContext c2 = ctx;
        core::Request req;
        req.headers.emplace_back("x-amz-target", "AmazonSQS.SendMessage");
        req.body = R"({"QueueUrl":"q","MessageBody":"late"})";
        test_support::answer(*svc, c2, req);
        sent = true;
    });
    auto started = steady_clock::now();
    auto got = receive(url, {{"WaitTimeSeconds", 20}});
    auto waited = steady_clock::now() - started;
    sender.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("Body"), "late");
    EXPECT_LT(waited, seconds(15)) << "the send did not wake the poll; it ended with its wait";
}

// Through `handle` (as the server calls it) a waiting long poll answers at
// once with a pending answer and blocks no thread; each later pass is a call
// of `resume`.
TEST_F(SqsServiceTest, LongPollThroughHandleParksInsteadOfBlocking) {
    using namespace std::chrono;
    auto url = create("q");
    core::Request poll;
    poll.method = "POST";
    poll.path = "/";
    poll.headers.emplace_back("x-amz-target", "AmazonSQS.ReceiveMessage");
    poll.body = protocol::json::write(json::object{{"QueueUrl", url}, {"WaitTimeSeconds", 20}});
    auto body_of = [](const core::Response& r) { return protocol::json::parse(r.body).value(); };

    auto started = steady_clock::now();
    auto first = svc->handle(ctx, poll).value();
    EXPECT_LT(steady_clock::now() - started, seconds(1));
    ASSERT_TRUE(first.pending);
    auto pending = first.pending;
    EXPECT_LE(pending->due() - steady_clock::now(), milliseconds(100));

    // Nothing new: another pass parks again, with a later due time.
    auto again = pending->resume(false).value();
    ASSERT_EQ(again.pending, pending);

    // A send wakes the subscriber; the next pass answers with the message.
    std::atomic<int> woken{0};
    pending->subscribe([&] { ++woken; });
    EXPECT_EQ(woken.load(), 0);
    ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "late"}});
    EXPECT_EQ(woken.load(), 1);
    auto done = pending->resume(false).value();
    EXPECT_FALSE(done.pending);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(body_of(done).at("Messages").at(0).at("Body"), "late");

    // A wake-up that came before the subscription is not lost.
    auto second = svc->handle(ctx, poll).value();
    ASSERT_TRUE(second.pending);
    ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "early"}});
    std::atomic<int> woken_early{0};
    second.pending->subscribe([&] { ++woken_early; });
    EXPECT_EQ(woken_early.load(), 1);
    second.pending->unsubscribe();

    // The last pass (shutdown) is final, whatever it finds.
    ok("PurgeQueue", json::object{{"QueueUrl", url}});
    auto third = svc->handle(ctx, poll).value();
    ASSERT_TRUE(third.pending);
    std::atomic<int> never{0};
    third.pending->subscribe([&] { ++never; });
    third.pending->unsubscribe();
    ok("SendMessage", json::object{{"QueueUrl", url}, {"MessageBody", "after"}});
    EXPECT_EQ(never.load(), 0);
    ok("PurgeQueue", json::object{{"QueueUrl", url}});
    auto last = third.pending->resume(true).value();
    EXPECT_FALSE(last.pending);
    EXPECT_FALSE(body_of(last).as_object().contains("Messages"));

    // Calls that do not wait are answered by their only pass.
    poll.body = protocol::json::write(json::object{{"QueueUrl", url}});
    EXPECT_FALSE(svc->handle(ctx, poll).value().pending);
}

TEST_F(SqsServiceTest, ResetEmptiesEverything) {
    create("q");
    ASSERT_TRUE(svc->reset());
    EXPECT_FALSE(ok("ListQueues", json::object{}).body.as_object().contains("QueueUrls"));
}

// The service on a database on disk, where shared commits also share the log writes.
class SqsDiskServiceTest : public SqsServiceTest {
protected:
    std::shared_ptr<core::store::Store> open_store() override {
        dir = std::filesystem::temp_directory_path() / ("velk-sqs-test-" + core::new_uuid_string());
        auto opened = core::store::Store::open(dir, false);
        return opened ? *opened : nullptr;
    }
    void TearDown() override {
        svc.reset();
        store.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(SqsDiskServiceTest, ConcurrentWritesShareCommitsButNotFailures) {
    auto url = create("busy");
    constexpr int kThreads = 8, kPerThread = 150;
    std::atomic<int> ok_count{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                core::Request req;
                req.headers.emplace_back("x-amz-target", "AmazonSQS.SendMessage");
                // Every seventh send carries an attribute that is refused.
                bool bad = (t * kPerThread + i) % 7 == 0;
                req.body = bad ? R"({"QueueUrl":"busy","MessageBody":"x","MessageAttributes":{"":{"DataType":"String","StringValue":"v"}}})"
                               : R"({"QueueUrl":"busy","MessageBody":"x"})";
                auto resp = test_support::answer(*svc, ctx, req);
                if (resp.status == 200) ++ok_count;
                else if (resp.body.find("MessageAttributesInvalid") != std::string::npos) ++refused;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok_count + refused, kThreads * kPerThread);
    EXPECT_EQ(refused, (kThreads * kPerThread + 6) / 7);
    auto attrs = ok("GetQueueAttributes", json::object{{"QueueUrl", url}, {"AttributeNames", {"ApproximateNumberOfMessages"}}}).body;
    EXPECT_EQ(attrs.at("Attributes").at("ApproximateNumberOfMessages"), json::value(std::to_string(ok_count.load())));

    // Concurrent deletes each remove exactly their own message.
    std::vector<std::string> handles;
    for (;;) {
        auto got = receive(url, {{"MaxNumberOfMessages", 10}});
        if (got.empty()) break;
        for (auto& m : got) handles.emplace_back(m.at("ReceiptHandle").as_string());
    }
    EXPECT_EQ(static_cast<int>(handles.size()), ok_count.load());
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < handles.size(); i += kThreads) {
                core::Request req;
                req.headers.emplace_back("x-amz-target", "AmazonSQS.DeleteMessage");
                req.body = R"({"QueueUrl":"busy","ReceiptHandle":")" + handles[i] + R"("})";
                EXPECT_EQ(test_support::answer(*svc, ctx, req).status, 200);
            }
        });
    }
    for (auto& th : threads) th.join();
    attrs = ok("GetQueueAttributes", json::object{{"QueueUrl", url}, {"AttributeNames", {"All"}}}).body;
    EXPECT_EQ(attrs.at("Attributes").at("ApproximateNumberOfMessagesNotVisible"), "0");
    EXPECT_EQ(attrs.at("Attributes").at("ApproximateNumberOfMessages"), "0");
}

TEST(SqsWakeup, QueuesWakeOnlyTheirOwnPolls) {
    sqs::Wakeup w;
    auto a = w.generation(5);
    w.notify(6);
    EXPECT_EQ(w.generation(5), a);
    w.notify(5);
    EXPECT_NE(w.generation(5), a);
    auto b = w.generation(6);
    w.notify_all();
    EXPECT_NE(w.generation(6), b);

    auto seen = w.generation(7);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w.notify(7);
    });
    auto start = std::chrono::steady_clock::now();
    w.wait(7, seen, std::chrono::seconds(30));
    t.join();
    EXPECT_NE(w.generation(7), seen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SqsServiceTest, ConcurrentSendsInMemoryKeepEveryMessage) {
    create("mem-busy");
    std::vector<std::thread> threads;
    std::atomic<int> ok_count{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                core::Request req;
                req.headers.emplace_back("x-amz-target", "AmazonSQS.SendMessage");
                req.body = R"({"QueueUrl":"mem-busy","MessageBody":"x"})";
                if (test_support::answer(*svc, ctx, req).status == 200) ++ok_count;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok_count, 800);
    auto attrs = ok("GetQueueAttributes", json::object{{"QueueUrl", "mem-busy"}, {"AttributeNames", {"ApproximateNumberOfMessages"}}}).body;
    EXPECT_EQ(attrs.at("Attributes").at("ApproximateNumberOfMessages"), "800");
}

}  // namespace

// How often a waiting long poll looks again on its own is a start-up
// setting; a value that is not a whole number of milliseconds in range
// stops start-up with a message naming the option.
TEST(SqsSettings, RepollPeriodComesFromItsSetting) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::chrono::milliseconds> want;  // none: refused
    } cases[] = {
        {std::nullopt, std::chrono::milliseconds(100)},
        {"250", std::chrono::milliseconds(250)},
        {"3600000", std::chrono::milliseconds(3600000)},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"3600001", std::nullopt},
        {"12x", std::nullopt},
        {"", std::nullopt},
    };
    ::unsetenv("VELK_SQS_REPOLL_MS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        auto store = core::store::Store::new_ephemeral();
        ASSERT_TRUE(store);
        kit::ServiceRegistry built;
        kit::SettingValues values;
        if (c.given) values.emplace("sqs-repoll-ms", *c.given);
        kit::ServiceDeps deps{*store, built, &values};
        auto made = sqs::make_service(deps);
        if (!c.want) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message, "--sqs-repoll-ms must be a whole number of milliseconds from 1 to "
                                            "3600000, not \"" + *c.given + "\"");
            continue;
        }
        ASSERT_TRUE(made) << made.error().display();
        auto service = std::dynamic_pointer_cast<sqs::SqsService>(*made);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->state().repoll, *c.want);
    }
}

// The sweep's period is read the same way; a bad one stops start-up.
TEST(SqsSettings, TheExpirySweepPeriodIsAWholeNumberOfMilliseconds) {
    ::unsetenv("VELK_SQS_EXPIRY_SWEEP_MS");
    for (std::string given : {"1", "10000", "3600000", "0", "3600001", "1.5"}) {
        SCOPED_TRACE(given);
        auto store = core::store::Store::new_ephemeral();
        kit::ServiceRegistry built;
        kit::SettingValues values;
        values.emplace("sqs-expiry-sweep-ms", given);
        kit::ServiceDeps deps{*store, built, &values};
        auto made = sqs::make_service(deps);
        const bool valid = given == "1" || given == "10000" || given == "3600000";
        ASSERT_EQ(made.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(made.error().message, "--sqs-expiry-sweep-ms must be a whole number of milliseconds from 1 to "
                                            "3600000, not \"" + given + "\"");
        }
    }
}
