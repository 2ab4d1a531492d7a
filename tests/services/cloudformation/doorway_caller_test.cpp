// Provisioning's calls through the kit's in-process doorway: the service
// found by name, its answer passed on, its error as the client's fault.
#include "services/cloudformation/doorway_caller.h"

#include "kit/service.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace velk::cloudformation {
namespace {

class Echo final : public kit::Service {
public:
    std::string_view name() const override { return "sqs"; }
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&, const kit::Call&) override {
        return core::Response{};
    }
    core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view operation,
                                 const bj::value& input) override {
        if (operation == "DeleteQueue") {
            auto e = core::AwsError::receiver(500, "InternalError", "disk");
            e.extra.emplace_back("Detail", "x");
            return core::fail(std::move(e));
        }
        return bj::value(bj::object{{"Operation", operation}, {"Input", input}, {"Account", ctx.account_id}});
    }
    core::Result<void> reset() override { return {}; }
};

TEST(DoorwayCaller, FindsByNameAndPassesAnswersAndErrors) {
    kit::ServiceRegistry registry;
    registry.add(std::make_shared<Echo>());
    DoorwayCaller caller(registry);
    core::RequestContext ctx;
    ctx.account_id = "123456789012";

    auto ok = caller.call(ctx, "sqs", "CreateQueue", bj::object{{"QueueName", "q"}});
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->at("Operation"), "CreateQueue");
    EXPECT_EQ(ok->at("Input").at("QueueName"), "q");
    EXPECT_EQ(ok->at("Account"), "123456789012");

    auto failed = caller.call(ctx, "sqs", "DeleteQueue", bj::object{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().code, "InternalError");
    EXPECT_EQ(failed.error().message, "disk");
    EXPECT_TRUE(failed.error().sender);
    EXPECT_TRUE(failed.error().extra.empty());

    auto missing = caller.call(ctx, "iam", "CreateRole", bj::object{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), core::AwsError::sender_error(400, "ValidationError", "Service unavailable: iam"));

    // An empty registry reaches nothing.
    kit::ServiceRegistry empty;
    DoorwayCaller none(empty);
    EXPECT_EQ(none.call(ctx, "sqs", "CreateQueue", bj::object{}).error().message, "Service unavailable: sqs");
}

}  // namespace
}  // namespace velk::cloudformation
