// The Secrets Manager operations called directly over an in-memory store:
// secret ids, label moves, the filter rule and the sort of ListSecrets, the
// NextToken scheme and the stored forms.
#include "services/secretsmanager/secrets.h"

#include "core/clock.h"
#include "core/store.h"
#include "services/secretsmanager/generated_shapes.h"
#include "services/secretsmanager/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk::secretsmanager;

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = SecretsManagerService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        sm = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    std::string create(const std::string& name, std::optional<std::string> value = std::nullopt,
                       std::vector<model::Tag> tags = {}, std::optional<std::string> description = std::nullopt) {
        model::CreateSecretRequest req;
        req.name = name;
        req.secret_string = std::move(value);
        req.tags = std::move(tags);
        req.description = std::move(description);
        auto r = secrets::create_secret(*sm, ctx, req);
        EXPECT_TRUE(r) << r.error().display();
        return r ? r->arn.value_or("") : "";
    }

    std::vector<std::string> list_names(model::ListSecretsRequest req) {
        auto r = secrets::list_secrets(*sm, ctx, std::move(req));
        EXPECT_TRUE(r) << r.error().display();
        std::vector<std::string> names;
        if (r)
            for (const auto& e : r->secret_list) names.push_back(e.name.value_or(""));
        return names;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<SecretsManagerService> sm;
    core::RequestContext ctx;
};

TEST_F(SecretsTest, SecretIdsResolveByNameArnAndPartialArn) {
    const std::string arn = create("db-pass", "v");
    const std::string partial = arn.substr(0, arn.size() - 7);
    struct Case {
        std::string id;
        bool found;
    } cases[] = {
        {"db-pass", true},
        {arn, true},
        {partial, true},
        {"arn:other:othersvc:us-east-1:123456789012:secret:db-pass", true},
        {"arn:aws:secretsmanager:us-east-1:123456789012:secret", false},
        {"arn:aws:secretsmanager:us-east-1:123456789012:parameter:db-pass", false},
        {"arn:aws:secretsmanager:eu-west-1:123456789012:secret:db-pass", false},
        {"arn:aws:secretsmanager:us-east-1:000000000000:secret:db-pass", false},
        {"DB-PASS", false},
    };
    for (const auto& c : cases) {
        auto found = sm->db().with_transaction([&](secrets::Db& db) { return secrets::find_secret(db, ctx, c.id); });
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(found->has_value(), c.found) << c.id;
        if (c.found) {
            EXPECT_EQ((*found)->arn, arn);
        }
    }
}

TEST_F(SecretsTest, AddingVersionsMovesCurrentAndPrevious) {
    create("s", "one");
    auto put = [&](std::string value, std::vector<std::string> stages = {}) {
        model::PutSecretValueRequest req;
        req.secret_id = "s";
        req.secret_string = std::move(value);
        req.version_stages = std::move(stages);
        auto r = secrets::put_secret_value(*sm, ctx, req);
        EXPECT_TRUE(r) << r.error().display();
        return r ? r->version_id.value_or("") : "";
    };
    auto stages = [&] {
        model::DescribeSecretRequest req;
        req.secret_id = "s";
        auto d = secrets::describe_secret(*sm, ctx, req);
        EXPECT_TRUE(d);
        return d ? d->version_ids_to_stages : std::map<std::string, std::vector<std::string>>{};
    };
    const auto first = stages().begin()->first;
    const auto second = put("two");
    EXPECT_EQ(stages(), (std::map<std::string, std::vector<std::string>>{{first, {"AWSPREVIOUS"}}, {second, {"AWSCURRENT"}}}));
    const auto third = put("three");
    EXPECT_EQ(stages(), (std::map<std::string, std::vector<std::string>>{{second, {"AWSPREVIOUS"}}, {third, {"AWSCURRENT"}}}));
    const auto test = put("four", {"TEST"});
    const auto test2 = put("five", {"TEST", "OTHER"});
    auto now = stages();
    EXPECT_EQ(now[third], std::vector<std::string>{"AWSCURRENT"});
    EXPECT_EQ(now.count(test), 0u);
    EXPECT_EQ(now[test2], (std::vector<std::string>{"TEST", "OTHER"}));
}

TEST_F(SecretsTest, FiltersAndSorting) {
    core::clock::ManualClock clock(1'700'000'000'000);
    create("prod/db-main", std::nullopt, {{"env", "production"}}, "Main database");
    clock.advance(std::chrono::seconds(10));
    create("Test_Cache", std::nullopt, {{"Team", "ΣΊΣΥΦΟΣ"}});
    clock.advance(std::chrono::seconds(10));
    create("api-key", std::nullopt, {}, "προϊόν key");
    create("alpha", std::nullopt, {{std::nullopt, "keyless"}});

    struct Case {
        std::vector<model::Filter> filters;
        std::optional<std::string> sort_by;
        std::optional<std::string> sort_order;
        std::vector<std::string> want;
    };
    auto f = [](std::string key, std::vector<std::string> values) { return model::Filter{key, std::move(values)}; };
    std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt, {"prod/db-main", "Test_Cache", "alpha", "api-key"}},
        {{}, "name", std::nullopt, {"Test_Cache", "alpha", "api-key", "prod/db-main"}},
        {{}, "name", "desc", {"prod/db-main", "api-key", "alpha", "Test_Cache"}},
        {{}, "name", "DESC", {"Test_Cache", "alpha", "api-key", "prod/db-main"}},
        {{}, "created-date", "desc", {"api-key", "alpha", "Test_Cache", "prod/db-main"}},
        {{}, "Name", std::nullopt, {"prod/db-main", "Test_Cache", "alpha", "api-key"}},
        {{f("name", {"db"})}, std::nullopt, std::nullopt, {"prod/db-main"}},
        {{f("name", {"prod/db"})}, std::nullopt, std::nullopt, {"prod/db-main"}},
        {{f("name", {"cache"})}, std::nullopt, std::nullopt, {"Test_Cache"}},
        {{f("name", {"!test", "!api"})}, "name", std::nullopt, {"alpha", "prod/db-main"}},
        {{f("name", {""})}, std::nullopt, std::nullopt, {"prod/db-main", "Test_Cache", "alpha", "api-key"}},
        {{f("description", {"ΠΡΟΪΌΝ"})}, std::nullopt, std::nullopt, {"api-key"}},
        {{f("description", {"data"})}, std::nullopt, std::nullopt, {"prod/db-main"}},
        {{f("tag-value", {"σίσυφος"})}, std::nullopt, std::nullopt, {"Test_Cache"}},
        {{f("tag-key", {"team"})}, std::nullopt, std::nullopt, {"Test_Cache"}},
        {{f("tag-key", {"!e"})}, "name", std::nullopt, {"Test_Cache", "alpha", "api-key"}},
        {{f("all", {"keyless"})}, std::nullopt, std::nullopt, {"alpha"}},
        {{f("all", {"prod"}), f("tag-key", {"env"})}, std::nullopt, std::nullopt, {"prod/db-main"}},
        {{f("owning-service", {"x"})}, "name", "desc", {"prod/db-main", "api-key", "alpha", "Test_Cache"}},
        {{f("primary-region", {"!x"})}, std::nullopt, std::nullopt, {}},
        {{f("name", {})}, std::nullopt, std::nullopt, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        model::ListSecretsRequest req;
        req.filters = cases[i].filters;
        req.sort_by = cases[i].sort_by;
        req.sort_order = cases[i].sort_order;
        EXPECT_EQ(list_names(req), cases[i].want) << "case " << i;
    }
}

TEST(SecretsText, SegmentsAndCaseFolding) {
    using secrets::matches_any_value;
    struct Case {
        std::vector<std::string> values;
        std::vector<std::string> candidates;
        bool match;
    } cases[] = {
        {{"db"}, {"my-db-secret"}, true},
        {{"db"}, {"DB/main"}, true},
        {{"db"}, {"mydb"}, false},
        {{"my-d"}, {"my-db-secret"}, true},
        {{"secret"}, {"my--secret"}, true},
        {{""}, {""}, true},
        {{"x"}, {}, false},
        {{"straße"}, {"STRASSE"}, false},     // lower-casing, not folding: ß stays
        {{"ὀδυσσεύς"}, {"ὈΔΥΣΣΕΎΣ"}, true},  // final sigma
        {{"日本"}, {"x-日本語"}, true},         // ideographs are alphabetic
        {{"٣"}, {"a-٣b"}, true},              // so are other digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_any_value(c.values, c.candidates), c.match) << c.values[0];
    EXPECT_EQ(secrets::fold_case("ΣΊΣΥΦΟΣ"), secrets::fold_case("σίσυφος"));
}

TEST(SecretsText, NextTokens) {
    std::vector<int> five = {0, 1, 2, 3, 4};
    struct Case {
        std::optional<std::string> token;
        bool ok;
        std::vector<int> items;
        std::optional<std::string> next;
    } cases[] = {
        {std::nullopt, true, {0, 1}, "2"},
        {"", true, {0, 1}, "2"},
        {"+0", true, {0, 1}, "2"},
        {"3", true, {3, 4}, std::nullopt},
        {"4", true, {4}, std::nullopt},
        {"1000", true, {}, std::nullopt},
        {"18446744073709551615", true, {}, std::nullopt},
        {"18446744073709551616", false, {}, std::nullopt},
        {"-1", false, {}, std::nullopt},
        {"+", false, {}, std::nullopt},
        {"1a", false, {}, std::nullopt},
        {" 1", false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto page = secrets::decode_next_token(five, c.token, 2);
        ASSERT_EQ(page.has_value(), c.ok) << c.token.value_or("(none)");
        if (!c.ok) {
            EXPECT_EQ(page.error().code, "InvalidNextTokenException");
            continue;
        }
        EXPECT_EQ(page->items, c.items) << *c.token;
        EXPECT_EQ(page->next_token, c.next);
    }
}

TEST(SecretsText, StoredForms) {
    std::vector<model::Tag> tags = {{"env", "dev"}, {"team", std::nullopt}, {"q\"\x01", "é/"}};
    const std::string text = secrets::tags_to_json(tags);
    EXPECT_EQ(text, R"([{"Key":"env","Value":"dev"},{"Key":"team"},{"Key":"q\"\u0001","Value":"é/"}])");
    EXPECT_EQ(secrets::tags_from_json(text).size(), 3u);
    EXPECT_TRUE(secrets::tags_from_json("not json").empty());
    EXPECT_TRUE(secrets::tags_from_json("{}").empty());
    auto mixed = secrets::tags_from_json(R"([{"Key":"k"},1,{"Key":2}])");
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].key, "k");
    EXPECT_FALSE(mixed[0].value);
    EXPECT_EQ(secrets::stages_to_json({"AWSCURRENT"}), R"(["AWSCURRENT"])");
    EXPECT_TRUE(secrets::stages_from_json(R"(["a",1])").empty());
    model::RotationRulesType rules;
    rules.automatically_after_days = 30;
    EXPECT_EQ(secrets::rules_to_json(rules), R"({"AutomaticallyAfterDays":30})");
    EXPECT_FALSE(secrets::rules_from_json(std::string(R"({"AutomaticallyAfterDays":"30"})")));
    EXPECT_EQ(secrets::random_alphanumeric(std::vector<unsigned char>{0, 61, 62, 255}, 6), "a9ah");
    EXPECT_EQ(secrets::partition_of("cn-north-1"), "aws-cn");
    EXPECT_EQ(secrets::partition_of("us-gov-west-1"), "aws-us-gov");
    EXPECT_EQ(secrets::partition_of("eu"), "aws");
}
