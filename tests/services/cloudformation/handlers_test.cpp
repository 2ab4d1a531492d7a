#include "services/cloudformation/handlers.h"

#include "core/store.h"
#include "services/cloudformation/backend_fixture.h"
#include "services/cloudformation/fake_services.h"
#include "services/cloudformation/changesets.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include "core/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <type_traits>

#include <regex>
#include <tuple>

namespace velk::cloudformation {
namespace {

class Handlers : public fakes::BackendTest {
protected:
    gen::CreateStackInput create_input(std::string name, std::string body) {
        gen::CreateStackInput in;
        in.stack_name = std::move(name);
        in.template_body = std::move(body);
        return in;
    }
    std::string create_error(gen::CreateStackInput in) {
        auto r = create_stack(backend, ctx, std::move(in));
        return r ? "(created)" : r.error().code + ": " + r.error().message;
    }
    std::string status(std::string_view key) {
        gen::DescribeStacksInput in;
        in.stack_name = std::string(key);
        auto r = describe_stacks(backend, ctx, in);
        if (!r) return "error: " + r.error().message;
        return r->stacks[0].stack_status + (r->stacks[0].stack_status_reason ? " " + *r->stacks[0].stack_status_reason : "");
    }
};

constexpr std::string_view kQueue = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"a"}}}})";

TEST_F(Handlers, CreateStackRefusals) {
    auto with = [&](auto change) {
        auto in = create_input("s", std::string(kQueue));
        change(in);
        return create_error(std::move(in));
    };
    EXPECT_EQ(with([](auto& in) { in.template_url = ""; }), "ValidationError: TemplateURL is not supported; use TemplateBody");
    EXPECT_EQ(with([](auto& in) { in.stack_policy_url = "x"; }), "ValidationError: StackPolicyURL is not supported; use StackPolicyBody");
    EXPECT_EQ(with([](auto& in) { in.on_failure = "DELETE"; in.disable_rollback = false; }),
              "ValidationError: OnFailure and DisableRollback are mutually exclusive");
    EXPECT_EQ(with([](auto& in) { in.on_failure = "rollback"; }), "ValidationError: OnFailure must be ROLLBACK, DELETE or DO_NOTHING");
    EXPECT_EQ(with([](auto& in) { in.rollback_configuration = gen::RollbackConfiguration{}; in.rollback_configuration->rollback_triggers.resize(1); }),
              "ValidationError: Rollback triggers are not supported");
    EXPECT_EQ(with([](auto& in) { in.stack_policy_body = "{"; }).substr(0, 44), "ValidationError: Invalid StackPolicyBody: EO");
    EXPECT_EQ(with([](auto& in) { in.stack_name = "my.stack"; }), "ValidationError: Invalid StackName");
    EXPECT_EQ(with([](auto& in) { in.stack_name = ""; }), "ValidationError: Invalid StackName");
    EXPECT_EQ(with([](auto& in) { in.template_body.reset(); }), "ValidationError: TemplateBody is required");
    EXPECT_EQ(with([](auto& in) { in.template_body = "{\"Mappings\":{},\"Resources\":{}}"; }),
              "ValidationError: Unsupported template section: Mappings");
    EXPECT_EQ(with([](auto& in) { in.parameters.push_back({"P", "v", std::nullopt, std::nullopt}); }),
              "ValidationError: Unknown parameter: P");
    EXPECT_TRUE(backend.db && stack_store::read_stacks(*backend.db, ctx)->empty());
    EXPECT_EQ(with([](auto& in) { in.stack_name = std::string(300, 'a') + "_-9"; }), "(created)");
    EXPECT_EQ(create_error(create_input("s", std::string(kQueue))), "(created)");
    EXPECT_EQ(create_error(create_input("s", std::string(kQueue))), "AlreadyExistsException: Stack s already exists");
}

TEST_F(Handlers, CreateUpdateDeleteRoundTrip) {
    auto in = create_input("s", std::string(kQueue));
    in.tags = {{"team", "x"}};
    in.disable_rollback = true;
    auto created = create_stack(backend, ctx, std::move(in));
    ASSERT_TRUE(created);
    EXPECT_EQ(status("s"), "CREATE_COMPLETE");
    EXPECT_TRUE(services->queues.contains("a"));

    gen::UpdateStackInput same;
    same.stack_name = "s";
    same.use_previous_template = true;
    same.stack_policy_body = R"({"Statement":[{"Effect":"Deny","Action":"Update:*","Resource":"*"}]})";
    auto nothing = update_stack(backend, ctx, same);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "No updates are to be performed.");
    gen::GetStackPolicyInput policy_in{"s"};
    EXPECT_FALSE(get_stack_policy(backend, ctx, policy_in)->stack_policy_body);

    // A stored policy refusing replacements stops a renaming update; a
    // policy during the update lets it through and is not stored.
    gen::SetStackPolicyInput set{"s", R"({"Statement":[{"Effect":"Deny","Action":"Update:Replace","Resource":"LogicalResourceId/Q"}]})", std::nullopt};
    ASSERT_TRUE(set_stack_policy(backend, ctx, set));
    gen::UpdateStackInput rename;
    rename.stack_name = *created->stack_id;
    rename.template_body = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"b"}}}})";
    auto denied = update_stack(backend, ctx, rename);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "Action denied by stack policy: Update:Replace on LogicalResourceId/Q");
    rename.stack_policy_during_update_body = R"({"Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
    ASSERT_TRUE(update_stack(backend, ctx, rename));
    EXPECT_EQ(status("s"), "UPDATE_COMPLETE");
    EXPECT_EQ(services->queues, std::set<std::string>{"b"});
    EXPECT_EQ(get_stack_policy(backend, ctx, policy_in)->stack_policy_body, set.stack_policy_body);

    // Tags: none keeps the stored ones.
    gen::DescribeStacksInput d;
    d.stack_name = "s";
    EXPECT_EQ(describe_stacks(backend, ctx, d)->stacks[0].tags.size(), 1u);

    // Termination protection.
    ASSERT_TRUE(update_termination_protection(backend, ctx, {true, "s"}));
    gen::DeleteStackInput del;
    del.stack_name = "s";
    auto refused = delete_stack(backend, ctx, del);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Stack [s] cannot be deleted while TerminationProtection is enabled.");
    ASSERT_TRUE(update_termination_protection(backend, ctx, {false, "s"}));
    del.retain_resources = {"Nope"};
    EXPECT_EQ(delete_stack(backend, ctx, del).error().message, "Resource Nope does not exist in stack s");
    del.retain_resources.clear();
    del.deletion_mode = "force";
    EXPECT_EQ(delete_stack(backend, ctx, del).error().message, "DeletionMode must be STANDARD or FORCE_DELETE_STACK");
    del.deletion_mode.reset();
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    EXPECT_TRUE(services->queues.empty());
    EXPECT_EQ(status("s"), "error: Stack with id s does not exist");
    EXPECT_EQ(status(*created->stack_id), "DELETE_COMPLETE");
    ASSERT_TRUE(delete_stack(backend, ctx, del));  // again: nothing to do
    gen::DeleteStackInput never;
    never.stack_name = "never";
    EXPECT_TRUE(delete_stack(backend, ctx, never));

    gen::ListStacksInput list;
    auto listed = list_stacks(backend, ctx, list);
    ASSERT_EQ(listed->stack_summaries.size(), 1u);
    EXPECT_EQ(listed->stack_summaries[0].deletion_time, listed->stack_summaries[0].last_updated_time);
    EXPECT_TRUE(describe_stacks(backend, ctx, {})->stacks.empty());
    // The name is free again.
    EXPECT_EQ(create_error(create_input("s", std::string(kQueue))), "(created)");
}

TEST_F(Handlers, UpdateRefusalsAndOutcomes) {
    ASSERT_TRUE(create_stack(backend, ctx, create_input("s", std::string(kQueue))));
    gen::UpdateStackInput in;
    in.stack_name = "s";
    EXPECT_EQ(update_stack(backend, ctx, in).error().message, "TemplateBody or UsePreviousTemplate is required");
    in.stack_policy_during_update_url = "u";
    EXPECT_EQ(update_stack(backend, ctx, in).error().message, "Stack policy URLs are not supported; use StackPolicyBody");
    in.stack_policy_during_update_url.reset();
    in.stack_name = "other";
    EXPECT_EQ(update_stack(backend, ctx, in).error().message, "Stack with id other does not exist");
    // A failed update rolls back, whatever DisableRollback says.
    auto failed = create_input("r", R"({"Resources":{"F":{"Type":"AWS::Lambda::Function","Properties":{"Code":"x"}}}})");
    ASSERT_TRUE(create_stack(backend, ctx, std::move(failed)));
    EXPECT_EQ(status("r"), "ROLLBACK_COMPLETE ValidationError: AWS::Lambda::Function requires Code");
    gen::UpdateStackInput r;
    r.stack_name = "r";
    r.use_previous_template = true;
    EXPECT_EQ(update_stack(backend, ctx, r).error().message, "Stack is in ROLLBACK_COMPLETE state; delete it before recreating");
    gen::UpdateStackInput bad;
    bad.stack_name = "s";
    bad.disable_rollback = true;
    bad.template_body = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"a"}},"F":{"Type":"AWS::Lambda::Function","Properties":{"Code":"x"}}}})";
    ASSERT_TRUE(update_stack(backend, ctx, bad));
    EXPECT_EQ(status("s"), "UPDATE_ROLLBACK_COMPLETE ValidationError: AWS::Lambda::Function requires Code");
}

// What the events of stack `key` say of `logical_id`, oldest first.
std::vector<std::string> events_of(Backend& b, const core::RequestContext& ctx, std::string_view key,
                                   std::string_view logical_id) {
    auto stack = find_stack(*b.db, ctx, key);
    std::vector<std::string> out;
    if (!stack || !*stack) return out;
    auto events = stack_store::read_events(*b.db, (*stack)->id);
    if (!events) return out;
    for (const auto& e : *events)
        if (e.logical_id == logical_id) out.push_back(e.status + (e.reason ? " " + *e.reason : ""));
    return out;
}

constexpr std::string_view kTwoQueues =
    R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"a"}},
                     "B":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"b"},"DependsOn":"A"}}})";

// A call into another service that throws (out of memory, say) fails its
// resource as a refusal would: the stack rolls back in the running server,
// its reason and the resource's saying why, and it deletes as any other.
// What an operation holds sets the calling thread's saved versions for its
// own life: it can be neither moved (the scope would end elsewhere, or on
// another thread) nor copied.
static_assert(!std::is_copy_constructible_v<HeldOperation> && !std::is_copy_assignable_v<HeldOperation>);
static_assert(!std::is_move_constructible_v<HeldOperation> && !std::is_move_assignable_v<HeldOperation>);

TEST_F(Handlers, AnOperationsSavedVersionsEndWithIt) {
    ASSERT_EQ(SavedVersions::current(), nullptr);
    {
        auto held = hold_stack(backend, ctx, "s");
        EXPECT_NE(SavedVersions::current(), nullptr);
    }
    EXPECT_EQ(SavedVersions::current(), nullptr);
}

TEST_F(Handlers, AThrowingCallFailsItsResourceAndTheStackRollsBack) {
    services->throwing = {"CreateQueue"};
    services->queues.clear();
    // Only B's call throws: A is made first.
    struct OnlyB : ServiceCaller {
        std::shared_ptr<fakes::Services> inner;
        core::Result<bj::value> call(const core::RequestContext& c, std::string_view service, std::string_view op,
                                     bj::value input) override {
            if (op == "CreateQueue" && input.at("QueueName").get_string() == "a") {
                inner->throwing.clear();
                auto r = inner->call(c, service, op, std::move(input));
                inner->throwing = {"CreateQueue"};
                return r;
            }
            return inner->call(c, service, op, std::move(input));
        }
    };
    auto only_b = std::make_shared<OnlyB>();
    only_b->inner = services;
    backend.caller = only_b;
    ASSERT_TRUE(create_stack(backend, ctx, create_input("s", std::string(kTwoQueues))));
    const std::string why = "InternalFailure: sqs CreateQueue ran out of memory";
    EXPECT_EQ(status("s"), "ROLLBACK_COMPLETE " + why);
    EXPECT_EQ(events_of(backend, ctx, "s", "B"), (std::vector<std::string>{"CREATE_IN_PROGRESS", "CREATE_FAILED " + why,
                                                                            "DELETE_IN_PROGRESS " + why, "DELETE_COMPLETE"}));
    EXPECT_TRUE(services->queues.empty());
    gen::DeleteStackInput del;
    del.stack_name = "s";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    EXPECT_EQ(status("s").substr(0, 15), "error: Stack wi");

    // The same during an update: the update rolls back.
    services->throwing.clear();
    ASSERT_TRUE(create_stack(backend, ctx, create_input("u", std::string(kQueue))));
    services->throwing = {"SetQueueAttributes", "TagQueue"};
    gen::UpdateStackInput up;
    up.stack_name = "u";
    up.template_body = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"a","DelaySeconds":5,"Tags":[{"Key":"k","Value":"v"}]}}}})";
    ASSERT_TRUE(update_stack(backend, ctx, up));
    EXPECT_EQ(status("u").substr(0, 40), "UPDATE_ROLLBACK_COMPLETE InternalFailure");
    services->throwing.clear();
    del.stack_name = "u";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    EXPECT_FALSE(services->queues.contains("a"));
}

// Anything else that escapes the engine's work (an allocation failure in its
// own code) finishes the stack by the recovery a restart would run, while
// the server runs, with the failure as the reason.
TEST_F(Handlers, AnExceptionInsideAnOperationFinishesItsStack) {
    struct Case {
        std::string status;
        std::string expected;
    };
    int n = 0;
    for (const auto& [started, expected] : {Case{"CREATE_IN_PROGRESS", "ROLLBACK_COMPLETE"},
                                            Case{"UPDATE_IN_PROGRESS", "UPDATE_ROLLBACK_COMPLETE"},
                                            Case{"DELETE_IN_PROGRESS", "DELETE_COMPLETE"}}) {
        SCOPED_TRACE(started);
        const std::string name = "s" + std::to_string(++n);
        ASSERT_TRUE(create_stack(backend, ctx, create_input(name, std::string(kTwoQueues))));
        auto stack = load_stack(*backend.db, ctx, name);
        ASSERT_TRUE(stack);
        ASSERT_EQ(stack->resources.size(), 2u);
        if (started == "UPDATE_IN_PROGRESS")
            stack->unfinished = UnfinishedOperation{stack->template_, stack->parameters, stack->tags, {}, false};
        if (started == "DELETE_IN_PROGRESS") stack->unfinished = UnfinishedOperation{bj::value(), {}, {}, {}, false};
        ASSERT_TRUE(set_stack_status(*backend.db, ctx, *stack, started, std::nullopt));
        auto done = run_guarded(backend, ctx, *stack, []() -> core::Result<void> { throw std::bad_alloc(); });
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(stack->status, expected);
        auto found = find_stack(*backend.db, ctx, stack->id);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->status, expected);
        if (started != "DELETE_IN_PROGRESS") {
            EXPECT_EQ((*found)->reason.value_or(""), "InternalFailure: The stack operation ran out of memory");
        }
        gen::DeleteStackInput del;
        del.stack_name = stack->id;
        ASSERT_TRUE(delete_stack(backend, ctx, del));
        EXPECT_TRUE(services->queues.empty());
    }
    // A failure that left nothing in progress (the first save refused, say)
    // changed nothing: it is the answer, never a success.
    ASSERT_TRUE(create_stack(backend, ctx, create_input("kept", std::string(kQueue))));
    auto kept = load_stack(*backend.db, ctx, "kept");
    ASSERT_TRUE(kept);
    auto done = run_guarded(backend, ctx, *kept, []() -> core::Result<void> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code + ": " + done.error().message, "InternalFailure: The stack operation failed: boom");
    EXPECT_EQ(status("kept"), "CREATE_COMPLETE");
    EXPECT_TRUE(backend.stranded.empty());
}

// A property that resolves past its bound fails its resource before the
// text is built: the stack rolls back, created or updated.
TEST_F(Handlers, APropertyPastItsBoundFailsItsResource) {
    auto tmpl = [](int times) {
        std::string sub;
        for (int i = 0; i < times; ++i) sub += "${P}";
        return R"({"Parameters":{"P":{"Type":"String","Default":")" + std::string(40000, 'p') +
               R"("}},"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"q","Tags":[{"Key":"k","Value":{"Fn::Sub":")" +
               sub + R"("}}]}}}})";
    };
    const std::string why =
        "ValidationError: Template error: the Properties of resource Q resolves to more than 1048576 bytes";
    ASSERT_TRUE(create_stack(backend, ctx, create_input("s", tmpl(2500))));
    EXPECT_EQ(status("s"), "ROLLBACK_COMPLETE " + why);
    EXPECT_EQ(events_of(backend, ctx, "s", "Q"),
              (std::vector<std::string>{"CREATE_IN_PROGRESS", "CREATE_FAILED " + why, "DELETE_IN_PROGRESS " + why,
                                        "DELETE_COMPLETE"}));
    EXPECT_FALSE(services->queues.contains("q"));

    ASSERT_TRUE(create_stack(backend, ctx, create_input("u", tmpl(1))));
    EXPECT_EQ(status("u"), "CREATE_COMPLETE");
    gen::UpdateStackInput up;
    up.stack_name = "u";
    up.template_body = tmpl(2500);
    ASSERT_TRUE(update_stack(backend, ctx, up));
    EXPECT_EQ(status("u"), "UPDATE_ROLLBACK_COMPLETE " + why);
    auto events = events_of(backend, ctx, "u", "Q");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "UPDATE_IN_PROGRESS");
    EXPECT_EQ(events.back(), "UPDATE_COMPLETE");
    EXPECT_NE(std::find(events.begin(), events.end(), "UPDATE_FAILED " + why), events.end());
    EXPECT_TRUE(services->queues.contains("q"));
}

// Where even the saves that finish a failed stack are refused (a full disk),
// the stack waits for the finisher, which ends it once the store takes them
// again; DeleteStack of such a stack works meanwhile.
TEST_F(Handlers, AStackWhoseFailureCannotBeSavedIsFinishedLater) {
    auto refuse_rollbacks = [&](bool on) {
        auto r = backend.db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
            auto done = c.execute(on ? "CREATE TRIGGER refuse_rollback BEFORE UPDATE ON stacks "
                                       "WHEN instr(NEW.body, '\"ROLLBACK_IN_PROGRESS\"') > 0 "
                                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                                     : "DROP TRIGGER refuse_rollback");
            if (!done) return core::fail(std::move(done.error()));
            return {};
        });
        ASSERT_TRUE(r) << r.error().message;
    };
    const std::string failing = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"NAME"}},
        "F":{"Type":"AWS::Lambda::Function","DependsOn":"Q","Properties":{"Code":"x"}}}})";
    refuse_rollbacks(true);
    for (std::string name : {"a", "b"}) {
        std::string body = failing;
        body.replace(body.find("NAME"), 4, name);
        auto r = create_stack(backend, ctx, create_input(name, body));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("disk full"), std::string::npos) << r.error().message;
        EXPECT_EQ(status(name), "CREATE_IN_PROGRESS");
    }
    EXPECT_EQ(backend.stranded.size(), 2u);
    EXPECT_FALSE(finish_stranded(backend));
    EXPECT_EQ(backend.stranded.size(), 2u);
    gen::DeleteStackInput del;
    del.stack_name = "b";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    EXPECT_FALSE(services->queues.contains("b"));

    // A client's retry of the failed CreateStack meets the stack finished.
    refuse_rollbacks(false);
    std::string body = failing;
    body.replace(body.find("NAME"), 4, "a");
    EXPECT_EQ(create_error(create_input("a", body)), "AlreadyExistsException: Stack a already exists");
    ASSERT_EQ(backend.stranded.size(), 1u);  // b's, deleted meanwhile
    EXPECT_TRUE(finish_stranded(backend));
    EXPECT_TRUE(backend.stranded.empty());
    EXPECT_EQ(status("a").substr(0, 18), "ROLLBACK_COMPLETE ");
    EXPECT_NE(status("a").find("disk full"), std::string::npos) << status("a");
    EXPECT_FALSE(services->queues.contains("a"));
    del.stack_name = "a";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
}

TEST_F(Handlers, QueriesEventsAndTemplates) {
    ASSERT_TRUE(create_stack(backend, ctx, create_input("s", "Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties: {QueueName: a, DelaySeconds: 1}\nDescription: d\n")));
    gen::GetTemplateInput t;
    t.stack_name = "s";
    auto tmpl = get_template(backend, ctx, t);
    ASSERT_TRUE(tmpl);
    EXPECT_EQ(*tmpl->template_body, R"({"Description":"d","Resources":{"Q":{"Properties":{"DelaySeconds":1,"QueueName":"a"},"Type":"AWS::SQS::Queue"}}})");
    EXPECT_EQ(tmpl->stages_available, std::vector<std::string>{"Original"});
    t.change_set_name = "c";
    EXPECT_EQ(get_template(backend, ctx, t).error().message, "Change sets are not supported");
    gen::GetTemplateInput none;
    EXPECT_EQ(get_template(backend, ctx, none).error().message, "StackName is required");

    gen::DescribeStackEventsInput ev;
    ev.stack_name = "s";
    auto events = describe_stack_events(backend, ctx, ev);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->stack_events.size(), 4u);
    EXPECT_EQ(*events->stack_events[0].resource_status, "CREATE_COMPLETE");  // newest first
    EXPECT_EQ(*events->stack_events[0].logical_resource_id, "s");
    EXPECT_FALSE(events->next_token);
    ev.next_token = "-1";
    ev.stack_name = "missing";
    EXPECT_EQ(describe_stack_events(backend, ctx, ev).error().message, "Invalid NextToken");

    gen::ListStacksInput ls;
    ls.next_token = "";
    EXPECT_EQ(list_stacks(backend, ctx, ls).error().message, "Pagination tokens are not supported");
    gen::ListStacksInput filtered;
    filtered.stack_status_filter = {"create_complete"};
    EXPECT_TRUE(list_stacks(backend, ctx, filtered)->stack_summaries.empty());
    auto summary = list_stacks(backend, ctx, {})->stack_summaries.at(0);
    EXPECT_EQ(summary.root_id, summary.stack_id);
    EXPECT_EQ(summary.template_description, std::optional<std::string>("d"));

    gen::DescribeStackResourcesInput both;
    both.stack_name = "";
    both.physical_resource_id = "";
    EXPECT_EQ(describe_stack_resources(backend, ctx, both).error().message, "Specify StackName or PhysicalResourceId, not both");
    EXPECT_EQ(describe_stack_resources(backend, ctx, {}).error().message, "StackName or PhysicalResourceId is required");
    gen::DescribeStackResourcesInput by_physical;
    by_physical.physical_resource_id = "https://sqs.us-east-1.amazonaws.com/123456789012/a";
    auto found = describe_stack_resources(backend, ctx, by_physical);
    ASSERT_EQ(found->stack_resources.size(), 1u);
    EXPECT_EQ(found->stack_resources[0].logical_resource_id, "Q");
    by_physical.logical_resource_id = "Other";
    EXPECT_TRUE(describe_stack_resources(backend, ctx, by_physical)->stack_resources.empty());
    gen::ListStackResourcesInput lr;
    lr.stack_name = "s";
    auto resources = list_stack_resources(backend, ctx, lr);
    ASSERT_EQ(resources->stack_resource_summaries.size(), 1u);
    EXPECT_EQ(resources->stack_resource_summaries[0].resource_status, "CREATE_COMPLETE");

    gen::SetStackPolicyInput bad{"nope", R"({"Statement":[{"Effect":"allow","Action":"*","Resource":"*"}]})", std::nullopt};
    EXPECT_EQ(set_stack_policy(backend, ctx, bad).error().message,
              "Each policy statement needs Effect (Allow or Deny), Action and Resource");
    gen::SetStackPolicyInput empty{"s", std::nullopt, std::nullopt};
    EXPECT_EQ(set_stack_policy(backend, ctx, empty).error().message, "StackPolicyBody is required");
}

// Every save within an operation writes what changed since the save before
// it (the scope's version); with the backend's check on (as in every test
// here) each one is also worked out as a full write over the stored version,
// and one that stored anything else fails its operation. One run of every
// kind of operation: creates, in-place and replacing updates, failed
// updates and creates and their rollbacks, cleanups, nested stacks created,
// updated, renamed inside and rolled back, change sets of both types,
// deletes with and without retained resources, and the recovery of a stack
// left in progress.
class SavesCheckedAgainstFullWrites : public fakes::BackendTest {
protected:
    static std::string queues(int n, int timeout, std::string_view renamed = "q3", std::string_view prefix = "q") {
        std::string body = R"({"Resources":{)";
        for (int i = 0; i < n; ++i) {
            std::string name = i == 3 ? std::string(renamed) : std::string(prefix) + std::to_string(i);
            body += fmt::format(R"({}"Q{}":{{"Type":"AWS::SQS::Queue","Properties":{{"QueueName":"{}","VisibilityTimeout":{}}}}})",
                                i ? "," : "", i, name, i % 2 ? timeout : 30);
        }
        return body + "}}";
    }
    static std::string nested(std::string_view child, std::string_view queue, std::string_view after = "") {
        return fmt::format(R"({{"Resources":{{"A":{{"Type":"AWS::SQS::Queue","Properties":{{"QueueName":"pa"}}}},
            "C":{{"Type":"AWS::CloudFormation::Stack","DependsOn":"A",
            "Properties":{{"TemplateURL":"s3://tpl/{}.json","Parameters":{{"N":"{}"}}}}}}{}}}}})",
                           child, queue, after);
    }

    // The stored stack, its ids and times ("created", "updated") left out.
    std::vector<std::string> stored(std::string_view name) {
        using Head = std::tuple<std::string, std::string>;
        using Row = std::tuple<std::string, std::string>;
        using Event = std::tuple<std::string, std::string, std::string, std::string>;
        std::vector<std::string> out;
        auto read = backend.db->with_read([&](core::sqlite::Connection& c) -> core::Result<void> {
            auto heads = c.query_all<Head>("SELECT stack_id, body FROM stacks WHERE name = ?1", name);
            if (!heads) return core::fail(heads.error());
            for (const auto& [id, body] : *heads) {
                out.push_back(body);
                auto rows = c.query_all<Row>(
                    "SELECT list, body FROM stack_records WHERE stack_id = ?1 ORDER BY list, seq", id);
                if (!rows) return core::fail(rows.error());
                for (const auto& [list, text] : *rows) out.push_back(fmt::format("{}:{}", list, text));
                auto events = c.query_all<Event>(
                    "SELECT json_extract(body, '$.logical_id'), json_extract(body, '$.physical_id'), "
                    "json_extract(body, '$.status'), COALESCE(json_extract(body, '$.reason'), '') "
                    "FROM stack_events WHERE stack_id = ?1 ORDER BY seq", id);
                if (!events) return core::fail(events.error());
                for (const auto& [l, p, st, r] : *events) out.push_back(fmt::format("event {} {} {} {}", l, p, st, r));
                for (auto& line : out) {
                    for (auto at = line.find(id); at != std::string::npos; at = line.find(id)) line.replace(at, id.size(), "<id>");
                    line = std::regex_replace(line, std::regex(R"re("(created|updated)":([0-9]+|null))re"), "<time>");
                }
            }
            return {};
        });
        EXPECT_TRUE(read) << read.error().display();
        return out;
    }
    std::string status_of(std::string_view name) {
        auto found = find_stack(*backend.db, ctx, name);
        return found && *found ? (*found)->status : "(none)";
    }
    template <class R>
    static std::string outcome(const R& r) {
        return r ? "ok" : r.error().code + ": " + r.error().message;
    }

    void run() {
        gen::CreateStackInput create;
        create.stack_name = "big";
        create.template_body = queues(12, 30);
        EXPECT_EQ(outcome(create_stack(backend, ctx, create)), "ok");
        // In place (every other queue's timeout), then a replacement and a
        // queue dropped; each update's cleanup.
        gen::UpdateStackInput update;
        update.stack_name = "big";
        update.template_body = queues(12, 45);
        EXPECT_EQ(outcome(update_stack(backend, ctx, update)), "ok");
        update.template_body = queues(11, 60, "q3-renamed");
        EXPECT_EQ(outcome(update_stack(backend, ctx, update)), "ok");
        EXPECT_EQ(status_of("big"), "UPDATE_COMPLETE");
        // A failed update (after a replacement) rolls back; a failed create
        // rolls back.
        services->failing.insert("SetQueueAttributes");
        update.template_body = queues(11, 90, "q3-again");
        EXPECT_EQ(outcome(update_stack(backend, ctx, update)), "ok");
        EXPECT_EQ(status_of("big"), "UPDATE_ROLLBACK_COMPLETE");
        services->failing = {"CreateQueue"};
        create.stack_name = "bad";
        create.template_body = R"({"Resources":{"A":{"Type":"AWS::SNS::Topic","Properties":{"TopicName":"t"}},)"
                               R"("B":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}}}})";
        EXPECT_EQ(outcome(create_stack(backend, ctx, create)), "ok");
        EXPECT_EQ(status_of("bad"), "ROLLBACK_COMPLETE");
        services->failing.clear();

        // Nested stacks: created, the queue inside renamed, then a failed
        // update that rolls the child back.
        services->objects["tpl/leaf.json"] = R"({"Parameters":{"N":{"Type":"String"}},
            "Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":{"Ref":"N"}}}},
            "Outputs":{"Url":{"Value":{"Ref":"Q"}}}})";
        create.stack_name = "parent";
        create.template_body = nested("leaf", "n1");
        EXPECT_EQ(outcome(create_stack(backend, ctx, create)), "ok");
        update.stack_name = "parent";
        update.template_body = nested("leaf", "n2");
        EXPECT_EQ(outcome(update_stack(backend, ctx, update)), "ok");
        EXPECT_EQ(status_of("parent"), "UPDATE_COMPLETE");
        services->failing = {"CreateTable"};
        update.template_body =
            nested("leaf", "n3", R"(,"T":{"Type":"AWS::DynamoDB::Table","DependsOn":"C","Properties":{"TableName":"t"}})");
        EXPECT_EQ(outcome(update_stack(backend, ctx, update)), "ok");
        EXPECT_EQ(status_of("parent"), "UPDATE_ROLLBACK_COMPLETE");
        services->failing.clear();

        // Change sets: one that creates a stack, one that updates it.
        gen::CreateChangeSetInput set;
        set.stack_name = "planned";
        set.change_set_name = "first";
        set.change_set_type = "CREATE";
        set.template_body = queues(4, 30, "p3", "p");
        EXPECT_EQ(outcome(create_change_set(backend, ctx, set)), "ok");
        gen::ExecuteChangeSetInput execute;
        execute.stack_name = "planned";
        execute.change_set_name = "first";
        EXPECT_EQ(outcome(execute_change_set(backend, ctx, execute)), "ok");
        set.change_set_name = "second";
        set.change_set_type = "UPDATE";
        set.template_body = queues(5, 45, "p3-planned", "p");
        EXPECT_EQ(outcome(create_change_set(backend, ctx, set)), "ok");
        execute.change_set_name = "second";
        EXPECT_EQ(outcome(execute_change_set(backend, ctx, execute)), "ok");
        EXPECT_EQ(status_of("planned"), "UPDATE_COMPLETE");

        // Deletes: one that fails, then retains what it could not delete;
        // one whole.
        services->failing = {"DeleteQueue"};
        gen::DeleteStackInput del;
        del.stack_name = "planned";
        EXPECT_EQ(outcome(delete_stack(backend, ctx, del)), "ok");
        EXPECT_EQ(status_of("planned"), "DELETE_FAILED");
        services->failing.clear();
        del.retain_resources = {"Q1", "Q2"};
        EXPECT_EQ(outcome(delete_stack(backend, ctx, del)), "ok");
        del.retain_resources.clear();
        for (const char* name : {"big", "parent"}) {
            del.stack_name = name;
            EXPECT_EQ(outcome(delete_stack(backend, ctx, del)), "ok");
        }
    }
};

TEST_F(SavesCheckedAgainstFullWrites, EveryKindOfOperation) {
    run();
    auto big = stored("big");
    ASSERT_FALSE(big.empty());
    EXPECT_GT(big.size(), 1u + 12u * 3u);  // the row and every event
}

// A stack left in progress (a server stopped during its update) is finished
// by the recovery at start, within its stack's hold, saves checked.
TEST_F(SavesCheckedAgainstFullWrites, Recovery) {
    gen::CreateStackInput create;
    create.stack_name = "stopped";
    create.template_body = queues(6, 30);
    ASSERT_EQ(outcome(create_stack(backend, ctx, create)), "ok");
    auto stack = find_stack(*backend.db, ctx, "stopped").value().value();
    stack.unfinished = UnfinishedOperation{stack.template_, stack.parameters, stack.tags, {}, false};
    stack.template_ = *templates::parse_template(queues(6, 45, "q3-new"));
    stack.status = "UPDATE_IN_PROGRESS";
    stack.resources[1].status = "UPDATE_IN_PROGRESS";
    stack.resources[1].updating_to = bj::object{{"QueueName", "q1"}, {"VisibilityTimeout", 45}};
    ASSERT_TRUE(save_stack(*backend.db, ctx, stack));
    auto held = hold_tree(backend, ctx, stack);
    Engine e = engine_of(backend);
    EXPECT_EQ(outcome(recover_stack(e, ctx, stack)), "ok");
    EXPECT_EQ(stack.status, "UPDATE_ROLLBACK_COMPLETE");
}

// The check is what catches a save that was misled: here about the version
// it replaces, so that it sees no change where the stored rows have one.
TEST_F(SavesCheckedAgainstFullWrites, AMisledSaveFails) {
    gen::CreateStackInput create;
    create.stack_name = "s";
    create.template_body = queues(4, 30);
    ASSERT_EQ(outcome(create_stack(backend, ctx, create)), "ok");
    auto stack = find_stack(*backend.db, ctx, "s").value().value();
    auto held = hold_stack(backend, ctx, "s");
    ASSERT_TRUE(save_stack(*backend.db, ctx, stack));
    stack.resources[2].status = "UPDATE_COMPLETE";
    SavedVersions::current()->find(*backend.db, stack.id)->written_resources[2].status = "UPDATE_COMPLETE";
    auto saved = save_step(*backend.db, ctx, stack);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "InternalFailure");
    EXPECT_NE(saved.error().message.find("stored other than a full write"), std::string::npos) << saved.error().message;
}

}  // namespace
}  // namespace velk::cloudformation
