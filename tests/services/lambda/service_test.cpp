// The Lambda service over a store: the upgrade of a database of the first
// schema and the settling of invocations a restart interrupted.
#include "services/lambda/service.h"

#include "core/request.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/operations.h"
#include "services/lambda/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <tuple>

using namespace velk;

namespace {

struct LambdaScratchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velk-lambda-test-" + core::new_uuid_string());
    ~LambdaScratchDir() { std::filesystem::remove_all(path); }
};


TEST(LambdaService, UpgradesTheFirstSchemaAndSettlesInterruptedInvocations) {
    LambdaScratchDir dir;
    {
        auto store = core::store::Store::open(dir.path, false);
        ASSERT_TRUE(store) << store.error().display();
        // A database made by the first schema alone, with work in flight.
        auto db = (*store)->db("lambda", lambda::storage::migrations().first(1));
        ASSERT_TRUE(db) << db.error().display();
        auto r = (*db)->with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
            for (auto [id, state] : {std::pair{"a", "running"}, std::pair{"b", "queued"}}) {
                auto n = c.execute("INSERT INTO invocations (id, arn, job, state, attempts, due, created) "
                                   "VALUES (?1, 'arn:aws:lambda:us-east-1:1:function:f', '{}', ?2, 2, 7, 1)",
                                   std::string_view(id), std::string_view(state));
                if (!n) return core::fail(std::move(n.error()));
            }
            return {};
        });
        ASSERT_TRUE(r) << r.error().display();
    }
    auto store = core::store::Store::open(dir.path, false);
    ASSERT_TRUE(store) << store.error().display();
    auto svc = lambda::LambdaService::create(**store);
    ASSERT_TRUE(svc) << svc.error().display();
    auto rows = (*svc)->db().with_transaction([](core::sqlite::Connection& c) {
        return c.query_all<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>>(
            "SELECT id, state, origin, attempts, due FROM invocations ORDER BY id");
    });
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    // Rows of the first schema count as asynchronous: a running one is queued
    // again with its attempts and due time.
    EXPECT_EQ((*rows)[0], std::make_tuple(std::string("a"), std::string("queued"), std::string("async"), 2L, 7L));
    EXPECT_EQ((*rows)[1], std::make_tuple(std::string("b"), std::string("queued"), std::string("async"), 2L, 7L));
    auto mappings = (*svc)->db().with_transaction(
        [](core::sqlite::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM event_source_mappings"); });
    ASSERT_TRUE(mappings);
    EXPECT_EQ(mappings->value_or(-1), 0);

    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = "1";
    auto listing = lambda::service::list_invocations(**svc, ctx);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->as_object().at("invocations").as_array().size(), 2u);
    ctx.account_id = "2";
    listing = lambda::service::list_invocations(**svc, ctx);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->as_object().at("invocations").as_array().empty());
}


// A service over an in-memory store, called as account 123456789012 in
// us-east-1.
class LambdaInMemory : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto created = lambda::LambdaService::create(*store);
        ASSERT_TRUE(created) << created.error().display();
        svc = std::move(*created);
        ctx.region = "us-east-1";
        ctx.account_id = "123456789012";
        ctx.request_id = "req";
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<lambda::LambdaService> svc;
    core::RequestContext ctx;
};


TEST_F(LambdaInMemory, OperationsByNameOnBuiltRequests) {
    struct Case {
        const char* operation;
        const char* input;
        std::uint16_t status;  // 0: success
        const char* expected;  // the answer's JSON text, or the error message
    };
    const Case cases[] = {
        {"invoke", "{}", 400, "Could not find operation invoke for this service"},
        {"Invoke ", "{}", 400, "Could not find operation Invoke  for this service"},
        {"", "{}", 400, "Could not find operation  for this service"},
        {"GetAccountSettings", "{}", 501, "velk does not implement lambda:GetAccountSettings yet"},
        {"CreateAlias", R"({"FunctionName":"f","Name":5,"FunctionVersion":"1"})", 400,
         "Start of structure or map found where not expected: Name must be a string"},
        {"CreateAlias", R"({"FunctionName":"f","Name":"live","FunctionVersion":"1"})", 501,
         "velk does not implement lambda:CreateAlias yet"},
        {"CreateFunction", R"({"FunctionName":"f","Role":"r","Code":{"ZipFile":"QUJD"},"Timeout":7})", 0, nullptr},
        {"ListTags", R"({"Resource":"f"})", 0, R"({"Tags":{}})"},
        {"TagResource", R"({"Resource":"f","Tags":{"k":"v"}})", 0, "{}"},
        {"DeleteFunction", R"({"FunctionName":"f"})", 0, R"({"StatusCode":204})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.input);
        auto out = lambda::model::call_operation(*svc, ctx, c.operation, *protocol::json::parse(c.input));
        if (c.status != 0) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().status, c.status);
            EXPECT_EQ(out.error().message, c.expected);
        } else {
            ASSERT_TRUE(out) << out.error().display();
            if (c.expected) {
                EXPECT_EQ(protocol::json::write(*out), c.expected);
            }
            else EXPECT_EQ(out->as_object().at("CodeSize").as_int64(), 3);
        }
    }
}

TEST_F(LambdaInMemory, ConcurrentChangesNeverLoseEachOther) {
    auto created = lambda::model::call_operation(*svc, ctx, "CreateFunction",
                                                 *protocol::json::parse(R"({"FunctionName":"f","Role":"r","Code":{}})"));
    ASSERT_TRUE(created) << created.error().display();
    std::string revision(created->as_object().at("RevisionId").as_string());

    // Updates guarded by the same revision: exactly one wins, the others see
    // the revision it drew. Permissions with one statement id: one is added.
    constexpr int kThreads = 8;
    std::atomic<int> updated{0}, stale{0}, added{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            lambda::model::UpdateFunctionConfigurationRequest update;
            update.function_name = "f";
            update.revision_id = revision;
            update.timeout = 10 + i;
            auto u = lambda::service::update_function_configuration(*svc, ctx, update);
            if (u) ++updated;
            else if (u.error().status == 412) ++stale;
            lambda::model::AddPermissionRequest permission;
            permission.function_name = "f";
            permission.statement_id = "one";
            permission.action = "lambda:InvokeFunction";
            permission.principal = "sns.amazonaws.com";
            auto p = lambda::service::add_permission(*svc, ctx, permission);
            if (p) ++added;
            else if (p.error().status == 409) ++conflicts;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(updated.load(), 1);
    EXPECT_EQ(stale.load(), kThreads - 1);
    EXPECT_EQ(added.load(), 1);
    EXPECT_EQ(conflicts.load(), kThreads - 1);
}

}  // namespace
