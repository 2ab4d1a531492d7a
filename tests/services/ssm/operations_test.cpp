// The SSM operation table: every one of the 152 operation names, in
// ascending order, the Parameter Store rows carried out and every other row
// reading its request before answering 501.
#include "services/ssm/operations.h"

#include "core/store.h"
#include "kit/runner.h"
#include "services/ssm/service.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

TEST(SsmOperations, EveryNameOnceInOrder) {
    const auto& table = ssm::model::operation_table();
    ASSERT_EQ(table.operations.size(), 152u);
    for (std::size_t i = 1; i < table.operations.size(); ++i)
        EXPECT_LT(table.operations[i - 1].name, table.operations[i].name);
    for (const char* name : {"CreateCloudConnector", "DeleteCloudConnector", "GetCloudConnector", "ListCloudConnectors",
                             "UpdateCloudConnector", "ValidateCloudConnector", "GetParameter", "ListNodes"})
        EXPECT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find("getParameter"), nullptr);
}

TEST(SsmOperations, UnimplementedRowsReadThenAnswer501) {
    auto store = core::store::Store::new_ephemeral();
    auto svc = ssm::SsmService::create(*store);
    ASSERT_TRUE(svc);
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    ctx.request_id = "r";
    auto call = [&](const char* op, const char* body) {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.headers.emplace_back("x-amz-target", std::string("AmazonSSM.") + op);
        req.body = body;
        return (*svc)->handle(ctx, req).value();
    };
    auto r = call("GetDocument", R"({"Name":"d"})");
    EXPECT_EQ(r.status, 501);
    EXPECT_NE(r.body.find("velk does not implement ssm:GetDocument yet"), std::string::npos) << r.body;
    r = call("GetDocument", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("MissingParameter"), std::string::npos) << r.body;
    r = call("ListNodes", "");
    EXPECT_EQ(r.status, 501);
}
