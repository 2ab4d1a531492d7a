// Hostile and oversized templates: every way a template reaches the parser
// refuses them the same way, before anything is stored or made.
#include "services/cloudformation/changesets.h"
#include "services/cloudformation/backend_fixture.h"
#include "services/cloudformation/fake_services.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/stack_document.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include "core/store.h"
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velk::cloudformation {
namespace template_limits_test {

std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A queue whose Metadata nests lists `depth` deep: the template's deepest
// level is depth + 4 (top, Resources, Q, Metadata).
std::string deep_json(std::size_t depth) {
    return R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"made"},"Metadata":)" +
           nested_lists(depth) + "}}}";
}
std::string deep_yaml(std::size_t depth) {
    return "Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties: {QueueName: made}\n    Metadata: " +
           nested_lists(depth) + "\n";
}

// Nine levels of nine aliases each: 9^9 leaves when expanded.
std::string alias_bomb() {
    std::string t = "Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties: {QueueName: made}\nMetadata:\n";
    t += "  l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 8; ++i) {
        std::string prev = fmt::format("*l{}", i - 1);
        t += fmt::format("  l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i, prev);
    }
    return t;
}

std::string many_resources(std::size_t n) {
    std::string t = R"({"Resources":{)";
    for (std::size_t i = 0; i < n; ++i) t += fmt::format(R"({}"R{}":{{"Type":"AWS::SQS::Queue"}})", i ? "," : "", i);
    return t + "}}";
}

constexpr std::string_view kCycleMessage = "Template format error: YAML alias *a refers to a node that contains it";
constexpr std::string_view kDepthMessage = "Template format error: the template nests deeper than 100 levels";

struct Hostile {
    std::string name;
    std::string body;
    std::string message;
};

std::vector<Hostile> hostile_templates() {
    return {
        // The 51-byte template that once overflowed the stack.
        {"yaml cycle in a sequence", "a: &a [*a]\nResources: {Q: {Type: AWS::SQS::Queue}}\n", std::string(kCycleMessage)},
        {"yaml cycle in a mapping", "Resources: {Q: {Type: AWS::SQS::Queue}}\nMetadata: &a {b: [c, {d: *a}]}\n",
         std::string(kCycleMessage)},
        {"yaml alias bomb", alias_bomb(), "Template format error: YAML aliases expand to more than 100000 nodes"},
        {"yaml 130 deep", deep_yaml(130), std::string(kDepthMessage)},
        {"json 130 deep", deep_json(130), std::string(kDepthMessage)},
        {"json 500 deep", deep_json(500), std::string(kDepthMessage)},
        {"json 109 deep (within the JSON reader's own limit)", deep_json(106), std::string(kDepthMessage)},
        {"501 resources", many_resources(501),
         "Template format error: Number of resources, 501, is greater than maximum allowed, 500"},
    };
}

// ---- The reader itself -------------------------------------------------

std::string parse_error(std::string_view body) {
    auto t = templates::parse_template(body);
    return t ? "(accepted)" : t.error().message;
}

TEST(TemplateLimits, HostileTemplatesAreRefused) {
    for (const auto& h : hostile_templates()) {
        auto t = templates::parse_template(h.body);
        ASSERT_FALSE(t) << h.name;
        EXPECT_EQ(t.error().status, 400) << h.name;
        EXPECT_EQ(t.error().code, "ValidationError") << h.name;
        EXPECT_EQ(t.error().message, h.message) << h.name;
    }
}

TEST(TemplateLimits, NestingLimitIsTheSameForJsonAndYaml) {
    // 97 lists under the three objects above them: 100 levels in all.
    EXPECT_EQ(parse_error(deep_json(97)), "(accepted)");
    EXPECT_EQ(parse_error(deep_yaml(97)), "(accepted)");
    EXPECT_EQ(parse_error(deep_json(98)), kDepthMessage);
    EXPECT_EQ(parse_error(deep_yaml(98)), kDepthMessage);
    // Objects count as arrays do.
    std::string objects = R"({"Resources":{},"Metadata":)";
    for (int i = 0; i < 99; ++i) objects += R"({"a":)";
    objects += "1" + std::string(99, '}') + "}";
    EXPECT_EQ(parse_error(objects), "(accepted)");
    objects.insert(objects.find("1}"), R"({"a":)");
    objects += "}";
    EXPECT_EQ(parse_error(objects), kDepthMessage);
    // A short tag's long form is a level of its own.
    EXPECT_EQ(parse_error("Resources: {}\nMetadata: " + std::string(99, '[') + "!Sub x" + std::string(99, ']') + "\n"),
              kDepthMessage);
    EXPECT_EQ(parse_error("Resources: {}\nMetadata: " + std::string(98, '[') + "!Sub x" + std::string(98, ']') + "\n"),
              "(accepted)");
    // An alias adds the depth of its anchor's value where it stands.
    std::string anchored = "Resources: {}\nMetadata:\n  a: &x " + nested_lists(90) + "\n  b: " + std::string(8, '[') +
                           "*x" + std::string(8, ']') + "\n";
    EXPECT_EQ(parse_error(anchored), "(accepted)");
    anchored.insert(anchored.find("*x"), "[");
    anchored.insert(anchored.find("*x") + 2, "]");
    EXPECT_EQ(parse_error(anchored), kDepthMessage);
}

TEST(TemplateLimits, AliasesWithinTheBudgetAreCopies) {
    auto t = templates::parse_template(
        "Resources: {}\nMetadata:\n  a: &x {k: [1, !Ref R]}\n  b: [*x, *x]\n  c: &s text\n  *s : *s\n  d: &n\n  e: *n\n");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(protocol::json::write((*t).at("Metadata")),
              R"({"a":{"k":[1,{"Ref":"R"}]},"b":[{"k":[1,{"Ref":"R"}]},{"k":[1,{"Ref":"R"}]}],"c":"text","d":null,)"
              R"("e":null,"text":"text"})");
    // A bomb of four levels stays within the budget (9^4 leaves); one more
    // level of it does not.
    std::string small = "Resources: {}\nMetadata:\n  l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 3; ++i)
        small += fmt::format("  l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i, fmt::format("*l{}", i - 1));
    EXPECT_EQ(parse_error(small), "(accepted)");
    small += "  l4: &l4 [*l3, *l3, *l3, *l3, *l3, *l3, *l3, *l3, *l3]\n  l5: [*l4, *l4]\n";
    EXPECT_EQ(parse_error(small), "Template format error: YAML aliases expand to more than 100000 nodes");
    // Few nodes, much text.
    std::string wide = "Resources: {}\nMetadata:\n  a: &a '" + std::string(40000, 'x') + "'\n  b: [" ;
    for (int i = 0; i < 30; ++i) wide += "*a, ";
    wide += "*a]\n";
    EXPECT_EQ(parse_error(wide), "Template format error: YAML aliases expand to more than 1048576 bytes of text");
    // An alias of an anchor never defined is the reader's own fault.
    EXPECT_TRUE(parse_error("Resources: {}\nMetadata: *nope\n").starts_with("Template format error: ")) << parse_error("Resources: {}\nMetadata: *nope\n");
}

TEST(TemplateLimits, SizeAndResourceCount) {
    EXPECT_EQ(parse_error(many_resources(500)), "(accepted)");
    std::string big = R"({"Resources":{},"Description":")" + std::string(templates::kMaxTemplateBytes, 'x') + "\"}";
    EXPECT_EQ(parse_error(big), "Template may not exceed 1048576 bytes in size.");
    std::string fits = R"({"Resources":{},"Description":")" +
                       std::string(templates::kMaxTemplateBytes - 40, 'x') + "\"}";
    EXPECT_EQ(parse_error(fits), "(accepted)");

    EXPECT_TRUE(templates::check_template_body(std::string(51200, ' ')));
    auto over = templates::check_template_body(std::string(51201, ' '));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "ValidationError");
    EXPECT_EQ(over.error().status, 400);
    EXPECT_EQ(over.error().message, "1 validation error detected: Value '" + std::string(51201, ' ') +
                                        "' at 'templateBody' failed to satisfy constraint: Member must have length "
                                        "less than or equal to 51200");
}

// ---- Every entry point -------------------------------------------------

// `s` written with a template nested past the JSON reader's limit.
std::string too_deep_document(const StackState& s) {
    std::string body = write_stack_document(s);
    auto at = body.find(R"("template":)") + 11;
    auto end = body.find(R"(,"parameters":)");
    return body.substr(0, at) + R"({"Resources":{},"Metadata":)" + nested_lists(200) + "}" + body.substr(end);
}

class EntryPoints : public fakes::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        gen::CreateStackInput in;
        in.stack_name = "base";
        in.template_body = R"({"Resources":{"B":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"base"}}}})";
        ASSERT_TRUE(create_stack(backend, ctx, std::move(in)));
    }

    template <class R>
    static std::string outcome(const R& r) {
        return r ? std::string("(accepted)") : r.error().code + ": " + r.error().message;
    }

    // The answer of each entry point for `body`, keyed by entry point.
    std::vector<std::pair<std::string, std::string>> answers(const std::string& body) {
        std::vector<std::pair<std::string, std::string>> out;
        {
            gen::CreateStackInput in;
            in.stack_name = "fresh";
            in.template_body = body;
            out.emplace_back("CreateStack", outcome(create_stack(backend, ctx, std::move(in))));
        }
        {
            gen::UpdateStackInput in;
            in.stack_name = "base";
            in.template_body = body;
            out.emplace_back("UpdateStack", outcome(update_stack(backend, ctx, std::move(in))));
        }
        for (std::string kind : {"CREATE", "UPDATE"}) {
            gen::CreateChangeSetInput in;
            in.stack_name = kind == "CREATE" ? "fresh" : "base";
            in.change_set_name = "cs";
            in.change_set_type = kind;
            in.template_body = body;
            out.emplace_back("CreateChangeSet " + kind, outcome(create_change_set(backend, ctx, std::move(in))));
        }
        {
            gen::GetTemplateSummaryInput in;
            in.template_body = body;
            out.emplace_back("GetTemplateSummary", outcome(get_template_summary(backend, ctx, in)));
        }
        return out;
    }

    // Only the base stack and its queue exist, untouched.
    void expect_nothing_made(const std::string& what) {
        auto stacks = stack_store::read_stacks(*backend.db, ctx);
        ASSERT_TRUE(stacks) << what;
        ASSERT_EQ(stacks->size(), 1u) << what;
        EXPECT_EQ((*stacks)[0].name, "base") << what;
        EXPECT_EQ((*stacks)[0].status, "CREATE_COMPLETE") << what;
        EXPECT_TRUE((*stacks)[0].change_sets.empty()) << what;
        EXPECT_EQ(services->queues, std::set<std::string>{"base"}) << what;
    }
};

TEST_F(EntryPoints, HostileTemplatesAreRefusedEverywhereBeforeAnythingIsMade) {
    for (const auto& h : hostile_templates()) {
        for (const auto& [entry, answer] : answers(h.body))
            EXPECT_EQ(answer, "ValidationError: " + h.message) << h.name << " through " << entry;
        expect_nothing_made(h.name);
    }
}

TEST_F(EntryPoints, TemplatesAtTheLimitAreStoredReadably) {
    // The deepest template there can be, held by a stack and by one of its
    // change sets (the deepest place a stored document holds a template).
    gen::CreateStackInput in;
    in.stack_name = "deep";
    in.template_body = deep_json(97);
    ASSERT_TRUE(create_stack(backend, ctx, std::move(in)));
    gen::CreateChangeSetInput cs;
    cs.stack_name = "deep";
    cs.change_set_name = "cs";
    std::string changed = deep_yaml(97);
    changed.replace(changed.find("made"), 4, "remade");
    cs.template_body = changed;
    ASSERT_EQ(outcome(create_change_set(backend, ctx, std::move(cs))), "(accepted)");
    auto found = find_stack(*backend.db, ctx, "deep");
    ASSERT_TRUE(found && *found) << (found ? "" : found.error().message);
    EXPECT_EQ((*found)->change_sets.size(), 1u);
    auto listed = stack_store::read_stacks(*backend.db, ctx);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(EntryPoints, TemplateBodyOverItsLengthIsRefusedEverywhere) {
    std::string body = R"({"Resources":{},"Description":")" + std::string(51200, 'x') + "\"}";
    for (const auto& [entry, answer] : answers(body)) {
        EXPECT_TRUE(answer.starts_with("ValidationError: 1 validation error detected: Value '{")) << entry;
        EXPECT_TRUE(answer.ends_with("' at 'templateBody' failed to satisfy constraint: Member must have length less "
                                     "than or equal to 51200"))
            << entry;
    }
    expect_nothing_made("TemplateBody of 51,233 bytes");
}

TEST_F(EntryPoints, NestedTemplatesAreRefusedBeforeTheChildIsStored) {
    auto hostile = hostile_templates();
    std::string big = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"made"}}},"Description":")" +
                      std::string(templates::kMaxTemplateBytes, 'x') + "\"}";
    hostile.push_back({"1 MiB and more from S3", big, "Template may not exceed 1048576 bytes in size."});
    for (const auto& h : hostile) {
        services->objects["tpl/child"] = h.body;
        gen::CreateStackInput in;
        in.stack_name = "parent";
        in.template_body = R"({"Resources":{"C":{"Type":"AWS::CloudFormation::Stack","Properties":{"TemplateURL":"s3://tpl/child"}}}})";
        ASSERT_TRUE(create_stack(backend, ctx, std::move(in))) << h.name;
        auto parent = load_stack(*backend.db, ctx, "parent");
        ASSERT_TRUE(parent) << h.name;
        EXPECT_EQ(parent->status, "ROLLBACK_COMPLETE") << h.name;
        ASSERT_TRUE(parent->reason) << h.name;
        EXPECT_NE(parent->reason->find(h.message), std::string::npos) << h.name << ": " << *parent->reason;
        // No child stack was stored, no queue made.
        auto stacks = stack_store::read_stacks(*backend.db, ctx);
        ASSERT_TRUE(stacks);
        EXPECT_EQ(stacks->size(), 2u) << h.name;
        EXPECT_EQ(services->queues, std::set<std::string>{"base"}) << h.name;
        gen::DeleteStackInput del;
        del.stack_name = "parent";
        ASSERT_TRUE(delete_stack(backend, ctx, del));
    }
    // A nested template may be larger than a TemplateBody: up to 1 MiB.
    services->objects["tpl/child"] = R"({"Resources":{"Q":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"made"}}},"Description":")" +
                                     std::string(templates::kMaxTemplateBytes - 100, 'x') + "\"}";
    gen::CreateStackInput in;
    in.stack_name = "parent";
    in.template_body = R"({"Resources":{"C":{"Type":"AWS::CloudFormation::Stack","Properties":{"TemplateURL":"s3://tpl/child"}}}})";
    ASSERT_TRUE(create_stack(backend, ctx, std::move(in)));
    auto parent = load_stack(*backend.db, ctx, "parent");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->status, "CREATE_COMPLETE") << parent->reason.value_or("");
    EXPECT_TRUE(services->queues.contains("made"));
}

TEST_F(EntryPoints, UnreadableStoredStacksAreSkippedAndDeletable) {
    // A stack stored with a template deeper than the reader takes (as a server
    // without the nesting limit stored one), and a row that is not JSON.
    auto base = load_stack(*backend.db, ctx, "base");
    ASSERT_TRUE(base);
    std::string body = too_deep_document(*base);
    ASSERT_TRUE(stack_store::upsert_stack(*backend.db, ctx, *base, body));
    StackState junk;
    junk.name = "junk";
    junk.id = "arn:aws:cloudformation:us-east-1:123456789012:stack/junk/1";
    ASSERT_TRUE(stack_store::upsert_stack(*backend.db, ctx, junk, "{\"name\":\"junk\","));
    gen::CreateStackInput in;
    in.stack_name = "other";
    in.template_body = R"({"Resources":{"O":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"other"}}},"Outputs":{"X":{"Value":"v","Export":{"Name":"x"}}}})";
    ASSERT_TRUE(create_stack(backend, ctx, std::move(in)));

    // Listings show the readable stack and leave the damaged ones out.
    auto listed = list_stacks(backend, ctx, gen::ListStacksInput{});
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->stack_summaries.size(), 1u);
    EXPECT_EQ(listed->stack_summaries[0].stack_name, "other");
    auto described = describe_stacks(backend, ctx, gen::DescribeStacksInput{});
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described->stacks.size(), 1u);
    auto exports = list_exports_action(backend, ctx, gen::ListExportsInput{});
    ASSERT_TRUE(exports) << exports.error().message;
    EXPECT_EQ(exports->exports.size(), 1u);
    gen::CreateChangeSetInput cs;
    cs.stack_name = "other";
    cs.change_set_name = "cs";
    cs.template_body = R"({"Resources":{"O":{"Type":"AWS::SQS::Queue","Properties":{"QueueName":"other"}}},"Outputs":{"X":{"Value":"w","Export":{"Name":"x"}}}})";
    EXPECT_EQ(outcome(create_change_set(backend, ctx, std::move(cs))), "(accepted)");

    // Deleting the damaged stack deletes its queue, as its resource list
    // can still be read; the junk row goes with its resources unknown.
    gen::DeleteStackInput del;
    del.stack_name = "base";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    EXPECT_FALSE(services->queues.contains("base"));
    auto gone = find_stack(*backend.db, ctx, base->id);
    ASSERT_TRUE(gone && *gone) << (gone ? "" : gone.error().message);
    EXPECT_EQ((*gone)->status, "DELETE_COMPLETE");
    del.stack_name = "junk";
    ASSERT_TRUE(delete_stack(backend, ctx, del));
    auto junk_gone = find_stack(*backend.db, ctx, "junk");
    ASSERT_TRUE(junk_gone && *junk_gone) << (junk_gone ? "" : junk_gone.error().message);
    EXPECT_EQ((*junk_gone)->status, "DELETE_COMPLETE");
    auto after = list_stacks(backend, ctx, gen::ListStacksInput{});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->stack_summaries.size(), 3u);
}

}  // namespace template_limits_test
}  // namespace velk::cloudformation
