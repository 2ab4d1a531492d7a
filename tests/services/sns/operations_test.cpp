// The SNS operations called directly, over an ephemeral store, with fan-out
// into a real in-process SQS service.
#include "services/sns/operations.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/sqs/service.h"
#include "support/answer.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace velk;
using namespace velk::sns;
using velk::sns::service::transact;
namespace json = boost::json;
namespace op = velk::sns::service;

namespace {

class SnsOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto q = sqs::SqsService::create(*store);
        ASSERT_TRUE(q) << q.error().display();
        queues = *q;
        auto s = SnsService::create(*store, queues);
        ASSERT_TRUE(s) << s.error().display();
        sns = *s;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req-1";
        ctx.endpoint = "http://localhost:5070";
    }

    ServiceState& st() { return sns->state(); }

    json::value sqs_call(std::string_view action, const json::object& input) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", "AmazonSQS." + std::string(action));
        req.body = protocol::json::write(input);
        auto resp = test_support::answer(*queues, ctx, req);
        EXPECT_EQ(resp.status, 200) << resp.body;
        return *protocol::json::parse(resp.body);
    }

    // A queue, by ARN.
    std::string make_queue(const std::string& name, json::object attributes = {}) {
        json::object in{{"QueueName", name}};
        if (!attributes.empty()) in["Attributes"] = attributes;
        sqs_call("CreateQueue", in);
        return "arn:aws:sqs:us-east-1:123456789012:" + name;
    }

    json::array receive(const std::string& queue_name) {
        auto out = sqs_call("ReceiveMessage", json::object{{"QueueUrl", queue_name},
                                                            {"MaxNumberOfMessages", 10},
                                                            {"MessageAttributeNames", json::array{"All"}}});
        if (auto* m = out.as_object().if_contains("Messages")) return m->as_array();
        return {};
    }

    std::string topic(const std::string& name, StringMap attributes = {}) {
        model::CreateTopicInput in;
        in.name = name;
        in.attributes = std::move(attributes);
        auto r = op::create_topic(st(), ctx, in);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r->topic_arn : "";
    }

    std::string subscribe(const std::string& topic_arn, const std::string& protocol, const std::string& endpoint,
                          StringMap attributes = {}) {
        model::SubscribeInput in;
        in.topic_arn = topic_arn;
        in.protocol = protocol;
        in.endpoint = endpoint;
        in.attributes = std::move(attributes);
        auto r = op::subscribe(st(), ctx, in);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r->subscription_arn : "";
    }

    core::Result<model::PublishResponse> publish(const std::string& topic_arn, std::string message,
                                                 MessageAttributeMap attributes = {}) {
        model::PublishInput in;
        in.topic_arn = topic_arn;
        in.message = std::move(message);
        in.message_attributes = std::move(attributes);
        return op::publish(st(), ctx, in);
    }

    StringMap topic_attributes(const std::string& arn) {
        auto r = op::get_topic_attributes(st(), ctx, model::GetTopicAttributesInput{arn});
        EXPECT_TRUE(r) << r.error().display();
        return r ? r->attributes : StringMap{};
    }

    static void expect_error(const core::AwsError& e, int status, std::string_view code, std::string_view message) {
        EXPECT_EQ(e.status, status);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, message);
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<sqs::SqsService> queues;
    std::shared_ptr<SnsService> sns;
    core::RequestContext ctx;
};

TEST_F(SnsOperationsTest, TopicNamesAndPartitions) {
    struct Case {
        std::string name;
        StringMap attributes;
        bool ok;
    };
    const Case cases[] = {
        {"orders", {}, true},
        {"orders.fifo", {{"FifoTopic", "true"}}, true},
        {"orders.fifo", {}, false},
        {"orders2", {{"FifoTopic", "true"}}, false},
        {"orders3.fifo", {{"FifoTopic", "True"}}, false},
        {".fifo", {{"FifoTopic", "true"}}, false},
        {"a.b", {}, false},
        {"", {}, false},
        {std::string(256, 'a'), {}, true},
        {std::string(257, 'a'), {}, false},
        {"with space", {}, false},
        {"dash-under_score", {{"FifoTopic", "false"}}, true},
    };
    for (const auto& c : cases) {
        model::CreateTopicInput in;
        in.name = c.name;
        in.attributes = c.attributes;
        auto r = op::create_topic(st(), ctx, in);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) expect_error(r.error(), 400, "InvalidParameter", "Invalid parameter: Topic Name");
    }
    EXPECT_EQ(op::topic_arn("cn-north-1", "1", "t"), "arn:aws-cn:sns:cn-north-1:1:t");
    EXPECT_EQ(op::topic_arn("us-gov-west-1", "1", "t"), "arn:aws-us-gov:sns:us-gov-west-1:1:t");
    EXPECT_EQ(op::topic_arn("us-east-1", "1", "t"), "arn:aws:sns:us-east-1:1:t");
    EXPECT_EQ(op::topic_arn("xy", "1", "t"), "arn:aws:sns:xy:1:t");
}

TEST_F(SnsOperationsTest, CreateTopicIsIdempotentUnlessAttributesDiffer) {
    std::string arn = topic("orders", {{"DisplayName", "Orders"}});
    EXPECT_EQ(arn, "arn:aws:sns:us-east-1:123456789012:orders");
    EXPECT_EQ(topic("orders"), arn);
    EXPECT_EQ(topic("orders", {{"DisplayName", "Orders"}, {"Other", "x"}}), arn);
    model::CreateTopicInput in;
    in.name = "orders";
    in.attributes = {{"DisplayName", "Different"}};
    auto r = op::create_topic(st(), ctx, in);
    ASSERT_FALSE(r);
    expect_error(r.error(), 400, "InvalidParameter",
                 "Invalid parameter: Attributes Reason: Topic already exists with different attributes");
}

TEST_F(SnsOperationsTest, DefaultTopicAttributes) {
    std::string arn = topic("plain");
    auto attrs = topic_attributes(arn);
    std::vector<std::string> names;
    for (auto& [k, v] : attrs) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "EffectiveDeliveryPolicy", "Owner", "Policy",
                                               "SubscriptionsConfirmed", "SubscriptionsDeleted", "SubscriptionsPending",
                                               "TopicArn"}));
    EXPECT_EQ(attrs["Owner"], "123456789012");
    EXPECT_EQ(attrs["Policy"],
              R"({"Id":"__default_policy_ID","Statement":[{"Action":["SNS:GetTopicAttributes","SNS:SetTopicAttributes",)"
              R"("SNS:AddPermission","SNS:RemovePermission","SNS:DeleteTopic","SNS:Subscribe","SNS:ListSubscriptionsByTopic",)"
              R"("SNS:Publish"],"Condition":{"StringEquals":{"AWS:SourceOwner":"123456789012"}},"Effect":"Allow",)"
              R"("Principal":{"AWS":"*"},"Resource":"arn:aws:sns:us-east-1:123456789012:plain","Sid":"__default_statement_ID"}],)"
              R"("Version":"2008-10-17"})");
    EXPECT_EQ(attrs["EffectiveDeliveryPolicy"],
              R"({"http":{"defaultHealthyRetryPolicy":{"backoffFunction":"linear","maxDelayTarget":20,"minDelayTarget":20,)"
              R"("numMaxDelayRetries":0,"numMinDelayRetries":0,"numNoDelayRetries":0,"numRetries":3},)"
              R"("disableSubscriptionOverrides":false}})");

    std::string fifo = topic("f.fifo", {{"FifoTopic", "true"}});
    auto f = topic_attributes(fifo);
    EXPECT_EQ(f.begin()->first, "ContentBasedDeduplication");
    EXPECT_EQ(f["ContentBasedDeduplication"], "false");
    EXPECT_EQ(f["FifoTopic"], "true");
    ASSERT_TRUE(op::set_topic_attributes(st(), ctx, {"ContentBasedDeduplication", "true", fifo}));
    ASSERT_TRUE(op::set_topic_attributes(st(), ctx, {"DisplayName", std::nullopt, fifo}));
    f = topic_attributes(fifo);
    EXPECT_EQ(f["ContentBasedDeduplication"], "true");
    EXPECT_EQ(f["DisplayName"], "");
}

TEST_F(SnsOperationsTest, SetTopicAttributeNames) {
    std::string arn = topic("t");
    for (std::string name : {"FifoTopic", "ArchivePolicy", "policy"}) {
        auto r = op::set_topic_attributes(st(), ctx, {name, "x", arn});
        ASSERT_FALSE(r) << name;
        expect_error(r.error(), 400, "InvalidParameter", "Invalid parameter: AttributeName");
    }
    // The name check comes before the lookup.
    auto r = op::set_topic_attributes(st(), ctx, {"Nope", "x", "arn:aws:sns:us-east-1:123456789012:missing"});
    EXPECT_EQ(r.error().message, "Invalid parameter: AttributeName");
    r = op::set_topic_attributes(st(), ctx, {"Policy", "not json", "arn:aws:sns:us-east-1:123456789012:missing"});
    expect_error(r.error(), 404, "NotFound", "Topic does not exist");
    ASSERT_TRUE(op::set_topic_attributes(st(), ctx, {"Policy", "not json", arn}));
    EXPECT_EQ(topic_attributes(arn)["Policy"], "not json");
}

TEST_F(SnsOperationsTest, ListTopicsPages) {
    for (int i = 0; i < 250; ++i) topic("t" + std::to_string(i));
    ctx.account_id = "210987654321";
    topic("elsewhere");
    ctx.account_id = "123456789012";
    struct Case {
        std::optional<std::string> token;
        std::size_t items;
        std::optional<std::string> next;
        std::string first;
    };
    const Case cases[] = {
        {std::nullopt, 100, "100", "t0"}, {"", 100, "100", "t0"},      {"100", 100, "200", "t100"},
        {"+100", 100, "200", "t100"},     {"200", 50, std::nullopt, "t200"}, {"1000", 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = op::list_topics(st(), ctx, {c.token});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->topics.size(), c.items);
        EXPECT_EQ(r->next_token, c.next);
        if (c.items) {
            EXPECT_TRUE(r->topics[0].topic_arn->ends_with(":" + c.first));
        }
    }
    for (std::string bad : {"-1", "1e3", "+", "abc", "18446744073709551616"}) {
        auto r = op::list_topics(st(), ctx, {bad});
        ASSERT_FALSE(r) << bad;
        expect_error(r.error(), 400, "InvalidParameter", "Invalid parameter: NextToken");
    }
}

TEST_F(SnsOperationsTest, SubscribeChecks) {
    std::string arn = topic("t");
    struct Case {
        std::string protocol;
        std::optional<std::string> endpoint;
        StringMap attributes;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"SQS", "arn:aws:sqs:us-east-1:123456789012:q", {}, "Invalid parameter: Amazon SNS does not support this protocol string: SQS"},
        {"sqs", std::nullopt, {}, "Invalid parameter: Endpoint"},
        {"email", "", {}, "Invalid parameter: Endpoint"},
        {"sqs", "https://queue", {}, "Invalid parameter: SQS endpoint ARN"},
        {"https", "http://x", {}, "Invalid parameter: Endpoint must match the specified protocol"},
        {"http", "https://x", {}, "Invalid parameter: Endpoint must match the specified protocol"},
        {"sqs", "arn:aws:sqs:us-east-1:123456789012:q", {{"FilterPolicy", ""}}, "Invalid parameter: FilterPolicy: failed to parse JSON."},
        {"sqs", "arn:aws:sqs:us-east-1:123456789012:q", {{"FilterPolicy", "[]"}}, "Invalid parameter: FilterPolicy: Filter policy must be a JSON object"},
        {"application", std::nullopt, {}, ""},
        {"lambda", "arn:aws:lambda:us-east-1:123456789012:function:f", {}, ""},
        {"sqs", "arn:aws:sqs:us-east-1:123456789012:nowhere", {{"RawMessageDelivery", "whatever"}}, ""},
    };
    for (const auto& c : cases) {
        auto r = op::subscribe(st(), ctx, {c.attributes, c.endpoint, c.protocol, std::nullopt, arn});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.protocol << ": " << r.error().display();
            EXPECT_TRUE(r->subscription_arn->starts_with(arn + ":"));
            EXPECT_EQ(r->subscription_arn->size(), arn.size() + 1 + 36);
        } else {
            ASSERT_FALSE(r) << c.protocol;
            expect_error(r.error(), 400, "InvalidParameter", c.error);
        }
    }
    auto r = op::subscribe(st(), ctx, {{}, "arn:x", "sqs", std::nullopt, arn + "-missing"});
    expect_error(r.error(), 404, "NotFound", "Topic does not exist");
    auto listed = op::list_subscriptions_by_topic(st(), ctx, {std::nullopt, arn});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->subscriptions.size(), 3u);
    EXPECT_EQ(listed->subscriptions[0].endpoint, "");
    EXPECT_EQ(listed->subscriptions[0].protocol, "application");
}

TEST_F(SnsOperationsTest, PendingSubscriptionsAndConfirmation) {
    std::string arn = topic("t");
    EXPECT_EQ(subscribe(arn, "email", "a@example.com"), "pending confirmation");
    auto with_arn = op::subscribe(st(), ctx, {{}, "a@example.com", "email", true, arn});
    ASSERT_TRUE(with_arn);
    std::string sub_arn = *with_arn->subscription_arn;
    EXPECT_TRUE(sub_arn.starts_with(arn + ":"));
    // The same endpoint again, even from another account, answers the
    // existing subscription's ARN, pending or not.
    ctx.account_id = "210987654321";
    EXPECT_EQ(subscribe(arn, "email", "a@example.com"), sub_arn);
    ctx.account_id = "123456789012";
    std::string json_sub = subscribe(arn, "email-json", "a@example.com");
    EXPECT_EQ(json_sub, "pending confirmation");
    auto attrs = topic_attributes(arn);
    EXPECT_EQ(attrs["SubscriptionsPending"], "2");
    EXPECT_EQ(attrs["SubscriptionsConfirmed"], "0");
    auto sa = op::get_subscription_attributes(st(), ctx, {sub_arn});
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->attributes["PendingConfirmation"], "true");

    // The token lives only in the row.
    auto token = transact(st(), [&](storage::Db& db) -> core::Result<std::string> {
        auto s = storage::load_subscription(db, sub_arn);
        if (!s) return core::fail(s.error());
        return *(*s)->token;
    });
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 32u);
    auto bad = op::confirm_subscription(st(), ctx, {std::nullopt, "nope", arn});
    expect_error(bad.error(), 400, "InvalidParameter", "Invalid parameter: Token");
    std::string other = topic("other");
    bad = op::confirm_subscription(st(), ctx, {std::nullopt, *token, other});
    expect_error(bad.error(), 400, "InvalidParameter", "Invalid parameter: Token");
    for (int i = 0; i < 2; ++i) {
        auto ok = op::confirm_subscription(st(), ctx, {"true", *token, arn});
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->subscription_arn, sub_arn);
    }
    attrs = topic_attributes(arn);
    EXPECT_EQ(attrs["SubscriptionsPending"], "1");
    EXPECT_EQ(attrs["SubscriptionsConfirmed"], "1");
}

TEST_F(SnsOperationsTest, SubscriptionAttributes) {
    std::string arn = topic("t");
    std::string sub = subscribe(arn, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    auto a = op::get_subscription_attributes(st(), ctx, {sub});
    ASSERT_TRUE(a);
    std::vector<std::string> names;
    for (auto& [k, v] : a->attributes) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"ConfirmationWasAuthenticated", "Endpoint", "Owner", "PendingConfirmation",
                                               "Protocol", "RawMessageDelivery", "SubscriptionArn", "TopicArn"}));
    EXPECT_EQ(a->attributes["PendingConfirmation"], "false");
    struct Case {
        std::string name;
        std::optional<std::string> value;
        std::string error;
    };
    const Case cases[] = {
        {"RawMessageDelivery", "true", ""},
        {"RawMessageDelivery", "True", "Invalid parameter: RawMessageDelivery: Invalid value"},
        {"RawMessageDelivery", std::nullopt, "Invalid parameter: RawMessageDelivery: Invalid value"},
        {"FilterPolicyScope", std::nullopt,
         "Invalid parameter: FilterPolicyScope: Invalid value [x]. Please use either MessageBody or MessageAttributes"},
        {"FilterPolicyScope", "MessageBody", ""},
        {"FilterPolicy", "", ""},
        {"FilterPolicy", "5", "Invalid parameter: FilterPolicy: Filter policy must be a JSON object"},
        {"Endpoint", "x", "Invalid parameter: AttributeName"},
        {"RedrivePolicy", "anything", ""},
    };
    for (const auto& c : cases) {
        auto r = op::set_subscription_attributes(st(), ctx, {c.name, c.value, sub});
        if (c.error.empty())
            EXPECT_TRUE(r) << c.name;
        else {
            ASSERT_FALSE(r) << c.name;
            expect_error(r.error(), 400, "InvalidParameter", c.error);
        }
    }
    a = op::get_subscription_attributes(st(), ctx, {sub});
    EXPECT_EQ(a->attributes["RawMessageDelivery"], "true");
    EXPECT_EQ(a->attributes["FilterPolicyScope"], "MessageBody");
    auto missing = op::set_subscription_attributes(st(), ctx, {"RawMessageDelivery", "true", sub + "x"});
    expect_error(missing.error(), 404, "NotFound", "Subscription does not exist");
}

TEST_F(SnsOperationsTest, DeleteTopicTakesItsSubscriptions) {
    std::string a = topic("a");
    std::string b = topic("b");
    std::string sa = subscribe(a, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    std::string sb = subscribe(b, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    ASSERT_TRUE(op::delete_topic(st(), ctx, {a}));
    ASSERT_TRUE(op::delete_topic(st(), ctx, {a}));  // again: no error
    auto listed = op::list_subscriptions(st(), ctx, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->subscriptions.size(), 1u);
    EXPECT_EQ(listed->subscriptions[0].subscription_arn, sb);
    auto gone = op::get_subscription_attributes(st(), ctx, {sa});
    expect_error(gone.error(), 404, "NotFound", "Subscription does not exist");
    auto by_topic = op::list_subscriptions_by_topic(st(), ctx, {std::nullopt, a});
    expect_error(by_topic.error(), 404, "NotFound", "Topic does not exist");
    ASSERT_TRUE(op::unsubscribe(st(), ctx, {sb}));
    ASSERT_TRUE(op::unsubscribe(st(), ctx, {sb}));
    EXPECT_TRUE(op::list_subscriptions(st(), ctx, {})->subscriptions.empty());
}

TEST_F(SnsOperationsTest, ListSubscriptionsSpansRegionsOfOneAccount) {
    std::string east = topic("t");
    ctx.region = "eu-west-1";
    std::string west = topic("t");
    for (int i = 0; i < 101; ++i) subscribe(west, "sqs", "arn:aws:sqs:eu-west-1:123456789012:q" + std::to_string(i));
    ctx.region = "us-east-1";
    subscribe(east, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    ctx.account_id = "210987654321";
    subscribe(east, "sqs", "arn:aws:sqs:us-east-1:210987654321:q");
    EXPECT_EQ(op::list_subscriptions(st(), ctx, {})->subscriptions.size(), 1u);
    ctx.account_id = "123456789012";
    auto page = op::list_subscriptions(st(), ctx, {});
    EXPECT_EQ(page->subscriptions.size(), 100u);
    EXPECT_EQ(page->next_token, "100");
    page = op::list_subscriptions(st(), ctx, {"100"});
    ASSERT_EQ(page->subscriptions.size(), 2u);
    EXPECT_EQ(page->subscriptions[1].topic_arn, east);
    EXPECT_FALSE(page->next_token);
}

TEST_F(SnsOperationsTest, Permissions) {
    std::string arn = topic("t");
    ASSERT_TRUE(op::add_permission(st(), ctx, {{"111111111111", "222222222222"}, {"Publish", "Subscribe"}, "L", arn}));
    auto policy = protocol::json::parse(topic_attributes(arn)["Policy"]);
    ASSERT_TRUE(policy);
    auto& statements = policy->at("Statement").as_array();
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_EQ(protocol::json::write(statements[1]),
              R"({"Action":["SNS:Publish","SNS:Subscribe"],"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::111111111111:root",)"
              R"("arn:aws:iam::222222222222:root"]},"Resource":")" + arn + R"(","Sid":"L"})");
    for (std::string label : {"L", "__default_statement_ID"}) {
        auto again = op::add_permission(st(), ctx, {{"1"}, {"Publish"}, label, arn});
        expect_error(again.error(), 400, "InvalidParameter", "Invalid parameter: Statement already exists");
    }
    ASSERT_TRUE(op::remove_permission(st(), ctx, {"__default_statement_ID", arn}));
    ASSERT_TRUE(op::remove_permission(st(), ctx, {"L", arn}));
    EXPECT_EQ(protocol::json::parse(topic_attributes(arn)["Policy"])->at("Statement").as_array().size(), 0u);

    // A policy that is not JSON, or not an object: AddPermission answers "bad policy".
    for (std::string stored : {"not json", "[1,2]"}) {
        ASSERT_TRUE(op::set_topic_attributes(st(), ctx, {"Policy", stored, arn}));
        auto bad = op::add_permission(st(), ctx, {{"1"}, {"Publish"}, "X", arn});
        expect_error(bad.error(), 500, "InternalFailure", "bad policy");
        EXPECT_FALSE(bad.error().sender);
    }
    ASSERT_TRUE(op::remove_permission(st(), ctx, {"X", arn}));
    EXPECT_EQ(topic_attributes(arn)["Policy"], "[1,2]");
    ASSERT_TRUE(op::set_topic_attributes(st(), ctx, {"Policy", "not json", arn}));
    ASSERT_TRUE(op::remove_permission(st(), ctx, {"X", arn}));
    EXPECT_EQ(topic_attributes(arn)["Policy"], R"({"Statement":null})");

    auto missing = op::add_permission(st(), ctx, {{"1"}, {"Publish"}, "L", arn + "x"});
    expect_error(missing.error(), 404, "NotFound", "Topic does not exist");
}

TEST_F(SnsOperationsTest, Tags) {
    std::string arn = topic("t");
    std::vector<Tag> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back({"k" + std::to_string(i), "v"});
    ASSERT_TRUE(op::tag_resource(st(), ctx, {arn, fifty}));
    auto over = op::tag_resource(st(), ctx, {arn, {{"new", "x"}}});
    expect_error(over.error(), 400, "TagLimitExceeded", "Could not complete request: tag quota of per resource exceeded");
    ASSERT_TRUE(op::tag_resource(st(), ctx, {arn, {{"k3", "changed"}}}));
    auto listed = op::list_tags_for_resource(st(), ctx, {arn});
    ASSERT_EQ(listed->tags.size(), 50u);
    EXPECT_EQ(listed->tags[3], (Tag{"k3", "changed"}));

    std::string other = topic("o");
    ASSERT_TRUE(op::tag_resource(st(), ctx, {other, {{"a", "1"}, {"b", "2"}, {"a", "3"}}}));
    EXPECT_EQ(op::list_tags_for_resource(st(), ctx, {other})->tags, (std::vector<Tag>{{"a", "3"}, {"b", "2"}}));
    ASSERT_TRUE(op::untag_resource(st(), ctx, {other, {"a", "zzz"}}));
    EXPECT_EQ(op::list_tags_for_resource(st(), ctx, {other})->tags, (std::vector<Tag>{{"b", "2"}}));

    std::string sub = subscribe(other, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    auto r = op::list_tags_for_resource(st(), ctx, {sub});
    expect_error(r.error(), 404, "ResourceNotFound", "Resource does not exist");
}

TEST_F(SnsOperationsTest, PublishEnvelopedAndRaw) {
    std::string arn = topic("t");
    std::string q_env = make_queue("enveloped");
    std::string q_raw = make_queue("raw");
    std::string sub_env = subscribe(arn, "sqs", q_env);
    subscribe(arn, "sqs", q_raw, {{"RawMessageDelivery", "true"}});
    subscribe(arn, "lambda", "arn:aws:lambda:us-east-1:123456789012:function:f");
    subscribe(arn, "sqs", "arn:aws:sqs:us-east-1:123456789012:does-not-exist");
    MessageAttributeMap attrs{{"color", {std::nullopt, "String", std::string("red")}},
                              {"list", {std::nullopt, "String.Array", std::string(R"(["a"])")}}};
    auto r = publish(arn, "hello", attrs);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->sequence_number);

    auto env = receive("enveloped");
    ASSERT_EQ(env.size(), 1u);
    EXPECT_FALSE(env[0].as_object().contains("MessageAttributes"));
    auto body = protocol::json::parse(env[0].at("Body").as_string());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("Type"), "Notification");
    EXPECT_EQ(body->at("Message"), "hello");
    EXPECT_EQ(body->at("MessageId"), json::value(*r->message_id));
    EXPECT_EQ(body->at("TopicArn"), json::value(arn));
    EXPECT_FALSE(body->as_object().contains("Subject"));
    EXPECT_EQ(protocol::json::write(body->at("MessageAttributes")),
              R"({"color":{"Type":"String","Value":"red"},"list":{"Type":"String.Array","Value":"[\"a\"]"}})");
    EXPECT_TRUE(std::string(body->at("UnsubscribeURL").as_string()).ends_with("&SubscriptionArn=" + sub_env));

    auto raw = receive("raw");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].at("Body"), "hello");
    EXPECT_EQ(raw[0].at("MessageAttributes").at("color").at("StringValue"), "red");
    EXPECT_EQ(raw[0].at("MessageAttributes").at("list").at("DataType"), "String.Array");
}

TEST_F(SnsOperationsTest, PublishChecks) {
    std::string arn = topic("t");
    subscribe(arn, "sqs", make_queue("q"));
    struct Case {
        std::string message;
        std::optional<std::string> subject;
        std::optional<std::string> structure;
        std::string error;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, "Invalid parameter: Empty message"},
        {std::string(262145, 'a'), std::nullopt, std::nullopt, "Invalid parameter: Message too long"},
        {std::string(262144, 'a'), std::nullopt, std::nullopt, ""},
        {"m", std::string(100, 's'), std::nullopt, "Subject must be less than 100 characters"},
        {"m", std::string(99, 's'), std::nullopt, ""},
        {"m", std::nullopt, "JSON", "Invalid parameter: MessageStructure - No default entry in JSON message body: JSON"},
        {"{", std::nullopt, "json", "Invalid parameter: Message Structure - JSON message body failed to parse"},
        {R"({"sqs":1,"default":"d"})", std::nullopt, "json", "Invalid parameter: Message Structure - No default entry in JSON message body"},
    };
    for (const auto& c : cases) {
        model::PublishInput in;
        in.topic_arn = arn;
        in.message = c.message;
        in.subject = c.subject;
        in.message_structure = c.structure;
        auto r = op::publish(st(), ctx, in);
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().display();
        else {
            ASSERT_FALSE(r) << c.message.substr(0, 20);
            expect_error(r.error(), 400, "InvalidParameter", c.error);
        }
    }
    // The topic is looked up first.
    auto r = publish(arn + "x", "");
    expect_error(r.error(), 404, "NotFound", "Topic does not exist");
    model::PublishInput none;
    none.message = "m";
    r = op::publish(st(), ctx, none);
    expect_error(r.error(), 400, "InvalidParameter",
                 "Invalid parameter: TopicArn or TargetArn Reason: no value for required parameter");
    model::PublishInput target;
    target.message = "m";
    target.target_arn = arn + "-nope";
    r = op::publish(st(), ctx, target);
    expect_error(r.error(), 404, "NotFound", "Topic does not exist");
}

TEST_F(SnsOperationsTest, MessageStructureAndFilters) {
    std::string arn = topic("t");
    subscribe(arn, "sqs", make_queue("raw"), {{"RawMessageDelivery", "true"}});
    subscribe(arn, "sqs", make_queue("red"),
              {{"RawMessageDelivery", "true"}, {"FilterPolicy", R"({"color":["red"]})"}});
    subscribe(arn, "sqs", make_queue("body"),
              {{"RawMessageDelivery", "true"}, {"FilterPolicy", R"({"kind":["order"]})"}, {"FilterPolicyScope", "MessageBody"}});
    model::PublishInput in;
    in.topic_arn = arn;
    in.message_structure = "json";
    in.message = R"({"default":"d","sqs":"{\"kind\":\"order\"}"})";
    ASSERT_TRUE(op::publish(st(), ctx, in));
    in.message_structure.reset();
    in.message = "plain";
    in.message_attributes = {{"color", {std::nullopt, "String", std::string("red")}}};
    ASSERT_TRUE(op::publish(st(), ctx, in));
    in.message_attributes = {{"color", {std::nullopt, "String", std::string("blue")}}};
    ASSERT_TRUE(op::publish(st(), ctx, in));

    auto bodies = [&](const std::string& q) {
        std::vector<std::string> out;
        for (auto& m : receive(q)) out.emplace_back(m.at("Body").as_string());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(bodies("raw"), (std::vector<std::string>{"plain", "plain", R"({"kind":"order"})"}));
    EXPECT_EQ(bodies("red"), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(bodies("body"), (std::vector<std::string>{R"({"kind":"order"})"}));
}

TEST_F(SnsOperationsTest, FifoTopics) {
    std::string arn = topic("f.fifo", {{"FifoTopic", "true"}});
    subscribe(arn, "sqs", make_queue("q.fifo", {{"FifoQueue", "true"}}), {{"RawMessageDelivery", "true"}});
    model::PublishInput in;
    in.topic_arn = arn;
    in.message = "abc";
    auto r = op::publish(st(), ctx, in);
    expect_error(r.error(), 400, "InvalidParameter", "Invalid parameter: The MessageGroupId parameter is required for FIFO topics");
    in.message_group_id = "g";
    r = op::publish(st(), ctx, in);
    expect_error(r.error(), 400, "InvalidParameter",
                 "Invalid parameter: The topic should either have ContentBasedDeduplication enabled or MessageDeduplicationId provided explicitly");
    ASSERT_TRUE(op::set_topic_attributes(st(), ctx, {"ContentBasedDeduplication", "true", arn}));
    r = op::publish(st(), ctx, in);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->sequence_number);
    EXPECT_EQ(r->sequence_number->size(), 20u);
    // The content-based id deduplicates the second, identical message in the queue.
    ASSERT_TRUE(op::publish(st(), ctx, in));
    auto got = sqs_call("ReceiveMessage", json::object{{"QueueUrl", "q.fifo"},
                                                       {"MaxNumberOfMessages", 10},
                                                       {"MessageSystemAttributeNames", json::array{"All"}}});
    auto& msgs = got.at("Messages").as_array();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].at("Attributes").at("MessageDeduplicationId"), "YWJj");
    EXPECT_EQ(msgs[0].at("Attributes").at("MessageGroupId"), "g");
}

// A subscription that cannot take a message does not end the publish: the
// others still get it and the caller is told it succeeded.
TEST_F(SnsOperationsTest, ABadSubscriptionDoesNotStopTheOthers) {
    std::string arn = topic("t");
    subscribe(arn, "sqs", make_queue("first"));
    subscribe(arn, "sqs", make_queue("strict.fifo", {{"FifoQueue", "true"}}));  // needs a deduplication id
    subscribe(arn, "sqs", make_queue("small", {{"MaximumMessageSize", "1024"}}));  // the envelope is too big
    subscribe(arn, "sqs", make_queue("last"));
    auto r = publish(arn, std::string(900, 'x'));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(receive("first").size(), 1u);
    EXPECT_EQ(receive("strict.fifo").size(), 0u);
    EXPECT_EQ(receive("small").size(), 0u);
    EXPECT_EQ(receive("last").size(), 1u);

    model::PublishBatchInput batch;
    batch.topic_arn = arn;
    batch.publish_batch_request_entries = {{"1", "one", {}, {}, {}, {}, {}}, {"2", "two", {}, {}, {}, {}, {}}};
    auto b = op::publish_batch(st(), ctx, batch);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->successful.size(), 2u);
    EXPECT_TRUE(b->failed.empty());
    EXPECT_EQ(receive("last").size(), 2u);
}

// Commits on the queues' database, counted by SQLite itself.
int count_sqs_commit(void* counter) {
    ++*static_cast<int*>(counter);
    return 0;  // let it commit
}

// A publish writes its copies for every subscribed queue in one commit of
// the queues' database, a refused copy included, however many queues there
// are.
TEST_F(SnsOperationsTest, FanOutIsOneCommitOfTheQueues) {
    std::string arn = topic("t");
    for (int i = 0; i < 8; ++i) subscribe(arn, "sqs", make_queue("q" + std::to_string(i)));
    subscribe(arn, "sqs", make_queue("refuses.fifo", {{"FifoQueue", "true"}}));
    int commits = 0;
    auto hooked = queues->state().db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        sqlite3_commit_hook(c.handle(), &count_sqs_commit, &commits);
        return {};
    });
    ASSERT_TRUE(hooked);
    commits = 0;
    auto r = publish(arn, "m");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(commits, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(receive("q" + std::to_string(i)).size(), 1u) << i;
    EXPECT_EQ(receive("refuses.fifo").size(), 0u);
    queues->state().db->with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
        sqlite3_commit_hook(c.handle(), nullptr, nullptr);
        return {};
    });
}

TEST_F(SnsOperationsTest, PublishBatch) {
    std::string arn = topic("t");
    subscribe(arn, "sqs", make_queue("q"), {{"RawMessageDelivery", "true"}});
    model::PublishBatchInput in;
    in.topic_arn = arn;
    for (int i = 1; i <= 11; ++i) in.publish_batch_request_entries.push_back({"same", "m", {}, {}, {}, {}, {}});
    auto r = op::publish_batch(st(), ctx, in);
    expect_error(r.error(), 400, "TooManyEntriesInBatchRequest", "The batch request contains more entries than permissible.");
    in.publish_batch_request_entries.resize(10);
    r = op::publish_batch(st(), ctx, in);
    expect_error(r.error(), 400, "BatchEntryIdsNotDistinct", "Two or more batch entries in the request have the same Id.");
    in.publish_batch_request_entries = {{"1", "one", {}, {}, {}, {}, {}}, {"2", "", {}, {}, {}, {}, {}},
                                        {"3", "three", {}, {}, {}, {}, {}}};
    r = op::publish_batch(st(), ctx, in);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->successful.size(), 2u);
    EXPECT_EQ(r->successful[0].id, "1");
    EXPECT_EQ(r->successful[1].id, "3");
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].id, "2");
    EXPECT_EQ(r->failed[0].code, "InvalidParameter");
    EXPECT_EQ(r->failed[0].message, "Invalid parameter: Empty message");
    EXPECT_TRUE(r->failed[0].sender_fault);
    EXPECT_EQ(receive("q").size(), 2u);
    in.topic_arn = arn + "x";
    r = op::publish_batch(st(), ctx, in);
    expect_error(r.error(), 404, "NotFound", "Topic does not exist");
}

TEST_F(SnsOperationsTest, SmsPublishIsRecorded) {
    model::PublishInput in;
    in.phone_number = "+15550100";
    in.message = "";
    in.subject = "";
    auto r = op::publish(st(), ctx, in);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->sequence_number);
    auto rows = transact(st(), [&](storage::Db& db) {
        return db.query_all<std::tuple<std::string, std::string, std::string, std::string>>(
            "SELECT account_id, region, phone_number, record FROM sms_messages ORDER BY seq");
    });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<2>((*rows)[0]), "+15550100");
    auto record = protocol::json::parse(std::get<3>((*rows)[0]));
    EXPECT_EQ(record->at("MessageId"), json::value(*r->message_id));
    EXPECT_TRUE(record->at("Subject").is_null());
    // A topic beside the phone number wins and writes no record.
    in.topic_arn = topic("t");
    in.message = "m";
    ASSERT_TRUE(op::publish(st(), ctx, in));
    EXPECT_EQ(transact(st(), [&](storage::Db& db) {
                  return db.query_all<std::int64_t>("SELECT seq FROM sms_messages");
              })->size(),
              1u);
}

TEST_F(SnsOperationsTest, ResetAndSequenceNumbers) {
    std::string a = topic("a");
    topic("b");
    std::string c = topic("c");
    ASSERT_TRUE(op::delete_topic(st(), ctx, {c}));
    topic("d");
    auto seqs = transact(st(), [&](storage::Db& db) {
        return db.query_all<std::tuple<std::string, std::int64_t>>("SELECT name, seq FROM topics ORDER BY seq");
    });
    ASSERT_TRUE(seqs);
    EXPECT_EQ(std::get<1>(seqs->back()), 3);
    subscribe(a, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    ASSERT_TRUE(sns->reset());
    EXPECT_TRUE(op::list_topics(st(), ctx, {})->topics.empty());
    EXPECT_TRUE(op::list_subscriptions(st(), ctx, {})->subscriptions.empty());
    auto r = publish(a, "m");
    expect_error(r.error(), 404, "NotFound", "Topic does not exist");
    std::string again = topic("a");
    std::string sub = subscribe(again, "sqs", "arn:aws:sqs:us-east-1:123456789012:q");
    auto seq = transact(st(), [&](storage::Db& db) {
        return db.query_one<std::int64_t>("SELECT seq FROM subscriptions WHERE arn = ?1", sub);
    });
    EXPECT_EQ(**seq, 2);  // never reused, not even after a reset
    EXPECT_EQ(**transact(st(), [&](storage::Db& db) { return db.query_one<std::int64_t>("SELECT seq FROM topics"); }), 1);
}

// Concurrent publishes share their turns at the database; each still gets the
// answer of its own, and a failing one takes nothing from the others.
TEST_F(SnsOperationsTest, ConcurrentPublishesEachGetTheirOwnAnswer) {
    std::string arn = topic("busy");
    subscribe(arn, "sqs", make_queue("busy-q"), {{"RawMessageDelivery", "true"}});
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::atomic<int> ok{0};
    std::atomic<int> not_found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                bool missing = (t + i) % 3 == 0;
                auto r = publish(missing ? arn + "-missing" : arn, "m");
                if (r) ++ok;
                else if (r.error().code == "NotFound") ++not_found;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok + not_found, kThreads * kEach);
    EXPECT_GT(not_found.load(), 0);
    auto attrs = sqs_call("GetQueueAttributes", json::object{{"QueueUrl", "busy-q"},
                                                             {"AttributeNames", json::array{"ApproximateNumberOfMessages"}}});
    EXPECT_EQ(attrs.at("Attributes").at("ApproximateNumberOfMessages"), json::value(std::to_string(ok.load())));
}

// A request whose body faults rolls back and leaves the service serving.
TEST_F(SnsOperationsTest, AFaultingBodyLeavesTheServiceUsable) {
    EXPECT_THROW(transact(st(),
                          [&](storage::Db& db) -> core::Result<void> {
                              TopicRecord t{"arn:aws:sns:us-east-1:123456789012:half", "123456789012", "us-east-1",
                                            "half", {}, {}};
                              (void)storage::insert_topic(db, t, 0, 1);
                              throw std::runtime_error("fault");
                          }),
                 std::runtime_error);
    EXPECT_TRUE(op::list_topics(st(), ctx, {})->topics.empty());
    EXPECT_FALSE(topic("after").empty());
}

}  // namespace
