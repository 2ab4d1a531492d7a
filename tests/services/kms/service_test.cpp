// The KMS operations called directly, over an in-memory store.
#include "services/kms/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/kms/generated_shapes.h"
#include "services/kms/references.h"
#include "services/kms/storage.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk::kms;

namespace {

class KmsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = KmsService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        kms = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    model::KeyMetadata new_key(const core::RequestContext& in) {
        auto r = service::create_key(*kms, in, {});
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r->key_metadata : model::KeyMetadata{};
    }

    void alias(const std::string& name, const std::string& target) {
        model::CreateAliasRequest req;
        req.alias_name = name;
        req.target_key_id = target;
        auto r = service::create_alias(*kms, ctx, req);
        ASSERT_TRUE(r) << r.error().display();
    }

    core::Result<model::DescribeKeyResponse> describe(const std::string& reference) {
        model::DescribeKeyRequest req;
        req.key_id = reference;
        return service::describe_key(*kms, ctx, req);
    }

    std::string encrypt(const std::string& key, const std::string& plaintext,
                        std::map<std::string, std::string> context = {}) {
        model::EncryptRequest req;
        req.key_id = key;
        req.plaintext = plaintext;
        req.encryption_context = std::move(context);
        auto r = service::encrypt(*kms, ctx, req);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r->ciphertext_blob : std::string();
    }

    core::Result<model::DecryptResponse> decrypt(const std::string& blob, std::optional<std::string> key = {},
                                                 std::map<std::string, std::string> context = {}) {
        model::DecryptRequest req;
        req.ciphertext_blob = blob;
        req.key_id = std::move(key);
        req.encryption_context = std::move(context);
        return service::decrypt(*kms, ctx, req);
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<KmsService> kms;
    core::RequestContext ctx;
};

TEST_F(KmsServiceTest, KeyReferencesResolveInTheCallersScope) {
    auto key = new_key(ctx);
    alias("alias/app", key.key_id);
    const std::string arn = *key.arn;
    const std::string other_region_arn = "arn:aws:kms:eu-west-1:123456789012:key/" + key.key_id;
    struct Case {
        std::string reference;
        std::string code;  // empty: resolves to the key
        std::string message;
    };
    const Case cases[] = {
        {key.key_id, "", ""},
        {arn, "", ""},
        {"alias/app", "", ""},
        {"arn:aws:kms:us-east-1:123456789012:alias/app", "", ""},
        // An alias ARN names the alias of the caller's own account and region.
        {"arn:aws:kms:eu-west-1:999999999999:alias/app", "", ""},
        {other_region_arn, "NotFoundException", "Invalid keyId " + other_region_arn},
        {"arn:aws:kms:us-east-1:999999999999:key/" + key.key_id, "NotFoundException",
         "Invalid keyId arn:aws:kms:us-east-1:999999999999:key/" + key.key_id},
        {"alias/App", "NotFoundException", "Alias not found"},
        {"arn:aws:kms:us-east-1:123456789012:alias/missing", "NotFoundException", "Alias not found"},
        {"00000000-0000-0000-0000-000000000000", "NotFoundException",
         "Invalid keyId 00000000-0000-0000-0000-000000000000"},
        {"", "NotFoundException", "Invalid keyId "},
    };
    for (const auto& c : cases) {
        auto r = describe(c.reference);
        if (c.code.empty()) {
            ASSERT_TRUE(r) << c.reference << ": " << r.error().display();
            EXPECT_EQ(r->key_metadata->key_id, key.key_id) << c.reference;
        } else {
            ASSERT_FALSE(r) << c.reference;
            EXPECT_EQ(r.error().code, c.code) << c.reference;
            EXPECT_EQ(r.error().message, c.message) << c.reference;
            EXPECT_EQ(r.error().status, 400);
        }
    }
    // Another region of the same account sees neither the key nor the alias.
    core::RequestContext elsewhere = ctx;
    elsewhere.region = "eu-west-1";
    model::DescribeKeyRequest req;
    req.key_id = "alias/app";
    EXPECT_FALSE(service::describe_key(*kms, elsewhere, req));
}

TEST_F(KmsServiceTest, CiphertextOpensOnlyUnderItsKeyContextAndEnabledState) {
    auto key = new_key(ctx);
    auto other = new_key(ctx);
    alias("alias/enc", key.key_id);
    std::string blob = encrypt("alias/enc", "hello", {{"a", "1"}});
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(blob.find("hello"), std::string::npos);

    for (const std::optional<std::string>& named :
         {std::optional<std::string>(), std::optional<std::string>(key.key_id), std::optional<std::string>(*key.arn),
          std::optional<std::string>("alias/enc")}) {
        auto r = decrypt(blob, named, {{"a", "1"}});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r->plaintext, "hello");
        EXPECT_EQ(*r->key_id, *key.arn);
    }
    auto wrong_key = decrypt(blob, other.key_id, {{"a", "1"}});
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().code, "IncorrectKeyException");
    EXPECT_EQ(wrong_key.error().message, "Ciphertext belongs to another key");
    for (const auto& context : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"a", "2"}},
                                std::map<std::string, std::string>{{"a", "1"}, {"b", "1"}}}) {
        auto r = decrypt(blob, {}, context);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "InvalidCiphertextException");
        EXPECT_EQ(r.error().message, "Invalid ciphertext or encryption context");
    }
    std::string flipped = blob;
    flipped[flipped.size() / 2 + 40] ^= 0x20;
    auto forged = decrypt(flipped, {}, {{"a", "1"}});
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().code, "InvalidCiphertextException");

    model::DisableKeyRequest off;
    off.key_id = key.key_id;
    ASSERT_TRUE(service::disable_key(*kms, ctx, off));
    auto disabled = decrypt(blob, {}, {{"a", "1"}});
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().code, "DisabledException");
    EXPECT_EQ(disabled.error().message, "Key is disabled");
}

// A blob whose key part was altered is a damaged blob, whatever the part
// now names: no key, a key by another name than its ARN, another key.
TEST_F(KmsServiceTest, AlteredKeyPartsAreInvalidCiphertext) {
    auto key = new_key(ctx);
    auto other = new_key(ctx);
    alias("alias/enc", key.key_id);
    std::string blob = encrypt(key.key_id, "hello", {});
    ASSERT_GT(blob.size(), 3u);
    const std::size_t arn_size = (static_cast<unsigned char>(blob[1]) << 8) | static_cast<unsigned char>(blob[2]);
    ASSERT_EQ(blob.substr(3, arn_size), *key.arn);
    auto with_key_part = [&](const std::string& part) {
        std::string out = blob.substr(0, 1);
        out.push_back(static_cast<char>(part.size() >> 8));
        out.push_back(static_cast<char>(part.size() & 0xff));
        return out + part + blob.substr(3 + arn_size);
    };
    std::string missing = *key.arn;
    missing.back() = missing.back() == '0' ? '1' : '0';
    std::string foreign = *key.arn;
    foreign.replace(foreign.find("123456789012"), 12, "999999999999");
    for (const std::string& part : {missing, *other.arn, std::string("alias/enc"), key.key_id, foreign,
                                    std::string("arn:aws:kms:us-east-1:123456789012:alias/enc"), std::string()}) {
        for (const std::optional<std::string>& named : {std::optional<std::string>(), std::optional<std::string>(key.key_id)}) {
            auto r = decrypt(with_key_part(part), named, {});
            ASSERT_FALSE(r) << part;
            // A blob that names another key of the caller's, when the
            // request names this one, belongs to another key.
            const bool other_key = part == *other.arn && named;
            EXPECT_EQ(r.error().code, other_key ? "IncorrectKeyException" : "InvalidCiphertextException")
                << part << ": " << r.error().display();
        }
    }
    auto intact = decrypt(with_key_part(*key.arn), {}, {});
    ASSERT_TRUE(intact) << intact.error().display();
    EXPECT_EQ(*intact->plaintext, "hello");
}

TEST_F(KmsServiceTest, EnablingAKeyPendingDeletionClearsItsSchedule) {
    auto key = new_key(ctx);
    model::ScheduleKeyDeletionRequest schedule;
    schedule.key_id = key.key_id;
    schedule.pending_window_in_days = 7;
    auto scheduled = service::schedule_key_deletion(*kms, ctx, schedule);
    ASSERT_TRUE(scheduled) << scheduled.error().display();
    EXPECT_EQ(*scheduled->key_state, "PendingDeletion");
    EXPECT_EQ(*describe(key.key_id)->key_metadata->deletion_date, *scheduled->deletion_date);

    model::EnableKeyRequest enable;
    enable.key_id = key.key_id;
    ASSERT_TRUE(service::enable_key(*kms, ctx, enable));
    auto after = describe(key.key_id);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after->key_metadata->key_state, "Enabled");
    EXPECT_FALSE(after->key_metadata->deletion_date);
    auto stored = kms->db().with_transaction([&](storage::Db& db) {
        return service::resolve_key(db, ctx, key.key_id);
    });
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("DeletionDate"));
    EXPECT_FALSE(stored->contains("PendingWindowInDays"));
    // Nothing is pending any more.
    model::CancelKeyDeletionRequest cancel;
    cancel.key_id = key.key_id;
    auto cancelled = service::cancel_key_deletion(*kms, ctx, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "KMSInvalidStateException");
}

// Encrypt and Decrypt keep the keys they read; every change of a key or of
// an alias, and a reset, is seen by the next call.
TEST_F(KmsServiceTest, KeptKeysFollowEveryChangeOfTheirKey) {
    auto key = new_key(ctx);
    auto other = new_key(ctx);
    alias("alias/kept", key.key_id);
    auto sealed = [&](const std::string& reference) {
        model::EncryptRequest req;
        req.key_id = reference;
        req.plaintext = "x";
        return service::encrypt(*kms, ctx, req);
    };
    std::string blob = encrypt("alias/kept", "hello");
    ASSERT_TRUE(sealed(key.key_id));
    ASSERT_TRUE(decrypt(blob, std::string("alias/kept"), {}));

    model::DisableKeyRequest off;
    off.key_id = key.key_id;
    ASSERT_TRUE(service::disable_key(*kms, ctx, off));
    for (const std::string& reference : {key.key_id, *key.arn, std::string("alias/kept")}) {
        auto r = sealed(reference);
        ASSERT_FALSE(r) << reference;
        EXPECT_EQ(r.error().code, "DisabledException");
    }
    ASSERT_FALSE(decrypt(blob, {}, {}));
    model::EnableKeyRequest on;
    on.key_id = key.key_id;
    ASSERT_TRUE(service::enable_key(*kms, ctx, on));
    ASSERT_TRUE(sealed("alias/kept"));
    ASSERT_TRUE(decrypt(blob, {}, {}));

    // The alias moves to the other key: it seals under that key now, and no
    // longer names the key of the old blob.
    model::UpdateAliasRequest move;
    move.alias_name = "alias/kept";
    move.target_key_id = other.key_id;
    ASSERT_TRUE(service::update_alias(*kms, ctx, move));
    auto moved = sealed("alias/kept");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved->key_id, *other.arn);
    auto named = decrypt(blob, std::string("alias/kept"), {});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().code, "IncorrectKeyException");

    model::ScheduleKeyDeletionRequest schedule;
    schedule.key_id = key.key_id;
    schedule.pending_window_in_days = 7;
    ASSERT_TRUE(service::schedule_key_deletion(*kms, ctx, schedule));
    auto pending = sealed(key.key_id);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().code, "DisabledException");

    ASSERT_TRUE(sealed(other.key_id));
    ASSERT_TRUE(kms->reset());
    auto gone = sealed(other.key_id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "NotFoundException");
}

TEST_F(KmsServiceTest, KeyMaterialStaysOutOfTheDocumentAndIsPerKey) {
    auto a = new_key(ctx);
    auto b = new_key(ctx);
    auto rows = kms->db().with_transaction([&](storage::Db& db) {
        return db.query_all<std::tuple<std::string, std::string>>("SELECT metadata, material FROM keys ORDER BY id");
    });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    const auto& [meta0, material0] = (*rows)[0];
    const auto& [meta1, material1] = (*rows)[1];
    EXPECT_EQ(material0.size(), 32u);
    EXPECT_EQ(material1.size(), 32u);
    EXPECT_NE(material0, material1);
    EXPECT_EQ(meta0.find(material0), std::string::npos);
    EXPECT_EQ(meta0.find("aterial"), std::string::npos);
    (void)a;
    (void)b;
    (void)meta1;
}

}  // namespace
