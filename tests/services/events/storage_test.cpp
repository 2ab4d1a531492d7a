// The deliveries table stays bounded: finished rows beyond what the console
// lists are dropped, and a finished row keeps neither event nor target.
#include "services/events/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

namespace {

class EventsStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto opened = store->db("events", events::storage::migrations());
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
    }

    template <class F>
    void tx(F&& body) {
        auto r = db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> { return body(c); });
        ASSERT_TRUE(r) << r.error().display();
    }

    void queue(std::string_view id, std::string_view region) {
        tx([&](core::sqlite::Connection& c) -> core::Result<void> {
            auto n = c.execute("INSERT INTO deliveries (id, account, region, endpoint, target, config, event) "
                               "VALUES (?1, '111111111111', ?2, 'http://x', 'arn:aws:sqs:r:1:q', '{\"Id\":\"t\"}', "
                               "'{\"detail\":{}}')",
                               id, region);
            if (!n) return core::fail(std::move(n.error()));
            return {};
        });
    }

    void finish(std::string_view id, std::string_view state, std::int32_t attempts) {
        tx([&](core::sqlite::Connection& c) {
            return events::storage::record_delivery_outcome_tx(c, id, state, attempts, std::nullopt, 0);
        });
    }

    std::int64_t count(std::string_view where) {
        auto n = db->with_transaction([&](core::sqlite::Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM deliveries WHERE " + std::string(where));
        });
        EXPECT_TRUE(n);
        return n && *n ? **n : -1;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<core::store::ServiceDb> db;
};

TEST_F(EventsStorageTest, TenThousandDeliveriesLeaveABoundedTable) {
    queue("retry", "us-east-1");
    finish("retry", "queued", 1);
    queue("waiting", "us-east-1");
    queue("elsewhere", "eu-west-1");
    finish("elsewhere", "failed", 3);
    for (int i = 0; i < 10000; ++i) {
        std::string id = "d" + std::to_string(i);
        queue(id, "us-east-1");
        finish(id, i % 7 ? "succeeded" : "failed", i % 7 ? 1 : 3);
    }
    EXPECT_EQ(count("1"), 103);
    EXPECT_EQ(count("id IN ('retry', 'waiting', 'elsewhere')"), 3);
    EXPECT_EQ(count("state IN ('succeeded', 'failed') AND (event != '' OR config != '')"), 0);
    EXPECT_EQ(count("state = 'queued' AND event = ''"), 0);

    core::RequestContext ctx;
    ctx.account_id = "111111111111";
    ctx.region = "us-east-1";
    auto listed = db->with_transaction([&](core::sqlite::Connection& c) { return events::storage::list_deliveries(c, ctx); });
    ASSERT_TRUE(listed) << listed.error().display();
    const auto& rows = listed->as_object().at("deliveries").as_array();
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front().as_object().at("id").as_string(), "d9999");
    EXPECT_EQ(rows.back().as_object().at("id").as_string(), "d9900");
}

}  // namespace
