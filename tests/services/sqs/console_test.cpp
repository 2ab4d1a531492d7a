#include "services/sqs/console.h"

#include "core/store.h"
#include "services/sqs/storage.h"

#include <gtest/gtest.h>

namespace velk::sqs::console {
namespace {

TEST(SqsConsole, QueueUrlFilter) {
    struct Case {
        std::string url;
        std::optional<std::string> account;
        std::string name;
    };
    const Case cases[] = {
        {"http://localhost:5070/123456789012/orders?x=1", "123456789012", "orders"},
        {"https://h/123456789012/orders#frag", "123456789012", "orders"},
        {"http://host:1", std::nullopt, ""},
        {"orders", std::nullopt, "orders"},
        {"123456789012/orders", "123456789012", "orders"},
        {"/a/123456789012/orders/", "123456789012", "orders"},
        {"orders?x", std::nullopt, "orders?x"},
    };
    for (const auto& c : cases) {
        auto f = queue_filter(c.url);
        EXPECT_EQ(f.account_id, c.account) << c.url;
        EXPECT_EQ(f.name, c.name) << c.url;
    }
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto db = store->db("sqs", storage::migrations());
        ASSERT_TRUE(db) << db.error().display();
        auto ok = (*db)->with_transaction([](core::sqlite::Connection& c) -> core::Result<bool> {
            for (auto sql : {
                     "INSERT INTO queues (id, account_id, region, name, attributes, created_at, modified_at) VALUES "
                     "(1, '123456789012', 'us-east-1', 'jobs.fifo', '{\"FifoQueue\":\"true\"}', 0, 0), "
                     "(2, '123456789012', 'eu-west-1', 'plain', '{}', 0, 0)",
                     "INSERT INTO messages (seq, queue_id, message_id, body, md5, attrs, sent_at, visible_at, "
                     "receive_count, first_received_at, sender_id, trace_header) VALUES "
                     "(42, 1, 'm1', 'b1', 'd1', '{}', 1700000000123, 0, 0, NULL, 'AIDA', NULL), "
                     "(43, 2, 'm2', 'b2', 'd2', '{}', -1500, 99999999999999, 2, 1700000001999, 'AIDA', 'Root=1')"}) {
                if (auto r = c.execute(sql); !r) return core::fail(r.error());
            }
            return true;
        });
        ASSERT_TRUE(ok) << ok.error().display();
        raw = store->raw_connection("sqs");
    }
    std::string list(std::string query) {
        core::Request r;
        r.query = std::move(query);
        auto out = core::store::with_raw_connection(*raw, [&](core::sqlite::Connection& db) {
            return list_messages(db, r, "http://127.0.0.1:9", 1700000000000);
        });
        EXPECT_TRUE(out) << out.error().display();
        return out ? *out : "";
    }
    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<core::store::RawConnection> raw;
};

TEST_F(Listing, ShapeUnitsAndFifoSequence) {
    EXPECT_EQ(list(""),
              R"({"messages":{"123456789012":{"eu-west-1":{"http://127.0.0.1:9/123456789012/plain":[)"
              R"({"Attributes":{"AWSTraceHeader":"Root=1","SenderId":"AIDA","SentTimestamp":"-1500"},"Body":"b2",)"
              R"("FirstReceiveTimestamp":1700000001,"IsVisible":false,"MD5OfBody":"d2","MD5OfMessageAttributes":null,)"
              R"("MessageAttributes":{},"MessageDeduplicationId":null,"MessageGroupId":null,"MessageId":"m2",)"
              R"("ReceiveCount":2,"SentTimestamp":-1,"SequenceNumber":null,"VisibleAt":99999999999}]},)"
              R"("us-east-1":{"http://127.0.0.1:9/123456789012/jobs.fifo":[)"
              R"({"Attributes":{"SenderId":"AIDA","SentTimestamp":"1700000000123"},"Body":"b1",)"
              R"("FirstReceiveTimestamp":null,"IsVisible":true,"MD5OfBody":"d1","MD5OfMessageAttributes":null,)"
              R"("MessageAttributes":{},"MessageDeduplicationId":null,"MessageGroupId":null,"MessageId":"m1",)"
              R"("ReceiveCount":0,"SentTimestamp":1700000000,"SequenceNumber":"000000000000000042","VisibleAt":0}]}}}})");
}

TEST_F(Listing, FiltersKeepTheUrlAsGiven) {
    EXPECT_EQ(list("region=nowhere"), R"({"messages":{}})");
    EXPECT_EQ(list("account=000000000000"), R"({"messages":{}})");
    auto got = list("QueueUrl=http%3A%2F%2Fx%2F123456789012%2Fplain%3Fa%3D1");
    EXPECT_NE(got.find(R"("http://x/123456789012/plain?a=1":[)"), std::string::npos) << got;
    EXPECT_EQ(got.find("jobs.fifo"), std::string::npos);
}

// The messages a purge took, and a queue being deleted, are listed no more
// while they wait to leave the disk; a message sent after the purge is.
TEST_F(Listing, PurgedMessagesAndDeletedQueuesAreNotListed) {
    auto db = store->db("sqs", storage::migrations());
    ASSERT_TRUE(db) << db.error().display();
    auto ok = (*db)->with_transaction([](core::sqlite::Connection& c) -> core::Result<bool> {
        for (auto sql : {
                 "INSERT INTO messages (seq, queue_id, message_id, body, md5, attrs, sent_at, visible_at, sender_id) "
                 "VALUES (44, 1, 'm3', 'b3', 'd3', '{}', 0, 0, 'AIDA')",
                 "UPDATE queues SET purged_through = 42 WHERE id = 1",
                 "UPDATE queues SET deleted = 1, name = name || '/deleted-2' WHERE id = 2"}) {
            if (auto r = c.execute(sql); !r) return core::fail(r.error());
        }
        return true;
    });
    ASSERT_TRUE(ok) << ok.error().display();
    auto got = list("");
    EXPECT_EQ(got.find("plain"), std::string::npos) << got;
    EXPECT_EQ(got.find("\"m1\""), std::string::npos) << got;
    EXPECT_NE(got.find(R"("http://127.0.0.1:9/123456789012/jobs.fifo":[{)"), std::string::npos) << got;
    EXPECT_NE(got.find("\"m3\""), std::string::npos) << got;
}

TEST(SqsConsole, AccountCheck) {
    for (std::string bad : {"12345678901", "12345678901a", "", "1234567890123"}) {
        core::Request r;
        r.query = "account=" + bad;
        auto refused = kit::check_account_id(r);
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(refused->body,
                  R"({"__type":"InvalidAccountID","message":"Account ID must be 12 digits, got: )" + bad + "\"}");
    }
    core::Request ok;
    ok.query = "account=123456789012";
    EXPECT_FALSE(kit::check_account_id(ok));
    EXPECT_FALSE(kit::check_account_id(core::Request{}));
}

}  // namespace
}  // namespace velk::sqs::console
