// The notification worker's in-process targets: an EventBridge entry becomes
// an event document on the bucket owner's default bus of the bucket's
// region; without EventBridge or Lambda registered the delivery stays
// queued as unavailable.
#include "services/events/publisher.h"
#include "services/s3/notifications.h"

#include "kit/service.h"
#include "protocol/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velk::s3 {
namespace {

// Keeps what is published on it.
class RecordingBus final : public kit::Service, public events::EventPublisher {
public:
    std::string_view name() const override { return "events"; }
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&, const kit::Call&) override {
        return core::Response{};
    }
    core::Result<void> reset() override { return {}; }
    core::Result<void> publish_events(const core::RequestContext& ctx, std::optional<std::string_view> bus,
                                      const boost::json::value& event) override {
        published.push_back({ctx.account_id, ctx.region, std::string(bus.value_or("")), protocol::json::write(event)});
        return {};
    }
    struct Published {
        std::string account, region, bus, event;
    };
    std::vector<Published> published;
};

notifications::Event bucket_event() {
    notifications::Event e;
    e.name = "ObjectCreated:Put";
    e.bucket = "pics";
    e.region = "eu-west-1";
    e.account = "111122223333";
    e.key = "a.png";
    e.size = 3;
    e.etag = "abc";
    e.sequencer = "0000000000000001";
    e.time_ms = 1'700'000'000'123;
    return e;
}

TEST(S3EventTargetsTest, AnEntryBecomesAnEventOnTheOwnersDefaultBus) {
    kit::ServiceRegistry registry;
    auto bus = std::make_shared<RecordingBus>();
    registry.add(bus);
    auto targets = notifications::in_process_targets(registry);
    ASSERT_TRUE(targets->put_event("eu-west-1", notifications::eventbridge_entry(bucket_event())));
    ASSERT_EQ(bus->published.size(), 1u);
    const auto& p = bus->published[0];
    EXPECT_EQ((std::vector<std::string>{p.account, p.region, p.bus}),
              (std::vector<std::string>{"111122223333", "eu-west-1", "default"}));
    auto event = protocol::json::parse(p.event);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("source"), "aws.s3");
    EXPECT_EQ(event->at("detail-type"), "Object Created");
    EXPECT_EQ(event->at("account"), "111122223333");
    EXPECT_EQ(event->at("region"), "eu-west-1");
    EXPECT_EQ(event->at("time"), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(event->at("version"), "0");
    EXPECT_EQ(event->at("id").as_string().size(), 36u);
    EXPECT_EQ(protocol::json::write(event->at("resources")), R"(["arn:aws:s3:::pics"])");
    EXPECT_EQ(event->at("detail").at("object").at("key"), "a.png");
}

TEST(S3EventTargetsTest, TargetsWhoseServiceIsAbsentAreUnavailable) {
    kit::ServiceRegistry registry;
    auto targets = notifications::in_process_targets(registry);
    auto put = targets->put_event("us-east-1", notifications::eventbridge_entry(bucket_event()));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code, "ServiceUnavailable");
    auto invoke = targets->invoke_async("arn:aws:lambda:us-east-1:123456789012:function:f", "{}");
    ASSERT_FALSE(invoke);
    EXPECT_EQ(invoke.error().message, "lambda is not available to receive S3 events");
}

}  // namespace
}  // namespace velk::s3
