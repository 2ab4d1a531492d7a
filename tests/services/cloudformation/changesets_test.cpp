#include "services/cloudformation/changesets.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/cloudformation/fake_services.h"
#include "services/cloudformation/generated_shapes.h"
#include "services/cloudformation/stack_store.h"

#include <gtest/gtest.h>

#include <functional>

namespace velk::cloudformation {
namespace changesets_test {

// The fake services, with a hook run on every call.
class HookedServices : public fakes::Services {
public:
    std::function<void(std::string_view)> on_call;
    core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view service, std::string_view op,
                                 bj::value input) override {
        if (on_call) on_call(op);
        return fakes::Services::call(ctx, service, op, std::move(input));
    }
};

class ChangeSets : public ::testing::Test {
protected:
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<HookedServices> services = std::make_shared<HookedServices>();
    Backend backend;
    core::RequestContext ctx;

    void SetUp() override {
        backend.db = *store->db("cloudformation", stack_store::migrations());
        backend.caller = services;
        backend.check_saves = true;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
    }
    static std::string queue(std::string_view name) {
        return R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":")" + std::string(name) + R"("}}}})";
    }
    gen::CreateChangeSetOutput create(std::string stack, std::string name, std::string body,
                                      std::optional<std::string> type = std::nullopt) {
        gen::CreateChangeSetInput in;
        in.stack_name = std::move(stack);
        in.change_set_name = std::move(name);
        in.template_body = std::move(body);
        in.change_set_type = std::move(type);
        auto out = create_change_set(backend, ctx, std::move(in));
        EXPECT_TRUE(out) << out.error().message;
        return out ? *out : gen::CreateChangeSetOutput{};
    }
    std::string execute(std::string name_or_id, bool disable_rollback = false) {
        gen::ExecuteChangeSetInput in;
        in.change_set_name = std::move(name_or_id);
        in.disable_rollback = disable_rollback;
        auto r = execute_change_set(backend, ctx, in);
        return r ? "ok" : r.error().code + ": " + r.error().message;
    }
    gen::DescribeChangeSetOutput describe(std::string name_or_id) {
        gen::DescribeChangeSetInput in;
        in.change_set_name = std::move(name_or_id);
        auto r = describe_change_set(backend, ctx, in);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : gen::DescribeChangeSetOutput{};
    }
    std::string stack_status(std::string key) {
        auto s = load_stack(*backend.db, ctx, key);
        return s ? s->status : "error: " + s.error().message;
    }
};

TEST_F(ChangeSets, ACreateSetBuildsTheStackFromReviewInProgress) {
    auto out = create("s", "cs1", queue("q1"));
    EXPECT_TRUE(out.id->starts_with("arn:aws:cloudformation:us-east-1:123456789012:changeSet/cs1/")) << *out.id;
    EXPECT_EQ(stack_status("s"), "REVIEW_IN_PROGRESS");
    EXPECT_TRUE(services->queues.empty());
    EXPECT_EQ(execute(*out.id), "ok");
    EXPECT_EQ(stack_status("s"), "CREATE_COMPLETE");
    EXPECT_EQ(services->queues, std::set<std::string>{"q1"});
    EXPECT_EQ(describe("cs1").execution_status, "EXECUTE_COMPLETE");
}

TEST_F(ChangeSets, ChangeSetIdsFollowThePartitionOfTheRegion) {
    ctx.region = "cn-north-1";
    EXPECT_TRUE(create("s", "cs", queue("q")).id->starts_with("arn:aws-cn:cloudformation:cn-north-1:"));
}

TEST_F(ChangeSets, ADeletedStackIsNotBroughtBackThroughAnOldSet) {
    create("s", "first", queue("q1"));
    ASSERT_EQ(execute("first"), "ok");
    auto later = create("s", "later", queue("q2"));
    gen::DeleteStackInput del;
    del.stack_name = "s";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    auto id = load_stack(*backend.db, ctx, *later.stack_id)->id;
    EXPECT_EQ(execute(*later.id), "ValidationError: Stack is in DELETE_COMPLETE state; delete it before recreating");
    EXPECT_EQ(stack_status(id), "DELETE_COMPLETE");
    EXPECT_TRUE(services->queues.empty());
    EXPECT_EQ(describe(*later.id).execution_status, "AVAILABLE");
}

TEST_F(ChangeSets, AStoreErrorDuringTheRunStillMarksTheSetFailed) {
    auto out = create("s", "cs", queue("q1"));
    // Once provisioning has started, the store refuses every document that
    // still shows the set running: the run ends on a store error.
    services->on_call = [&](std::string_view op) {
        if (op != "CreateQueue") return;
        (void)backend.db->with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
            auto r = c.execute(
                "CREATE TRIGGER IF NOT EXISTS refuse_running BEFORE UPDATE ON stacks "
                "WHEN instr(NEW.body, '\"EXECUTE_IN_PROGRESS\"') > 0 BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
            if (!r) return core::fail(std::move(r.error()));
            return {};
        });
    };
    std::string r = execute(*out.id);
    EXPECT_NE(r.find("disk on fire"), std::string::npos) << r;
    // The set can be deleted afterwards.
    EXPECT_EQ(describe("cs").execution_status, "EXECUTE_FAILED");
    gen::DeleteChangeSetInput del;
    del.change_set_name = "cs";
    EXPECT_TRUE(delete_change_set(backend, ctx, del));
}

TEST_F(ChangeSets, DeleteChangeSetIgnoresWhatIsNotThere) {
    gen::DeleteChangeSetInput del;
    del.change_set_name = "none";
    EXPECT_TRUE(delete_change_set(backend, ctx, del));
    del.stack_name = "no-stack";
    EXPECT_TRUE(delete_change_set(backend, ctx, del));
}

TEST_F(ChangeSets, WithoutAStackTheFirstStackInNameOrderWins) {
    create("b", "cs", queue("qb"));
    create("a", "cs", queue("qa"));
    EXPECT_EQ(describe("cs").stack_name, "a");
}

TEST_F(ChangeSets, ChangeSetNames) {
    EXPECT_TRUE(is_valid_change_set_name("my_change-1"));
    EXPECT_FALSE(is_valid_change_set_name("my.change"));
    EXPECT_FALSE(is_valid_change_set_name(""));
}

}  // namespace changesets_test
}  // namespace velk::cloudformation
