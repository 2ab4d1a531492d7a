#include "services/cloudformation/json_value.h"
#include "services/cloudformation/stack_document.h"
#include "services/cloudformation/stack_store.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "support/json_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <tuple>

namespace velk::cloudformation {
namespace {

using test_support::js;

StackState sample() {
    StackState s;
    s.name = "s";
    s.id = "arn:aws:cloudformation:us-east-1:123456789012:stack/s/1";
    s.status = "CREATE_COMPLETE";
    s.created = 1700000000;
    s.template_ = canonical(js(R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"Z":5.0,"A":5}}}})"));
    s.parameters = {{"b", "2"}, {"a", "1"}};
    s.tags = {{"t", "v"}};
    Resource r;
    r.logical_id = "Q";
    r.resource_type = "AWS::SQS::Queue";
    r.physical_id = "https://q";
    r.name = "q";
    r.properties = canonical(js(R"({"VisibilityTimeout":30,"DelaySeconds":1.0})"));
    r.attributes["Arn"] = "arn:q";
    r.status = "CREATE_COMPLETE";
    s.resources.push_back(r);
    s.outputs.push_back({"O", "v", std::nullopt, std::string("exp")});
    ChangeSetState c;
    c.name = "cs";
    c.id = "arn:cs";
    c.kind = "UPDATE";
    c.created = 1;
    c.status = "CREATE_COMPLETE";
    c.execution = "AVAILABLE";
    c.template_ = js("null");
    c.changes.push_back({"Modify", "Q", "AWS::SQS::Queue", std::string("https://q"), std::nullopt});
    s.change_sets.push_back(c);
    return s;
}

TEST(StackDocument, WrittenInDeclarationOrderAndReadBack) {
    auto text = write_stack_document(sample());
    EXPECT_EQ(text,
              R"({"name":"s","id":"arn:aws:cloudformation:us-east-1:123456789012:stack/s/1","status":"CREATE_COMPLETE",)"
              R"("reason":null,"created":1700000000,"updated":null,)"
              R"("template":{"Resources":{"Q":{"Properties":{"A":5,"Z":5.0},"Type":"AWS::SQS::Queue"}}},)"
              R"("parameters":{"a":"1","b":"2"},"tags":{"t":"v"},)"
              R"("resources":[{"logical_id":"Q","resource_type":"AWS::SQS::Queue","physical_id":"https://q","name":"q",)"
              R"("properties":{"DelaySeconds":1.0,"VisibilityTimeout":30},"attributes":{"Arn":"arn:q"},"subscriptions":[],)"
              R"("deletion_policy":"Delete","update_replace_policy":"Delete","status":"CREATE_COMPLETE","reason":null}],"pending_deletion":[],)"
              R"("outputs":[{"key":"O","value":"v","description":null,"export":"exp"}],"events":[],)"
              R"("on_failure":"ROLLBACK","termination_protection":false,"parent_id":null,"root_id":null,)"
              R"("nesting_depth":0,"stack_policy":null,)"
              R"("change_sets":[{"name":"cs","id":"arn:cs","description":null,"kind":"UPDATE","created":1,)"
              R"("status":"CREATE_COMPLETE","reason":null,"execution":"AVAILABLE","template":null,"parameters":{},"tags":{},)"
              R"("changes":[{"action":"Modify","logical_id":"Q","resource_type":"AWS::SQS::Queue","physical_id":"https://q","replacement":null}]}],"unfinished":null})");
    auto back = read_stack_document(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(write_stack_document(*back), text);
    EXPECT_TRUE(back->resources[0].properties.at("DelaySeconds").is_double());
    EXPECT_TRUE(back->template_.at("Resources").at("Q").at("Properties").at("A").is_uint64());
}

TEST(StackDocument, DefaultsUnknownMembersAndOrder) {
    // Members in any order, unknown ones skipped, the defaulted ones filled.
    auto back = read_stack_document(
        R"({"outputs":[],"resources":[{"status":"CREATE_COMPLETE","reason":null,"extra":{"a":[1,{"b":"]}"}]},"logical_id":"Q",)"
        R"("resource_type":"T","physical_id":"p","name":"n","properties":null,"attributes":{},"subscriptions":["s1"]}],)"
        R"("tags":{},"parameters":{},"template":null,"created":5,"status":"X","id":"i","name":"n","junk":[[]]})");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->on_failure, "ROLLBACK");
    EXPECT_FALSE(back->termination_protection);
    EXPECT_EQ(back->nesting_depth, 0);
    EXPECT_TRUE(back->events.empty());
    EXPECT_TRUE(back->change_sets.empty());
    EXPECT_TRUE(back->template_.is_null());
    EXPECT_EQ(back->resources[0].deletion_policy, "Delete");
    EXPECT_EQ(back->resources[0].update_replace_policy, "Delete");
    EXPECT_EQ(back->resources[0].subscriptions, std::vector<std::string>{"s1"});
    auto again = write_stack_document(*back);
    EXPECT_EQ(again.find("junk"), std::string::npos);
    EXPECT_EQ(again.find("extra"), std::string::npos);
    EXPECT_NE(again.find(R"("events":[],"on_failure":"ROLLBACK","termination_protection":false)"), std::string::npos);
}

std::string read_error(std::string_view body) {
    auto r = read_stack_document(body);
    if (r) return "(read)";
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().code, "InternalFailure");
    EXPECT_FALSE(r.error().sender);
    return r.error().message;
}

TEST(StackDocument, StrictReader) {
    auto text = write_stack_document(sample());
    std::string no_outputs = text;
    auto at = no_outputs.find(R"("outputs":)");
    no_outputs.erase(at, no_outputs.find(R"("events":)") - at);
    auto outputs_missing = read_error(no_outputs);
    EXPECT_TRUE(std::regex_match(outputs_missing, std::regex("missing field `outputs` at line 1 column [0-9]+")))
        << outputs_missing;
    EXPECT_TRUE(read_error(R"({"name":"a","name":"b"})").starts_with("duplicate field `name` at line 1 column "));
    // A resource without status spoils the whole document.
    std::string no_status = text;
    no_status.replace(no_status.find(R"("status":"CREATE_COMPLETE","reason":null}])"), 27, "");
    EXPECT_TRUE(read_error(no_status).starts_with("missing field `status`")) << read_error(no_status);
    // Types: times are integers in the signed 64-bit range; null only where optional.
    std::string fraction = text;
    fraction.replace(fraction.find("1700000000"), 10, "1.5");
    EXPECT_TRUE(read_error(fraction).starts_with("invalid type: floating point `1.5`, expected i64"));
    std::string huge = text;
    huge.replace(huge.find("1700000000"), 10, "9223372036854775808");
    EXPECT_TRUE(read_error(huge).starts_with("invalid type: integer `9223372036854775808`, expected i64"));
    std::string null_policy = text;
    const std::string policy_member = R"("deletion_policy":"Delete")";
    null_policy.replace(null_policy.find(policy_member), policy_member.size(), R"("deletion_policy":null)");
    EXPECT_TRUE(read_error(null_policy).starts_with("invalid type: null, expected a string"));
    std::string bad_map = text;
    bad_map.replace(bad_map.find(R"("t":"v")"), 7, R"("t":1)");
    EXPECT_TRUE(read_error(bad_map).starts_with("invalid type: integer `1`, expected a string"));
    EXPECT_FALSE(read_error("{").empty());
    EXPECT_TRUE(read_error("[]").starts_with("invalid type: sequence, expected struct StackState"));
}

class Store : public ::testing::Test {
protected:
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<core::store::ServiceDb> db;
    core::RequestContext ctx;

    void SetUp() override {
        auto opened = store->db("cloudformation", stack_store::migrations());
        ASSERT_TRUE(opened);
        db = *opened;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
    }
    StackState stack(std::string name, std::string id) {
        StackState s;
        s.name = std::move(name);
        s.id = std::move(id);
        s.status = "CREATE_IN_PROGRESS";
        s.template_ = js(R"({"Resources":{}})");
        return s;
    }
    Resource resource(std::string id, std::string status) {
        Resource r;
        r.logical_id = std::move(id);
        r.resource_type = "AWS::SQS::Queue";
        r.physical_id = "p-" + r.logical_id;
        r.status = std::move(status);
        r.properties = js("{}");
        return r;
    }
    std::vector<std::string> events_of(std::string_view key) {
        auto s = find_stack(*db, ctx, key);
        EXPECT_TRUE(s && *s);
        std::vector<std::string> out;
        if (!s || !*s) return out;
        auto events = stack_store::read_events(*db, (*s)->id);
        EXPECT_TRUE(events);
        if (events)
            for (const auto& e : *events) out.push_back(e.logical_id + ":" + e.status + (e.reason ? ":" + *e.reason : ""));
        return out;
    }
};

TEST_F(Store, SavesDeriveEvents) {
    auto s = stack("s", "id-1");
    s.resources = {resource("A", "CREATE_IN_PROGRESS"), resource("B", "CREATE_IN_PROGRESS")};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    EXPECT_EQ(events_of("s"), (std::vector<std::string>{"s:CREATE_IN_PROGRESS", "A:CREATE_IN_PROGRESS", "B:CREATE_IN_PROGRESS"}));
    auto first = stack_store::read_events(*db, "id-1");
    EXPECT_EQ((*first)[0].timestamp, (*first)[2].timestamp);
    // The document itself carries no events.
    EXPECT_TRUE(find_stack(*db, ctx, "s").value()->events.empty());

    // Nothing changed: no event. Properties, template, tags: no event.
    s.events.push_back(StoredEvent{"ignored", 0, "x", "y", "z", "w", std::nullopt});
    s.resources[0].properties = js(R"({"a":1})");
    s.tags = {{"k", "v"}};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    EXPECT_EQ(events_of("s").size(), 3u);
    EXPECT_EQ(s.events.size(), 1u);  // the caller's document is untouched

    // A reason appears; one resource changes its physical id; B leaves with
    // Retain; A's status changes.
    s.reason = "why";
    s.resources[0].physical_id = "p-A2";
    ASSERT_TRUE(save_stack(*db, ctx, s));
    s.resources[1].deletion_policy = "Retain";
    ASSERT_TRUE(save_stack(*db, ctx, s));  // a policy change alone: no event
    s.resources.pop_back();
    s.resources[0].status = "CREATE_FAILED";
    s.resources[0].reason = "E: m";
    ASSERT_TRUE(save_stack(*db, ctx, s));
    Resource c = resource("C", "CREATE_COMPLETE");
    c.deletion_policy = "retain";
    s.resources.push_back(c);
    ASSERT_TRUE(save_stack(*db, ctx, s));
    s.resources.pop_back();
    ASSERT_TRUE(set_stack_status(*db, ctx, s, "ROLLBACK_COMPLETE", std::nullopt));
    EXPECT_EQ(s.status, "ROLLBACK_COMPLETE");
    EXPECT_EQ(events_of("s"),
              (std::vector<std::string>{"s:CREATE_IN_PROGRESS", "A:CREATE_IN_PROGRESS", "B:CREATE_IN_PROGRESS",
                                        "s:CREATE_IN_PROGRESS:why", "A:CREATE_IN_PROGRESS", "A:CREATE_FAILED:E: m",
                                        "B:DELETE_SKIPPED", "C:CREATE_COMPLETE", "s:ROLLBACK_COMPLETE",
                                        "C:DELETE_COMPLETE"}));
}

TEST_F(Store, DeletedStacksAndNameReuse) {
    auto s = stack("s", "id-1");
    ASSERT_TRUE(save_stack(*db, ctx, s));
    ASSERT_TRUE(set_stack_status(*db, ctx, s, "DELETE_COMPLETE", std::nullopt));
    auto by_name = load_stack(*db, ctx, "s");
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().message, "Stack with id s does not exist");
    EXPECT_EQ(by_name.error().status, 400);
    auto by_id = load_stack(*db, ctx, "id-1");
    ASSERT_TRUE(by_id);
    EXPECT_EQ(stack_store::read_events(*db, "id-1")->size(), 2u);
    auto found = find_stack(*db, ctx, "s");
    ASSERT_TRUE(found && *found);
    EXPECT_FALSE(stack_is_live(**found));
    EXPECT_EQ(load_stack(*db, ctx, "nope").error().message, "Stack with id nope does not exist");

    // A new stack of the same name replaces the row and starts its own events.
    auto again = stack("s", "id-2");
    ASSERT_TRUE(save_stack(*db, ctx, again));
    EXPECT_EQ(events_of("s"), std::vector<std::string>{"s:CREATE_IN_PROGRESS"});
    auto old = find_stack(*db, ctx, "id-1");
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);
    EXPECT_TRUE(stack_store::read_events(*db, "id-1")->empty());

    // Another region sees nothing, not even by id.
    core::RequestContext other = ctx;
    other.region = "eu-west-1";
    auto elsewhere = find_stack(*db, other, "id-2");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);
}

TEST_F(Store, ListingInByteOrderAndReset) {
    for (auto [name, id] : {std::pair{"b", "1"}, std::pair{"a", "2"}, std::pair{"B", "3"}})
        ASSERT_TRUE(save_stack(*db, ctx, stack(name, id)));
    auto all = stack_store::read_stacks(*db, ctx);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].name, "B");
    EXPECT_EQ((*all)[1].name, "a");
    EXPECT_EQ((*all)[2].name, "b");
    // A stack id is unique over the table: a second name with the same id is
    // a storage error, and nothing is written.
    auto clash = save_stack(*db, ctx, stack("c", "1"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code, "InternalFailure");
    EXPECT_EQ(stack_store::read_stacks(*db, ctx)->size(), 3u);
    ASSERT_TRUE(stack_store::delete_all(*db));
    EXPECT_TRUE(stack_store::read_stacks(*db, ctx)->empty());
    EXPECT_TRUE(stack_store::read_events(*db, "1")->empty());
}

TEST_F(Store, UnreadableBodyFailsItsOwnReadsButNoListing) {
    ASSERT_TRUE(save_stack(*db, ctx, stack("a", "id-0")));
    auto s = stack("s", "id-1");
    std::string body = write_stack_document(s);
    body.erase(body.find(R"("outputs":[],)"), 13);
    ASSERT_TRUE(stack_store::upsert_stack(*db, ctx, s, body));
    auto found = find_stack(*db, ctx, "s");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().status, 500);
    EXPECT_TRUE(found.error().message.starts_with("missing field `outputs`"));
    EXPECT_FALSE(load_stack(*db, ctx, "id-1"));
    // Listings leave the damaged row out and still show the others.
    for (auto listed : {stack_store::read_stacks(*db, ctx), stack_store::read_live_stacks(*db, ctx)}) {
        ASSERT_TRUE(listed) << listed.error().message;
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].name, "a");
    }
    // Not JSON at all: left out as well.
    ASSERT_TRUE(stack_store::upsert_stack(*db, ctx, s, "{not json"));
    auto broken = stack_store::read_live_stacks(*db, ctx);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->size(), 1u);
    // A save replaces the damaged row: the stack reads again.
    ASSERT_TRUE(save_stack(*db, ctx, s));
    auto healed = find_stack(*db, ctx, "s");
    ASSERT_TRUE(healed && *healed);
    EXPECT_EQ(stack_store::read_events(*db, (*healed)->id)->size(), 1u);
}

// A body the reader refuses for its depth alone: a template nested past the
// reader's limit, as a server without a template nesting limit stored them.
std::string too_deep_body(const StackState& s) {
    std::string body = write_stack_document(s);
    std::string deep = R"({"Resources":{},"Metadata":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto at = body.find(R"("template":)") + 11;
    auto end = body.find(R"(,"parameters":)");
    return body.substr(0, at) + deep + body.substr(end);
}

TEST(StackDocument, SalvageLeavesOutWhatCannotBeRead) {
    StackState s = sample();
    s.events.push_back({"e1", 5, "s", "AWS::CloudFormation::Stack", s.id, "CREATE_COMPLETE", std::nullopt});
    // A readable body is read whole.
    auto whole = salvage_stack_document(write_stack_document(s));
    ASSERT_TRUE(whole);
    EXPECT_EQ(write_stack_document(*whole), write_stack_document(s));

    std::string body = too_deep_body(s);
    auto strict = read_stack_document(body);
    ASSERT_FALSE(strict);
    EXPECT_NE(strict.error().message.find("recursion limit exceeded"), std::string::npos) << strict.error().message;
    auto saved = salvage_stack_document(body);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->template_.is_null());
    EXPECT_TRUE(saved->change_sets.empty());
    ASSERT_EQ(saved->resources.size(), 1u);
    EXPECT_EQ(saved->resources[0].name, "q");
    EXPECT_EQ(saved->resources[0].properties.at("VisibilityTimeout"), 30);
    EXPECT_EQ(saved->events.size(), 1u);

    // Too deep in a resource's properties: those are left out too.
    StackState p = sample();
    bj::value deep = bj::array();
    for (int i = 0; i < 200; ++i) deep = bj::array{std::move(deep)};
    p.resources[0].properties = std::move(deep);
    auto deep_properties = salvage_stack_document(write_stack_document(p));
    ASSERT_TRUE(deep_properties) << deep_properties.error().message;
    EXPECT_EQ(deep_properties->resources[0].physical_id, "https://q");
    EXPECT_TRUE(deep_properties->resources[0].properties.as_object().empty());

    // Garbage is not salvaged: the reader's own error.
    for (std::string_view bad : {"{not json", "", "[", R"({"name":"s","template":[}]})", R"({"name")"}) {
        auto none = salvage_stack_document(bad);
        EXPECT_FALSE(none) << bad;
    }
}

TEST_F(Store, DeletionFindsWhatCanBeRead) {
    StackState s = sample();
    s.id = "id-1";
    ASSERT_TRUE(stack_store::upsert_stack(*db, ctx, s, too_deep_body(s)));
    auto found = find_stack_to_delete(*db, ctx, "s");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "id-1");
    ASSERT_EQ((*found)->resources.size(), 1u);
    EXPECT_EQ((*found)->resources[0].physical_id, "https://q");

    auto g = stack("g", "id-2");
    ASSERT_TRUE(stack_store::upsert_stack(*db, ctx, g, "{not json"));
    auto bare = find_stack_to_delete(*db, ctx, "id-2");
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->name, "g");
    EXPECT_TRUE((*bare)->resources.empty());
    EXPECT_TRUE(stack_is_live(**bare));
    auto none = find_stack_to_delete(*db, ctx, "nope");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(Store, LiveStacksLeaveOutTheDeleted) {
    auto gone = stack("a", "id-1");
    ASSERT_TRUE(save_stack(*db, ctx, gone));
    ASSERT_TRUE(set_stack_status(*db, ctx, gone, "DELETE_COMPLETE", std::nullopt));
    auto rolled = stack("b", "id-2");
    ASSERT_TRUE(save_stack(*db, ctx, rolled));
    ASSERT_TRUE(set_stack_status(*db, ctx, rolled, "ROLLBACK_COMPLETE", std::nullopt));
    ASSERT_TRUE(save_stack(*db, ctx, stack("c", "id-3")));
    auto live = stack_store::read_live_stacks(*db, ctx);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[0].name, "b");
    EXPECT_EQ((*live)[1].name, "c");
    EXPECT_EQ(stack_store::read_stacks(*db, ctx)->size(), 3u);
}

// The exports index rows of the account, as "stack export name=value" and
// "stack import name" lines in the index's order.
std::vector<std::string> index_rows(core::store::ServiceDb& db) {
    std::vector<std::string> out;
    auto read = db.with_read([&](core::sqlite::Connection& c) -> core::Result<void> {
        using E = std::tuple<std::string, std::string, std::string>;
        auto exports = VELK_TRY(c.query_all<E>("SELECT stack_name, name, value FROM stack_exports ORDER BY stack_name, seq"));
        for (auto& [stack, name, value] : exports) out.push_back(stack + " export " + name + "=" + value);
        using I = std::tuple<std::string, std::string>;
        auto imports = VELK_TRY(c.query_all<I>("SELECT stack_name, name FROM stack_imports ORDER BY stack_name, name"));
        for (auto& [stack, name] : imports) out.push_back(stack + " import " + name);
        return {};
    });
    EXPECT_TRUE(read);
    return out;
}

TEST_F(Store, TheExportsIndexFollowsEachSave) {
    auto exporter = stack("e", "id-e");
    exporter.status = "CREATE_COMPLETE";
    exporter.outputs = {{"A", "1", std::nullopt, std::string("x")}, {"B", "2", std::nullopt, std::nullopt},
                        {"C", "3", std::nullopt, std::string("y")}};
    ASSERT_TRUE(save_stack(*db, ctx, exporter));
    auto importer = stack("i", "id-i");
    importer.status = "CREATE_COMPLETE";
    importer.parameters = {{"P", "y"}};
    importer.template_ = js(R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"Tags":[)"
                            R"({"Key":"a","Value":{"Fn::ImportValue":"x"}},)"
                            R"({"Key":"b","Value":{"Fn::ImportValue":{"Ref":"P"}}},)"
                            R"({"Key":"c","Value":{"Fn::ImportValue":{"Ref":"Q"}}}]}}}})");
    ASSERT_TRUE(save_stack(*db, ctx, importer));
    // An import's name never depends on a resource: Ref Q imports nothing.
    EXPECT_EQ(index_rows(*db), (std::vector<std::string>{"e export x=1", "e export y=3", "i import x", "i import y"}));
    // Statuses that hold no exports or no imports.
    for (auto [status, rows] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"REVIEW_IN_PROGRESS", {"e export x=1", "e export y=3"}},
             {"ROLLBACK_COMPLETE", {}},
             {"DELETE_COMPLETE", {}},
             {"UPDATE_COMPLETE", {"e export x=1", "e export y=3", "i import x", "i import y"}}}) {
        exporter.status = status;
        importer.status = status;
        ASSERT_TRUE(save_stack(*db, ctx, exporter));
        ASSERT_TRUE(save_stack(*db, ctx, importer));
        EXPECT_EQ(index_rows(*db), rows) << status;
    }
    // A deleted stack's name reused: its rows go with its row.
    ASSERT_TRUE(set_stack_status(*db, ctx, exporter, "DELETE_COMPLETE", std::nullopt));
    auto reused = stack("e", "id-e2");
    ASSERT_TRUE(save_stack(*db, ctx, reused));
    EXPECT_EQ(index_rows(*db), (std::vector<std::string>{"i import x", "i import y"}));
    // The reset empties it.
    ASSERT_TRUE(stack_store::delete_all(*db));
    EXPECT_EQ(index_rows(*db), std::vector<std::string>{});
}

// A save that knows nothing of the rows it last wrote (the first of an
// operation) leaves them only when they hold its document's links exactly.
TEST_F(Store, ASaveMendsIndexRowsThatDisagreeWithItsDocument) {
    auto exporter = stack("e", "id-e");
    exporter.status = "CREATE_COMPLETE";
    exporter.outputs = {{"A", "1", std::nullopt, std::string("x")}, {"B", "3", std::nullopt, std::string("y")}};
    exporter.template_ = js(R"({"Outputs":{"O":{"Value":{"Fn::ImportValue":"z"}}}})");
    ASSERT_TRUE(save_stack(*db, ctx, exporter));
    const std::vector<std::string> rows = {"e export x=1", "e export y=3", "e import z"};
    ASSERT_EQ(index_rows(*db), rows);
    for (const std::string damage : {
             "UPDATE stack_exports SET value = '9' WHERE seq = 1",
             "UPDATE stack_exports SET name = 'w' WHERE seq = 0",
             "UPDATE stack_exports SET stack_name = 'f' WHERE seq = 0",
             "UPDATE stack_exports SET region = 'eu-west-1' WHERE seq = 0",
             "DELETE FROM stack_exports WHERE seq = 1",
             "INSERT INTO stack_exports VALUES ('123456789012', 'us-east-1', 'id-e', 'e', 2, 'q', 'v')",
             "DELETE FROM stack_imports",
             "UPDATE stack_imports SET stack_name = 'f'",
             "INSERT INTO stack_imports VALUES ('123456789012', 'us-east-1', 'id-e', 'e', 'extra')",
         }) {
        ASSERT_TRUE(db->with_transaction([&](core::sqlite::Connection& c) { return c.exec(damage); })) << damage;
        ASSERT_TRUE(save_stack(*db, ctx, exporter)) << damage;
        EXPECT_EQ(index_rows(*db), rows) << damage;
        auto regions = db->with_read([](core::sqlite::Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM stack_exports WHERE region <> 'us-east-1'");
        });
        ASSERT_TRUE(regions && *regions);
        EXPECT_EQ(**regions, 0) << damage;
    }
}

// Documents written other than by a save (a version without the index, a
// hand edit): the check at start derives their rows again.
TEST_F(Store, TheCheckAtStartMendsAnIndexThatDisagrees) {
    auto exporter = stack("e", "id-e");
    exporter.status = "CREATE_COMPLETE";
    exporter.outputs = {{"A", "1", std::nullopt, std::string("x")}};
    ASSERT_TRUE(save_stack(*db, ctx, exporter));
    auto importer = stack("i", "id-i");
    importer.status = "CREATE_COMPLETE";
    importer.template_ = js(R"({"Outputs":{"O":{"Value":{"Fn::ImportValue":"x"}}}})");
    ASSERT_TRUE(save_stack(*db, ctx, importer));
    ASSERT_EQ(index_rows(*db), (std::vector<std::string>{"e export x=1", "i import x"}));
    auto other = stack("o", "id-o");
    other.status = "CREATE_COMPLETE";
    other.outputs = {{"B", "2", std::nullopt, std::string("z")}};
    const std::string other_body = write_stack_head(other);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"UPDATE stacks SET body = json_set(body, '$.outputs[0].value', '9') WHERE stack_id = 'id-e'",
         {"e export x=9", "i import x"}},
        {"UPDATE stacks SET body = json_set(body, '$.template', "
         "json('{\"Outputs\":{\"O\":{\"Value\":{\"Fn::ImportValue\":\"y\"}}}}')) WHERE stack_id = 'id-i'",
         {"e export x=9", "i import y"}},
        {"INSERT INTO stacks VALUES ('123456789012', 'us-east-1', 'o', 'id-o', '" + other_body + "')",
         {"e export x=9", "o export z=2", "i import y"}},
        {"UPDATE stacks SET body = json_set(body, '$.status', 'ROLLBACK_COMPLETE') WHERE stack_id = 'id-o'",
         {"e export x=9", "i import y"}},
        {"UPDATE stacks SET body = '{' WHERE stack_id = 'id-i'", {"e export x=9"}},
        {"DELETE FROM stacks WHERE stack_id = 'id-e'", {}},
        {"INSERT INTO stack_exports VALUES ('123456789012', 'us-east-1', 'id-gone', 'gone', 0, 'q', 'v')", {}},
    };
    for (const auto& [damage, after] : cases) {
        ASSERT_TRUE(db->with_transaction([&](core::sqlite::Connection& c) { return c.exec(damage); })) << damage;
        ASSERT_TRUE(stack_store::check_links(*db));
        EXPECT_EQ(index_rows(*db), after) << damage;
    }
}

TEST(Paging, TokensNeverWrap) {
    auto page = [](std::optional<std::string> token, std::size_t total) {
        auto p = page_of(token, total, 100);
        if (!p) return "error: " + p.error().message;
        return fmt::format("{}-{} {}", p->begin, p->end, p->next_token.value_or("none"));
    };
    EXPECT_EQ(page(std::nullopt, 250), "0-100 100");
    EXPECT_EQ(page("100", 250), "100-200 200");
    EXPECT_EQ(page("+200", 250), "200-250 none");
    EXPECT_EQ(page("300", 250), "250-250 none");
    EXPECT_EQ(page("150", 250), "150-250 none");
    EXPECT_EQ(page(std::nullopt, 100), "0-100 none");
    EXPECT_EQ(page("18446744073709551615", 250), "250-250 none");
    EXPECT_EQ(page("18446744073709551516", 250), "250-250 none");
    for (auto bad : {"", "+", "-1", "abc", "18446744073709551616", "1 "})
        EXPECT_EQ(page(std::string(bad), 10), "error: Invalid NextToken") << bad;
}

TEST(StackHelpers, ChangeSetNames) {
    std::vector<ChangeSetState> sets(2);
    sets[0].name = "a";
    sets[1].name = "B";
    EXPECT_TRUE(has_change_set_named(sets, "B"));
    EXPECT_FALSE(has_change_set_named(sets, "b"));
}

// The record rows of stack `id`, as "list:seq:body".
std::vector<std::string> record_rows(core::store::ServiceDb& db, std::string_view id) {
    using Row = std::tuple<std::string, std::int64_t, std::string>;
    auto rows = db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<Row>("SELECT list, seq, body FROM stack_records WHERE stack_id = ?1 ORDER BY list, seq", id);
    });
    std::vector<std::string> out;
    if (rows)
        for (const auto& [list, seq, body] : *rows) out.push_back(fmt::format("{}:{}:{}", list, seq, body));
    return out;
}

std::vector<std::string> expected_rows(const StackState& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.pending_deletion.size(); ++i)
        out.push_back(fmt::format("pending_deletion:{}:{}", i, write_resource_text(s.pending_deletion[i])));
    for (std::size_t i = 0; i < s.resources.size(); ++i)
        out.push_back(fmt::format("resources:{}:{}", i, write_resource_text(s.resources[i])));
    return out;
}

// Within a scope a save stores again only the records that changed, and
// outside one all of them; either way the row holds the document without
// its records, the record rows hold each record's text at its position,
// and the stack reads back exactly as saved.
TEST_F(Store, ASaveStoresTheDocumentAndOneRowPerRecord) {
    auto body_of = [&](std::string_view name) {
        return db->with_read([&](core::sqlite::Connection& c) {
            return c.query_one<std::string>("SELECT body FROM stacks WHERE name = ?1", name);
        })->value_or("");
    };
    // Counted on the connection the saves write through.
    auto changes_of = [&] {
        return db->with_transaction(
            [&](core::sqlite::Connection& c) -> core::Result<std::int64_t> { return c.total_changes(); });
    };
    for (bool scoped : {true, false}) {
        SCOPED_TRACE(scoped);
        std::optional<SavedVersions> scope;
        if (scoped) scope.emplace();
        auto s = stack(scoped ? "s" : "t", scoped ? "id-1" : "id-2");
        s.resources = {resource("A", "CREATE_COMPLETE"), resource("B", "CREATE_COMPLETE"),
                       resource("C", "CREATE_COMPLETE")};
        ASSERT_TRUE(save_stack(*db, ctx, s));
        std::vector<std::function<void()>> changes = {
            [&] { s.resources[1].properties = js(R"({"n":5})"); },
            [&] { s.resources[1].properties = js(R"({"n":5.0})"); },  // same value, another kind
            [&] { s.resources[1].properties = js(R"({"m":1,"n":5.0})"); },
            [&] { s.resources[1].properties = js(R"({"n":5.0,"m":1})"); },  // another member order
            [&] { s.resources[0].attributes["Arn"] = "arn:a"; },
            [&] { s.resources[2].subscriptions.push_back("sub"); },
            [&] { s.resources.erase(s.resources.begin()); },
            [&] { s.pending_deletion.push_back(resource("Z", "DELETE_IN_PROGRESS")); },
            [&] { s.resources.insert(s.resources.begin(), resource("D", "CREATE_IN_PROGRESS")); },
            [&] { s.pending_deletion.clear(); },
            [&] { s.resources.pop_back(); },
            [&] {},
            [&] { s.template_ = js(R"({"Resources":{"X":{"Type":"T"}}})"); },
            [&] { s.template_ = js(R"({"Resources":{"X":{"Type":1}}})"); },
            [&] { s.unfinished = UnfinishedOperation{js(R"({"a":1})"), {}, {}, {}, false}; },
            [&] { s.unfinished->retain.push_back("A"); },
            [&] { s.unfinished->template_ = js(R"({"a":1.0})"); },
            [&] { s.unfinished->tags["k"] = "v"; },
            [&] {
                s.status = "UPDATE_COMPLETE";
                s.unfinished.reset();
            },
        };
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE(i);
            changes[i]();
            ASSERT_TRUE(save_stack(*db, ctx, s));
            StackState plain = s;
            plain.events.clear();
            EXPECT_EQ(body_of(s.name), write_stack_head(plain));
            EXPECT_EQ(record_rows(*db, s.id), expected_rows(plain));
            auto back = find_stack(*db, ctx, s.name);
            ASSERT_TRUE(back && *back);
            EXPECT_EQ(write_stack_document(**back), write_stack_document(plain));
        }
        // An unchanged save within a scope stores nothing; outside one, the
        // stack's row and every record again (and the row's write marks the
        // exports index stale, which the save clears: two changes more).
        auto before = changes_of();
        ASSERT_TRUE(save_stack(*db, ctx, s));
        EXPECT_EQ(*changes_of() - *before, scoped ? 0 : 3 + static_cast<std::int64_t>(s.resources.size()));
        s.resources[1].status = "UPDATE_COMPLETE";
        before = changes_of();
        ASSERT_TRUE(save_stack(*db, ctx, s));
        EXPECT_EQ(*changes_of() - *before, scoped ? 2 : 4 + static_cast<std::int64_t>(s.resources.size()));  // + one event
    }
}

// Step saves over random changes of the kinds steps make (a record made
// before its call and replaced by the one the call gives, statuses, a
// record taken out anywhere and set aside, records set aside that come
// back or go, a new template, the stack's status), each checked against a
// full write by the scope. Seeded, so a failure repeats.
TEST_F(Store, StepSavesStoreWhatFullWritesStore) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        SavedVersions checking(true);
        auto s = stack("s" + std::to_string(seed), "id-" + std::to_string(seed));
        for (int i = 0; i < 6; ++i) s.resources.push_back(resource("R" + std::to_string(i), "CREATE_COMPLETE"));
        ASSERT_TRUE(save_stack(*db, ctx, s));
        int made = 6;
        const char* statuses[] = {"UPDATE_IN_PROGRESS", "UPDATE_COMPLETE", "UPDATE_FAILED", "DELETE_IN_PROGRESS",
                                  "DELETE_FAILED", "CREATE_COMPLETE"};
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE(step);
            switch (pick(9)) {
            case 0: {  // a record before its call, then the one the call gives
                Resource intent = resource("R" + std::to_string(made++), "CREATE_IN_PROGRESS");
                intent.name = intent.physical_id;
                intent.physical_id.clear();
                s.resources.push_back(intent);
                ASSERT_TRUE(save_step(*db, ctx, s));
                s.resources.back().physical_id = s.resources.back().name;
                break;
            }
            case 1:
            case 2:
                if (!s.resources.empty()) {
                    // A step changes a record's properties only with its
                    // status (what a step's save relies on).
                    auto& r = s.resources[pick(s.resources.size())];
                    std::string status = r.status;
                    while (status == r.status) status = statuses[pick(std::size(statuses))];
                    r.status = status;
                    r.reason = pick(2) ? std::optional<std::string>("why") : std::nullopt;
                    r.properties = js(fmt::format(R"({{"n":{}}})", step));
                    if (pick(3) == 0) r.updating_to = js(fmt::format(R"({{"m":{}}})", step));
                    else r.updating_to.reset();
                }
                break;
            case 3:  // replaced: taken out where it is, set aside, its replacement last
                if (!s.resources.empty()) {
                    std::size_t at = pick(s.resources.size());
                    Resource original = s.resources[at];
                    s.resources.erase(s.resources.begin() + static_cast<std::ptrdiff_t>(at));
                    Resource replacement = resource(original.logical_id, "CREATE_IN_PROGRESS");
                    replacement.physical_id += "-" + std::to_string(step);
                    s.pending_deletion.push_back(std::move(original));
                    s.resources.push_back(std::move(replacement));
                }
                break;
            case 4:  // the cleanup step: the last set aside deleted
                if (!s.pending_deletion.empty()) {
                    if (pick(2)) s.pending_deletion.back().status = "DELETE_IN_PROGRESS";
                    else s.pending_deletion.pop_back();
                }
                break;
            case 5:  // a rollback takes an original back in place of its replacement
                if (!s.pending_deletion.empty() && !s.resources.empty()) {
                    std::size_t at = pick(s.resources.size());
                    std::swap(s.resources[at], s.pending_deletion.back());
                }
                break;
            case 6:  // a deletion takes the last away
                if (!s.resources.empty()) s.resources.pop_back();
                break;
            case 7:
                s.status = statuses[pick(std::size(statuses))];
                break;
            case 8:
                s.template_ = js(fmt::format(R"({{"Resources":{{"X{}":{{"Type":"T"}}}}}})", pick(3)));
                break;
            }
            auto saved = pick(5) ? save_step(*db, ctx, s) : save_stack(*db, ctx, s);
            ASSERT_TRUE(saved) << saved.error().message;
        }
    }
}

// A reset during an operation leaves the scope's rows behind: the next save
// stores the whole stack again, never a part of it.
TEST_F(Store, ASaveAfterAResetStoresTheWholeStack) {
    SavedVersions scope;
    auto s = stack("s", "id-1");
    s.resources = {resource("A", "CREATE_COMPLETE"), resource("B", "CREATE_COMPLETE")};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    ASSERT_TRUE(stack_store::delete_all(*db));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_TRUE(stack_store::delete_all(*db));
            s.resources[1].status = "UPDATE_COMPLETE";
        }
        ASSERT_TRUE(save_stack(*db, ctx, s));
        auto back = find_stack(*db, ctx, "s");
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(write_stack_document(**back), write_stack_document(s));
    }
}

// Listings, recovery and the reset see each stack with its records; a
// deleted stack's name reused takes its record rows with it.
TEST_F(Store, RecordRowsFollowTheirStack) {
    auto a = stack("a", "id-a");
    a.resources = {resource("A", "CREATE_COMPLETE"), resource("B", "CREATE_COMPLETE")};
    a.pending_deletion = {resource("P", "DELETE_IN_PROGRESS")};
    ASSERT_TRUE(save_stack(*db, ctx, a));
    auto b = stack("b", "id-b");
    b.resources = {resource("X", "CREATE_IN_PROGRESS")};
    ASSERT_TRUE(save_stack(*db, ctx, b));
    auto all = stack_store::read_stacks(*db, ctx);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(write_stack_document((*all)[0]), write_stack_document(a));
    EXPECT_EQ(write_stack_document((*all)[1]), write_stack_document(b));
    // The console's view shows each document whole.
    for (const StackState* want : {&a, &b}) {
        auto shown = db->with_read([&](core::sqlite::Connection& c) {
            return c.query_one<std::string>("SELECT body FROM stack_documents WHERE name = ?1", want->name);
        });
        ASSERT_TRUE(shown && *shown);
        EXPECT_EQ(js(**shown), js(write_stack_document(*want))) << **shown;
    }
    // The console's view shows each document whole.
    for (const StackState* want : {&a, &b}) {
        auto shown = db->with_read([&](core::sqlite::Connection& c) {
            return c.query_one<std::string>("SELECT body FROM stack_documents WHERE name = ?1", want->name);
        });
        ASSERT_TRUE(shown && *shown);
        EXPECT_EQ(js(**shown), js(write_stack_document(*want))) << **shown;
    }
    auto live = stack_store::read_live_stacks(*db, ctx);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[1].resources.size(), 1u);
    auto unfinished = stack_store::read_unfinished(*db);
    ASSERT_TRUE(unfinished);
    ASSERT_EQ(unfinished->size(), 2u);
    EXPECT_EQ(write_stack_document((*unfinished)[0].stack), write_stack_document(a));

    // Deleted, then its name reused: the old stack's rows are gone.
    a.resources.clear();
    a.pending_deletion.clear();
    ASSERT_TRUE(set_stack_status(*db, ctx, a, "DELETE_COMPLETE", std::nullopt));
    EXPECT_TRUE(record_rows(*db, "id-a").empty());
    a.resources = {resource("A", "CREATE_COMPLETE")};
    ASSERT_TRUE(save_stack(*db, ctx, a));
    auto again = stack("a", "id-a2");
    again.resources = {resource("N", "CREATE_COMPLETE")};
    ASSERT_TRUE(save_stack(*db, ctx, again));
    EXPECT_TRUE(record_rows(*db, "id-a").empty());
    EXPECT_EQ(record_rows(*db, "id-a2"), expected_rows(again));
    ASSERT_TRUE(stack_store::delete_all(*db));
    EXPECT_TRUE(record_rows(*db, "id-a2").empty());
    EXPECT_TRUE(record_rows(*db, "id-b").empty());
}

// A record row that cannot be read makes its stack unreadable, but not its
// deletion: the record is read without its properties, or left out.
TEST_F(Store, DeletionSalvagesEachRecordRow) {
    auto s = stack("s", "id-1");
    s.resources = {resource("A", "CREATE_COMPLETE"), resource("B", "CREATE_COMPLETE"),
                   resource("C", "CREATE_COMPLETE")};
    ASSERT_TRUE(save_stack(*db, ctx, s));
    Resource deep = s.resources[1];
    bj::value nested = bj::array();
    for (int i = 0; i < 200; ++i) nested = bj::array{std::move(nested)};
    deep.properties = std::move(nested);
    ASSERT_TRUE(db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        for (auto [seq, body] : {std::pair{1, write_resource_text(deep)}, std::pair{2, std::string("{garbage")}}) {
            auto r = c.execute("UPDATE stack_records SET body = ?1 WHERE stack_id = 'id-1' AND seq = ?2", body, seq);
            if (!r) return core::fail(std::move(r.error()));
        }
        return {};
    }));
    auto found = find_stack(*db, ctx, "s");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().status, 500);
    EXPECT_TRUE(stack_store::read_stacks(*db, ctx)->empty());
    auto doomed = find_stack_to_delete(*db, ctx, "s");
    ASSERT_TRUE(doomed && *doomed);
    ASSERT_EQ((*doomed)->resources.size(), 2u);
    EXPECT_EQ((*doomed)->resources[0].physical_id, "p-A");
    EXPECT_EQ((*doomed)->resources[1].physical_id, "p-B");
    EXPECT_TRUE((*doomed)->resources[1].properties.as_object().empty());
    EXPECT_TRUE((*doomed)->template_.is_object());
    // The deletion's saves replace the damaged rows.
    (*doomed)->status = "DELETE_IN_PROGRESS";
    ASSERT_TRUE(save_stack(*db, ctx, **doomed));
    EXPECT_EQ(record_rows(*db, "id-1"), expected_rows(**doomed));
    auto events = stack_store::read_events(*db, "id-1");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->back().status, "DELETE_IN_PROGRESS");
}

// Writes stack rows as a server that had only the first `migrations` of
// the database would have: (name, stack id, body) each, in `ctx`'s account.
using OldRow = std::tuple<std::string, std::string, std::string>;
void write_old_rows(const std::filesystem::path& dir, std::size_t migrations, const core::RequestContext& ctx,
                    const std::vector<OldRow>& rows) {
    auto store = core::store::Store::open(dir, false);
    ASSERT_TRUE(store);
    auto db = (*store)->db("cloudformation", stack_store::migrations().first(migrations));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        for (const auto& [name, id, body] : rows) {
            auto r = c.execute("INSERT INTO stacks (account_id, region, name, stack_id, body) VALUES (?1, ?2, ?3, ?4, ?5)",
                               ctx.account_id, ctx.region, name, id, body);
            if (!r) return core::fail(std::move(r.error()));
        }
        return {};
    }));
}

// A database written before events had rows of their own: opening it moves
// every document's events into rows, in order, and empties the documents'
// lists; a later save appends after them.
// The rows of deleted stacks go oldest first (by their DeletionTime: the
// last update, else the creation), in every account and region, with their
// events and records; live stacks stay, whatever their documents hold.
TEST_F(Store, PurgingDeletedStacksTakesTheOldestFirstAndLeavesTheLive) {
    core::RequestContext other = ctx;
    other.region = "eu-west-1";
    auto deleted = [&](const core::RequestContext& in, std::string name, std::int64_t created,
                       std::optional<std::int64_t> updated) {
        auto s = stack(name, "id-" + name);
        s.created = created;
        s.updated = updated;
        s.resources = {resource("A", "CREATE_COMPLETE")};
        ASSERT_TRUE(save_stack(*db, in, s));
        s.resources.clear();
        ASSERT_TRUE(set_stack_status(*db, in, s, "DELETE_COMPLETE", std::nullopt));
    };
    deleted(ctx, "newest", 100, 900);
    deleted(ctx, "oldest", 500, std::nullopt);
    deleted(other, "middle", 100, 700);
    auto live = stack("live", "id-live");
    live.template_ = js(R"({"Metadata":{"status":"DELETE_COMPLETE"},"Resources":{}})");
    live.status = "CREATE_COMPLETE";
    live.created = 1;
    ASSERT_TRUE(save_stack(*db, ctx, live));

    auto names = [&] {
        std::vector<std::string> out;
        for (const auto* in : {&ctx, &other}) {
            auto stacks = stack_store::read_stacks(*db, *in);
            EXPECT_TRUE(stacks);
            if (stacks)
                for (const auto& s : *stacks) out.push_back(s.name);
        }
        return out;
    };
    auto purged = stack_store::purge_deleted(*db, 2);
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"live", "newest"}));
    EXPECT_TRUE(stack_store::read_events(*db, "id-oldest")->empty());
    EXPECT_TRUE(record_rows(*db, "id-oldest").empty());
    EXPECT_EQ(load_stack(*db, other, "id-middle").error().message, "Stack with id id-middle does not exist");
    EXPECT_EQ(*stack_store::purge_deleted(*db, 2), 1u);
    EXPECT_EQ(*stack_store::purge_deleted(*db, 2), 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"live"});
    EXPECT_FALSE(stack_store::read_events(*db, "id-live")->empty());
    // Nothing of them is left for the check at start to mend.
    ASSERT_TRUE(stack_store::check_links(*db));
    EXPECT_TRUE(index_rows(*db).empty());
}

TEST(StackEventsMigration, MovesTheEventsOutOfEveryDocument) {
    auto dir = std::filesystem::temp_directory_path() / ("velk-cfn-events-" + core::new_uuid_string());
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    StackState s = sample();
    s.events.push_back({"e1", 5, "s", "AWS::CloudFormation::Stack", s.id, "CREATE_IN_PROGRESS", std::nullopt});
    s.events.push_back({"e2", 6, "Q", "AWS::SQS::Queue", "https://q", "CREATE_FAILED", std::string("E: \"m\"")});
    write_old_rows(dir, 1, ctx, {{s.name, s.id, write_stack_document(s)}, {"junk", "id-junk", "{no"}});
    {
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store);
        auto db = (*store)->db("cloudformation", stack_store::migrations());
        ASSERT_TRUE(db) << db.error().message;
        auto events = stack_store::read_events(**db, s.id);
        ASSERT_TRUE(events) << events.error().message;
        ASSERT_EQ(events->size(), 2u);
        EXPECT_EQ((*events)[0].id, "e1");
        EXPECT_EQ((*events)[1].reason, std::optional<std::string>("E: \"m\""));
        EXPECT_EQ((*events)[1].timestamp, 6);
        auto found = find_stack(**db, ctx, s.name);
        ASSERT_TRUE(found && *found) << found.error().message;
        EXPECT_TRUE((*found)->events.empty());
        StackState without = s;
        without.events.clear();
        EXPECT_EQ(write_stack_document(**found), write_stack_document(without));
        // The row that is not JSON is left as it was.
        auto junk = (*db)->with_read([&](core::sqlite::Connection& c) {
            return c.query_one<std::string>("SELECT body FROM stacks WHERE name = 'junk'");
        });
        ASSERT_TRUE(junk && *junk);
        EXPECT_EQ(**junk, "{no");
        StackState next = **found;
        next.status = "UPDATE_IN_PROGRESS";
        ASSERT_TRUE(save_stack(**db, ctx, next));
        auto after = stack_store::read_events(**db, s.id);
        ASSERT_EQ(after->size(), 3u);
        EXPECT_EQ((*after)[2].status, "UPDATE_IN_PROGRESS");
    }
    std::filesystem::remove_all(dir);
}

// A database written before records had rows of their own: opening it moves
// each document's resource records and those set aside into rows, in order,
// and out of the document; the stack reads back exactly as it was stored.
// A document whose lists cannot be read keeps them as they were.
// A database written before the exports index: opening it marks every
// stack, and the check at start derives their rows from the documents.
TEST(ExportIndexMigration, TheCheckAtStartDerivesEveryStacksRows) {
    auto dir = std::filesystem::temp_directory_path() / ("velk-cfn-links-" + core::new_uuid_string());
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    StackState s = sample();  // exports "exp"
    StackState importer = sample();
    importer.name = "imp";
    importer.id = "id-imp";
    importer.outputs.clear();
    importer.template_ = js(R"({"Outputs":{"O":{"Value":{"Fn::ImportValue":"exp"}}}})");
    write_old_rows(dir, 3, ctx, {{s.name, s.id, write_stack_head(s)}, {importer.name, importer.id, write_stack_head(importer)}});
    {
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store);
        auto db = (*store)->db("cloudformation", stack_store::migrations());
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(index_rows(**db), std::vector<std::string>{});
        ASSERT_TRUE(stack_store::check_links(**db));
        EXPECT_EQ(index_rows(**db), (std::vector<std::string>{"s export exp=v", "imp import exp"}));
        // Checked once: nothing is left marked.
        auto marked = (*db)->with_read([](core::sqlite::Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM stack_links_stale");
        });
        ASSERT_TRUE(marked);
        EXPECT_EQ(marked->value_or(-1), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(StackRecordsMigration, MovesTheRecordsOutOfEveryDocument) {
    auto dir = std::filesystem::temp_directory_path() / ("velk-cfn-records-" + core::new_uuid_string());
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    StackState s = sample();
    Resource second = s.resources[0];
    second.logical_id = "R";
    second.reason = "E: \"m\" \u00e9";
    second.subscriptions = {"arn:sub"};
    second.deletion_policy = "Retain";
    s.resources.push_back(second);
    Resource aside = s.resources[0];
    aside.logical_id = "Old";
    aside.status = "UPDATE_COMPLETE";
    s.pending_deletion.push_back(aside);
    StackState bare = s;
    bare.name = "bare";
    bare.id = "id-bare";
    bare.resources.clear();
    bare.pending_deletion.clear();
    StackState odd = s;
    odd.name = "odd";
    odd.id = "id-odd";
    std::string odd_body = write_stack_document(odd);
    odd_body.replace(odd_body.find(R"("resources":[)") + 13, 0, "5,");
    // As a server before records had rows wrote it: no pending list at all.
    std::string old_form = write_stack_document(bare);
    old_form.erase(old_form.find(R"("pending_deletion":[],)"), 22);
    write_old_rows(dir, 2, ctx,
                   {{s.name, s.id, write_stack_document(s)},
                    {bare.name, bare.id, old_form},
                    {odd.name, odd.id, odd_body},
                    {"junk", "id-junk", "{no"}});
    {
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store);
        auto db = (*store)->db("cloudformation", stack_store::migrations());
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(record_rows(**db, s.id), expected_rows(s));
        auto body = (*db)->with_read([&](core::sqlite::Connection& c) {
            return c.query_one<std::string>("SELECT body FROM stacks WHERE name = ?1", s.name);
        });
        ASSERT_TRUE(body && *body);
        EXPECT_EQ(**body, write_stack_head(s));
        for (const StackState* want : {&s, &bare}) {
            auto found = find_stack(**db, ctx, want->name);
            ASSERT_TRUE(found && *found) << found.error().message;
            EXPECT_EQ(write_stack_document(**found), write_stack_document(*want));
        }
        auto listed = stack_store::read_stacks(**db, ctx);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 2u);  // odd and junk stay unreadable
        EXPECT_EQ(write_stack_document((*listed)[1]), write_stack_document(s));
        auto unreadable = find_stack(**db, ctx, "odd");
        ASSERT_FALSE(unreadable);
        EXPECT_TRUE(unreadable.error().message.starts_with("invalid type: integer `5`")) << unreadable.error().message;
        EXPECT_TRUE(record_rows(**db, odd.id).empty());
        auto junk = (*db)->with_read([&](core::sqlite::Connection& c) {
            return c.query_one<std::string>("SELECT body FROM stacks WHERE name = 'junk'");
        });
        ASSERT_TRUE(junk && *junk);
        EXPECT_EQ(**junk, "{no");
        // A save after it writes the rows in the new form.
        StackState next = s;
        next.resources.pop_back();
        next.status = "UPDATE_IN_PROGRESS";
        ASSERT_TRUE(save_stack(**db, ctx, next));
        EXPECT_EQ(record_rows(**db, s.id), expected_rows(next));
        auto after = stack_store::read_events(**db, s.id);
        ASSERT_TRUE(after);
        ASSERT_EQ(after->size(), 2u);
        EXPECT_EQ((*after)[1].logical_id, "R");
        EXPECT_EQ((*after)[1].status, "DELETE_SKIPPED");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::cloudformation
