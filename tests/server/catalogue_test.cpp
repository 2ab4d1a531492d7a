#include "server/catalogue.h"

#include "core/store.h"
#include "server/stub_services.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace velk::server {
namespace {

TEST(Catalogue, OneRowPerServiceInConstructionOrder) {
    std::vector<std::string_view> names;
    for (const auto* row : Catalogue::linked().rows()) names.push_back(row->name);
    std::vector<std::string_view> want = {"sqs", "iam",      "sts", "logs",           "lambda",
                                          "events", "s3",    "dynamodb", "ssm", "secretsmanager",
                                          "sns", "kinesis", "kms", "apigatewayv2", "cloudformation"};
    EXPECT_EQ(names, want);
}

TEST(Catalogue, RowsAreComplete) {
    const auto& catalogue = Catalogue::linked();
    for (const auto* row : catalogue.rows()) {
        SCOPED_TRACE(std::string(row->name));
        EXPECT_EQ(catalogue.find(row->name), row);
        EXPECT_FALSE(row->api_version.empty());
        EXPECT_GT(row->max_body_bytes, 0u);
        EXPECT_LE(row->max_body_bytes, catalogue.largest_body_bytes());
        bool xml = row->protocol == protocol::WireProtocol::aws_query || row->protocol == protocol::WireProtocol::rest_xml;
        EXPECT_EQ(!row->xml_namespace.empty(), xml);
        bool json = row->protocol == protocol::WireProtocol::aws_json_1_0 ||
                    row->protocol == protocol::WireProtocol::aws_json_1_1;
        EXPECT_EQ(!row->json_version().empty(), json);
        for (const auto& route : row->console) {
            SCOPED_TRACE(std::string(route.path));
            EXPECT_TRUE(route.path.starts_with("/velk-api/"));
            EXPECT_EQ(route.handler != nullptr, route.serve == kit::ConsoleServe::handler);
            EXPECT_EQ(!route.fault_message.empty(), route.serve == kit::ConsoleServe::handler);
        }
    }
    EXPECT_EQ(catalogue.find("ec2"), nullptr);
    // A row is found by its signing name too, which is its name unless it
    // says otherwise.
    EXPECT_EQ(catalogue.find_signing("sqs"), catalogue.find("sqs"));
    ASSERT_NE(catalogue.find_signing("apigateway"), nullptr);
    EXPECT_EQ(catalogue.find_signing("apigateway")->name, "apigatewayv2");
    EXPECT_EQ(catalogue.find_signing("apigatewayv2"), nullptr);
    EXPECT_EQ(catalogue.largest_body_bytes(), 512u * 1024 * 1024);
    ASSERT_NE(catalogue.legacy_signature_row(), nullptr);
    EXPECT_EQ(catalogue.legacy_signature_row()->name, "s3");
}

TEST(Catalogue, OrdersRowsByRankAndRefusesClashes) {
    constexpr kit::ServiceRow late{.name = "late", .rank = 30};
    constexpr kit::ServiceRow early{.name = "early", .rank = 10, .max_body_bytes = 7};
    constexpr kit::ServiceRow middle{.name = "middle", .rank = 20, .max_body_bytes = 9};
    Catalogue catalogue({&late, &early, &middle});
    std::vector<std::string_view> names;
    for (const auto* row : catalogue.rows()) names.push_back(row->name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"early", "middle", "late"}));
    EXPECT_EQ(catalogue.largest_body_bytes(), 16u * 1024 * 1024);
    EXPECT_EQ(catalogue.legacy_signature_row(), nullptr);

    constexpr kit::ServiceRow same_rank{.name = "other", .rank = 20};
    constexpr kit::ServiceRow same_name{.name = "early", .rank = 40};
    EXPECT_THROW(Catalogue({&early, &middle, &same_rank}), std::logic_error);
    EXPECT_THROW(Catalogue({&early, &same_name}), std::logic_error);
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
        auto stub = make_stub_service(*Catalogue::linked().find(c.service));
        EXPECT_EQ(stub->claims_request(c.request), c.claimed);
        EXPECT_TRUE(is_stand_in(*stub));
    }
}

TEST(Catalogue, StandInAnswersNotImplementedAsAnError) {
    auto stub = make_stub_service(*Catalogue::linked().find("kms"));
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
    kit::ServiceRegistry built;
    for (const auto* row : Catalogue::linked().rows()) {
        if (!row->factory) continue;
        SCOPED_TRACE(std::string(row->name));
        auto made = row->factory(kit::ServiceDeps{*store, built});
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ((*made)->name(), row->name);
        EXPECT_FALSE(is_stand_in(**made));
        built.add(*made);
    }
    EXPECT_NE(built.find("sqs"), nullptr);
}

}  // namespace
}  // namespace velk::server
