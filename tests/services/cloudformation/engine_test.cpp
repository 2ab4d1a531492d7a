#include "services/cloudformation/engine.h"

#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"
#include "support/json_text.h"
#include "services/cloudformation/fake_services.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace velk::cloudformation {
namespace {

using test_support::js;
using fakes::refuse;
using fakes::Services;

class EngineTest : public ::testing::Test {
protected:
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<core::store::ServiceDb> db;
    Services services;
    core::RequestContext ctx;

    void SetUp() override {
        db = *store->db("cloudformation", stack_store::migrations());
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
    }

    StackState create(std::string name, std::string_view body, std::string on_failure = "ROLLBACK",
                      std::vector<ParameterInput> params = {}) {
        auto tmpl = templates::parse_template(body);
        EXPECT_TRUE(tmpl) << (tmpl ? "" : tmpl.error().message);
        StackState s;
        s.name = name;
        s.id = new_stack_id(ctx, name);
        s.status = "CREATE_IN_PROGRESS";
        s.template_ = *tmpl;
        s.parameters = *parse_stack_parameters(*tmpl, params, nullptr);
        s.on_failure = on_failure;
        EXPECT_TRUE(save_stack(*db, ctx, s));
        SavedVersions checking(true);
        Engine e{*db, services, {}};
        auto outcome = provision_resources(e, ctx, s);
        EXPECT_TRUE(finish_create(e, ctx, s, outcome, s.on_failure));
        return s;
    }
    void update(StackState& s, std::string_view body, std::vector<ParameterInput> params = {}) {
        auto tmpl = templates::parse_template(body);
        ASSERT_TRUE(tmpl) << tmpl.error().message;
        auto values = parse_stack_parameters(*tmpl, params, &s.parameters);
        ASSERT_TRUE(values);
        SavedVersions checking(true);
        Engine e{*db, services, {}};
        ASSERT_TRUE(run_stack_update(e, ctx, s, *tmpl, *values, s.tags, false));
    }
    std::vector<std::string> events(const StackState& s) {
        auto stored = stack_store::read_events(*db, s.id);
        std::vector<std::string> out;
        for (const auto& e : *stored) out.push_back(e.logical_id + " " + e.status);
        return out;
    }
};

constexpr std::string_view kTwo = R"({"Resources":{
    "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa","DelaySeconds":1}},
    "B":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":{"Fn::GetAtt":["A","QueueName"]}}}},
  "Outputs":{"Url":{"Value":{"Ref":"A"},"Export":{"Name":"shared-url"}},"Topic":{"Value":{"Ref":"B"},"Description":"t"}}})";

TEST_F(EngineTest, CreationSucceedsWithEventsOutputsAndExports) {
    auto s = create("s", kTwo);
    EXPECT_EQ(s.status, "CREATE_COMPLETE");
    ASSERT_EQ(s.resources.size(), 2u);
    EXPECT_EQ(s.resources[1].physical_id, "arn:aws:sns:us-east-1:123456789012:qa");
    EXPECT_EQ(s.resources[0].status, "CREATE_COMPLETE");
    ASSERT_EQ(s.outputs.size(), 2u);
    EXPECT_EQ(s.outputs[0].key, "Topic");
    EXPECT_EQ(s.outputs[1].export_name, std::optional<std::string>("shared-url"));
    EXPECT_EQ(s.outputs[1].value, "https://sqs.us-east-1.amazonaws.com/123456789012/qa");
    EXPECT_EQ(events(s), (std::vector<std::string>{"s CREATE_IN_PROGRESS", "A CREATE_IN_PROGRESS", "A CREATE_COMPLETE",
                                                   "B CREATE_IN_PROGRESS", "B CREATE_COMPLETE", "s CREATE_COMPLETE"}));
    auto exports = collect_account_exports(*db, ctx, "");
    ASSERT_TRUE(exports);
    EXPECT_EQ(exports->at("shared-url"), s.outputs[1].value);
    // A second stack exporting the same name rolls back.
    auto clash = create("t", R"({"Resources":{},"Outputs":{"O":{"Value":"v","Export":{"Name":"shared-url"}}}})");
    EXPECT_EQ(clash.status, "ROLLBACK_COMPLETE");
    EXPECT_EQ(clash.reason, std::optional<std::string>("ValidationError: Export name shared-url is already exported by stack s"));
}

TEST_F(EngineTest, CreationFailureByOnFailure) {
    constexpr std::string_view body = R"({"Resources":{
        "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}},
        "F":{"Type":"AWS::Lambda::Function","DependsOn":"A","Properties":{"Code":"x"}}}})";
    auto rolled = create("r", body);
    EXPECT_EQ(rolled.status, "ROLLBACK_COMPLETE");
    EXPECT_EQ(rolled.reason, std::optional<std::string>("ValidationError: AWS::Lambda::Function requires Code"));
    EXPECT_TRUE(rolled.resources.empty());
    EXPECT_TRUE(services.queues.empty());
    // The resource whose creation failed has its own events, and leaves the
    // stack like any other, without a call to a service that never had it.
    EXPECT_EQ(events(rolled), (std::vector<std::string>{"r CREATE_IN_PROGRESS", "A CREATE_IN_PROGRESS", "A CREATE_COMPLETE",
                                                        "F CREATE_IN_PROGRESS", "F CREATE_FAILED",
                                                        "r ROLLBACK_IN_PROGRESS", "F DELETE_IN_PROGRESS", "F DELETE_COMPLETE",
                                                        "A DELETE_IN_PROGRESS", "A DELETE_COMPLETE",
                                                        "r ROLLBACK_COMPLETE"}));
    auto stored = stack_store::read_events(*db, rolled.id);
    std::vector<std::optional<std::string>> reasons;
    for (const auto& e : *stored)
        if (e.logical_id == "F") reasons.push_back(e.reason);
    const std::optional<std::string> why("ValidationError: AWS::Lambda::Function requires Code");
    EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{std::nullopt, why, why, std::nullopt}));

    auto kept = create("k", body, "DO_NOTHING");
    EXPECT_EQ(kept.status, "CREATE_FAILED");
    ASSERT_EQ(kept.resources.size(), 2u);
    EXPECT_EQ(kept.resources[0].status, "CREATE_COMPLETE");
    EXPECT_EQ(kept.resources[1].status, "CREATE_FAILED");
    EXPECT_EQ(kept.resources[1].reason, why);
    EXPECT_EQ(kept.resources[1].physical_id, "");
    EXPECT_TRUE(services.queues.contains("qa"));
    // Deleting the stack later makes no call for the resource that never was.
    services.log.clear();
    Engine e{*db, services, {}};
    ASSERT_TRUE(delete_stack_resources_loop(e, ctx, kept, {}, false));
    EXPECT_EQ(services.log, std::vector<std::string>{"sqs:DeleteQueue"});
    EXPECT_TRUE(kept.resources.empty());

    auto deleted = create("d", body, "DELETE");
    EXPECT_EQ(deleted.status, "DELETE_COMPLETE");
    EXPECT_FALSE(deleted.reason);
    EXPECT_TRUE(deleted.resources.empty());
    EXPECT_TRUE(services.queues.empty());
}

TEST_F(EngineTest, ServiceRefusingACreationFailsThatResource) {
    services.failing = {"CreateTopic"};
    auto s = create("s", R"({"Resources":{"T":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"t"}}}})");
    EXPECT_EQ(s.status, "ROLLBACK_COMPLETE");
    EXPECT_EQ(s.reason, std::optional<std::string>("InvalidParameterValue: InvalidParameterValue said no"));
    EXPECT_EQ(events(s), (std::vector<std::string>{"s CREATE_IN_PROGRESS", "T CREATE_IN_PROGRESS", "T CREATE_FAILED",
                                                   "s ROLLBACK_IN_PROGRESS", "T DELETE_IN_PROGRESS", "T DELETE_COMPLETE",
                                                   "s ROLLBACK_COMPLETE"}));
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sns:DeleteTopic"), 0);
}

TEST_F(EngineTest, ReplacementThatCannotBeCreatedRollsBackWithoutTouchingTheOld) {
    auto s = create("s", R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    services.failing = {"CreateQueue"};
    services.log.clear();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}}}})");
    EXPECT_EQ(s.status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
    ASSERT_EQ(s.resources.size(), 1u);
    EXPECT_EQ(s.resources[0].name, "qa");
    EXPECT_EQ(s.resources[0].status, "UPDATE_COMPLETE");
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sqs:SetQueueAttributes"), 0);
    auto ev = events(s);
    EXPECT_EQ(std::vector<std::string>(ev.end() - 8, ev.end()),
              (std::vector<std::string>{"s UPDATE_IN_PROGRESS", "A UPDATE_IN_PROGRESS", "A UPDATE_FAILED",
                                        "s UPDATE_ROLLBACK_IN_PROGRESS", "A UPDATE_IN_PROGRESS", "A UPDATE_COMPLETE",
                                        "s UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS", "s UPDATE_ROLLBACK_COMPLETE"}));
}

TEST_F(EngineTest, MistypedManagedPolicyRollsBackCleanly) {
    auto s = create("r", R"({"Resources":{"R":{"Type":"AWS::IAM::Role","Properties":{
        "AssumeRolePolicyDocument":{},"ManagedPolicyArns":["arn:aws:iam::aws:policy/typo"]}}}})");
    EXPECT_EQ(s.status, "ROLLBACK_COMPLETE");
    EXPECT_TRUE(s.reason->starts_with("NoSuchEntity: ")) << *s.reason;
    EXPECT_TRUE(services.roles.empty());
}

TEST_F(EngineTest, UpdatesReplacementsRemovalsAndRollback) {
    auto s = create("s", R"({"Resources":{
        "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}},
        "Keep":{"Type":"AWS::SQS::Queue","DeletionPolicy":"Retain","Properties":{"QueueName":"kept"}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    // A's name changes (a replacement); Keep leaves the template (retained).
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}}}})");
    EXPECT_EQ(s.status, "UPDATE_COMPLETE");
    EXPECT_EQ(services.queues, (std::set<std::string>{"kept", "qb"}));
    ASSERT_EQ(s.resources.size(), 1u);
    EXPECT_EQ(s.resources[0].name, "qb");
    auto ev = events(s);
    EXPECT_NE(std::find(ev.begin(), ev.end(), "Keep DELETE_SKIPPED"), ev.end());
    // An unchanged template makes no call.
    services.log.clear();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}}}})");
    EXPECT_EQ(services.log, std::vector<std::string>{});
    // A failed update rolls back to the previous template. Its first call
    // failed, so the queue is as it was and the rollback calls nothing.
    services.failing = {"SetQueueAttributes"};
    services.log.clear();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb","DelaySeconds":5}}}})");
    EXPECT_EQ(s.status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(services.log, std::vector<std::string>{"sqs:SetQueueAttributes"});
    services.failing.clear();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb","DelaySeconds":5}}}})");
    EXPECT_EQ(s.status, "UPDATE_COMPLETE");
}

TEST_F(EngineTest, AReplacedResourceIsDeletedOnlyInTheCleanupStep) {
    auto s = create("s", R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}},
        "Gone":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"gone"}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    std::size_t before = events(s).size();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}}}})");
    EXPECT_EQ(s.status, "UPDATE_COMPLETE");
    EXPECT_EQ(services.queues, std::set<std::string>{"qb"});
    EXPECT_TRUE(services.topics.empty());
    EXPECT_TRUE(s.pending_deletion.empty());
    auto ev = events(s);
    EXPECT_EQ(std::vector<std::string>(ev.begin() + static_cast<std::ptrdiff_t>(before), ev.end()),
              (std::vector<std::string>{"s UPDATE_IN_PROGRESS", "A CREATE_IN_PROGRESS", "A CREATE_COMPLETE",
                                        "s UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", "Gone DELETE_IN_PROGRESS",
                                        "Gone DELETE_COMPLETE", "A DELETE_IN_PROGRESS", "A DELETE_COMPLETE",
                                        "s UPDATE_COMPLETE"}));
}

TEST_F(EngineTest, ARollbackKeepsTheOriginalAndDeletesTheReplacement) {
    auto s = create("s", R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}},
        "Gone":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"gone"}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    const std::string original = s.resources[0].physical_id;
    // A is replaced, Gone dropped, then B fails: nothing of before is lost.
    services.failing = {"CreateTable"};
    services.log.clear();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}},
        "B":{"Type":"AWS::DynamoDB::Table","DependsOn":"A","Properties":{"TableName":"t"}}}})");
    EXPECT_EQ(s.status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
    EXPECT_EQ(services.topics.size(), 1u);
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sqs:DeleteQueue"), 1);  // qb only
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sns:CreateTopic"), 0);
    ASSERT_EQ(s.resources.size(), 2u);
    EXPECT_EQ(s.resources[0].logical_id, "A");
    EXPECT_EQ(s.resources[0].physical_id, original);
    EXPECT_TRUE(s.pending_deletion.empty());
    // The stack is whole again: a later update works from it.
    services.failing.clear();
    update(s, R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa","DelaySeconds":1}},
        "Gone":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"gone"}}}})");
    EXPECT_EQ(s.status, "UPDATE_COMPLETE");
}

TEST_F(EngineTest, AFirstCallThatFailedIsNotCalledAgainByTheRollback) {
    auto s = create("r", R"({"Resources":{"R":{"Type":"AWS::IAM::Role","Properties":{"RoleName":"role",
        "AssumeRolePolicyDocument":{}}},"P":{"Type":"AWS::IAM::Policy","Properties":{"PolicyName":"p",
        "PolicyDocument":{},"Roles":[{"Ref":"R"}]}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    services.log.clear();
    update(s, R"({"Resources":{"R":{"Type":"AWS::IAM::Role","Properties":{"RoleName":"role",
        "AssumeRolePolicyDocument":{},"ManagedPolicyArns":["arn:aws:iam::aws:policy/typo"]}},"P":{"Type":"AWS::IAM::Policy",
        "Properties":{"PolicyName":"p","PolicyDocument":{},"Roles":[{"Ref":"R"}]}}}})");
    EXPECT_EQ(s.status, "UPDATE_ROLLBACK_COMPLETE") << s.reason.value_or("");
    EXPECT_EQ(services.log, std::vector<std::string>{"iam:AttachRolePolicy"});
    EXPECT_EQ(s.resources[0].status, "UPDATE_COMPLETE");
}

TEST_F(EngineTest, RollbackRestoresWhatAFailedUpdateChanged) {
    auto s = create("s", R"({"Resources":{"T":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"t",
        "Subscription":[{"Protocol":"sqs","Endpoint":"old"}]}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    const std::string arn = "arn:aws:sns:us-east-1:123456789012:t";
    EXPECT_EQ(services.subscriptions[arn], std::set<std::string>{"old"});
    // The new subscription is refused after the old one was removed.
    class Once : public ServiceCaller {
    public:
        Services& inner;
        bool refused = false;
        explicit Once(Services& s) : inner(s) {}
        core::Result<bj::value> call(const core::RequestContext& c, std::string_view svc, std::string_view op,
                                     bj::value input) override {
            if (op == "Subscribe" && !refused && input.at("Endpoint").get_string() == "new") {
                refused = true;
                return refuse("InvalidParameter");
            }
            return inner.call(c, svc, op, std::move(input));
        }
    } once(services);
    auto tmpl = templates::parse_template(R"({"Resources":{"T":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"t",
        "Subscription":[{"Protocol":"sqs","Endpoint":"new"}]}}}})");
    Engine e{*db, once, {}};
    ASSERT_TRUE(run_stack_update(e, ctx, s, *tmpl, {}, {}, false));
    EXPECT_EQ(s.status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(s.reason, std::optional<std::string>("InvalidParameter: InvalidParameter said no"));
    EXPECT_EQ(services.subscriptions[arn], std::set<std::string>{"old"});
    EXPECT_EQ(s.resources[0].subscriptions.size(), 1u);
    EXPECT_EQ(s.resources[0].status, "UPDATE_COMPLETE");
}

TEST_F(EngineTest, NestedStacks) {
    services.objects["tpl/child.json"] =
        R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue"}},"Outputs":{"U":{"Value":{"Ref":"Q"}}}})";
    auto parent = create("p", R"({"Resources":{"C":{"Type":"AWS::CloudFormation::Stack",
        "Properties":{"TemplateURL":"https://tpl.s3.amazonaws.com/child.json"}}},
        "Outputs":{"Child":{"Value":{"Fn::GetAtt":["C","Outputs.U"]}}}})");
    ASSERT_EQ(parent.status, "CREATE_COMPLETE") << parent.reason.value_or("");
    ASSERT_EQ(parent.resources.size(), 1u);
    auto child = find_stack(*db, ctx, parent.resources[0].physical_id);
    ASSERT_TRUE(child && *child);
    EXPECT_EQ((*child)->parent_id, parent.id);
    EXPECT_EQ((*child)->root_id, parent.id);
    EXPECT_EQ((*child)->nesting_depth, 1);
    EXPECT_EQ(parent.outputs[0].value, (*child)->outputs[0].value);
    EXPECT_EQ(services.queues.size(), 1u);
    // Deleting the parent deletes the child and its queue.
    Engine e{*db, services, {}};
    ASSERT_TRUE(delete_stack_resources_loop(e, ctx, parent, {}, false));
    auto gone = find_stack(*db, ctx, (*child)->id);
    EXPECT_EQ((*gone)->status, "DELETE_COMPLETE");
    EXPECT_TRUE(services.queues.empty());

    auto missing = create("m", R"({"Resources":{"C":{"Type":"AWS::CloudFormation::Stack",
        "Properties":{"TemplateURL":"s3://tpl/nope.json"}}}})");
    EXPECT_EQ(missing.status, "ROLLBACK_COMPLETE");
    EXPECT_TRUE(missing.reason->starts_with("NoSuchKey: ")) << *missing.reason;
}

// A queue named by a parameter, `depth` nested stacks below the root: a
// rename there is a replacement inside a nested stack.
class NestedUpdates : public EngineTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        services.objects["tpl/leaf.json"] = R"({"Parameters":{"N":{"Type":"String"}},
            "Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":{"Ref":"N"}}}}})";
        services.objects["tpl/mid.json"] = R"({"Parameters":{"N":{"Type":"String"}},
            "Resources":{"L":{"Type":"AWS::CloudFormation::Stack",
            "Properties":{"TemplateURL":"s3://tpl/leaf.json","Parameters":{"N":{"Ref":"N"}}}}}})";
    }
    static std::string root(std::string_view queue, std::string_view after = "") {
        return fmt::format(R"({{"Resources":{{"C":{{"Type":"AWS::CloudFormation::Stack",
            "Properties":{{"TemplateURL":"s3://tpl/{}.json","Parameters":{{"N":"{}"}}}}}}{}}}}})",
                           GetParam() == 1 ? "leaf" : "mid", queue, after);
    }
    // The stacks below `root`, the nearest first.
    std::vector<StackState> below(const StackState& root) {
        auto nested = [](const StackState& s) {
            for (const auto& r : s.resources)
                if (r.resource_type == "AWS::CloudFormation::Stack") return r.physical_id;
            return std::string();
        };
        std::vector<StackState> out;
        std::string id = nested(root);
        for (int i = 0; i < GetParam(); ++i) {
            auto found = find_stack(*db, ctx, id);
            EXPECT_TRUE(found && *found);
            out.push_back(std::move(**found));
            if (i + 1 < GetParam()) id = nested(out.back());
        }
        return out;
    }
    std::vector<std::string> tail(const StackState& s, std::size_t n) {
        auto ev = events(s);
        return {ev.end() - static_cast<std::ptrdiff_t>(std::min(n, ev.size())), ev.end()};
    }
};

// Notes, at every queue deletion, the status the root stack has then.
class WatchingRoot : public ServiceCaller {
public:
    Services& inner;
    core::store::ServiceDb& db;
    std::vector<std::string> seen;
    WatchingRoot(Services& s, core::store::ServiceDb& d) : inner(s), db(d) {}
    core::Result<bj::value> call(const core::RequestContext& c, std::string_view svc, std::string_view op,
                                 bj::value input) override {
        if (op == "DeleteQueue") {
            auto root = find_stack(db, c, "p");
            seen.push_back(root && *root ? (*root)->status : "none");
        }
        return inner.call(c, svc, op, std::move(input));
    }
};

TEST_P(NestedUpdates, ANestedReplacementIsDeletedInTheRootsCleanupStep) {
    auto p = create("p", root("qa"));
    ASSERT_EQ(p.status, "CREATE_COMPLETE") << p.reason.value_or("");
    const std::string original = below(p).back().resources.at(0).physical_id;
    // The root's own resource comes after the nested stack's update: the
    // original queue must still be there then, and go only in the cleanup.
    auto tmpl = templates::parse_template(root("qb", R"(,"Late":{"Type":"AWS::SQS::Queue","DependsOn":"C",
        "Properties":{"QueueName":"late"}})"));
    ASSERT_TRUE(tmpl);
    WatchingRoot watching(services, *db);
    Engine e{*db, watching, {}};
    ASSERT_TRUE(run_stack_update(e, ctx, p, *tmpl, {}, {}, false));
    EXPECT_EQ(p.status, "UPDATE_COMPLETE") << p.reason.value_or("");
    EXPECT_EQ(services.queues, (std::set<std::string>{"late", "qb"}));
    EXPECT_EQ(watching.seen, std::vector<std::string>{"UPDATE_COMPLETE_CLEANUP_IN_PROGRESS"});
    for (const auto& child : below(p)) {
        EXPECT_EQ(child.status, "UPDATE_COMPLETE") << child.name;
        EXPECT_TRUE(child.pending_deletion.empty());
    }
    auto leaf = below(p).back();
    EXPECT_EQ(tail(leaf, 7), (std::vector<std::string>{
                                 leaf.name + " UPDATE_IN_PROGRESS", "Q CREATE_IN_PROGRESS", "Q CREATE_COMPLETE",
                                 leaf.name + " UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", "Q DELETE_IN_PROGRESS",
                                 "Q DELETE_COMPLETE", leaf.name + " UPDATE_COMPLETE"}));
    auto stored = stack_store::read_events(*db, leaf.id);
    auto deleted = std::find_if(stored->rbegin(), stored->rend(),
                                [](const StoredEvent& ev) { return ev.status == "DELETE_COMPLETE"; });
    ASSERT_NE(deleted, stored->rend());
    EXPECT_EQ(deleted->physical_id, original);
    EXPECT_EQ(tail(p, 4), (std::vector<std::string>{"Late CREATE_IN_PROGRESS", "Late CREATE_COMPLETE",
                                                    "p UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", "p UPDATE_COMPLETE"}));
}

TEST_P(NestedUpdates, ARootThatFailsAfterANestedReplacementGetsTheOriginalBack) {
    auto p = create("p", root("qa"));
    ASSERT_EQ(p.status, "CREATE_COMPLETE") << p.reason.value_or("");
    const std::string original = below(p).back().resources.at(0).physical_id;
    services.failing = {"CreateTable"};
    services.log.clear();
    update(p, root("qb", R"(,"B":{"Type":"AWS::DynamoDB::Table","DependsOn":"C","Properties":{"TableName":"t"}})"));
    EXPECT_EQ(p.status, "UPDATE_ROLLBACK_COMPLETE") << p.reason.value_or("");
    EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sqs:DeleteQueue"), 1);  // qb only
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sqs:CreateQueue"), 1);  // qb only
    for (const auto& child : below(p)) {
        EXPECT_EQ(child.status, "UPDATE_ROLLBACK_COMPLETE") << child.name;
        EXPECT_EQ(child.reason, p.reason);
        EXPECT_EQ(child.parameters.at("N"), "qa");
        EXPECT_TRUE(child.pending_deletion.empty());
    }
    auto leaf = below(p).back();
    ASSERT_EQ(leaf.resources.size(), 1u);
    EXPECT_EQ(leaf.resources[0].physical_id, original);
    EXPECT_EQ(leaf.resources[0].status, "UPDATE_COMPLETE");
    EXPECT_EQ(tail(leaf, 11),
              (std::vector<std::string>{leaf.name + " UPDATE_IN_PROGRESS", "Q CREATE_IN_PROGRESS", "Q CREATE_COMPLETE",
                                        leaf.name + " UPDATE_COMPLETE_CLEANUP_IN_PROGRESS",
                                        leaf.name + " UPDATE_ROLLBACK_IN_PROGRESS", "Q UPDATE_IN_PROGRESS",
                                        "Q UPDATE_COMPLETE", leaf.name + " UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS",
                                        "Q DELETE_IN_PROGRESS", "Q DELETE_COMPLETE",
                                        leaf.name + " UPDATE_ROLLBACK_COMPLETE"}));
    // The stacks are whole again: the rename alone goes through.
    services.failing.clear();
    update(p, root("qb"));
    EXPECT_EQ(p.status, "UPDATE_COMPLETE") << p.reason.value_or("");
    EXPECT_EQ(services.queues, std::set<std::string>{"qb"});
    EXPECT_EQ(below(p).back().status, "UPDATE_COMPLETE");
}

TEST_P(NestedUpdates, WithRollbackDisabledTheNestedUpdatesStandAndCleanUp) {
    auto p = create("p", root("qa"));
    ASSERT_EQ(p.status, "CREATE_COMPLETE") << p.reason.value_or("");
    services.failing = {"CreateTable"};
    auto tmpl = templates::parse_template(
        root("qb", R"(,"B":{"Type":"AWS::DynamoDB::Table","DependsOn":"C","Properties":{"TableName":"t"}})"));
    ASSERT_TRUE(tmpl);
    Engine e{*db, services, {}};
    ASSERT_TRUE(run_stack_update(e, ctx, p, *tmpl, {}, {}, true));
    EXPECT_EQ(p.status, "UPDATE_FAILED");
    EXPECT_EQ(services.queues, std::set<std::string>{"qb"});
    for (const auto& child : below(p)) {
        EXPECT_EQ(child.status, "UPDATE_COMPLETE") << child.name;
        EXPECT_TRUE(child.pending_deletion.empty());
    }
}

TEST_P(NestedUpdates, ANestedStackTheRootsRollbackDoesNotReachIsTakenBackAnyway) {
    auto p = create("p", root("qa", R"(,"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"a"}})"));
    ASSERT_EQ(p.status, "CREATE_COMPLETE") << p.reason.value_or("");
    const std::string original = below(p).back().resources.at(0).physical_id;
    // A's change goes through, the nested rename too, B fails; then the
    // rollback of A fails, before the rollback comes to the nested stack.
    class SecondRefused : public ServiceCaller {
    public:
        Services& inner;
        int calls = 0;
        explicit SecondRefused(Services& s) : inner(s) {}
        core::Result<bj::value> call(const core::RequestContext& c, std::string_view svc, std::string_view op,
                                     bj::value input) override {
            if (op == "SetQueueAttributes" && ++calls == 2) return refuse("InvalidAttributeValue");
            return inner.call(c, svc, op, std::move(input));
        }
    } refusing(services);
    services.failing = {"CreateTable"};
    auto tmpl = templates::parse_template(fmt::format(R"({{"Resources":{{
        "A":{{"Type":"AWS::SQS::Queue","Properties":{{"QueueName":"a","DelaySeconds":5}}}},
        "C":{{"Type":"AWS::CloudFormation::Stack","DependsOn":"A",
            "Properties":{{"TemplateURL":"s3://tpl/{}.json","Parameters":{{"N":"qb"}}}}}},
        "B":{{"Type":"AWS::DynamoDB::Table","DependsOn":"C","Properties":{{"TableName":"t"}}}}}}}})",
                                                      GetParam() == 1 ? "leaf" : "mid"));
    ASSERT_TRUE(tmpl);
    Engine e{*db, refusing, {}};
    ASSERT_TRUE(run_stack_update(e, ctx, p, *tmpl, {}, {}, false));
    EXPECT_EQ(p.status, "UPDATE_ROLLBACK_FAILED");
    EXPECT_TRUE(e.deferred.empty());
    EXPECT_EQ(services.queues, (std::set<std::string>{"a", "qa"}));
    for (const auto& child : below(p)) {
        EXPECT_EQ(child.status, "UPDATE_ROLLBACK_COMPLETE") << child.name;
        EXPECT_TRUE(child.pending_deletion.empty());
    }
    EXPECT_EQ(below(p).back().resources.at(0).physical_id, original);
}

INSTANTIATE_TEST_SUITE_P(Depths, NestedUpdates, ::testing::Values(1, 2));

TEST_F(EngineTest, ANestedRollbackTakesTheChildBackToWhatItHadNotToTheOldUrl) {
    services.objects["tpl/a.json"] = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}}}})";
    services.objects["tpl/b.json"] = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}}}})";
    auto nested = [](std::string_view url, std::string_view after = "") {
        return fmt::format(R"({{"Resources":{{"C":{{"Type":"AWS::CloudFormation::Stack",
            "Properties":{{"TemplateURL":"s3://tpl/{}"}}}}{}}}}})", url, after);
    };
    auto p = create("p", nested("a.json"));
    ASSERT_EQ(p.status, "CREATE_COMPLETE") << p.reason.value_or("");
    // The old template's object is gone by the time the update fails.
    services.objects.erase("tpl/a.json");
    services.failing = {"CreateTable"};
    update(p, nested("b.json", R"(,"B":{"Type":"AWS::DynamoDB::Table","DependsOn":"C","Properties":{"TableName":"t"}})"));
    EXPECT_EQ(p.status, "UPDATE_ROLLBACK_COMPLETE") << p.reason.value_or("");
    EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
    auto child = find_stack(*db, ctx, p.resources.at(0).physical_id);
    EXPECT_EQ((*child)->status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(p.resources.at(0).status, "UPDATE_COMPLETE");
}

TEST_F(EngineTest, ImportedExportsCannotChangeButUnresolvableImportsBlockNothing) {
    auto x = create("x", R"({"Parameters":{"V":{"Type":"String"}},"Resources":{},"Outputs":{"O":{"Value":{"Ref":"V"},"Export":{"Name":"X"}}}})",
                    "ROLLBACK", {{"V", "one", std::nullopt}});
    ASSERT_EQ(x.status, "CREATE_COMPLETE");
    auto y = create("y", R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":{"Fn::ImportValue":"X"}}}}})");
    ASSERT_EQ(y.status, "CREATE_COMPLETE");
    // A stack whose import no longer resolves (its GetAtt names a resource it
    // lacks) imports nothing.
    auto z = create("z", R"({"Resources":{},"Outputs":{"O":{"Value":"v"}},"Metadata":{"Fn::ImportValue":{"Fn::GetAtt":["Gone","Arn"]}}})");
    ASSERT_EQ(z.status, "CREATE_COMPLETE");
    update(x, R"({"Parameters":{"V":{"Type":"String"}},"Resources":{},"Outputs":{"O":{"Value":{"Ref":"V"},"Export":{"Name":"X"}}}})",
           {{"V", "two", std::nullopt}});
    EXPECT_EQ(x.status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(x.reason, std::optional<std::string>("ValidationError: Export X cannot be modified or removed because stack y imports it"));
    EXPECT_TRUE(validate_stack_exports(*db, ctx, z, nullptr));
    auto blocked = validate_stack_exports(*db, ctx, x, nullptr);
    ASSERT_FALSE(blocked);
}

TEST_F(EngineTest, DeletionRetainAndForce) {
    auto s = create("s", R"({"Resources":{
        "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}},
        "B":{"Type":"AWS::S3::Bucket","DependsOn":"A","Properties":{"BucketName":"b"}}}})");
    ASSERT_EQ(s.status, "CREATE_COMPLETE");
    Engine e{*db, services, {}};
    services.failing = {"DeleteBucket"};
    auto stuck = delete_stack_resources_loop(e, ctx, s, {}, false);
    ASSERT_FALSE(stuck);
    ASSERT_EQ(s.resources.size(), 2u);
    EXPECT_EQ(s.resources[1].status, "DELETE_FAILED");
    EXPECT_TRUE(delete_stack_resources_loop(e, ctx, s, {"A"}, true));
    EXPECT_TRUE(s.resources.empty());
    EXPECT_TRUE(services.queues.contains("qa"));
    EXPECT_TRUE(services.buckets.contains("b"));
}

TEST_F(EngineTest, ListExportsPages) {
    std::string outputs;
    for (int i = 0; i < 250; ++i) {
        if (i) outputs += ",";
        outputs += fmt::format(R"("O{0}":{{"Value":"v{0}","Export":{{"Name":"e{0:03}"}}}})", i);
    }
    auto s = create("s", "{\"Resources\":{},\"Outputs\":{" + outputs + "}}");
    ASSERT_EQ(s.status, "CREATE_COMPLETE") << s.reason.value_or("");
    auto first = list_exports(*db, ctx, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->exports.size(), 100u);
    EXPECT_EQ(first->exports[0].name, "e000");
    EXPECT_EQ(first->next_token, std::optional<std::string>("100"));
    auto last = list_exports(*db, ctx, std::string("200"));
    EXPECT_EQ(last->exports.size(), 50u);
    EXPECT_FALSE(last->next_token);
    EXPECT_EQ(list_exports(*db, ctx, std::string("abc")).error().message, "Invalid NextToken");
}

}  // namespace
}  // namespace velk::cloudformation
