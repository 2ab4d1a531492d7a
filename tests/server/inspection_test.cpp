#include "server/inspection.h"

#include "core/store.h"
#include "kit/row.h"
#include "server/catalogue.h"

#include <gtest/gtest.h>


namespace velk::server::inspection {
namespace {

constexpr core::store::Migration kMigrations[] = {
    {1,
     "CREATE TABLE queues (name TEXT NOT NULL, id INTEGER PRIMARY KEY, attributes TEXT, data BLOB, score REAL);"
     "CREATE TABLE plain (b TEXT, a TEXT);"
     "CREATE TABLE secret_versions (version_id TEXT, secret_string TEXT, secret_binary BLOB);"},
};

// What the rows declare of these tables.
constexpr std::string_view kQueuesJson[] = {"attributes"};
constexpr std::string_view kSecretsMasked[] = {"secret_string", "secret_binary"};
constexpr kit::ConsoleCollection kQueues{.table = "queues", .json_columns = kQueuesJson};
constexpr kit::ConsoleCollection kPlain{.table = "plain"};
constexpr kit::ConsoleCollection kSecretVersions{.table = "secret_versions", .masked_columns = kSecretsMasked};

class CollectionRows : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto db = store->db("demo", kMigrations);
        ASSERT_TRUE(db) << db.error().display();
        auto ok = (*db)->with_transaction([](core::sqlite::Connection& c) -> core::Result<bool> {
            for (int i = 60; i >= 1; --i) {
                auto r = c.execute("INSERT INTO queues (id, name, attributes, data, score) VALUES (?1, ?2, ?3, ?4, ?5)",
                                   static_cast<std::int64_t>(i), "q" + std::to_string(i),
                                   i == 1 ? std::string(R"({"b":1,"a":[true]})") : std::string("not json"),
                                   core::sqlite::blob(std::string("\x00\xff", 2)), 1.5);
                if (!r) return core::fail(r.error());
            }
            auto p = c.execute("INSERT INTO plain (b, a) VALUES ('x', 'y'), ('z', 'w')");
            if (!p) return core::fail(p.error());
            return true;
        });
        ASSERT_TRUE(ok) << ok.error().display();
        raw = store->raw_connection("demo");
        ASSERT_TRUE(raw);
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<core::store::RawConnection> raw;
};

TEST_F(CollectionRows, PagesInKeyOrderWithTheTotal) {
    auto first = collection_rows_query(kQueues, std::nullopt, raw, 0);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->starts_with(
        R"({"limit":50,"offset":0,"records":[{"attributes":{"a":[true],"b":1},"data":{"base64":"AP8=","bytes":2},"id":1,"name":"q1","score":1.5},)"))
        << first->substr(0, 200);
    EXPECT_TRUE(first->ends_with(R"(],"total":60})"));
    auto second = collection_rows_query(kQueues, std::nullopt, raw, 50);
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(R"("id":51,)"), std::string::npos);
    EXPECT_NE(second->find(R"("attributes":"not json")"), std::string::npos);
    EXPECT_EQ(second->find(R"("id":50,)"), std::string::npos);
}

TEST_F(CollectionRows, FiltersByBoundValue) {
    auto hit = collection_rows_query(kQueues, std::pair<std::string, std::string>{"name", "q7"}, raw, 0);
    ASSERT_TRUE(hit);
    EXPECT_NE(hit->find(R"("id":7,)"), std::string::npos);
    EXPECT_TRUE(hit->ends_with(R"("total":1})"));
    auto sneaky = collection_rows_query(kQueues, std::pair<std::string, std::string>{"name", "x' OR '1'='1"}, raw, 0);
    ASSERT_TRUE(sneaky);
    EXPECT_EQ(*sneaky, R"({"limit":50,"offset":0,"records":[],"total":0})");
}

TEST_F(CollectionRows, UnknownFieldAndTable) {
    auto bad = collection_rows_query(kQueues, std::pair<std::string, std::string>{"nope", "1"}, raw, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().code, "InvalidArgument");
    EXPECT_EQ(bad.error().message, "Unknown filter field");
    // A quoted name stays one identifier: no table of that name, no injection.
    auto missing = collection_rows_query(kit::ConsoleCollection{.table = "queues\"; DROP TABLE queues; --"}, std::nullopt, raw, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 500);
    EXPECT_EQ(missing.error().code, "InternalFailure");
    EXPECT_TRUE(missing.error().message.starts_with("storage error: ")) << missing.error().message;
    EXPECT_TRUE(collection_rows_query(kQueues, std::nullopt, raw, 0));
}

TEST_F(CollectionRows, TablesWithoutAKeyAreOrderedByRowid) {
    auto rows = collection_rows_query(kPlain, std::nullopt, raw, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, R"({"limit":50,"offset":0,"records":[{"a":"y","b":"x"},{"a":"w","b":"z"}],"total":2})");
}

TEST_F(CollectionRows, SecretValuesShowOnlyTheirSize) {
    auto db = store->db("demo", kMigrations);
    ASSERT_TRUE(db);
    auto ok = (*db)->with_transaction([](core::sqlite::Connection& c) {
        return c.execute("INSERT INTO secret_versions VALUES ('v1', 'hunter2', NULL), ('v2', NULL, ?1)",
                         core::sqlite::blob(std::string("\x00\x01\x02", 3)));
    });
    ASSERT_TRUE(ok) << ok.error().display();
    auto rows = collection_rows_query(kSecretVersions, std::nullopt, raw, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->find("hunter2"), std::string::npos);
    EXPECT_EQ(*rows, R"({"limit":50,"offset":0,"records":[)"
                     R"({"secret_binary":null,"secret_string":{"bytes":7,"hidden":true},"version_id":"v1"},)"
                     R"({"secret_binary":{"bytes":3,"hidden":true},"secret_string":null,"version_id":"v2"}],"total":2})");
}

TEST_F(CollectionRows, DeclaredOrderAndLeftOutColumns) {
    constexpr std::string_view order[] = {"b"};
    constexpr std::string_view hidden[] = {"a"};
    auto rows = collection_rows_query(kit::ConsoleCollection{.table = "plain", .key_order = order}, std::nullopt, raw, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, R"({"limit":50,"offset":0,"records":[{"a":"y","b":"x"},{"a":"w","b":"z"}],"total":2})");
    auto reversed = collection_rows_query(kit::ConsoleCollection{.table = "plain", .key_order = std::span(hidden)},
                                          std::nullopt, raw, 0);
    ASSERT_TRUE(reversed);
    EXPECT_EQ(*reversed, R"({"limit":50,"offset":0,"records":[{"a":"w","b":"z"},{"a":"y","b":"x"}],"total":2})");
    auto without = collection_rows_query(kit::ConsoleCollection{.table = "plain", .hidden_columns = hidden},
                                         std::nullopt, raw, 0);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, R"({"limit":50,"offset":0,"records":[{"b":"x"},{"b":"z"}],"total":2})");
    // Only the declared columns are JSON: the same text elsewhere stays text.
    auto plain_queues = collection_rows_query(kit::ConsoleCollection{.table = "queues"},
                                              std::pair<std::string, std::string>{"name", "q1"}, raw, 0);
    ASSERT_TRUE(plain_queues);
    EXPECT_NE(plain_queues->find(R"("attributes":"{\"b\":1,\"a\":[true]}")"), std::string::npos) << *plain_queues;
}

// A row of the test's own, with a collection, beside one without.
constexpr kit::ConsoleCollection kDemoCollections[] = {{.table = "queues", .json_columns = kQueuesJson},
                                                       {.table = "plain"}};
constexpr kit::ServiceRow kDemoRow{.name = "demo", .rank = 1, .collections = kDemoCollections};
constexpr kit::ServiceRow kBareRow{.name = "bare", .rank = 2};

TEST_F(CollectionRows, TheCatalogueListsWhatRowsDeclare) {
    Catalogue catalogue({&kBareRow, &kDemoRow});
    auto listed = resources_catalogue(catalogue);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"({"services":[{"collections":["queues","plain"],"service":"demo"}]})");
    EXPECT_EQ(find_collection(catalogue, "demo", "plain"), &kDemoCollections[1]);
    EXPECT_EQ(find_collection(catalogue, "demo", "secret_versions"), nullptr);
    EXPECT_EQ(find_collection(catalogue, "bare", "queues"), nullptr);
}

TEST_F(CollectionRows, TheEndpointChecksInOrder) {
    Catalogue catalogue({&kBareRow, &kDemoRow});
    struct Case {
        std::string_view service, table, query;
        int status;
        std::string_view message;
    } cases[] = {
        {"demo", "secret_versions", "", 404, "Unknown resource collection"},
        {"bare", "queues", "offset=x", 404, "Unknown resource collection"},
        {"demo", "plain", "offset=-1", 400, "Invalid offset"},
        {"demo", "plain", "offset=4294967296", 400, "Invalid offset"},
        {"demo", "plain", "offset=", 400, "Invalid offset"},
        {"demo", "plain", "field=a", 400, "Both field and value are required"},
        {"demo", "plain", "offset=1&value=", 400, "Both field and value are required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + "/" + std::string(c.table) + "?" + std::string(c.query));
        auto read = collection_read(catalogue, store.get(), c.service, c.table, c.query);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().status, c.status);
        EXPECT_EQ(read.error().body, R"({"message":")" + std::string(c.message) + R"("})");
    }
    auto none = collection_read(catalogue, nullptr, "demo", "plain", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().body, R"({"message":"Service is not initialized"})");

    auto read = collection_read(catalogue, store.get(), "demo", "queues", "offset=x&field=name&value=q3&offset=%2B1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->offset, 1u);
    ASSERT_TRUE(read->filter);
    EXPECT_EQ(read->filter->second, "q3");
    auto page = collection_rows_answer(
        collection_rows_query(*read->collection, read->filter, read->connection, read->offset));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, R"({"limit":50,"offset":1,"records":[],"total":1})");
    auto failed = collection_rows_answer(core::fail(core::AwsError::sender_error(1000, "X", "odd")));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"message":"odd"})");
}

TEST_F(CollectionRows, MaskedOnlyOnTheRowsThatSayAndNeverAFilter) {
    auto db = store->db("demo", kMigrations);
    ASSERT_TRUE(db);
    auto ok = (*db)->with_transaction([](core::sqlite::Connection& c) {
        return c.execute("INSERT INTO plain (b, a) VALUES ('SecureString', 'hunter2'), ('String', 'shown')");
    });
    ASSERT_TRUE(ok) << ok.error().display();
    static constexpr std::string_view masked[] = {"a"};
    constexpr kit::ConsoleCollection params{.table = "plain", .masked_columns = masked, .masked_when = {"b", "SecureString"}};
    auto rows = collection_rows_query(params, std::nullopt, raw, 2);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, R"({"limit":50,"offset":2,"records":[{"a":{"bytes":7,"hidden":true},"b":"SecureString"},)"
                     R"({"a":"shown","b":"String"}],"total":4})");
    // A filter on a masked column would confirm a guessed secret by its count.
    for (auto value : {"hunter2", "shown"}) {
        auto refused = collection_rows_query(params, std::pair<std::string, std::string>{"a", value}, raw, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 400);
        EXPECT_EQ(refused.error().message, "Unknown filter field");
    }
}

constexpr kit::ServiceRow kSecondRow{.name = "second", .rank = 3, .collections = kDemoCollections, .console_position = 1};
constexpr kit::ServiceRow kFirstRow{.name = "first", .rank = 4, .collections = kDemoCollections, .console_position = 2};

TEST_F(CollectionRows, TheCatalogueFollowsTheRowsPositionsAndPathsAreDecoded) {
    Catalogue catalogue({&kFirstRow, &kBareRow, &kDemoRow, &kSecondRow});
    EXPECT_EQ(resources_catalogue(catalogue).body,
              R"({"services":[{"collections":["queues","plain"],"service":"second"},)"
              R"({"collections":["queues","plain"],"service":"first"},)"
              R"({"collections":["queues","plain"],"service":"demo"}]})");
    auto read = collection_read(catalogue, store.get(), "de%6Do", "pl%61in", "");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->collection, &kDemoCollections[1]);
    auto bare_plus = collection_read(catalogue, store.get(), "demo", "plain", "offset=+50");
    ASSERT_FALSE(bare_plus);
    EXPECT_EQ(bare_plus.error().status, 400);
}

}  // namespace
}  // namespace velk::server::inspection
