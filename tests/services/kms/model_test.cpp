// The KMS entry and its operation table: every operation of the model is
// recognised, reads its request first, and only the service's own ones run.
#include "services/kms/service.h"

#include "core/store.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "services/kms/operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace velk;
using namespace velk::kms;

namespace {

class KmsModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        kms = *KmsService::create(*store);
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "rid-kms";
    }

    core::Response kms_call(const std::string& operation, std::string body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", "TrentService." + operation);
        req.body = std::move(body);
        return kms->handle(ctx, req).value();
    }

    static std::string kms_member(const core::Response& r, const char* name) {
        return protocol::json::parse(r.body)->as_object().at(name).as_string().c_str();
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<KmsService> kms;
    core::RequestContext ctx;
};

TEST_F(KmsModelTest, EveryOperationIsRecognisedAndOnlyTheServicesOwnRun) {
    const std::set<std::string> implemented = {
        "CancelKeyDeletion", "CreateAlias",  "CreateKey",       "Decrypt",          "DeleteAlias",
        "DescribeKey",       "DisableKey",   "DisableKeyRotation", "EnableKey",     "EnableKeyRotation",
        "Encrypt",           "GenerateDataKey", "GenerateDataKeyWithoutPlaintext", "GenerateRandom",
        "GetKeyPolicy",      "GetKeyRotationStatus", "ListAliases", "ListKeyPolicies", "ListKeys",
        "ListResourceTags",  "PutKeyPolicy", "ReEncrypt",       "ScheduleKeyDeletion", "TagResource",
        "UntagResource",     "UpdateAlias",  "UpdateKeyDescription"};
    ASSERT_EQ(implemented.size(), 27u);
    std::string previous;
    std::size_t rows = 0;
    for (const auto& row : model::operation_table().operations) {
        const std::string name(row.name);
        EXPECT_LT(previous, name) << "rows in ascending order";
        previous = name;
        ++rows;
        auto not_object = kms_call(name, "[]");
        EXPECT_EQ(not_object.status, 400) << name;
        EXPECT_EQ(kms_member(not_object, "message"),
                  "Start of structure or map found where not expected: request body must be an object")
            << name;
        // An empty request is either refused for a missing member or
        // carried out; 501 only for the operations velk does not do.
        auto empty = kms_call(name, "{}");
        if (implemented.contains(name)) {
            EXPECT_NE(empty.status, 501) << name;
        } else if (empty.status != 501) {
            EXPECT_EQ(empty.status, 400) << name;
            EXPECT_EQ(kms_member(empty, "__type"), "MissingParameter") << name;
        } else {
            EXPECT_EQ(kms_member(empty, "message"), "velk does not implement kms:" + name + " yet");
        }
    }
    EXPECT_EQ(rows, 54u);
}

TEST_F(KmsModelTest, EntryRefusesWhatIsNoRequest) {
    core::Request no_target;
    no_target.body = "{}";
    auto r = kms->handle(ctx, no_target).value();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(kms_member(r, "__type"), "MissingAuthenticationToken");
    EXPECT_EQ(kms_member(r, "message"), "Missing X-Amz-Target");
    for (const char* body : {"", "{} x", "nul"}) {
        auto bad = kms_call("ListKeys", body);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_EQ(kms_member(bad, "__type"), "SerializationException") << body;
        EXPECT_EQ(kms_member(bad, "message"), "Invalid JSON") << body;
    }
    EXPECT_EQ(kms_call("ListKeys", " {}\n ").status, 200);
    auto unknown = kms_call("encrypt", "{}");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(kms_member(unknown, "message"), "Could not find operation encrypt for this service");
}

}  // namespace
