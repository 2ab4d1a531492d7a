// The IAM service object over an in-memory store: the entry's pairs and
// errors, the lookups the server front and STS read, the reset, paths that
// compare by characters, stored secrets, and a failed or faulting action
// never leaving its transaction open.
#include "services/iam/actions.h"
#include "services/iam/service.h"
#include "services/iam/storage.h"

#include "core/sha256.h"
#include "core/sqlite.h"
#include "core/store.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace velk;
using namespace velk::iam;

namespace {

class IamServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = IamService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        iam = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    void create_user(const std::string& name, std::optional<std::string> path = std::nullopt) {
        model::CreateUserRequest req;
        req.user_name = name;
        req.path = std::move(path);
        auto r = service::create_user(*iam, ctx, req);
        ASSERT_TRUE(r) << r.error().display();
    }

    void create_role(const std::string& name, const std::string& account) {
        core::RequestContext other = ctx;
        other.account_id = account;
        model::CreateRoleRequest req;
        req.role_name = name;
        req.assume_role_policy_document = "{}";
        auto r = service::create_role(*iam, other, req);
        ASSERT_TRUE(r) << r.error().display();
    }

    std::vector<std::string> user_names(std::optional<std::string> prefix) {
        model::ListUsersRequest req;
        req.path_prefix = std::move(prefix);
        auto r = service::list_users(*iam, ctx, req);
        EXPECT_TRUE(r) << r.error().display();
        std::vector<std::string> out;
        if (r)
            for (const auto& u : r->users) out.push_back(u.user_name);
        return out;
    }

    core::Response call(std::string query, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.query = std::move(query);
        req.body = std::move(body);
        return iam->handle(ctx, req).value();
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<IamService> iam;
    core::RequestContext ctx;
};

TEST_F(IamServiceTest, PathPrefixesCompareByCharacters) {
    create_user("accented", "/\xc3\xa9/");
    create_user("plain", "/e/");
    create_user("deep", "/\xc3\xa9/x/");
    EXPECT_EQ(user_names(std::string("/\xc3\xa9/")), (std::vector<std::string>{"accented", "deep"}));
    EXPECT_EQ(user_names(std::string("/")), (std::vector<std::string>{"accented", "deep", "plain"}));
    EXPECT_EQ(user_names(std::string("")), (std::vector<std::string>{"accented", "deep", "plain"}));
    EXPECT_EQ(user_names(std::string("/\xc3\x89/")), (std::vector<std::string>{}));
    EXPECT_EQ(user_names(std::string("/\xc3\xa9/x/y/")), (std::vector<std::string>{}));
}

TEST_F(IamServiceTest, SecretIsStoredAsItsDigestOnly) {
    create_user("alice");
    model::CreateAccessKeyRequest req;
    req.user_name = "alice";
    auto key = service::create_access_key(*iam, ctx, req);
    ASSERT_TRUE(key) << key.error().display();
    const std::string secret = key->access_key.secret_access_key;
    auto stored = iam->db().with_transaction([&](Db& c) {
        return db::first(c, "SELECT secret FROM access_keys WHERE access_key_id = ?", db::single_text,
                         key->access_key.access_key_id);
    });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, core::sha256_hex(secret));
    EXPECT_EQ((*stored)->find(secret), std::string::npos);
    // The key resolves to its owner, whatever its status and from any account.
    model::UpdateAccessKeyRequest off;
    off.access_key_id = key->access_key.access_key_id;
    off.status = "Inactive";
    off.user_name = "alice";
    ASSERT_TRUE(service::update_access_key(*iam, ctx, off));
    auto owner = iam->find_access_key(key->access_key.access_key_id);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->account_id, "123456789012");
    EXPECT_EQ(owner->user_name, "alice");
    EXPECT_EQ(owner->user_path, "/");
    EXPECT_EQ(iam->account_for_access_key(key->access_key.access_key_id), "123456789012");
    std::string lower = key->access_key.access_key_id;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(iam->find_access_key(lower));
    EXPECT_FALSE(iam->account_for_access_key(""));
    EXPECT_FALSE(iam->account_for_access_key("AKIANEVERISSUED00000"));
}

TEST_F(IamServiceTest, StsFindsTheLookupsAmongTheBuiltServices) {
    kit::ServiceRegistry registry;
    auto made = make_service(kit::ServiceDeps{*store, registry});
    ASSERT_TRUE(made) << made.error().display();
    registry.add(*made);
    auto lookups = kit::find_implementation<Lookups>(registry);
    ASSERT_TRUE(lookups);
    create_role("Builder", "123456789012");
    EXPECT_TRUE(lookups->role_id_for_arn("arn:aws:iam::123456789012:role/Builder"));
}

TEST_F(IamServiceTest, InProcessCallsRunTheSameActions) {
    auto made = iam->call(ctx, "CreateRole",
                          boost::json::parse(R"({"RoleName":"cfn","AssumeRolePolicyDocument":"{}"})"));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->at("Role").at("RoleName").as_string(), "cfn");
    auto again = iam->call(ctx, "CreateRole", boost::json::parse(R"({"RoleName":"CFN","AssumeRolePolicyDocument":"{}"})"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "EntityAlreadyExists");
    auto pending = iam->call(ctx, "GetAccountSummary", boost::json::object());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().status, 501);
}

TEST_F(IamServiceTest, RoleIdForArn) {
    create_role("Builder", "123456789012");
    auto id = iam->role_id_for_arn("arn:aws:iam::123456789012:role/Builder");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("AROA"));
    EXPECT_EQ(iam->role_id_for_arn("arn:aws:iam::123456789012:role/app/BUILDER"), id);
    EXPECT_FALSE(iam->role_id_for_arn("arn:aws:iam::999999999999:role/Builder"));
    EXPECT_FALSE(iam->role_id_for_arn("arn:aws:iam:123456789012"));
    EXPECT_FALSE(iam->role_id_for_arn("arn:aws:iam::123456789012:role/"));
}

TEST_F(IamServiceTest, FailedAndFaultingActionsLeaveNoTransactionOpen) {
    create_user("alice");
    // An action that fails after writing (a tag over the limit) keeps nothing.
    model::CreateUserRequest bad;
    bad.user_name = "bob";
    for (int i = 0; i < 51; ++i) bad.tags.push_back({"k" + std::to_string(i), ""});
    EXPECT_FALSE(service::create_user(*iam, ctx, bad));
    EXPECT_EQ(user_names(std::nullopt), (std::vector<std::string>{"alice"}));
    // A body that throws rolls back and the connection serves the next action.
    EXPECT_THROW(iam->db().with_transaction([&](Db& c) -> core::Result<void> {
        (void)db::exec(c, sql::insert_user, ctx.account_id, "ghost", "/", "AIDAX", 0, std::nullopt);
        throw std::runtime_error("fault");
    }),
                 std::runtime_error);
    auto in_tx = iam->db().with_transaction([](Db& c) -> core::Result<int> { return c.depth(); });
    ASSERT_TRUE(in_tx);
    EXPECT_EQ(*in_tx, 1);
    EXPECT_EQ(user_names(std::nullopt), (std::vector<std::string>{"alice"}));
    create_user("carol");
    EXPECT_EQ(user_names(std::nullopt), (std::vector<std::string>{"alice", "carol"}));
}

TEST_F(IamServiceTest, ResetEmptiesEveryTableAndKeepsTagNumbersRising) {
    create_user("alice");
    model::TagUserRequest tag;
    tag.user_name = "alice";
    tag.tags = {{"a", "1"}};
    ASSERT_TRUE(service::tag_user(*iam, ctx, tag));
    create_role("r", "123456789012");
    create_role("r", "210987654321");
    auto before = iam->db().with_transaction([](Db& c) { return db::scalar(c, "SELECT MAX(seq) FROM tags"); });
    ASSERT_TRUE(iam->reset());
    for (const char* table : {"users", "groups", "group_members", "roles", "policies", "policy_versions",
                              "inline_policies", "attachments", "access_keys", "tags", "instance_profiles",
                              "profile_roles", "account_aliases"}) {
        auto n = iam->db().with_transaction(
            [&](Db& c) { return db::scalar(c, std::string("SELECT COUNT(*) FROM ") + table); });
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0) << table;
    }
    create_user("alice");
    ASSERT_TRUE(service::tag_user(*iam, ctx, tag));
    auto after = iam->db().with_transaction([](Db& c) { return db::scalar(c, "SELECT MAX(seq) FROM tags"); });
    EXPECT_GT(*after, *before);
}

TEST_F(IamServiceTest, NullInARequiredColumnIsAStorageError) {
    create_user("alice");
    // A row read with a NULL where the record needs a path.
    auto r = iam->db().with_transaction([&](Db& c) {
        return db::first(c, "SELECT name, NULL, user_id, created_at, NULL, NULL FROM users LIMIT ?",
                         db::user_from_row, 1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "InternalFailure");
    EXPECT_EQ(r.error().message, "storage error: Unexpected null for non-null column");
}

TEST_F(IamServiceTest, EntryReadsQueryBeforeBodyAndNeedsAction) {
    auto missing = call("", "action=ListUsers");
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(missing.body.find("<Code>MissingParameter</Code>"), std::string::npos);
    EXPECT_NE(missing.body.find("The request must contain the parameter Action."), std::string::npos);
    EXPECT_NE(missing.body.find("xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\""), std::string::npos);
    // The query string's Action wins over the body's.
    auto listed = call("Action=ListUsers", "Action=GetUser&UserName=x");
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("<ListUsersResponse"), std::string::npos);
    auto unknown = call("Action=getuser", "");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.body.find("Could not find operation getuser for this service"), std::string::npos);
    // UpdateRole answers an empty result element; DeleteUser none.
    create_role("r", "123456789012");
    auto updated = call("", "Action=UpdateRole&RoleName=r");
    EXPECT_EQ(updated.status, 200);
    EXPECT_NE(updated.body.find("<UpdateRoleResult></UpdateRoleResult>"), std::string::npos) << updated.body;
    create_user("gone");
    auto deleted = call("", "Action=DeleteUser&UserName=gone");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body.find("Result"), std::string::npos) << deleted.body;
}

}  // namespace
