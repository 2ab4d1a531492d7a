// A service added in a test from only its generated model
// (tools/shapes/test_logs.json), its row, its storage and one handler: the
// service base and the generated rows make the rest. Its one handler answers,
// every other operation of the model answers 501, names outside the model
// are InvalidAction, and the in-process doorway reaches it as HTTP does.
#include "core/sqlite.h"
#include "core/store.h"
#include "kit/entry.h"
#include "kit/row.h"
#include "kit/service_base.h"
#include "protocol/generated_logs_operations.h"
#include "protocol/generated_logs_shapes.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velk::testgen::logs::standin {

namespace bj = boost::json;
namespace pkit = velk::kit;

class Standin;

constexpr kit::ServiceRow kRow{.name = "standin", .rank = 990, .protocol = kit::WireProtocol::aws_json_1_1};

constexpr core::store::Migration kMigrations[] = {{1, "CREATE TABLE groups (name TEXT PRIMARY KEY)"}};
std::span<const core::store::Migration> migrations() { return kMigrations; }
core::Result<void> clear(core::sqlite::Connection& db) { return db.exec("DELETE FROM groups"); }
constexpr kit::Storage kStorage{&migrations, &clear};

core::Result<DescribeLogGroupsResponse> describe_log_groups(Standin& s, const core::RequestContext& ctx,
                                                            DescribeLogGroupsRequest req);

constexpr pkit::Operation<Standin> kRows[] = {pkit::op<describe_log_groups>("DescribeLogGroups")};
constexpr auto kOperations = pkit::with_rows(model_operations<Standin>, kRows);
constexpr pkit::Table<Standin> kTable{kRow.name, kOperations};
constexpr pkit::JsonOptions kJson{.version = kRow.json_version()};
constexpr kit::Entry<Standin> kEntry = kit::json_entry<kTable, kJson>();

class Standin final : public kit::ServiceBase<Standin> {
public:
    explicit Standin(std::shared_ptr<core::store::ServiceDb> db) : ServiceBase(kRow, kStorage, kEntry, std::move(db)) {}
};

core::Result<DescribeLogGroupsResponse> describe_log_groups(Standin& s, const core::RequestContext&,
                                                            DescribeLogGroupsRequest req) {
    auto names = s.db().with_transaction([&](core::sqlite::Connection& db) {
        return db.query_all<std::string>("SELECT name FROM groups WHERE name >= ?1 ORDER BY name",
                                         req.log_group_name_prefix.value_or(""));
    });
    if (!names) return core::fail(std::move(names.error()));
    DescribeLogGroupsResponse out;
    for (auto& n : *names) {
        LogGroup group;
        group.log_group_name = std::move(n);
        out.log_groups.push_back(std::move(group));
    }
    return out;
}

class StandinService : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = core::store::Store::new_ephemeral();
        auto made = kit::open_service<Standin>(*store_, kRow, kStorage);
        ASSERT_TRUE(made) << made.error().display();
        service_ = *made;
        auto added = service_->db().with_transaction(
            [](core::sqlite::Connection& db) { return db.exec("INSERT INTO groups VALUES ('a'), ('b')"); });
        ASSERT_TRUE(added) << added.error().display();
        ctx_.account_id = "123456789012";
        ctx_.region = "eu-west-1";
        ctx_.request_id = "r-1";
    }

    core::Response over_http(std::string_view operation, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", "Logs_20140328." + std::string(operation));
        req.body = std::move(body);
        return service_->handle(ctx_, req).value();
    }

    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<Standin> service_;
    core::RequestContext ctx_;
};

TEST_F(StandinService, ItsHandlerAnswersInProcessAsOverHttp) {
    auto inproc = service_->call(ctx_, "DescribeLogGroups", bj::parse(R"({"logGroupNamePrefix":"b"})"));
    ASSERT_TRUE(inproc) << inproc.error().display();
    EXPECT_EQ(*inproc, bj::parse(R"({"logGroups":[{"logGroupName":"b"}]})"));
    auto wire = over_http("DescribeLogGroups", R"({"logGroupNamePrefix":"b"})");
    EXPECT_EQ(wire.status, 200);
    EXPECT_EQ(bj::parse(wire.body), *inproc);
}

TEST_F(StandinService, EveryOtherOperationOfTheModelAnswers501) {
    EXPECT_EQ(kOperations.size(), 113u);
    auto inproc = service_->call(ctx_, "CreateLogGroup", bj::parse(R"({"logGroupName":"c"})"));
    ASSERT_FALSE(inproc);
    EXPECT_EQ(inproc.error().status, 501);
    EXPECT_EQ(inproc.error().code, "NotImplemented");
    auto wire = over_http("CreateLogGroup", R"({"logGroupName":"c"})");
    EXPECT_EQ(wire.status, 501);
    EXPECT_NE(wire.body.find(inproc.error().message), std::string::npos) << wire.body;
}

TEST_F(StandinService, ReadsItsInputBeforeAnswering) {
    auto inproc = service_->call(ctx_, "DescribeLogGroups", bj::parse(R"({"limit":"many"})"));
    ASSERT_FALSE(inproc);
    EXPECT_EQ(inproc.error().status, 400);
    auto wire = over_http("DescribeLogGroups", R"({"limit":"many"})");
    EXPECT_EQ(wire.status, 400);
    EXPECT_NE(wire.body.find(inproc.error().message), std::string::npos) << wire.body;
}

TEST_F(StandinService, NamesOutsideTheModelAreInvalidAction) {
    auto inproc = service_->call(ctx_, "CreateWidget", bj::object());
    ASSERT_FALSE(inproc);
    EXPECT_EQ(inproc.error().code, "InvalidAction");
    EXPECT_EQ(over_http("CreateWidget", "{}").status, inproc.error().status);
}

TEST_F(StandinService, ResetEmptiesItsStorage) {
    ASSERT_TRUE(service_->reset());
    auto inproc = service_->call(ctx_, "DescribeLogGroups", bj::object());
    ASSERT_TRUE(inproc) << inproc.error().display();
    EXPECT_EQ(*inproc, bj::value(bj::object()));
}

}  // namespace velk::testgen::logs::standin
