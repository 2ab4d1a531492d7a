#include "kit/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velk::kit {
namespace {

// Records when start-up and shutdown reach its background hooks.
class FakeWorkerService : public Service {
public:
    FakeWorkerService(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    std::string_view name() const override { return name_; }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&, const kit::Call&) override {
        return core::Response{};
    }
    core::Result<void> reset() override { return {}; }
    void start_background() override { log_.push_back("start " + name_); }
    void stop_background() override { log_.push_back("stop " + name_); }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// A service without background work keeps the default (empty) hooks.
class QuietService : public Service {
public:
    std::string_view name() const override { return "quiet"; }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&, const kit::Call&) override {
        return core::Response{};
    }
    core::Result<void> reset() override { return {}; }
};

TEST(BackgroundWork, StartsInRegistrationOrderAndStopsInReverse) {
    std::vector<std::string> log;
    ServiceRegistry registry;
    registry.add(std::make_shared<FakeWorkerService>("s3", log));
    registry.add(std::make_shared<QuietService>());
    registry.add(std::make_shared<FakeWorkerService>("lambda", log));

    start_background_work(registry);
    EXPECT_EQ(log, (std::vector<std::string>{"start s3", "start lambda"}));
    stop_background_work(registry);
    EXPECT_EQ(log, (std::vector<std::string>{"start s3", "start lambda", "stop lambda", "stop s3"}));
}

TEST(BackgroundWork, AReplacedServiceIsNotStarted) {
    std::vector<std::string> log;
    ServiceRegistry registry;
    registry.add(std::make_shared<FakeWorkerService>("s3", log));
    registry.add(std::make_shared<FakeWorkerService>("s3", log));
    start_background_work(registry);
    stop_background_work(registry);
    EXPECT_EQ(log, (std::vector<std::string>{"start s3", "stop s3"}));
}

// Two narrow interfaces a service may publish for in-process callers.
class Greeter {
public:
    virtual ~Greeter() = default;
    virtual std::string greet() = 0;
};
class Counter {
public:
    virtual ~Counter() = default;
    virtual int count() = 0;
};

class GreetingService : public QuietService, public Greeter {
public:
    explicit GreetingService(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    std::string greet() override { return "hello from " + name_; }

private:
    std::string name_;
};

TEST(FindImplementation, TakesTheFirstRegisteredImplementationWhateverItsName) {
    ServiceRegistry registry;
    registry.add(std::make_shared<QuietService>());
    registry.add(std::make_shared<GreetingService>("first"));
    registry.add(std::make_shared<GreetingService>("second"));
    auto greeter = find_implementation<Greeter>(registry);
    ASSERT_NE(greeter, nullptr);
    EXPECT_EQ(greeter->greet(), "hello from first");
    EXPECT_EQ(find_implementation<Counter>(registry), nullptr);
    EXPECT_EQ(find_implementation<Greeter>(ServiceRegistry{}), nullptr);
}

// Claims a request by its path, or by its body when `by_body` is set;
// counts the times it is asked.
class ClaimingService : public QuietService {
public:
    ClaimingService(std::string name, std::string claim, bool by_body)
        : name_(std::move(name)), claim_(std::move(claim)), by_body_(by_body) {}
    std::string_view name() const override { return name_; }
    bool claims_request(const core::Request& r) const override {
        ++asked;
        return (by_body_ ? r.body : r.path) == claim_;
    }
    mutable int asked = 0;

private:
    std::string name_;
    std::string claim_;
    bool by_body_;
};

TEST(FindClaimingService, TheServiceThatClaimedTheHeadIsNotAskedAgain) {
    ServiceRegistry registry;
    auto form = std::make_shared<ClaimingService>("form", "Action=Go", true);
    auto paths = std::make_shared<ClaimingService>("paths", "/p", false);
    registry.add(form);
    registry.add(paths);
    core::Request req;
    req.path = "/p";

    auto head = find_claiming_service(nullptr, std::nullopt, registry, req);
    EXPECT_EQ(head, paths);
    auto whole = find_claiming_service(nullptr, std::nullopt, registry, req, head);
    EXPECT_EQ(whole, paths);
    EXPECT_EQ(paths->asked, 1);
    EXPECT_EQ(form->asked, 2);

    // A service registered before it still takes the request by its body.
    req.body = "Action=Go";
    EXPECT_EQ(find_claiming_service(nullptr, std::nullopt, registry, req, paths), form);
    EXPECT_EQ(paths->asked, 1);
    // A signed request is claimed by none.
    EXPECT_EQ(find_claiming_service(nullptr, std::string("AKID"), registry, req, paths), nullptr);
}

}  // namespace
}  // namespace velk::kit
