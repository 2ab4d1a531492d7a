// Stacks a stopped server left in progress, finished at the next start.
#include "services/cloudformation/engine.h"

#include "core/store.h"
#include "services/cloudformation/fake_services.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velk::cloudformation {
namespace {

using fakes::Services;

constexpr std::string_view kQueues = R"({"Resources":{
    "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}},
    "B":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qb"}},
    "C":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qc"}}}})";
constexpr std::string_view kOnlyA = R"({"Resources":{
    "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa"}}}})";
// A's template before and after an update that renames its queue (a
// replacement).
constexpr std::string_view kOld = R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa-old"}}}})";
constexpr std::string_view kNew = R"({"Resources":{"A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa-new"}}}})";

class RecoveryTest : public ::testing::Test {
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

    // A queue record as a finished creation leaves it, its queue in the fake.
    Resource made(std::string id, std::string name) {
        services.queues.insert(name);
        Resource r;
        r.logical_id = std::move(id);
        r.resource_type = "AWS::SQS::Queue";
        r.physical_id = "https://sqs.us-east-1.amazonaws.com/123456789012/" + name;
        r.name = std::move(name);
        r.properties = bj::object{{"QueueName", r.name}};
        r.status = "CREATE_COMPLETE";
        return r;
    }
    // The record saved before the creating call; `call_made_it` says whether
    // the call got as far as making the queue.
    Resource intended(std::string id, std::string name, bool call_made_it) {
        if (call_made_it) services.queues.insert(name);
        Resource r;
        r.logical_id = std::move(id);
        r.resource_type = "AWS::SQS::Queue";
        r.name = std::move(name);
        r.properties = bj::object{{"QueueName", r.name}};
        r.status = "CREATE_IN_PROGRESS";
        return r;
    }

    StackState stored(std::string status, std::string_view tmpl, std::vector<Resource> resources,
                      std::string on_failure = "ROLLBACK", std::vector<Resource> set_aside = {}) {
        StackState s;
        s.pending_deletion = std::move(set_aside);
        s.name = "s";
        s.id = new_stack_id(ctx, "s");
        s.status = std::move(status);
        s.template_ = *templates::parse_template(tmpl);
        s.resources = std::move(resources);
        s.on_failure = std::move(on_failure);
        s.root_id = s.id;
        EXPECT_TRUE(save_stack(*db, ctx, s));
        return s;
    }

    // What a start finds and finishes: the stored document, read back.
    StackState recovered(const StackState& s) {
        auto found = stack_store::read_unfinished(*db);
        EXPECT_TRUE(found);
        EXPECT_EQ(found->size(), 1u);
        StackState stack = std::move((*found)[0].stack);
        // Each save checked against a full write, as in every operation.
        SavedVersions checking(true);
        Engine e{*db, services, {}};
        EXPECT_TRUE(recover_stack(e, ctx, stack));
        auto back = find_stack(*db, ctx, s.id);
        EXPECT_TRUE(back && *back);
        EXPECT_TRUE(stack_store::read_unfinished(*db)->empty());
        return std::move(**back);
    }

    std::vector<std::string> events_since(const StackState& s, std::size_t from) {
        auto events = stack_store::read_events(*db, s.id);
        EXPECT_TRUE(events);
        std::vector<std::string> out;
        for (std::size_t i = from; i < events->size(); ++i)
            out.push_back((*events)[i].logical_id + " " + (*events)[i].status);
        return out;
    }
    static std::vector<std::string> logical_ids(const StackState& s) {
        std::vector<std::string> out;
        for (const auto& r : s.resources) out.push_back(r.logical_id + " " + r.status);
        return out;
    }
};

// A creation stopped while B's call ran (it made its queue) and before C's
// (its record saved, no queue): each on-failure action, as if that step failed.
TEST_F(RecoveryTest, ACreationEndsAsItsOnFailureActionSaysAndWhatTheStepMadeGoes) {
    struct Case {
        std::string on_failure;
        std::string status;
        std::set<std::string> queues_left;
        std::vector<std::string> records_left;
    };
    const Case cases[] = {
        {"ROLLBACK", "ROLLBACK_COMPLETE", {}, {}},
        {"DELETE", "DELETE_COMPLETE", {}, {}},
        {"DO_NOTHING", "CREATE_FAILED", {"qa"}, {"A CREATE_COMPLETE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on_failure);
        services.queues.clear();
        auto s = stored("CREATE_IN_PROGRESS", kQueues,
                        {made("A", "qa"), intended("B", "qb", true), intended("C", "qc", false)}, c.on_failure);
        const std::size_t before = stack_store::read_events(*db, s.id)->size();
        auto after = recovered(s);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(services.queues, c.queues_left);
        EXPECT_EQ(logical_ids(after), c.records_left);
        if (c.on_failure != "DELETE") {
            ASSERT_TRUE(after.reason);
            EXPECT_NE(after.reason->find("stopped before the stack operation ended"), std::string::npos) << *after.reason;
        }
        // The events say what happened: the records of the interrupted step
        // are deleted, then the stack's final status.
        auto events = events_since(after, before);
        EXPECT_NE(std::find(events.begin(), events.end(), "B DELETE_COMPLETE"), events.end());
        EXPECT_EQ(events.back(), "s " + c.status);
    }
}

TEST_F(RecoveryTest, ADeletionGoesOnAndKeepsWhatItWasToRetain) {
    auto s = stored("DELETE_IN_PROGRESS", kQueues, {made("A", "qa"), made("B", "qb")});
    s.unfinished = UnfinishedOperation{bj::value(), {}, {}, {"A"}, false};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    auto after = recovered(s);
    EXPECT_EQ(after.status, "DELETE_COMPLETE");
    EXPECT_TRUE(after.resources.empty());
    EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
    EXPECT_FALSE(after.unfinished);
}

TEST_F(RecoveryTest, ARollbackGoesOn) {
    auto s = stored("ROLLBACK_IN_PROGRESS", kQueues, {made("A", "qa"), intended("B", "qb", true)});
    s.reason = "ValidationError: it failed";
    ASSERT_TRUE(save_stack(*db, ctx, s));
    auto after = recovered(s);
    EXPECT_EQ(after.status, "ROLLBACK_COMPLETE");
    EXPECT_EQ(after.reason, "ValidationError: it failed");
    EXPECT_TRUE(services.queues.empty());
}

// An update from A alone to A, B and C, stopped while B's call ran, and the
// same stopped during its rollback: back to A alone.
TEST_F(RecoveryTest, AnUpdateRollsBackToTheTemplateItKept) {
    for (std::string status : {"UPDATE_IN_PROGRESS", "UPDATE_ROLLBACK_IN_PROGRESS"}) {
        SCOPED_TRACE(status);
        services.queues.clear();
        auto s = stored(status, kQueues, {made("A", "qa"), made("C", "qc"), intended("B", "qb", true)});
        s.unfinished = UnfinishedOperation{*templates::parse_template(kOnlyA), {}, {}, {}, false};
        ASSERT_TRUE(save_stack(*db, ctx, s));
        auto after = recovered(s);
        EXPECT_EQ(after.status, "UPDATE_ROLLBACK_COMPLETE");
        EXPECT_EQ(logical_ids(after), std::vector<std::string>{"A CREATE_COMPLETE"});
        EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
        EXPECT_TRUE(json_equal(after.template_, *templates::parse_template(kOnlyA)));
        EXPECT_FALSE(after.unfinished);
    }
}

// An in-place update stopped during its call: the resource may have taken
// the new settings, so the rollback sends the old ones again; a record whose
// call was not under way is left uncalled.
TEST_F(RecoveryTest, AnInterruptedInPlaceUpdateIsUndone) {
    constexpr std::string_view kSlow = R"({"Resources":{
        "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa","VisibilityTimeout":30}}}})";
    auto a = made("A", "qa");
    a.properties = bj::object{{"QueueName", "qa"}, {"VisibilityTimeout", 30}};
    a.status = "UPDATE_IN_PROGRESS";
    a.updating_to = bj::object{{"QueueName", "qa"}, {"VisibilityTimeout", 60}};
    auto s = stored("UPDATE_IN_PROGRESS", R"({"Resources":{
        "A":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"qa","VisibilityTimeout":60}}}})", {a});
    s.unfinished = UnfinishedOperation{*templates::parse_template(kSlow), {}, {}, {}, false};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    // What the restart reads back still says what the call was sending.
    auto found = stack_store::read_unfinished(*db);
    ASSERT_TRUE(found && found->size() == 1u);
    ASSERT_TRUE((*found)[0].stack.resources.at(0).updating_to);
    auto after = recovered(s);
    EXPECT_EQ(after.status, "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sqs:SetQueueAttributes"), 1);
    EXPECT_FALSE(after.resources.at(0).updating_to);
    EXPECT_EQ(after.resources.at(0).properties.at("VisibilityTimeout"), 30);
}

// An update cut short during its call may or may not have made its change:
// the undo reads the resource and sends only what differs from the settings
// it had, so a change that never happened is not undone (DynamoDB refuses
// to delete an index it lacks, or to make one it has).
TEST_F(RecoveryTest, AnInterruptedChangeIsUndoneFromWhatTheResourceIs) {
    constexpr std::string_view kTable =
        R"("TableName":"t","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],)"
        R"("AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}])";
    constexpr std::string_view kGi =
        R"({"IndexName":"gi","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}})";
    const std::string plain = fmt::format("{{{}}}", kTable);
    const std::string indexed = fmt::format("{{{},\"GlobalSecondaryIndexes\":[{}]}}", kTable, kGi);
    auto index_made = [&](Services& s) { s.table_indexes["t"]["gi"] = bj::parse(kGi); };
    auto has_index = [](const Services& s) { return s.table_indexes.contains("t") && s.table_indexes.at("t").contains("gi"); };
    auto nothing = [](Services&) {};
    struct Case {
        std::string what;
        std::string type, name, before, tried;
        std::function<void(Services&)> live;  // what the cut-short call did
        std::string call;                     // the undoing call
        long calls;
        std::function<bool(const Services&)> restored;
    };
    const Case cases[] = {
        {"a GSI add that never happened", "AWS::DynamoDB::Table", "t", plain, indexed, nothing, "dynamodb:UpdateTable", 0,
         [&](const Services& s) { return !has_index(s); }},
        {"a GSI add that happened", "AWS::DynamoDB::Table", "t", plain, indexed, index_made, "dynamodb:UpdateTable", 1,
         [&](const Services& s) { return !has_index(s); }},
        {"a GSI removal that never happened", "AWS::DynamoDB::Table", "t", indexed, plain, index_made,
         "dynamodb:UpdateTable", 0, has_index},
        {"a GSI removal that happened", "AWS::DynamoDB::Table", "t", indexed, plain, nothing, "dynamodb:UpdateTable", 1,
         has_index},
        {"a stream retention change not applied", "AWS::Kinesis::Stream", "st",
         R"({"Name":"st","ShardCount":1,"RetentionPeriodHours":48})", R"({"Name":"st","ShardCount":1,"RetentionPeriodHours":24})",
         [](Services& s) { s.stream_retention["st"] = 48; }, "kinesis:IncreaseStreamRetentionPeriod", 0,
         [](const Services& s) { return s.stream_retention.at("st") == 48; }},
        {"a stream retention change applied", "AWS::Kinesis::Stream", "st",
         R"({"Name":"st","ShardCount":1,"RetentionPeriodHours":48})", R"({"Name":"st","ShardCount":1,"RetentionPeriodHours":24})",
         [](Services& s) { s.stream_retention["st"] = 24; }, "kinesis:IncreaseStreamRetentionPeriod", 1,
         [](const Services& s) { return s.stream_retention.at("st") == 48; }},
        {"a queue attribute change not applied", "AWS::SQS::Queue", "qa", R"({"QueueName":"qa","VisibilityTimeout":30})",
         R"({"QueueName":"qa","VisibilityTimeout":60})", [](Services& s) { s.queue_attributes["qa"]["VisibilityTimeout"] = "30"; },
         "sqs:SetQueueAttributes", 0, [](const Services& s) { return s.queue_attributes.at("qa").at("VisibilityTimeout") == "30"; }},
        {"a queue attribute change applied", "AWS::SQS::Queue", "qa", R"({"QueueName":"qa","VisibilityTimeout":30})",
         R"({"QueueName":"qa","VisibilityTimeout":60})", [](Services& s) { s.queue_attributes["qa"]["VisibilityTimeout"] = "60"; },
         "sqs:SetQueueAttributes", 1, [](const Services& s) { return s.queue_attributes.at("qa").at("VisibilityTimeout") == "30"; }},
        {"a managed policy attach that never happened", "AWS::IAM::Role", "r",
         R"({"RoleName":"r","AssumeRolePolicyDocument":{},"ManagedPolicyArns":["arn:a"]})",
         R"({"RoleName":"r","AssumeRolePolicyDocument":{},"ManagedPolicyArns":["arn:a","arn:b"]})",
         [](Services& s) { s.attached["r"] = {"arn:a"}; }, "iam:DetachRolePolicy", 0,
         [](const Services& s) { return s.attached.at("r") == std::set<std::string>{"arn:a"}; }},
        {"a managed policy attach that happened", "AWS::IAM::Role", "r",
         R"({"RoleName":"r","AssumeRolePolicyDocument":{},"ManagedPolicyArns":["arn:a"]})",
         R"({"RoleName":"r","AssumeRolePolicyDocument":{},"ManagedPolicyArns":["arn:a","arn:b"]})",
         [](Services& s) { s.attached["r"] = {"arn:a", "arn:b"}; }, "iam:DetachRolePolicy", 1,
         [](const Services& s) { return s.attached.at("r") == std::set<std::string>{"arn:a"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services = Services{};
        store = core::store::Store::new_ephemeral();
        db = *store->db("cloudformation", stack_store::migrations());
        Resource r;
        r.logical_id = "R";
        r.resource_type = c.type;
        r.name = c.name;
        r.physical_id = c.type == "AWS::SQS::Queue" ? "https://sqs.us-east-1.amazonaws.com/123456789012/" + c.name : c.name;
        r.attributes["Arn"] = bj::value("arn:" + c.name);
        r.properties = bj::parse(c.before);
        r.status = "UPDATE_IN_PROGRESS";
        r.updating_to = bj::parse(c.tried);
        if (c.type == "AWS::SQS::Queue") services.queues.insert(c.name);
        if (c.type == "AWS::DynamoDB::Table") services.tables.insert(c.name);
        if (c.type == "AWS::Kinesis::Stream") services.streams.insert(c.name);
        if (c.type == "AWS::IAM::Role") services.roles.insert(c.name);
        c.live(services);
        auto tmpl = [&](const std::string& props) {
            return fmt::format(R"({{"Resources":{{"R":{{"Type":"{}","Properties":{}}}}}}})", c.type, props);
        };
        auto s = stored("UPDATE_IN_PROGRESS", tmpl(c.tried), {r});
        s.unfinished = UnfinishedOperation{*templates::parse_template(tmpl(c.before)), {}, {}, {}, false};
        ASSERT_TRUE(save_stack(*db, ctx, s));
        auto after = recovered(s);
        EXPECT_EQ(after.status, "UPDATE_ROLLBACK_COMPLETE") << after.reason.value_or("");
        EXPECT_EQ(std::count(services.log.begin(), services.log.end(), c.call), c.calls);
        EXPECT_TRUE(c.restored(services));
        ASSERT_EQ(after.resources.size(), 1u);
        EXPECT_EQ(after.resources[0].status, "UPDATE_COMPLETE");
        EXPECT_TRUE(json_equal(after.resources[0].properties,
                               templates::parse_template(tmpl(c.before))->at("Resources").at("R").at("Properties")));
    }
}

// What an interrupted update made is the stack's until it is deleted: the
// replacement bucket, set aside when the rollback took the original back,
// is listed in every state the stack can be left in, and goes with it.
TEST_F(RecoveryTest, AReplacementAnInterruptedUpdateMadeIsListedAndDeletedWithTheStack) {
    constexpr std::string_view kTable =
        R"("TableName":"t","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],)"
        R"("AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}])";
    constexpr std::string_view kGi =
        R"({"IndexName":"gi","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}})";
    auto tmpl = [&](std::string_view bucket, bool index) {
        return fmt::format(
            R"({{"Resources":{{"B":{{"Type":"AWS::S3::Bucket","Properties":{{"BucketName":"{}"}}}},)"
            R"("T":{{"Type":"AWS::DynamoDB::Table","DependsOn":"B","Properties":{{{}{}}}}}}}}})",
            bucket, kTable, index ? fmt::format(",\"GlobalSecondaryIndexes\":[{}]", kGi) : "");
    };
    auto bucket = [&](std::string name) {
        services.buckets.insert(name);
        Resource r;
        r.logical_id = "B";
        r.resource_type = "AWS::S3::Bucket";
        r.physical_id = r.name = name;
        r.properties = bj::object{{"BucketName", name}};
        r.status = "CREATE_COMPLETE";
        return r;
    };
    auto listed = [&](Backend& backend) {
        gen::ListStackResourcesInput in;
        in.stack_name = "s";
        auto out = list_stack_resources(backend, ctx, in);
        EXPECT_TRUE(out);
        std::set<std::string> ids;
        for (const auto& row : out->stack_resource_summaries) ids.insert(row.physical_resource_id.value_or(""));
        return ids;
    };
    Backend backend;
    backend.caller = std::shared_ptr<ServiceCaller>(&services, [](ServiceCaller*) {});

    // The update replaced the bucket and was adding an index when it was
    // cut short; the index was made, and DynamoDB refuses its deletion.
    services.tables.insert("t");
    services.table_indexes["t"]["gi"] = bj::parse(kGi);
    services.failing.insert("UpdateTable");
    Resource table;
    table.logical_id = "T";
    table.resource_type = "AWS::DynamoDB::Table";
    table.physical_id = table.name = "t";
    table.attributes["Arn"] = bj::value("arn:t");
    table.properties = bj::parse(fmt::format("{{{}}}", kTable));
    table.status = "UPDATE_IN_PROGRESS";
    table.updating_to = bj::parse(fmt::format("{{{},\"GlobalSecondaryIndexes\":[{}]}}", kTable, kGi));
    auto s = stored("UPDATE_IN_PROGRESS", tmpl("b-new", true), {bucket("b-new"), table}, "ROLLBACK", {bucket("b-old")});
    s.unfinished = UnfinishedOperation{*templates::parse_template(tmpl("b-old", false)), {}, {}, {}, false};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    backend.db = db;
    EXPECT_EQ(listed(backend), (std::set<std::string>{"b-new", "b-old", "t"}));
    auto after = recovered(s);
    EXPECT_EQ(after.status, "UPDATE_ROLLBACK_FAILED");
    EXPECT_EQ(services.buckets, (std::set<std::string>{"b-new", "b-old"}));
    EXPECT_EQ(listed(backend), (std::set<std::string>{"b-new", "b-old", "t"}));
    gen::DeleteStackInput del;
    del.stack_name = "s";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    EXPECT_TRUE(services.buckets.empty());
    EXPECT_TRUE(services.tables.empty());

    // The same set-aside replacement in each state a stack holds one in.
    for (std::string status : {"UPDATE_ROLLBACK_IN_PROGRESS", "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS",
                               "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", "UPDATE_ROLLBACK_FAILED"}) {
        SCOPED_TRACE(status);
        store = core::store::Store::new_ephemeral();
        db = *store->db("cloudformation", stack_store::migrations());
        backend.db = db;
        stored(status, tmpl("b-old", false), {bucket("b-old")}, "ROLLBACK", {bucket("b-new")});
        EXPECT_EQ(listed(backend), (std::set<std::string>{"b-new", "b-old"}));
    }
}

// The replacement an interrupted update made is taken away; the original stays.
TEST_F(RecoveryTest, AnInterruptedReplacementIsUndone) {
    auto old = made("A", "qa");
    auto replacement = made("A", "qa2");
    replacement.status = "CREATE_COMPLETE";
    auto s = stored("UPDATE_IN_PROGRESS", kOnlyA, {old, replacement});
    s.unfinished = UnfinishedOperation{*templates::parse_template(kOnlyA), {}, {}, {}, false};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    auto after = recovered(s);
    EXPECT_EQ(after.status, "UPDATE_ROLLBACK_COMPLETE");
    ASSERT_EQ(after.resources.size(), 1u);
    EXPECT_EQ(after.resources[0].name, "qa");
    EXPECT_EQ(services.queues, std::set<std::string>{"qa"});
}

// The update succeeded and set aside what it replaced (A's old queue) and
// what the template dropped (R): the cleanup goes on, and only those go.
TEST_F(RecoveryTest, TheCleanupAfterAnUpdateGoesOn) {
    auto s = stored("UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", kOnlyA, {made("A", "qa-new")}, "ROLLBACK",
                    {made("A", "qa-old"), made("R", "qr")});
    auto after = recovered(s);
    EXPECT_EQ(after.status, "UPDATE_COMPLETE");
    ASSERT_EQ(after.resources.size(), 1u);
    EXPECT_EQ(after.resources[0].name, "qa-new");
    EXPECT_TRUE(after.pending_deletion.empty());
    EXPECT_EQ(services.queues, std::set<std::string>{"qa-new"});
}

// The rollback succeeded and set aside the replacement the failed update
// made: it goes, the original stays.
TEST_F(RecoveryTest, TheCleanupAfterARollbackGoesOn) {
    auto s = stored("UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS", kOnlyA, {made("A", "qa-old")}, "ROLLBACK",
                    {made("A", "qa-new")});
    auto after = recovered(s);
    EXPECT_EQ(after.status, "UPDATE_ROLLBACK_COMPLETE");
    ASSERT_EQ(after.resources.size(), 1u);
    EXPECT_EQ(after.resources[0].name, "qa-old");
    EXPECT_TRUE(after.pending_deletion.empty());
    EXPECT_EQ(services.queues, std::set<std::string>{"qa-old"});
}

// An update cut short after a replacement: the original, set aside, comes
// back, and the replacement goes.
TEST_F(RecoveryTest, AnInterruptedReplacingUpdateKeepsTheOriginal) {
    auto s = stored("UPDATE_IN_PROGRESS", kNew, {made("A", "qa-new")}, "ROLLBACK", {made("A", "qa-old")});
    s.unfinished = UnfinishedOperation{*templates::parse_template(kOld), {}, {}, {}, false};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    auto after = recovered(s);
    EXPECT_EQ(after.status, "UPDATE_ROLLBACK_COMPLETE");
    ASSERT_EQ(after.resources.size(), 1u);
    EXPECT_EQ(after.resources[0].name, "qa-old");
    EXPECT_EQ(services.queues, std::set<std::string>{"qa-old"});
}

// The nested stack's cleanup waits for its root's: a root stopped before
// its own update had succeeded rolls back, so the nested stack gets its
// original back instead of deleting it; a root in its own cleanup step lets
// the nested stack's cleanup go on.
TEST_F(RecoveryTest, ANestedStackWaitingForItsRootsCleanupFollowsItsRoot) {
    struct Case {
        std::string_view root_status;
        std::string_view status;
        std::string_view kept;
    };
    for (const Case& c : {Case{"UPDATE_IN_PROGRESS", "UPDATE_ROLLBACK_COMPLETE", "qa-old"},
                          Case{"UPDATE_ROLLBACK_IN_PROGRESS", "UPDATE_ROLLBACK_COMPLETE", "qa-old"},
                          Case{"UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", "UPDATE_COMPLETE", "qa-new"}}) {
        SCOPED_TRACE(std::string(c.root_status));
        services.queues.clear();
        store = core::store::Store::new_ephemeral();
        db = *store->db("cloudformation", stack_store::migrations());
                StackState root;
        root.name = "root";
        root.id = new_stack_id(ctx, "root");
        root.root_id = root.id;
        root.status = std::string(c.root_status);
        root.template_ = *templates::parse_template(R"({"Resources":{}})");
        root.unfinished = UnfinishedOperation{root.template_, {}, {}, {}, false};
        ASSERT_TRUE(save_stack(*db, ctx, root));
        auto child = stored("UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", kNew, {made("A", "qa-new")}, "ROLLBACK",
                            {made("A", "qa-old")});
        child.parent_id = root.id;
        child.root_id = root.id;
        child.unfinished = UnfinishedOperation{*templates::parse_template(kOld), {}, {}, {}, false};
        ASSERT_TRUE(save_stack(*db, ctx, child));

        SavedVersions checking(true);
        Engine e{*db, services, {}};
        ASSERT_TRUE(recover_stack(e, ctx, child));
        auto after = find_stack(*db, ctx, child.id).value();
        EXPECT_EQ(after->status, c.status);
        ASSERT_EQ(after->resources.size(), 1u);
        EXPECT_EQ(after->resources[0].name, c.kept);
        EXPECT_EQ(services.queues, std::set<std::string>{std::string(c.kept)});
    }
}

TEST_F(RecoveryTest, AReviewAndFinishedStacksAreLeftAlone) {
    stored("REVIEW_IN_PROGRESS", kOnlyA, {});
    StackState done;
    done.name = "done";
    done.id = new_stack_id(ctx, "done");
    done.status = "CREATE_COMPLETE";
    done.template_ = *templates::parse_template(kOnlyA);
    ASSERT_TRUE(save_stack(*db, ctx, done));
    EXPECT_TRUE(stack_store::read_unfinished(*db)->empty());
}

// A process that dies at the first call made for a queue the template
// names.
struct DiesAtTheCreatingStep : Services {
    int lookups = 0;
    core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view service, std::string_view op,
                                 bj::value input) override {
        if (op == "GetQueueUrl" && ++lookups == 2) throw std::runtime_error("killed");
        return Services::call(ctx, service, op, std::move(input));
    }
};

// A queue the template names that was there before the stack: a kill
// during its (refused) creation leaves no record that would let recovery
// delete it. The lookup before the record finds it; the creating step's own
// lookup is where the process dies.
TEST_F(RecoveryTest, AResourceThatWasThereBeforeIsNeverRecoveredAway) {
    DiesAtTheCreatingStep dying;
    dying.queues.insert("qa");
    auto s = stored("CREATE_IN_PROGRESS", kOnlyA, {});
    Engine e{*db, dying, {}};
    EXPECT_THROW((void)provision_resources(e, ctx, s), std::runtime_error);
    auto found = stack_store::read_unfinished(*db);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_TRUE((*found)[0].stack.resources.empty());
    services.queues.insert("qa");
    auto after = recovered(s);
    EXPECT_EQ(after.status, "ROLLBACK_COMPLETE");
    EXPECT_TRUE(services.queues.contains("qa"));
    EXPECT_EQ(std::count(services.log.begin(), services.log.end(), "sqs:DeleteQueue"), 0);
}

// The intent saved before a creating call makes no event of its own: the
// events of a creation are those they always were.
TEST_F(RecoveryTest, TheRecordBeforeTheCallMakesNoEvent) {
    auto s = stored("CREATE_IN_PROGRESS", kOnlyA, {});
    Engine e{*db, services, {}};
    ASSERT_TRUE(finish_create(e, ctx, s, provision_resources(e, ctx, s), "ROLLBACK"));
    auto after = find_stack(*db, ctx, s.id).value();
    EXPECT_EQ(events_since(*after, 0), (std::vector<std::string>{"s CREATE_IN_PROGRESS", "A CREATE_IN_PROGRESS",
                                                                  "A CREATE_COMPLETE", "s CREATE_COMPLETE"}));
}

// A stop signal ends the operation before its next call and leaves the
// stack as it is, for the next start.
TEST_F(RecoveryTest, AStoppedOperationLeavesTheStackInProgress) {
    std::atomic<bool> stopping{true};
    auto s = stored("CREATE_IN_PROGRESS", kQueues, {});
    Engine e{*db, services, {}};
    e.stopping = &stopping;
    auto outcome = provision_resources(e, ctx, s);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(is_stopping_error(outcome.error()));
    auto done = finish_create(e, ctx, s, outcome, "ROLLBACK");
    ASSERT_FALSE(done);
    EXPECT_EQ(find_stack(*db, ctx, s.id).value()->status, "CREATE_IN_PROGRESS");
    EXPECT_TRUE(services.log.empty());
}

}  // namespace
}  // namespace velk::cloudformation
