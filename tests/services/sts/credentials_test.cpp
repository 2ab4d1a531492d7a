// STS role sessions and credentials over an in-memory store, with a fake IAM:
// the forms of generated ids, secrets and tokens, accounts and role ids,
// durations, the policy limit, the caller-identity lookups, the account of
// issued keys and what is (not) stored.
#include "services/sts/service.h"

#include "core/clock.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "services/sts/generated_shapes.h"
#include "services/sts/settings.h"
#include "services/sts/storage.h"
#include "services/sts/fake_iam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

using namespace velk;
using namespace velk::sts;

class StsCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        iam = std::make_shared<fakes::FakeIam>();
        auto made = StsService::create(*store, iam);
        ASSERT_TRUE(made) << made.error().display();
        sts = *made;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    service::RoleSession issue(std::string_view arn, std::string_view name = "s1",
                               std::optional<std::int32_t> duration = std::nullopt) {
        auto r = service::issue_role_session(*sts, ctx, arn, name, duration, std::nullopt);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : service::RoleSession{};
    }

    model::GetCallerIdentityResponse who(std::optional<std::string> key) {
        auto c = ctx;
        c.access_key_id = std::move(key);
        auto r = service::get_caller_identity(*sts, c, {});
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : model::GetCallerIdentityResponse{};
    }

    // Every text of every column of the sessions table.
    std::string stored_text() {
        auto rows = sts->db().with_transaction([](storage::Db& db) {
            return db.query_all<std::tuple<std::string, std::string, std::string, std::string, std::string,
                                           std::int64_t>>("SELECT * FROM sessions");
        });
        EXPECT_TRUE(rows);
        std::string all;
        for (const auto& [a, b, c, d, e, f] : *rows) all += a + "|" + b + "|" + c + "|" + d + "|" + e + "|";
        return all;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<fakes::FakeIam> iam;
    std::shared_ptr<StsService> sts;
    core::RequestContext ctx;
};

TEST_F(StsCredentialsTest, GeneratedIdsSecretsAndTokensHaveTheirForms) {
    std::set<std::string> keys, secrets, tokens;
    for (int i = 0; i < 20; ++i) {
        auto s = issue("arn:aws:iam::111122223333:role/demo");
        EXPECT_TRUE(std::regex_match(s.access_key_id, std::regex("ASIA[A-Z0-9]{16}"))) << s.access_key_id;
        EXPECT_TRUE(std::regex_match(s.secret_access_key, std::regex("[A-Za-z0-9+/]{40}"))) << s.secret_access_key;
        ASSERT_EQ(s.session_token.size(), 356u);
        EXPECT_TRUE(s.session_token.starts_with("IQoJb3JpZ2luX2VjE"));
        EXPECT_TRUE(std::regex_match(s.session_token, std::regex("[A-Za-z0-9+/]{355}=")));
        EXPECT_TRUE(std::regex_match(s.assumed_role_id, std::regex("AROA3X42LBCD[A-Z0-9]{9}:s1")))
            << s.assumed_role_id;
        keys.insert(s.access_key_id);
        secrets.insert(s.secret_access_key);
        tokens.insert(s.session_token);
    }
    EXPECT_EQ(keys.size(), 20u);
    EXPECT_EQ(secrets.size(), 20u);
    EXPECT_EQ(tokens.size(), 20u);
}

TEST_F(StsCredentialsTest, CharacterMapsAndUnbiasedIds) {
    EXPECT_EQ(service::id_chars({0, 25, 26, 35, 36, 255}), "AZ09AD");
    EXPECT_EQ(service::secret_chars({0, 26, 52, 62, 63, 64, 255}), "Aa0+/A/");
    // Every one of the 36 characters turns up in a long enough id.
    std::string id = service::random_id("AROA", "", 2000);
    std::set<char> seen(id.begin() + 4, id.end());
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(service::random_bytes(0).size(), 0u);
    EXPECT_EQ(service::random_bytes(33).size(), 33u);
}

TEST_F(StsCredentialsTest, AccountRoleNameAndRoleIdComeFromTheArn) {
    iam->roles["arn:aws:iam::123456789012:role/known"] = "AROAKNOWNROLEID123456";
    struct Case {
        std::string arn, region, arn_out, role_id_prefix, account;
    } cases[] = {
        {"arn:aws:iam::111122223333:role/demo", "us-east-1", "arn:aws:sts::111122223333:assumed-role/demo/s1",
         "AROA3X42LBCD", "111122223333"},
        {"arn:aws:iam::111122223333:role/team/app/demo", "us-east-1",
         "arn:aws:sts::111122223333:assumed-role/demo/s1", "AROA3X42LBCD", "111122223333"},
        {"arn:aws:iam:::role/demo", "us-east-1", "arn:aws:sts::123456789012:assumed-role/demo/s1", "AROA3X42LBCD",
         "123456789012"},
        {"demo", "eu-west-1", "arn:aws:sts::123456789012:assumed-role/demo/s1", "AROA3X42LBCD", "123456789012"},
        {"arn:aws:iam::123456789012:role/known", "cn-north-1", "arn:aws-cn:sts::123456789012:assumed-role/known/s1",
         "AROAKNOWNROLEID123456:s1", "123456789012"},
    };
    for (const auto& c : cases) {
        ctx.region = c.region;
        auto s = issue(c.arn);
        EXPECT_EQ(s.arn, c.arn_out) << c.arn;
        EXPECT_TRUE(s.assumed_role_id.starts_with(c.role_id_prefix)) << s.assumed_role_id;
        EXPECT_EQ(sts->account_for_access_key(s.access_key_id), c.account) << c.arn;
    }
}

TEST_F(StsCredentialsTest, PartitionRule) {
    struct Case {
        std::string_view region, partition;
    } cases[] = {{"us-gov-west-1", "aws-us-gov"}, {"us-isob-east-1", "aws-iso-b"}, {"us-iso-east-1", "aws-iso"},
                 {"cn-northwest-1", "aws-cn"},    {"us-isof-south-1", "aws"},     {"eu-west-1", "aws"},
                 {"cn", "aws"},                   {"", "aws"}};
    for (const auto& c : cases) EXPECT_EQ(service::partition_of(c.region), c.partition) << c.region;
}

TEST_F(StsCredentialsTest, DurationIsUnboundedAndDefaultsToAnHour) {
    core::clock::ManualClock clock(1'700'000'000'500);
    const std::int64_t now = 1'700'000'000;
    EXPECT_EQ(issue("r").expiration, now + 3600);
    EXPECT_EQ(issue("r", "s", 900).expiration, now + 900);
    EXPECT_EQ(issue("r", "s", 0).expiration, now);
    EXPECT_EQ(issue("r", "s", -60).expiration, now - 60);
    EXPECT_EQ(issue("r", "s", 2147483647).expiration, now + 2147483647LL);

    auto token = service::get_session_token(*sts, ctx, {});
    ASSERT_TRUE(token);
    EXPECT_EQ(token->credentials->expiration, now + 43200);
    model::GetFederationTokenRequest fed;
    fed.name = "bob";
    fed.duration_seconds = 900;
    auto federated = service::get_federation_token(*sts, ctx, fed);
    ASSERT_TRUE(federated);
    EXPECT_EQ(federated->credentials->expiration, now + 900);
}

TEST_F(StsCredentialsTest, PolicyLimitCountsBytes) {
    struct Case {
        std::string policy;
        bool ok;
    } cases[] = {
        {std::string(2048, 'x'), true},
        {std::string(2049, 'x'), false},
        {[] {
             std::string s;
             for (int i = 0; i < 1025; ++i) s += "\xC3\xA9";  // 1025 characters, 2050 bytes
             return s;
         }(),
         false},
    };
    for (const auto& c : cases) {
        auto r = service::issue_role_session(*sts, ctx, "r", "s", std::nullopt, c.policy);
        EXPECT_EQ(r.has_value(), c.ok) << c.policy.size();
        if (!r) {
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().code, "ValidationError");
            EXPECT_EQ(r.error().message, "1 validation error detected: Value '" + c.policy +
                                             "' at 'policy' failed to satisfy constraint: Member must have length "
                                             "less than or equal to 2048");
        }
        model::GetFederationTokenRequest fed;
        fed.name = "bob";
        fed.policy = c.policy;
        EXPECT_EQ(service::get_federation_token(*sts, ctx, fed).has_value(), c.ok);
    }
    // A refused policy records no session.
    EXPECT_EQ(stored_text().find(std::string(2049, 'x')), std::string::npos);
}

TEST_F(StsCredentialsTest, ExampleCredentialsAndFederatedUser) {
    auto a = service::get_session_token(*sts, ctx, {});
    auto b = service::get_session_token(*sts, ctx, {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->credentials->access_key_id, "KQZV3WPTMBX8NDRHL2YC");
    EXPECT_EQ(a->credentials->secret_access_key, b->credentials->secret_access_key);
    EXPECT_EQ(a->credentials->session_token, b->credentials->session_token);
    EXPECT_EQ(a->credentials->session_token.size(), 239u);
    EXPECT_NE(a->credentials->session_token.back(), '=');

    ctx.region = "cn-north-1";
    model::GetFederationTokenRequest fed;
    fed.name = "bob";
    auto f = service::get_federation_token(*sts, ctx, fed);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->federated_user->arn, "arn:aws-cn:sts::123456789012:federated-user/bob");
    EXPECT_EQ(f->federated_user->federated_user_id, "123456789012:bob");
    EXPECT_EQ(f->packed_policy_size, 6);
    EXPECT_EQ(f->credentials->session_token.size(), 336u);
    EXPECT_TRUE(f->credentials->session_token.ends_with("=="));
    // Neither records a session.
    EXPECT_EQ(stored_text(), "");
}

TEST_F(StsCredentialsTest, CallerIdentityLooksAtSessionsThenIamThenFallsBack) {
    iam->keys["AKIAALICE00000000000"] = {"444455556666", "Alice", "AIDAALICE", "/team/"};
    auto s = issue("arn:aws:iam::111122223333:role/demo");

    auto session = who(s.access_key_id);
    EXPECT_EQ(session.account, "111122223333");
    EXPECT_EQ(session.arn, "arn:aws:sts::111122223333:assumed-role/demo/s1");
    EXPECT_EQ(session.user_id, s.assumed_role_id);

    auto user = who("AKIAALICE00000000000");
    EXPECT_EQ(user.account, "444455556666");
    EXPECT_EQ(user.arn, "arn:aws:iam::444455556666:user/team/Alice");
    EXPECT_EQ(user.user_id, "AIDAALICE");

    for (std::optional<std::string> key : {std::optional<std::string>("AKIDEXAMPLE"), std::optional<std::string>()}) {
        auto fallback = who(key);
        EXPECT_EQ(fallback.account, "123456789012");
        EXPECT_EQ(fallback.arn, "arn:aws:sts::123456789012:user/rezu");
        EXPECT_EQ(fallback.user_id, "KQZV3WPTMBX8NDRHL2YC");
    }

    // An expired session is still its owner's.
    core::clock::ManualClock later(core::clock::now_ms() + 10LL * 3600 * 1000);
    EXPECT_EQ(who(s.access_key_id).account, "111122223333");
}

TEST_F(StsCredentialsTest, WithoutIamNoKeyAndNoRoleIsKnown) {
    auto made = StsService::create(*store, nullptr);
    ASSERT_TRUE(made);
    auto alone = *made;
    auto s = service::issue_role_session(*alone, ctx, "arn:aws:iam::123456789012:role/x", "n", std::nullopt,
                                         std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->assumed_role_id.starts_with("AROA3X42LBCD"));
    auto c = ctx;
    c.access_key_id = "AKIAALICE00000000000";
    auto id = service::get_caller_identity(*alone, c, {});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->arn, "arn:aws:sts::123456789012:user/rezu");
}

TEST_F(StsCredentialsTest, AccessKeyInfoAndTheAccountOfIssuedKeys) {
    iam->keys["AKIAALICE00000000000"] = {"444455556666", "Alice", "AIDAALICE", "/"};
    auto s = issue("arn:aws:iam::111122223333:role/demo");
    auto info = [&](std::string key) {
        model::GetAccessKeyInfoRequest req;
        req.access_key_id = std::move(key);
        auto r = service::get_access_key_info(*sts, ctx, req);
        EXPECT_TRUE(r);
        return r ? r->account.value_or("") : "";
    };
    EXPECT_EQ(info(s.access_key_id), "111122223333");
    EXPECT_EQ(info("AKIAALICE00000000000"), "444455556666");
    EXPECT_EQ(info("anything at all"), "123456789012");

    EXPECT_EQ(sts->account_for_access_key(s.access_key_id), "111122223333");
    EXPECT_EQ(sts->account_for_access_key("ASIAAAAAAAAAAAAAAAAA"), std::nullopt);
    EXPECT_EQ(sts->account_for_access_key("AKIAALICE00000000000"), std::nullopt);  // IAM answers for its own
    ASSERT_TRUE(sts->reset());
    EXPECT_EQ(sts->account_for_access_key(s.access_key_id), std::nullopt);
    EXPECT_EQ(who(s.access_key_id).arn, "arn:aws:sts::123456789012:user/rezu");
    EXPECT_TRUE(sts->reset());  // on an empty table too
}

TEST_F(StsCredentialsTest, SecretsAndTokensAreNeverStored) {
    auto s = issue("arn:aws:iam::111122223333:role/demo");
    std::string stored = stored_text();
    EXPECT_NE(stored.find(s.access_key_id), std::string::npos);
    EXPECT_EQ(stored.find(s.secret_access_key), std::string::npos);
    EXPECT_EQ(stored.find(s.session_token.substr(17, 40)), std::string::npos);
}

TEST_F(StsCredentialsTest, AFailedInsertRollsBackAndTheServiceCarriesOn) {
    ASSERT_TRUE(sts->db().with_transaction([](storage::Db& db) {
        return db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.session_name = 'fail' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    auto failed = service::issue_role_session(*sts, ctx, "r", "fail", std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().code, "InternalFailure");
    EXPECT_EQ(stored_text(), "");
    auto next = service::issue_role_session(*sts, ctx, "r", "ok", std::nullopt, std::nullopt);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(sts->account_for_access_key(next->access_key_id), "123456789012");
}

TEST_F(StsCredentialsTest, DecodeAuthorizationMessageIsNotImplemented) {
    model::DecodeAuthorizationMessageRequest req;
    req.encoded_message = "x";
    auto r = service::decode_authorization_message(*sts, ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 501);
    EXPECT_EQ(r.error().message, "velk does not implement sts:DecodeAuthorizationMessage yet");
}

TEST(StsSettings, ExampleCredentialsComeFromOptionsThenTheEnvironmentThenDefaults) {
    auto store = core::store::Store::new_ephemeral();
    kit::ServiceRegistry built;
    kit::ServiceDeps plain{*store, built};
    auto defaults = example_credentials_setting(plain);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->access_key_id, "KQZV3WPTMBX8NDRHL2YC");
    EXPECT_EQ(defaults->secret_access_key, "Tq8vNm3ZpLw0Rx/Yh5KcBs2Ud7Gf/Je4Wa9Qo1Vik");

    ::setenv("VELK_STS_EXAMPLE_KEY_ID", "AKIAFROMENV", 1);
    ::setenv("VELK_STS_EXAMPLE_SECRET", "from-env", 1);
    // A value the server was given wins over the environment.
    kit::SettingValues given{{"sts-example-key-id", "AKIAGIVEN"}};
    kit::ServiceDeps with{*store, built, &given};
    auto set = example_credentials_setting(with);
    ::setenv("VELK_STS_EXAMPLE_SECRET", "", 1);
    auto refused = example_credentials_setting(plain);
    ::unsetenv("VELK_STS_EXAMPLE_KEY_ID");
    ::unsetenv("VELK_STS_EXAMPLE_SECRET");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->access_key_id, "AKIAGIVEN");
    EXPECT_EQ(set->secret_access_key, "from-env");
    EXPECT_EQ(set->session_token, kDefaultExampleSessionToken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "--sts-example-secret must not be empty");

    // The service hands out what the setting gives.
    auto made = StsService::create(*store, nullptr, *set);
    ASSERT_TRUE(made);
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    auto token = service::get_session_token(**made, ctx, {});
    ASSERT_TRUE(token);
    EXPECT_EQ(token->credentials->access_key_id, "AKIAGIVEN");
    EXPECT_EQ(token->credentials->secret_access_key, "from-env");
    EXPECT_EQ(service::get_caller_identity(**made, ctx, {})->user_id, "AKIAGIVEN");
}

TEST(StsDefaults, ExampleTokensHaveTheirForms) {
    EXPECT_EQ(kDefaultExampleSessionToken.size(), 239u);
    EXPECT_EQ(kDefaultExampleFederationToken.size(), 336u);
    EXPECT_TRUE(std::regex_match(std::string(kDefaultExampleSessionToken), std::regex("[A-Za-z0-9+/]{239}")));
    EXPECT_TRUE(
        std::regex_match(std::string(kDefaultExampleFederationToken), std::regex("[A-Za-z0-9+/]{334}==")));
    EXPECT_EQ(kDefaultExampleSecret.size(), 41u);
}
