#include "server/catalogue.h"

#include "core/store.h"
#include "server/stub_services.h"

#include <gtest/gtest.h>

#include <set>

namespace velk::server {
namespace {

TEST(Catalogue, OneRowPerServiceInConstructionOrder) {
    std::vector<std::string_view> names;
    for (const auto& row : service_catalogue()) names.push_back(row.name);
    std::vector<std::string_view> want = {"sqs", "iam",      "sts", "logs",           "lambda",
                                          "events", "s3",    "dynamodb", "ssm", "secretsmanager",
                                          "sns", "kinesis", "kms", "cloudformation"};
    EXPECT_EQ(names, want);
}

TEST(Catalogue, RowsAreComplete) {
    for (const auto& row : service_catalogue()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(find_service_row(row.name), &row);
        EXPECT_FALSE(row.api_version.empty());
        EXPECT_GT(row.max_body_bytes, 0u);
        EXPECT_LE(row.max_body_bytes, largest_body_bytes());
        bool xml = row.protocol == protocol::WireProtocol::aws_query || row.protocol == protocol::WireProtocol::rest_xml;
        EXPECT_EQ(!row.xml_namespace.empty(), xml);
    }
    EXPECT_EQ(find_service_row("ec2"), nullptr);
    EXPECT_EQ(largest_body_bytes(), 512u * 1024 * 1024);
}

TEST(Catalogue, StandInsKeepTheirRowsClaims) {
    struct Case {
        const char* service;
        core::Request request;
        bool claimed;
    };
    auto req = [](std::string path, core::HeaderList headers = {}, std::string query = {}) {
        core::Request r;
        r.method = "POST";
        r.path = std::move(path);
        r.query = std::move(query);
        r.headers = std::move(headers);
        return r;
    };
    Case cases[] = {
        {"sts", req("/", {}, "Action=GetCallerIdentity"), true},
        {"sts", req("/", {}, "Action=ListUsers"), false},
        {"s3", req("/velk-api/s3/notifications"), true},
        {"s3", req("/bucket"), false},
        {"lambda", req("/2015-03-31/functions"), true},
        {"lambda", req("/2015-03-31"), false},
        {"events", req("/", {{"x-amz-target", "AWSEvents.PutEvents"}}), true},
        {"events", req("/velk-api/events/deliveries"), true},
        {"sns", req("/", {}, "Action=Publish"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + c.request.path + "?" + c.request.query);
        auto stub = make_stub_service(*find_service_row(c.service));
        EXPECT_EQ(stub->claims_request(c.request), c.claimed);
        EXPECT_TRUE(is_stand_in(*stub));
    }
}

TEST(Catalogue, StandInAnswersNotImplementedAsAnError) {
    auto stub = make_stub_service(*find_service_row("kms"));
    core::Request r;
    r.method = "POST";
    r.path = "/";
    r.headers = {{"x-amz-target", "TrentService.ListKeys"}};
    auto answer = stub->handle({}, r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 501);
    EXPECT_EQ(answer.error().code, "NotImplemented");
    EXPECT_EQ(answer.error().message, "velk does not implement kms:ListKeys yet");
    EXPECT_TRUE(stub->reset());
}

TEST(Catalogue, FactoriesBuildTheirServices) {
    auto store = core::store::Store::new_ephemeral();
    ServiceRegistry built;
    for (const auto& row : service_catalogue()) {
        if (!row.factory) continue;
        SCOPED_TRACE(std::string(row.name));
        auto made = row.factory(ServiceDeps{*store, built});
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ((*made)->name(), row.name);
        EXPECT_FALSE(is_stand_in(**made));
        built.add(*made);
    }
    EXPECT_NE(built.find("sqs"), nullptr);
}

}  // namespace
}  // namespace velk::server
