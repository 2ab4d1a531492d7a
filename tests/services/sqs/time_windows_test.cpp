// Message retention and the deduplication window, crossed on a manual clock.
#include "services/sqs/service.h"

#include "core/clock.h"
#include "core/store.h"
#include "protocol/json.h"
#include "support/answer.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

using namespace velk;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

class SqsTimeWindows : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto created = sqs::SqsService::create(*store);
        ASSERT_TRUE(created) << created.error().display();
        svc = *created;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req-1";
        ctx.endpoint = "http://localhost:5070";
    }

    json::value ok(std::string_view op, const json::object& input) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", "AmazonSQS." + std::string(op));
        req.body = protocol::json::write(input);
        auto resp = test_support::answer(*svc, ctx, req);
        EXPECT_EQ(resp.status, 200) << op << ": " << resp.body;
        auto parsed = protocol::json::parse(resp.body);
        return parsed ? *parsed : json::value();
    }

    std::string create(std::string name, json::object attributes) {
        return std::string(ok("CreateQueue", {{"QueueName", name}, {"Attributes", attributes}}).at("QueueUrl").as_string());
    }

    std::size_t waiting(const std::string& url) {
        auto attrs = ok("GetQueueAttributes", {{"QueueUrl", url}, {"AttributeNames", json::array{"All"}}});
        return std::stoul(std::string(attrs.at("Attributes").at("ApproximateNumberOfMessages").as_string()));
    }

    std::size_t received(const std::string& url) {
        auto r = ok("ReceiveMessage", {{"QueueUrl", url}, {"MaxNumberOfMessages", 10}});
        auto* messages = r.as_object().if_contains("Messages");
        return messages ? messages->as_array().size() : 0;
    }

    // How many rows a table of the database holds, of every queue.
    std::int64_t rows(const std::string& table) {
        auto n = svc->db().with_read([&](core::sqlite::Connection& c) -> core::Result<std::int64_t> {
            auto count = VELK_TRY(c.query_one<std::int64_t>("SELECT COUNT(*) FROM " + table));
            return count.value_or(0);
        });
        EXPECT_TRUE(n) << n.error().display();
        return n.value_or(-1);
    }
    std::int64_t stored() { return rows("messages"); }
    std::int64_t dedup_ids() { return rows("dedup_ids"); }

    std::string send_fifo(const std::string& url, const std::string& body, const std::string& group = "g",
                          std::optional<std::string> dedup_id = std::nullopt) {
        json::object in{{"QueueUrl", url}, {"MessageBody", body}, {"MessageGroupId", group}};
        if (dedup_id) in["MessageDeduplicationId"] = *dedup_id;
        return std::string(ok("SendMessage", in).at("MessageId").as_string());
    }

    // Receives and deletes everything visible; the bodies.
    std::vector<std::string> take_all(const std::string& url) {
        std::vector<std::string> bodies;
        for (;;) {
            auto r = ok("ReceiveMessage", {{"QueueUrl", url}, {"MaxNumberOfMessages", 10}});
            auto* messages = r.as_object().if_contains("Messages");
            if (!messages || messages->as_array().empty()) return bodies;
            for (const auto& m : messages->as_array()) {
                bodies.emplace_back(m.at("Body").as_string());
                ok("DeleteMessage", {{"QueueUrl", url}, {"ReceiptHandle", m.at("ReceiptHandle")}});
            }
        }
    }

    void send_many(const std::string& url, int count) {
        for (int sent = 0; sent < count; sent += 10) {
            json::array entries;
            for (int i = sent; i < std::min(count, sent + 10); ++i)
                entries.push_back(json::object{{"Id", "m" + std::to_string(i)}, {"MessageBody", "b"}});
            ok("SendMessageBatch", {{"QueueUrl", url}, {"Entries", entries}});
        }
    }

    core::clock::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<sqs::SqsService> svc;
    core::RequestContext ctx;
};

TEST_F(SqsTimeWindows, MessagesOutlivingTheRetentionPeriodAreGone) {
    auto url = create("short-lived", {{"MessageRetentionPeriod", "60"}});
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "old"}});
    clock.advance(30s);
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "young"}});
    clock.advance(29s);
    EXPECT_EQ(waiting(url), 2u);
    clock.advance(2s);  // the first is 61 s old, the second 31 s
    EXPECT_EQ(waiting(url), 1u);
    EXPECT_EQ(received(url), 1u);
    clock.advance(24h);
    EXPECT_EQ(received(url), 0u);
    EXPECT_EQ(waiting(url), 0u);
}

TEST_F(SqsTimeWindows, MessagesPastTheRetentionPeriodLeaveEveryCount) {
    auto url = create("counted", {{"MessageRetentionPeriod", "60"}, {"VisibilityTimeout", "43200"}});
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "in flight"}});
    EXPECT_EQ(received(url), 1u);
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "visible"}});
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "delayed"}, {"DelaySeconds", 900}});
    auto counts = [&] {
        auto attrs = ok("GetQueueAttributes", {{"QueueUrl", url}, {"AttributeNames", json::array{"All"}}});
        const auto& a = attrs.at("Attributes");
        return std::array<std::string, 3>{std::string(a.at("ApproximateNumberOfMessages").as_string()),
                                          std::string(a.at("ApproximateNumberOfMessagesNotVisible").as_string()),
                                          std::string(a.at("ApproximateNumberOfMessagesDelayed").as_string())};
    };
    using Counts = std::array<std::string, 3>;
    EXPECT_EQ(counts(), (Counts{"1", "1", "1"}));
    clock.advance(60s);
    EXPECT_EQ(counts(), (Counts{"1", "1", "1"}));
    clock.advance(1ms);
    EXPECT_EQ(counts(), (Counts{"0", "0", "0"}));
    EXPECT_EQ(received(url), 0u);
    EXPECT_EQ(counts(), (Counts{"0", "0", "0"}));
}

// What the counts leave out leaves the disk too, without a receive.
TEST_F(SqsTimeWindows, TheAttributeViewDeletesTheExpiredMessagesItLeavesOut) {
    auto url = create("viewed", {{"MessageRetentionPeriod", "60"}});
    auto other = create("other", {{"MessageRetentionPeriod", "60"}});
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "old"}});
    ok("SendMessage", {{"QueueUrl", other}, {"MessageBody", "old elsewhere"}});
    clock.advance(30s);
    ok("SendMessage", {{"QueueUrl", url}, {"MessageBody", "young"}});
    clock.advance(31s);
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(waiting(url), 1u);
    EXPECT_EQ(stored(), 2);  // the other queue's is left to its own view or the sweep
    EXPECT_EQ(waiting(url), 1u);
}

// A queue only ever sent to keeps no more than its retention allows: the
// sweep deletes the rest, each queue by its own period, however many.
TEST_F(SqsTimeWindows, TheSweepDeletesExpiredMessagesOfQueuesNobodyReads) {
    auto short_lived = create("short-lived", {{"MessageRetentionPeriod", "60"}});
    auto kept = create("kept", json::object{});
    send_many(short_lived, 1205);
    send_many(kept, 3);
    clock.advance(60s);
    svc->sweep_expired();
    EXPECT_EQ(stored(), 1208);  // not past it yet
    clock.advance(1ms);
    svc->sweep_expired();
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(waiting(short_lived), 0u);
    EXPECT_EQ(waiting(kept), 3u);
    clock.advance(96h);
    svc->sweep_expired();
    EXPECT_EQ(stored(), 0);
}

TEST_F(SqsTimeWindows, DeduplicationLastsFiveMinutes) {
    auto url = create("orders.fifo", {{"FifoQueue", "true"}});
    auto send = [&] {
        return std::string(ok("SendMessage", {{"QueueUrl", url},
                                              {"MessageBody", "x"},
                                              {"MessageGroupId", "g"},
                                              {"MessageDeduplicationId", "d-1"}})
                               .at("MessageId")
                               .as_string());
    };
    auto first = send();
    clock.advance(5min - 1ms);
    EXPECT_EQ(send(), first);
    clock.advance(1ms);
    auto second = send();
    EXPECT_NE(second, first);
    clock.advance(4min);
    EXPECT_EQ(send(), second);
}

// The window runs from the first send, whatever became of the message: a
// retry after its delete or purge is answered as the first send was and
// never delivered, up to the last millisecond of the five minutes.
TEST_F(SqsTimeWindows, DeduplicationOutlivesTheMessage) {
    auto explicit_ids = create("ids.fifo", {{"FifoQueue", "true"}});
    auto by_content = create("content.fifo", {{"FifoQueue", "true"}, {"ContentBasedDeduplication", "true"}});
    auto short_lived = create("short.fifo", {{"FifoQueue", "true"}, {"MessageRetentionPeriod", "60"}});
    enum class Fate { deleted, purged, expired };
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> dedup_id;
        Fate fate;
    };
    const Case cases[] = {
        {"deleted", explicit_ids, "d-1", Fate::deleted},
        {"deleted, content-based", by_content, std::nullopt, Fate::deleted},
        {"purged", explicit_ids, "d-2", Fate::purged},
        {"expired", short_lived, "d-3", Fate::expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = send_fifo(c.url, c.name, c.name, c.dedup_id);
        auto passed = 0ms;
        switch (c.fate) {
        case Fate::deleted: EXPECT_EQ(take_all(c.url), std::vector<std::string>{c.name}); break;
        case Fate::purged: ok("PurgeQueue", {{"QueueUrl", c.url}}); break;
        case Fate::expired:
            passed = 61s;
            clock.advance(passed);
            EXPECT_TRUE(take_all(c.url).empty());
            EXPECT_EQ(stored(), 0);
            break;
        }
        clock.advance(5min - 1ms - passed);
        EXPECT_EQ(send_fifo(c.url, c.name, c.name, c.dedup_id), first);
        EXPECT_TRUE(take_all(c.url).empty());
        clock.advance(1ms);
        auto second = send_fifo(c.url, c.name, c.name, c.dedup_id);
        EXPECT_NE(second, first);
        EXPECT_EQ(take_all(c.url), std::vector<std::string>{c.name});
        clock.advance(5min - 1ms);
        EXPECT_EQ(send_fifo(c.url, c.name, c.name, c.dedup_id), second);
        clock.advance(1ms);
        ok("PurgeQueue", {{"QueueUrl", c.url}});
    }
}

// The record is bounded: an id leaves the disk once its five minutes have
// passed, by the sweep, whichever queue it belongs to and however many.
TEST_F(SqsTimeWindows, TheSweepForgetsIdsPastTheirWindow) {
    auto a = create("a.fifo", {{"FifoQueue", "true"}, {"ContentBasedDeduplication", "true"}});
    auto b = create("b.fifo", {{"FifoQueue", "true"}, {"DeduplicationScope", "messageGroup"}});
    for (int i = 0; i < 1205; ++i) send_fifo(a, "m" + std::to_string(i));
    clock.advance(1min);
    for (int i = 0; i < 3; ++i) send_fifo(b, "same", "g" + std::to_string(i), "d");
    EXPECT_EQ(dedup_ids(), 1208);
    clock.advance(4min - 1ms);
    svc->sweep_expired();
    EXPECT_EQ(dedup_ids(), 1208);  // the first are not past it yet
    clock.advance(1ms);
    svc->sweep_expired();
    EXPECT_EQ(dedup_ids(), 3);
    EXPECT_NE(send_fifo(a, "m0"), "");
    EXPECT_EQ(dedup_ids(), 4);
    clock.advance(1min);
    svc->sweep_expired();
    EXPECT_EQ(dedup_ids(), 1);
    EXPECT_EQ(take_all(b).size(), 3u);
}

}  // namespace
