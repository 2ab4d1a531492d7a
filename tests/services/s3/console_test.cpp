#include "services/s3/console.h"

#include "kit/call.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velk::s3::console {
namespace {

// A service whose `handle` answers from a script of statuses, counting calls.
class ScriptedS3 : public kit::Service {
public:
    explicit ScriptedS3(std::vector<core::Result<core::Response>> answers) : answers_(std::move(answers)) {}
    std::string_view name() const override { return "s3"; }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request& r,
                                        const kit::Call&) override {
        seen.push_back(r);
        return answers_.at(seen.size() - 1);
    }
    core::Result<void> reset() override { return {}; }
    std::vector<core::Request> seen;

private:
    std::vector<core::Result<core::Response>> answers_;
};

core::Request preview_request() {
    core::Request r;
    r.method = "GET";
    r.path = "/b/k";
    r.headers = {{"range", "bytes=0-65535"}};
    return r;
}

TEST(ObjectConsole, PreviewOfAnEmptyObjectRetriesWithoutRange) {
    auto s3 = std::make_shared<ScriptedS3>(std::vector<core::Result<core::Response>>{
        core::Response{{}, "<Error><Code>InvalidRange</Code></Error>", 416}, core::Response{{}, "", 200}});
    auto r = fetch_object(*s3, {}, preview_request(), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(s3->seen.size(), 2u);
    EXPECT_TRUE(s3->seen[1].headers.empty());
}

TEST(ObjectConsole, OneCallOtherwise) {
    for (bool preview : {true, false}) {
        auto s3 = std::make_shared<ScriptedS3>(std::vector<core::Result<core::Response>>{
            core::Response{{}, "", preview ? std::uint16_t(404) : std::uint16_t(416)}});
        auto r = fetch_object(*s3, {}, preview_request(), preview);
        ASSERT_TRUE(r);
        EXPECT_EQ(s3->seen.size(), 1u);
    }
    auto failing = std::make_shared<ScriptedS3>(std::vector<core::Result<core::Response>>{
        core::fail(core::error::not_implemented("s3", "GetObject"))});
    EXPECT_FALSE(fetch_object(*failing, {}, preview_request(), true));
    EXPECT_EQ(failing->seen.size(), 1u);
}

TEST(ObjectConsole, AnswerMakesADownload) {
    auto a = object_answer(core::Response{{{"Content-Type", "text/html"}, {"etag", "x"}}, "<b>", 200});
    EXPECT_EQ(a.headers, (core::HeaderList{{"etag", "x"},
                                           {"content-type", "application/octet-stream"},
                                           {"content-disposition", "attachment"},
                                           {"x-content-type-options", "nosniff"}}));
    auto e = object_answer(core::fail(core::AwsError::sender_error(2000, "X", "odd status")));
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.body, R"({"message":"odd status"})");
    EXPECT_EQ(percent_encode("a b/ü~"), "a%20b%2F%C3%BC~");
}

TEST(ObjectConsole, EndpointChecksItsQueryThenAsksTheService) {
    auto call_with = [](std::shared_ptr<kit::Service> service, std::string query) {
        core::Request http;
        http.method = "GET";
        http.path = "/velk-api/s3/object";
        http.query = std::move(query);
        return object(kit::ConsoleCall{std::move(service), "210987654321", http});
    };
    struct Refusal {
        const char* query;
        bool with_service;
        std::uint16_t status;
        const char* body;
    } refusals[] = {
        {"key=k", true, 400, R"({"message":"Bucket and key are required"})"},
        {"bucket=b", true, 400, R"({"message":"Bucket and key are required"})"},
        {"bucket=b&key=k", false, 404, R"({"message":"S3 is not initialized"})"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.query);
        auto s3 = std::make_shared<ScriptedS3>(std::vector<core::Result<core::Response>>{});
        auto r = call_with(c.with_service ? s3 : nullptr, c.query);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(s3->seen.empty());
    }

    struct Fetch {
        const char* query;
        const char* path;
        const char* object_query;
        bool ranged;
    } fetches[] = {
        {"bucket=my%20b&key=a%2Fb%2Bc", "/my%20b/a%2Fb%2Bc", "", false},
        {"bucket=b&key=&version=v%201&preview=true", "/b/", "versionId=v%201", true},
        {"bucket=b&key=k&preview=yes", "/b/k", "", false},
    };
    for (const auto& c : fetches) {
        SCOPED_TRACE(c.query);
        auto s3 = std::make_shared<ScriptedS3>(
            std::vector<core::Result<core::Response>>{core::Response{{{"content-type", "text/plain"}}, "body", 200}});
        auto r = call_with(s3, c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "body");
        EXPECT_EQ(r.header("content-disposition"), "attachment");
        ASSERT_EQ(s3->seen.size(), 1u);
        EXPECT_EQ(s3->seen[0].method, "GET");
        EXPECT_EQ(s3->seen[0].path, c.path);
        EXPECT_EQ(s3->seen[0].query, c.object_query);
        EXPECT_EQ(s3->seen[0].header("range").has_value(), c.ranged);
    }
}

}  // namespace
}  // namespace velk::s3::console
