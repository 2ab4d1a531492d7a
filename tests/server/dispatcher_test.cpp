#include "server/app_state.h"
#include "server/dispatcher.h"
#include "server/http_fields.h"
#include "kit/call.h"
#include "kit/row.h"

#include "core/sigv4.h"
#include "core/commit_group.h"
#include "core/store.h"
#include "protocol/browser_url.h"
#include "server/catalogue.h"
#include "services/iam/row.h"
#include "services/sts/row.h"
#include "support/held_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace velk::server::main {
namespace {

core::Request with_headers(core::HeaderList headers, std::string method = "POST", std::string path = "/") {
    core::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

const char* const kSqsAuth =
    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/eu-west-1/sqs/aws4_request, SignedHeaders=host, Signature=0";

TEST(Dispatcher, ServiceFromHost) {
    struct Case {
        const char* host;
        std::optional<std::string> want;
    } cases[] = {
        {"sqs.localhost:5070", "sqs"},
        {"127.0.0.1:5070", std::nullopt},
        {"localhost:5070", std::nullopt},
        {"localhost", std::nullopt},
        {"S3.amazonaws.com", "S3"},
        {"007.x", std::nullopt},
        {"+12.x", std::nullopt},
        {"255", std::nullopt},
        {"256.x", "256"},
        {"-1.x", "-1"},
        {"+.x", "+"},
        {".x", std::nullopt},
        {":5070", std::nullopt},
        {"00000000000000000000255", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(service_from_host(with_headers({{"host", c.host}})), c.want);
    }
    EXPECT_EQ(service_from_host(with_headers({})), std::nullopt);
}

TEST(Dispatcher, RegionFromUserAgent) {
    struct Case {
        const char* ua;
        std::optional<std::string> want;
    } cases[] = {
        {"aws-sdk-js/3.0 region/ap-south-1 os/linux", "ap-south-1"},
        {"x region/eu-west-2region/us-east-2", "eu-west-2"},
        {"no region here", std::nullopt},
        {"x region/ os", std::nullopt},
        {"region/us-west-2", "us-west-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ua);
        EXPECT_EQ(region_from_user_agent(with_headers({{"user-agent", c.ua}})), c.want);
    }
}

TEST(Dispatcher, AccountFromAccessKey) {
    EXPECT_EQ(account_from_access_key("210987654321"), "210987654321");
    EXPECT_EQ(account_from_access_key("21098765432"), std::nullopt);
    EXPECT_EQ(account_from_access_key("21098765432a"), std::nullopt);
    EXPECT_EQ(account_from_access_key("AKIDEXAMPLE"), std::nullopt);
}

TEST(Dispatcher, CredentialScopeFromHeaderOrPresignedQuery) {
    auto signed_req = with_headers({{"authorization", kSqsAuth}});
    auto scope = core::sigv4::request_scope(signed_req);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->service, "sqs");
    EXPECT_EQ(scope->region, "eu-west-1");

    for (const char* q : {"a=b&X-Amz-Credential=AKID%2F20240101%2Fus-west-2%2Fs3%2Faws4_request&x=y",
                          "X-Amz-Credential=AKID%2f20240101%2fus-west-2%2fs3%2faws4_request"}) {
        auto r = with_headers({}, "GET", "/b/k");
        r.query = q;
        auto s = core::sigv4::request_scope(r);
        ASSERT_TRUE(s) << q;
        EXPECT_EQ(s->service, "s3");
        EXPECT_EQ(s->region, "us-west-2");
        EXPECT_EQ(s->access_key_id, "AKID");
    }
    auto lower = with_headers({}, "GET", "/b/k");
    lower.query = "x-amz-credential=AKID%2F20240101%2Fus-west-2%2Fs3%2Faws4_request";
    EXPECT_FALSE(core::sigv4::request_scope(lower));
}

TEST(Dispatcher, LegacyS3SignaturesNameS3) {
    struct Case {
        core::HeaderList headers;
        std::string query;
        std::optional<std::string> key;  // none: no scope
    } cases[] = {
        {{{"authorization", "AWS AKID:c2ln"}}, "", "AKID"},
        {{}, "AWSAccessKeyId=AKID2&Signature=abc%3D&Expires=1700000000", "AKID2"},
        {{}, "AWSAccessKeyId=AKID2&Expires=1700000000", std::nullopt},  // no signature
        {{}, "Signature=abc", std::nullopt},
        {{{"authorization", "AWS "}}, "", std::nullopt},
        {{{"authorization", "Bearer x"}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = with_headers(c.headers, "GET", "/b/k");
        r.query = c.query;
        auto s = credential_scope(Catalogue::linked(), r);
        SCOPED_TRACE(c.query);
        if (!c.key) {
            EXPECT_FALSE(s);
            continue;
        }
        ASSERT_TRUE(s);
        EXPECT_EQ(s->service, "s3");
        EXPECT_EQ(s->access_key_id, *c.key);
        EXPECT_EQ(s->region, "us-east-1");
    }
    auto with_region = with_headers({{"authorization", "AWS AKID:c2ln"}, {"user-agent", "Boto3/1.43 region/eu-west-2"}});
    EXPECT_EQ(credential_scope(Catalogue::linked(), with_region)->region, "eu-west-2");

    // The row that takes the older forms names the service; without one
    // they are no scope at all.
    constexpr kit::ServiceRow legacy{.name = "blobs", .rank = 1, .legacy_signatures = true};
    constexpr kit::ServiceRow modern{.name = "queues", .rank = 2};
    auto legacy_req = with_headers({{"authorization", "AWS AKID:c2ln"}});
    EXPECT_EQ(credential_scope(Catalogue({&modern, &legacy}), legacy_req)->service, "blobs");
    EXPECT_FALSE(credential_scope(Catalogue({&modern}), legacy_req));
}

TEST(Dispatcher, OperationName) {
    const auto& catalogue = Catalogue::linked();
    const auto* sqs_row = catalogue.find("sqs");
    const auto* sns_row = catalogue.find("sns");
    EXPECT_EQ(operation_name(sqs_row, with_headers({{"x-amz-target", "AmazonSQS.SendMessage"}})), "SendMessage");
    EXPECT_EQ(operation_name(sqs_row, with_headers({{"x-amz-target", "a.b.c"}})), "c");
    EXPECT_EQ(operation_name(sqs_row, with_headers({{"x-amz-target", "NoDot"}})), "NoDot");
    auto foo = with_headers({{"x-amz-target", "Foo."}, {"content-type", "application/x-www-form-urlencoded"}});
    foo.body = "Action=Publish";
    EXPECT_EQ(operation_name(sns_row, foo), std::nullopt);

    auto form = with_headers({{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}});
    form.query = "Action=ListTopics";
    form.body = "Action=Publish&TopicArn=x";
    EXPECT_EQ(operation_name(sns_row, form), "ListTopics");
    EXPECT_EQ(operation_name(nullptr, form), "ListTopics");
    // REST services name their operations from their routes.
    EXPECT_EQ(operation_name(catalogue.find("s3"), form), std::nullopt);
    EXPECT_EQ(operation_name(catalogue.find("lambda"), form), std::nullopt);
    form.query.clear();
    EXPECT_EQ(operation_name(sns_row, form), "Publish");
    form.headers = {{"content-type", "Application/x-www-form-urlencoded"}};
    EXPECT_EQ(operation_name(sns_row, form), std::nullopt);
    form.query = "Action=";
    EXPECT_EQ(operation_name(sns_row, form), std::nullopt);
}

TEST(Dispatcher, FinishReplyClosesBodylessContinueRequests) {
    core::Response resp;
    resp.headers = {{"Connection", "keep-alive"}};
    auto req = with_headers({{"expect", "100-Continue"}});
    finish_reply(resp, req);
    ASSERT_EQ(resp.headers.size(), 1u);
    EXPECT_EQ(resp.headers[0], (std::pair<std::string, std::string>{"connection", "close"}));

    core::Response with_body;
    req.body = "x";
    finish_reply(with_body, req);
    EXPECT_TRUE(with_body.headers.empty());
}

TEST(Dispatcher, UnroutableMessage) {
    EXPECT_EQ(unroutable_message("GET", "/favicon.ico"), "velk cannot route this request to a service (GET /favicon.ico)");
}

// A service whose answers the test chooses.
class FakeService : public kit::Service {
public:
    enum class Mode { Ok, Throw, NotImplemented, InvalidAction, XmlNotImplemented, Invalid };
    FakeService(std::string name, Mode mode) : name_(std::move(name)), mode_(mode) {}
    std::string_view name() const override { return name_; }
    kit::Call resolve(const core::Request& r) const override {
        ++resolves;
        return kit::Service::resolve(r);
    }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request&,
                                        const kit::Call&) override {
        ++handled;
        last_context = ctx;
        switch (mode_) {
            case Mode::Ok:
                return core::Response{{{"x-amz-meta-a", "1"}, {"x-amz-meta-a", "2"}}, "ok", 200};
            case Mode::Throw:
                throw std::runtime_error("boom");
            case Mode::NotImplemented:
                return core::fail(core::error::not_implemented(name_, "Frobnicate"));
            case Mode::Invalid:
                return core::fail(core::AwsError::sender_error(400, "ValidationError", "no such thing"));
            case Mode::InvalidAction:
                return core::Response{{}, R"({"__type":"com.amazonaws.sqs#InvalidAction","message":"x"})", 400};
            case Mode::XmlNotImplemented:
                return core::Response{
                    {},
                    "<ErrorResponse><Error><Code>NotImplemented</Code><Message>velk does not implement "
                    "sns:FooBar yet</Message></Error></ErrorResponse>",
                    501};
        }
        return core::fail(core::error::invalid_action("?"));
    }
    bool claims_request(const core::Request& r) const override {
        ++claims_asked;
        return claims_path && r.path == *claims_path;
    }
    std::optional<std::string> account_for_access_key(std::string_view key) const override {
        ++accounts_asked;
        if (key == "ISSUED") return std::string("999999999999");
        return std::nullopt;
    }
    core::Result<void> reset() override { return {}; }

    std::optional<std::string> claims_path;
    mutable int claims_asked = 0;
    mutable int resolves = 0;
    mutable int accounts_asked = 0;
    int handled = 0;
    core::RequestContext last_context;

private:
    std::string name_;
    Mode mode_;
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        sqs = std::make_shared<FakeService>("sqs", FakeService::Mode::Ok);
        boom = std::make_shared<FakeService>("boom", FakeService::Mode::Throw);
        todo = std::make_shared<FakeService>("todo", FakeService::Mode::NotImplemented);
        bad = std::make_shared<FakeService>("bad", FakeService::Mode::InvalidAction);
        sns = std::make_shared<FakeService>("sns", FakeService::Mode::XmlNotImplemented);
        sqs->claims_path = "/claimed";
        for (auto s : {sqs, boom, todo, bad, sns}) state.registry.add(s);
    }

    core::Request signed_for(std::string service, std::string key = "AKIDEXAMPLE") {
        return with_headers({{"authorization", "AWS4-HMAC-SHA256 Credential=" + key + "/20240101/eu-west-1/" +
                                                   service + "/aws4_request, SignedHeaders=host, Signature=0"},
                             {"host", "127.0.0.1:4566"}});
    }

    std::string listing() { return state.trace.listing(std::nullopt); }

    AppState state;
    std::shared_ptr<FakeService> sqs, boom, todo, bad, sns;
};

TEST_F(DispatchTest, ResolvesAccountRegionAndEndpoint) {
    auto r = dispatch_request(state, signed_for("sqs"), {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    // The service's two, and the sandbox every service answer is sent in.
    EXPECT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.header("content-security-policy"), "sandbox");
    EXPECT_EQ(r.header("x-content-type-options"), std::nullopt);
    EXPECT_EQ(sqs->last_context.account_id, "123456789012");
    EXPECT_EQ(sqs->last_context.region, "eu-west-1");
    EXPECT_EQ(sqs->last_context.endpoint, "http://127.0.0.1:4566");
    EXPECT_EQ(sqs->last_context.access_key_id, "AKIDEXAMPLE");

    dispatch_request(state, signed_for("sqs", "210987654321"), {});
    EXPECT_EQ(sqs->last_context.account_id, "210987654321");
    dispatch_request(state, signed_for("sqs", "ISSUED"), {});
    EXPECT_EQ(sqs->last_context.account_id, "999999999999");

    auto unsigned_req = with_headers({{"host", "sqs.localhost:5070"}});
    dispatch_request(state, unsigned_req, {});
    EXPECT_EQ(sqs->last_context.region, "us-east-1");
    EXPECT_FALSE(sqs->last_context.access_key_id);
    EXPECT_EQ(sqs->last_context.endpoint, "http://sqs.localhost:5070");

    auto hostless = with_headers({}, "GET", "/claimed");
    dispatch_request(state, hostless, {});
    EXPECT_EQ(sqs->last_context.endpoint, "http://localhost:5070");
}

TEST_F(DispatchTest, UnroutableRequestIsRecordedAndTraced) {
    auto r = dispatch_request(state, signed_for("ec2"), {});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"x({"__type":"UnrecognizedClientException","message":"velk cannot route this request to a service (POST /)"})x");
    auto calls = state.unsupported.listing();
    EXPECT_NE(calls.find(R"("reason":"unroutable")"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("service":"ec2")"), std::string::npos) << calls;
    auto trace = listing();
    EXPECT_NE(trace.find(R"("duration_ms":0,"error_code":"UnrecognizedClientException")"), std::string::npos) << trace;
    EXPECT_NE(trace.find(R"("outcome":"unroutable")"), std::string::npos);
}

// A REST-XML client (Route 53, CloudFront) reads no JSON error: it would show
// only the status. Other unknown REST paths stay JSON.
TEST_F(DispatchTest, UnroutableRequestSignedForARestXmlServiceIsAnsweredInXml) {
    for (std::string service : {"route53", "cloudfront"}) {
        SCOPED_TRACE(service);
        auto req = signed_for(service);
        req.method = "GET";
        req.path = "/2013-04-01/hostedzone";
        auto r = dispatch_request(state, req, {});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.header("content-type"), "text/xml");
        EXPECT_NE(r.body.find("<ErrorResponse><Error><Type>Sender</Type><Code>UnrecognizedClientException</Code>"
                              "<Message>velk cannot route this request to a service (GET "
                              "/2013-04-01/hostedzone)</Message></Error><RequestId>"),
                  std::string::npos)
            << r.body;
    }
    auto json = signed_for("ecr");
    json.method = "GET";
    json.path = "/2013-04-01/hostedzone";
    EXPECT_EQ(dispatch_request(state, json, {}).header("content-type"), "application/json");
}

TEST_F(DispatchTest, SignedRequestsAreNotOfferedToClaims) {
    auto r = signed_for("apigateway");
    r.path = "/claimed";
    EXPECT_EQ(dispatch_request(state, r, {}).status, 400);
    auto unsigned_req = with_headers({}, "GET", "/claimed");
    EXPECT_EQ(dispatch_request(state, unsigned_req, {}).status, 200);
}

TEST_F(DispatchTest, HandlerPanicIsContained) {
    auto r = dispatch_request(state, signed_for("boom"), {});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"__type":"InternalFailure","message":"handler panicked"})");
    EXPECT_NE(listing().find(R"("error_code":"HandlerPanic")"), std::string::npos);
    EXPECT_NE(listing().find(R"("outcome":"handler_panic")"), std::string::npos);
    EXPECT_EQ(dispatch_request(state, signed_for("sqs"), {}).status, 200);
}

TEST_F(DispatchTest, NotImplementedErrorIsClassified) {
    auto r = dispatch_request(state, signed_for("todo"), {});
    EXPECT_EQ(r.status, 501);
    auto calls = state.unsupported.listing();
    EXPECT_NE(calls.find(R"("operation":"Frobnicate","path":"/","reason":"not_implemented")"), std::string::npos)
        << calls;
    EXPECT_NE(listing().find(R"("operation":"Frobnicate","outcome":"unsupported")"), std::string::npos) << listing();
}

TEST_F(DispatchTest, ErrorRepliesAreClassifiedAndCounted) {
    auto req = signed_for("bad");
    req.headers.emplace_back("x-amz-target", "AmazonSQS.FooBar");
    dispatch_request(state, req, {});
    dispatch_request(state, req, {});
    auto calls = state.unsupported.listing();
    EXPECT_NE(calls.find(R"("count":2,"method":"POST","operation":"FooBar")"), std::string::npos) << calls;
    EXPECT_NE(listing().find(R"("error_code":"InvalidAction")"), std::string::npos);

    auto form = signed_for("sns");
    form.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    form.body = "Action=Foo";
    dispatch_request(state, form, {});
    calls = state.unsupported.listing();
    EXPECT_NE(calls.find(R"("operation":"FooBar","path":"/","reason":"not_implemented")"), std::string::npos)
        << calls;
    EXPECT_NE(listing().find(R"("operation":"FooBar","outcome":"unsupported")"), std::string::npos);
}

// A dispatched request is read once for where it goes: its service resolves
// it once, each service is asked once for the account of the key it was
// signed with (or once for a claim), and the handler runs on that reading.
TEST_F(DispatchTest, RouteIsWorkedOutOnce) {
    auto req = signed_for("sqs", "VELKRUN1");
    req.headers.emplace_back("x-amz-target", "AmazonSQS.ListQueues");
    auto route = resolve_route(state, req);
    EXPECT_EQ(route.service, sqs);
    EXPECT_EQ(route.service_name, "sqs");
    ASSERT_NE(route.row, nullptr);
    EXPECT_EQ(route.row->name, "sqs");
    EXPECT_EQ(route.operation, "ListQueues");
    EXPECT_EQ(route.trace_id, "VELKRUN1");
    EXPECT_EQ(route.context.region, "eu-west-1");
    EXPECT_EQ(route.context.request_id.size(), 36u);
    EXPECT_EQ(sqs->resolves, 1);

    const std::shared_ptr<FakeService> all[] = {sqs, boom, todo, bad, sns};
    auto forget = [&] {
        for (const auto& s : all) s->resolves = s->accounts_asked = s->claims_asked = s->handled = 0;
    };
    struct Case {
        const char* what;
        core::Request request;
        int claims_asked;    // of sqs, the first registered and the claimant
        int accounts_asked;  // of each service
    } cases[] = {
        {"signed", req.clone(), 0, 1},
        {"claimed", with_headers({{"x-amz-target", "AmazonSQS.ListQueues"}}, "GET", "/claimed"), 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        auto answer = dispatch_request(state, c.request.clone(), {});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(sqs->resolves, 1);
        EXPECT_EQ(sqs->handled, 1);
        EXPECT_EQ(sqs->claims_asked, c.claims_asked);
        for (const auto& s : all) {
            EXPECT_EQ(s->accounts_asked, c.accounts_asked) << s->name();
            EXPECT_EQ(s->resolves, s == sqs ? 1 : 0) << s->name();
        }

        // In two steps, as the HTTP layer takes a call it may answer where
        // it was read: the second step reads nothing again.
        forget();
        auto routed = resolve_route(state, c.request);
        dispatch_routed(state, c.request, routed, {});
        EXPECT_EQ(sqs->resolves, 1);
        EXPECT_EQ(sqs->handled, 1);
        EXPECT_EQ(sqs->claims_asked, c.claims_asked);
        for (const auto& s : all) EXPECT_EQ(s->accounts_asked, c.accounts_asked) << s->name();
    }

    auto claimed = resolve_route(state, with_headers({}, "GET", "/claimed"));
    EXPECT_EQ(claimed.service, sqs);
    EXPECT_EQ(claimed.service_name, "sqs");

    auto nowhere = resolve_route(state, signed_for("ec2"));
    EXPECT_EQ(nowhere.service, nullptr);
    EXPECT_EQ(nowhere.row, nullptr);
    EXPECT_EQ(nowhere.service_name, "ec2");
}

// An unsigned request whose head a service claimed is not offered to that
// service again once its body is read.
TEST_F(DispatchTest, AClaimOfTheHeadIsAskedOnce) {
    auto req = with_headers({}, "GET", "/claimed");
    auto head = read_head(state, req);
    EXPECT_EQ(head.claimed, sqs);
    EXPECT_EQ(sqs->claims_asked, 1);
    auto route = resolve_route(state, req, &head);
    EXPECT_EQ(route.service, sqs);
    EXPECT_EQ(route.service_name, "sqs");
    EXPECT_EQ(sqs->claims_asked, 1);
}

TEST_F(DispatchTest, ErrorsOfRoutedRequestsAreInTheServicesProtocol) {
    struct Case {
        const char* service;
        FakeService::Mode mode;
        std::uint16_t status;
        const char* content_type;
        const char* body_part;
    } cases[] = {
        {"dynamodb", FakeService::Mode::Invalid, 400, "application/x-amz-json-1.0", R"("__type":"ValidationError")"},
        {"kms", FakeService::Mode::Invalid, 400, "application/x-amz-json-1.1", R"("__type":"ValidationError")"},
        {"iam", FakeService::Mode::Invalid, 400, "text/xml", "<Code>ValidationError</Code>"},
        {"s3", FakeService::Mode::Invalid, 400, "application/xml", "<Error><Code>ValidationError</Code>"},
        {"lambda", FakeService::Mode::Invalid, 400, "application/json", R"("Type":"User")"},
        {"kms", FakeService::Mode::Throw, 500, "application/x-amz-json-1.1", R"("message":"handler panicked")"},
        {"iam", FakeService::Mode::Throw, 500, "text/xml", "<Message>handler panicked</Message>"},
        {"s3", FakeService::Mode::NotImplemented, 501, "application/xml", "<Code>NotImplemented</Code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.status));
        state.registry.add(std::make_shared<FakeService>(c.service, c.mode));
        auto r = dispatch_request(state, signed_for(c.service), {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), c.content_type);
        EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    }
    // Structured answers are classified without reading the body back.
    auto calls = state.unsupported.listing();
    EXPECT_NE(calls.find(R"("operation":"Frobnicate","path":"/","reason":"not_implemented","region":"eu-west-1","service":"s3")"),
              std::string::npos)
        << calls;
}

// The guard of every AWS call: a Host no remote site could have rebound
// here, and a page of another origin, are refused in the service's own error
// form before anything is read (no account looked up, no input read, no
// handler run); every other request is served, and the refusal is traced.
TEST_F(DispatchTest, AWebPageIsRefusedBeforeAnythingIsRead) {
    auto s3 = std::make_shared<FakeService>("s3", FakeService::Mode::Ok);
    state.registry.add(s3);
    auto call = [&](std::string service, core::HeaderList extra, std::string key = "ISSUED") {
        auto r = signed_for(std::move(service), std::move(key));
        for (auto& h : extra) {
            if (h.first == "host") std::erase_if(r.headers, [](const auto& k) { return k.first == "host"; });
            r.headers.push_back(std::move(h));
        }
        return r;
    };
    struct Case {
        const char* label;
        std::string service;
        core::HeaderList headers;
        std::uint16_t status;
        const char* body_part;
    } cases[] = {
        {"rebound host", "sqs", {{"host", "evil.example:4566"}}, 403, "--allow-host evil.example"},
        {"rebound host, S3", "s3", {{"host", "evil.example:4566"}}, 403, "<Code>AccessDenied</Code>"},
        {"two hosts", "sqs", {{"host", "localhost"}, {"host", "evil.example"}}, 403, R"("__type":"AccessDenied")"},
        {"foreign page", "sqs", {{"origin", "http://evil.example"}}, 403, "loopback origins only"},
        {"foreign page, S3", "s3", {{"origin", "https://app.example"}}, 403, "<Code>AccessDenied</Code>"},
        {"null origin, S3", "s3", {{"origin", "null"}}, 403, "<Code>AccessDenied</Code>"},
        {"loopback page beside a foreign one", "s3",
         {{"origin", "http://localhost:3000"}, {"origin", "http://evil.example"}}, 403, "AccessDenied"},
        {"container host", "sqs", {{"host", "velk:4566"}}, 200, "ok"},
        {"docker host", "s3", {{"host", "host.docker.internal:4566"}}, 200, "ok"},
        {"AWS endpoint", "s3", {{"host", "pics.s3.amazonaws.com"}}, 200, "ok"},
        {"LAN address", "sqs", {{"host", "192.168.1.20:4566"}}, 200, "ok"},
        {"loopback page", "s3", {{"origin", "http://localhost:3000"}}, 200, "ok"},
        {"loopback page on its own host", "sqs",
         {{"host", "127.0.0.1:4566"}, {"origin", "http://127.0.0.1:4566"}}, 200, "ok"},
        // A bucket website's page is under .localhost, and any site's.
        {"bucket website page", "sqs", {{"origin", "http://xweb-b.s3-website.localhost:4566"}}, 403,
         "a bucket website's page (here http://xweb-b.s3-website.localhost:4566) is another site's"},
        {"bucket website page of a region, S3", "s3", {{"origin", "http://b.s3-website-us-east-1.localhost"}}, 403,
         "<Code>AccessDenied</Code>"},
        {"bucket website page's embed", "s3",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"}, {"sec-fetch-dest", "image"},
          {"referer", "http://xweb-b.s3-website.localhost:4566/swreg.html"}},
         403, "page, http://xweb-b.s3-website.localhost:4566)"},
        {"local app's embed", "s3",
         {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "no-cors"}, {"sec-fetch-dest", "image"},
          {"referer", "http://app.localhost:3000/page"}},
         200, "ok"},
        // A worker's script, by either of the headers a browser sends.
        {"a worker's script", "s3",
         {{"service-worker", "script"}, {"sec-fetch-site", "same-origin"}, {"sec-fetch-dest", "serviceworker"}}, 403,
         "only under /velk-http/"},
        {"a worker's script, Service-Worker alone", "sqs", {{"service-worker", "script"}}, 403, "only under /velk-http/"},
        {"a worker's script, Sec-Fetch-Dest alone", "s3", {{"sec-fetch-dest", "ServiceWorker"}}, 403,
         "only under /velk-http/"},
        {"a script of a page", "s3", {{"sec-fetch-site", "same-origin"}, {"sec-fetch-dest", "script"}}, 200, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto service = c.service == "s3" ? s3 : sqs;
        int resolves = service->resolves, accounts = sqs->accounts_asked, handled = service->handled;
        auto request = call(c.service, c.headers);
        auto r = dispatch_request(state, request, {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.header("content-type"), c.service == "s3" ? "application/xml" : "application/x-amz-json-1.0");
            EXPECT_EQ(service->resolves, resolves);
            EXPECT_EQ(sqs->accounts_asked, accounts);  // the first service asked
            EXPECT_EQ(service->handled, handled);
        } else {
            EXPECT_EQ(service->handled, handled + 1);
        }
        // The fast path meets the same guard.
        auto route = resolve_route(state, request);
        EXPECT_EQ(route.refusal.has_value(), c.status == 403);
        if (route.refusal) {
            auto here = dispatch_at_once(state, request, route);
            ASSERT_TRUE(here);
            EXPECT_EQ(here->status, 403);
            EXPECT_EQ(service->handled, handled);
        }
    }
    EXPECT_NE(listing().find(R"("status":403)"), std::string::npos) << listing();
    // The names given with --allow-host are served too; "*" serves every one.
    auto rebound = call("sqs", {{"host", "api.dev.example:4566"}});
    EXPECT_EQ(dispatch_request(state, rebound, {}).status, 403);
    state.allowed_hosts = {"*.dev.example"};
    EXPECT_EQ(dispatch_request(state, rebound, {}).status, 200);
    EXPECT_EQ(dispatch_request(state, call("sqs", {{"host", "dev.example"}}), {}).status, 403);
    state.allowed_hosts = {"*"};
    EXPECT_EQ(dispatch_request(state, call("sqs", {{"host", "evil.example"}}), {}).status, 200);
    // The Origin rule holds whatever the Host rule lets through.
    EXPECT_EQ(dispatch_request(state, call("sqs", {{"origin", "http://evil.example"}}), {}).status, 403);
}

// A worker's script is served only by the HTTP routes, under /velk-http/:
// "/velk-http" itself is a script whose directory, and so its worker's
// scope, is the whole origin.
TEST_F(DispatchTest, AWorkersScriptOnlyUnderTheRoutes) {
    struct Case {
        const char* path;
        bool refused;
    } cases[] = {
        {"/velk-http/sw.js", false},
        {"/velk-http/app/sw.js", false},
        {"/velk-http", true},
        {"/velk-httpx/sw.js", true},
        {"/sw.js", true},
        {"/velk-api/health", true},
        {"/xss-b/xsw.js", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto request = with_headers({{"service-worker", "script"}, {"sec-fetch-dest", "serviceworker"},
                                     {"sec-fetch-site", "same-origin"}},
                                    "GET", c.path);
        auto route = resolve_route(state, request);
        ASSERT_EQ(route.refusal.has_value(), c.refused);
        if (c.refused) {
            EXPECT_NE(route.refusal->message.find("only under /velk-http/"), std::string::npos);
        }
        // The same page's other requests are the routes' to judge.
        request.headers = {{"sec-fetch-site", "same-origin"}, {"sec-fetch-dest", "script"}};
        if (std::string_view(c.path).starts_with("/velk-http")) {
            EXPECT_FALSE(resolve_route(state, request).refusal);
        }
    }
}

// Which `Service-Worker-Allowed` a route's answer keeps: a value that a
// browser reads, as sent and resolved against the script's URL, as a path
// under the routes' own; each kept one resolves there as a browser
// resolves it.
TEST(WorkerScope, KeptOnlyWhereABrowserReadsAPathUnderTheRoutes) {
    struct Case {
        std::string value;
        bool kept;
        std::string script = "/velk-http/sw.js";
    };
    const Case cases[] = {
        {"/velk-http/", true},
        {"/velk-http/app/", true},
        {"/velk-http/app", true},
        {"/velk-http/a.b/", true},
        {" /velk-http/app/ ", true},
        {"\t/velk-http/\t", true},
        {"/velk-http/./x", true},
        {"/velk-http/a/../b/", true},
        {"./", true},
        {"app/", true},
        {"../", true, "/velk-http/app/sw.js"},
        {"/velk-http/.. /", true},  // ".. " is no dot segment
        // What velk sent before: trimmed on the wire or stripped of its tabs
        // by the URL parser, each of these reads as "/".
        {"/velk-http/.. ", false},
        {" /velk-http/..", false},
        {"/velk-http/..\t", false},
        {"/velk-http/.\t./", false},
        {"/velk-http/..\t/", false},
        {"/velk-http/\t../", false},
        {"/velk-http/.\r./", false},
        {"/velk-http/.\n./", false},
        {std::string("/velk-http/.\0./", 15), false},
        {std::string("/velk-http/\0", 12), false},
        {"/velk-http/\x01", false},
        {"/velk-http/\x7f", false},
        {"/", false},
        {"", false},
        {"  ", false},
        {"/velk-http", false},
        {"/velk-httpx/", false},
        {"/velk-api/", false},
        {"/velk-http/../", false},
        {"/velk-http/..", false},
        {"/velk-http/a/../../", false},
        {"../", false},
        {"../../velk-http/../", false, "/velk-http/app/sw.js"},
        {"/velk-http/%2e%2e/", false},
        {"/velk-http/.%2E/", false},
        {"/velk-http/..%2F", false},
        {"/velk-http/\\..\\", false},
        {"/velk-http/?x", false},
        {"/velk-http/#x", false},
        {"http://127.0.0.1:5070/velk-http/", false},
        {"HTTP://127.0.0.1:5070/", false},
        {"//evil.example/velk-http/", false},
        // A browser reads the page's own scheme without a host as a path.
        {"http:/velk-http/app/", true},
        {"HTTP:/velk-http/", true},
        {"http:/velk-api/", false},
        {"http:/velk-http/../", false},
        {"https:/velk-http/", false},
        {"/velk-http/, /", true},  // one value: the comma is part of a segment
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_scope_within(c.value, c.script, "/velk-http/"), c.kept) << "\"" << c.value << "\"";
        if (!c.kept) continue;
        // As a browser resolves it.
        std::string sent(http_field_value(c.value));
        auto resolved = protocol::browser_url::resolve_path(sent, c.script);
        ASSERT_TRUE(resolved) << c.value;
        EXPECT_TRUE(resolved->starts_with("/velk-http/")) << c.value << " -> " << *resolved;
    }
    EXPECT_FALSE(worker_scope_within("/velk-http/", "/velk-http/sw.js", ""));
}

// How a browser reads a URL reference: its tabs and line breaks dropped,
// "\\" as "/", "%2e" as ".", dot segments resolved against the base.
TEST(BrowserUrl, ResolvesAsABrowserDoes) {
    using protocol::browser_url::resolve_path;
    const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
        {"/velk-http/..", "/velk-http/sw.js", "/"},
        {"/velk-http/.\t./", "/velk-http/sw.js", "/"},
        {" \x01/velk-http/..\n", "/velk-http/sw.js", "/"},
        {"/velk-http/%2e%2E/", "/velk-http/sw.js", "/"},
        {"/velk-http/%2e./x", "/velk-http/sw.js", "/x"},
        {"/a/./b/.", "/", "/a/b/"},
        {"\\velk-api\\", "/velk-http/sw.js", "/velk-api/"},
        {"x/../../y?q#f", "/velk-http/a/sw.js", "/velk-http/y"},
        // Only a query, a fragment or nothing: the base's own path.
        {"?q", "/velk-http/sw.js", "/velk-http/sw.js"},
        {"#f", "/s3/b/page", "/s3/b/page"},
        {"../../../../", "/a/b", "/"},
        {"/..%2f", "/", "/..%2f"},
        {"//evil.example/", "/", std::nullopt},
        {"/\\evil.example/", "/", std::nullopt},
        {"/\t/evil.example/", "/", std::nullopt},
        {"https://evil.example/", "/", std::nullopt},
        {"javascript:alert(1)", "/", std::nullopt},
        // The base's own scheme without an authority is a reference of the
        // base's origin, read as if it named no scheme.
        {"http:/velk-api/", "/s3/b/x", "/velk-api/"},
        {"http:../../velk-api/", "/s3/b/x", "/velk-api/"},
        {"HTTP:/velk-api/#x", "/s3/b/x", "/velk-api/"},
        {"http:\\velk-api/", "/s3/b/x", "/velk-api/"},
        {"Http:%2e%2e/%2e%2e/velk-api/", "/s3/b/x", "/velk-api/"},
        {"http:/./../velk-api/", "/s3/b/x", "/velk-api/"},
        {" http:/s3/other/secret.txt", "/s3/b/x", "/s3/other/secret.txt"},
        {"ht\ttp:/x", "/", "/x"},
        {"http:sibling", "/s3/b/x", "/s3/b/sibling"},
        {"http:", "/s3/b/x", "/s3/b/x"},
        {"http:?q", "/s3/b/x", "/s3/b/x"},
        // Two slashes of either kind after it name a host, as with no scheme.
        {"http://evil.example/", "/", std::nullopt},
        {"http:\\\\evil.example/", "/", std::nullopt},
        {"http:/\\evil.example/", "/", std::nullopt},
        {"http:\\/evil.example/", "/", std::nullopt},
        // Another scheme, special or not, starts a URL of its own.
        {"https:/velk-api/", "/", std::nullopt},
        {"https:velk-api", "/", std::nullopt},
        {"ws:/velk-api/", "/", std::nullopt},
        {"file:/etc/passwd", "/", std::nullopt},
        {"data:text/html,x", "/", std::nullopt},
    };
    for (const auto& [reference, base, resolved] : cases)
        EXPECT_EQ(resolve_path(reference, base), resolved) << reference << " against " << base;
}

// A route's answer keeps the fields that stay under its scope; a browser
// reads several as one joined value, which must stay there too; the log
// names every field dropped.
TEST(WorkerScope, EveryFieldOfAnAnswerIsJudged) {
    core::Request request{"GET", "/velk-http/app/sw.js", "", {}, ""};
    auto scoped = [&](std::vector<std::pair<std::string, std::string>> headers) {
        core::Response r;
        r.headers = std::move(headers);
        return within_worker_scope(std::move(r), request, "/velk-http/").headers;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(scoped({{"Service-Worker-Allowed", "/velk-http/a/"}, {"service-worker-allowed", "/"}, {"x", "1"}}),
              (Headers{{"Service-Worker-Allowed", "/velk-http/a/"}, {"x", "1"}}));
    EXPECT_EQ(scoped({{"Service-Worker-Allowed", "/velk-http/a/"}, {"service-worker-allowed", "/velk-http/b/"}}),
              (Headers{{"Service-Worker-Allowed", "/velk-http/a/"}, {"service-worker-allowed", "/velk-http/b/"}}));
    // Alone, "x/../../" resolves to /velk-http/; joined to the first, as
    // "/velk-http/, x/../../", to "/".
    EXPECT_EQ(scoped({{"Service-Worker-Allowed", "/velk-http/"}, {"Service-Worker-Allowed", "x/../../"}, {"x", "1"}}),
              (Headers{{"x", "1"}}));
}

// What a query-protocol GET or HEAD runs for a browser: only reads, and
// none that issues credentials; programs keep every operation. The
// request's headers in, served or refused out, before the service reads it.
TEST_F(DispatchTest, ABrowsersGetOfTheQueryProtocolOnlyReads) {
    const std::string sns_auth =
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/sns/aws4_request, SignedHeaders=host, Signature=0";
    const std::string browser = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 HeadlessChrome/120.0";
    struct Case {
        const char* label;
        std::string method;
        std::string query;
        core::HeaderList headers;
        bool refused;
    } cases[] = {
        {"a program's GET write", "GET", "Action=CreateTopic&Name=t", {{"authorization", sns_auth}}, false},
        {"a program's HEAD write", "HEAD", "Action=DeleteTopic", {{"authorization", sns_auth}}, false},
        {"a browser's GET write", "GET", "Action=CreateTopic&Name=t",
         {{"authorization", sns_auth}, {"user-agent", browser}}, true},
        {"with a Referer", "GET", "Action=Subscribe", {{"authorization", sns_auth}, {"referer", "http://localhost/"}},
         true},
        {"typed in the address bar", "GET", "Action=Publish",
         {{"authorization", sns_auth}, {"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}}, true},
        {"a HEAD", "HEAD", "Action=DeleteTopic", {{"authorization", sns_auth}, {"sec-fetch-dest", "image"}}, true},
        {"a browser's read", "GET", "Action=ListTopics", {{"authorization", sns_auth}, {"user-agent", browser}},
         false},
        {"a browser's Get", "GET", "Action=GetTopicAttributes&TopicArn=x",
         {{"authorization", sns_auth}, {"referer", "http://localhost:3000/"}}, false},
        {"a name that only starts like a read", "GET", "Action=Getaway",
         {{"authorization", sns_auth}, {"user-agent", browser}}, true},
        {"no operation", "GET", "", {{"authorization", sns_auth}, {"user-agent", browser}}, true},
        {"a browser's POST (it carries an Origin)", "POST", "Action=CreateTopic",
         {{"authorization", sns_auth}, {"user-agent", browser}}, false},
        {"the Host names the service", "GET", "Action=CreateTopic&Name=t",
         {{"host", "sns.localhost:4566"}, {"user-agent", browser}}, true},
        {"the Host names the service, a program", "GET", "Action=CreateTopic&Name=t",
         {{"host", "sns.localhost:4566"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto request = with_headers(c.headers, c.method);
        request.query = c.query;
        int resolves = sns->resolves, handled = sns->handled;
        auto r = dispatch_request(state, request, {});
        if (c.refused) {
            EXPECT_EQ(r.status, 403);
            EXPECT_NE(r.body.find("<Code>AccessDenied</Code>"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("only operations that read"), std::string::npos) << r.body;
            EXPECT_EQ(sns->resolves, resolves);
            EXPECT_EQ(sns->handled, handled);
        } else {
            EXPECT_EQ(sns->handled, handled + 1) << r.body;
        }
    }
}

// Which operations read, from the operation's name and the row's list of
// those that hand out credentials.
TEST(OperationReads, NamesAndTheCredentialIssuers) {
    static constexpr std::string_view issuers[] = {"GetSessionToken", "AssumeRole"};
    constexpr kit::ServiceRow row{.name = "example", .issues_credentials = issuers};
    for (const char* op : {"GetCallerIdentity", "ListUsers", "DescribeStacks", "GetUser", "ListTopics"})
        EXPECT_TRUE(kit::operation_only_reads(&row, op)) << op;
    for (const char* op : {"GetSessionToken", "AssumeRole", "CreateUser", "DeleteStack", "Getaway", "Get", "List",
                           "Listen", "Describe", "getUser", "Publish", ""})
        EXPECT_FALSE(kit::operation_only_reads(&row, op)) << op;
    // Without a row, the name alone.
    EXPECT_TRUE(kit::operation_only_reads(nullptr, "GetSessionToken"));
    EXPECT_FALSE(kit::operation_only_reads(nullptr, "CreateThing"));
}

// No STS or IAM operation that hands out a credential or a token is a
// read, those the service does not implement included; their other Get and
// List operations are.
TEST(OperationReads, NoCredentialOfStsOrIamIsARead) {
    for (const char* op : {"GetSessionToken", "GetFederationToken", "GetWebIdentityToken", "GetDelegatedAccessToken",
                           "AssumeRole", "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity", "AssumeRoot"})
        EXPECT_FALSE(kit::operation_only_reads(&sts::kRow, op)) << op;
    for (const char* op : {"GetCallerIdentity", "GetAccessKeyInfo"})
        EXPECT_TRUE(kit::operation_only_reads(&sts::kRow, op)) << op;
    for (const char* op : {"CreateAccessKey", "CreateServiceSpecificCredential", "ResetServiceSpecificCredential",
                           "CreateLoginProfile", "UpdateLoginProfile", "ChangePassword", "CreateVirtualMFADevice",
                           "ListVirtualMFADevices", "UploadSSHPublicKey", "UploadSigningCertificate"})
        EXPECT_FALSE(kit::operation_only_reads(&iam::kRow, op)) << op;
    for (const char* op : {"GetUser", "ListAccessKeys", "GetLoginProfile", "ListUsers", "GetAccessKeyLastUsed"})
        EXPECT_TRUE(kit::operation_only_reads(&iam::kRow, op)) << op;
}

// The HTTP routes set their own CORS headers: a page of another origin
// reaches them, but not under a Host this server does not serve.
TEST_F(DispatchTest, TheHttpRoutesTakeAnyOriginButNotAnyHost) {
    auto page = with_headers({{"host", "127.0.0.1:4566"}, {"origin", "https://app.example"}}, "GET", "/velk-http/x");
    auto route = resolve_route(state, page);
    ASSERT_NE(route.front_end, nullptr);
    EXPECT_FALSE(route.refusal);
    auto rebound = with_headers({{"host", "evil.example:4566"}}, "GET", "/velk-http/x");
    auto r = dispatch_request(state, rebound, {});
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("--allow-host evil.example"), std::string::npos) << r.body;
}

// A service signing under another name than its own is found by that name
// and known by its own from there on; the errors the server renders for it
// take the row's REST-JSON form.
TEST_F(DispatchTest, AServiceSigningUnderAnotherNameIsKnownByItsOwn) {
    auto row = Catalogue::linked().find_signing("apigateway");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->name, "apigateway");
    auto own = std::make_shared<FakeService>(std::string(row->name), FakeService::Mode::Invalid);
    state.registry.add(own);
    auto req = signed_for("apigateway");
    auto route = resolve_route(state, req);
    EXPECT_EQ(route.service, own);
    EXPECT_EQ(route.service_name, row->name);
    EXPECT_EQ(route.row, row);
    auto r = dispatch_request(state, req, {});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"message":"no such thing"})");
    EXPECT_EQ(r.header("x-amzn-ErrorType"), "ValidationError");
    EXPECT_NE(listing().find(R"("service":")" + std::string(row->name) + '"'), std::string::npos) << listing();

    state.registry.add(std::make_shared<FakeService>("boomv2", FakeService::Mode::Throw));
    constexpr kit::ServiceRow quiet{.name = "boomv2", .signing = "boomer", .rank = 5,
                                    .protocol = kit::WireProtocol::rest_json,
                                    .rest_json_errors = protocol::RestJsonErrorBody::message};
    Catalogue catalogue({&quiet});
    state.catalogue = &catalogue;
    auto panic = dispatch_request(state, signed_for("boomer"), {});
    state.catalogue = &Catalogue::linked();
    EXPECT_EQ(panic.status, 500);
    EXPECT_EQ(panic.body, R"({"message":"handler panicked"})");
}

TEST_F(DispatchTest, UnroutableCallIsLoggedUnderTheOperationTheRouteNamed) {
    auto req = signed_for("ec2");
    req.headers.emplace_back("x-amz-target", "AmazonEC2.FooBar");
    dispatch_request(state, req, {});
    auto calls = state.unsupported.listing();
    EXPECT_NE(calls.find(R"("operation":"FooBar","path":"/","reason":"unroutable")"), std::string::npos) << calls;
}

TEST_F(DispatchTest, NoteNamesTheRoutedRowForAJobThatFailsLater) {
    state.registry.add(std::make_shared<FakeService>("kms", FakeService::Mode::Ok));
    DispatchNote note;
    dispatch_request(state, signed_for("kms"), {}, &note);
    ASSERT_NE(note.row, nullptr);
    EXPECT_EQ(note.row->name, "kms");
    DispatchNote none;
    dispatch_request(state, signed_for("ec2"), {}, &none);
    EXPECT_EQ(none.row, nullptr);
}

TEST_F(DispatchTest, BodyTooLargeIsAnsweredInTheProtocolOfTheHead) {
    state.registry.add(std::make_shared<FakeService>("iam", FakeService::Mode::Ok));
    auto xml = body_too_large(state, signed_for("iam"));
    EXPECT_EQ(xml.status, 400);
    EXPECT_EQ(xml.header("content-type"), "text/xml");
    EXPECT_NE(xml.body.find("<Code>RequestEntityTooLarge</Code><Message>request body too large</Message>"),
              std::string::npos)
        << xml.body;
    EXPECT_EQ(body_limit(state, signed_for("iam")), Catalogue::linked().find("iam")->max_body_bytes);
    EXPECT_EQ(body_limit(state, signed_for("ec2")), Catalogue::linked().largest_body_bytes());
    auto text = body_too_large(state, signed_for("ec2"));
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text.body, "request body too large");
}

// A service that counts how often the dispatcher asks it to read a request
// and answers with what its record says.
class RecordingService : public kit::Service {
public:
    explicit RecordingService(std::optional<std::string> names) : names_(std::move(names)) {}
    std::string_view name() const override { return "recording"; }
    kit::Call resolve(const core::Request& req) const override {
        ++resolves;
        kit::Call call;
        call.operation = names_;
        call.input = velk::kit::QueryCall{"Ignored", std::nullopt, {{"Body", req.body}}};
        return call;
    }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&,
                                        const kit::Call& call) override {
        ++handles;
        const auto& in = std::get<velk::kit::QueryCall>(call.input);
        return core::Response{{}, call.operation.value_or("-") + ":" + in.params.at(0).second, 200};
    }
    core::Result<void> reset() override { return {}; }

    mutable int resolves = 0;
    int handles = 0;

private:
    std::optional<std::string> names_;
};

TEST_F(DispatchTest, TheServiceReadsTheRequestOnceAndTheTraceNamesItsRecord) {
    auto named = std::make_shared<RecordingService>("FromRecord");
    state.registry.add(named);
    auto req = signed_for("recording");
    req.headers.emplace_back("x-amz-target", "Other.ByTarget");
    req.body = "payload";
    auto route = resolve_route(state, req);
    EXPECT_EQ(named->resolves, 1);
    EXPECT_EQ(route.operation, "FromRecord");
    EXPECT_EQ(route.call.operation, "FromRecord");

    auto r = dispatch_request(state, req, {});
    EXPECT_EQ(r.body, "FromRecord:payload");
    EXPECT_EQ(named->resolves, 2);  // once more for the second request, none in its handling
    EXPECT_EQ(named->handles, 1);
    EXPECT_NE(listing().find(R"("operation":"FromRecord","outcome":"success")"), std::string::npos) << listing();

    // A record that names no operation: the request's own target names it,
    // for the trace and for the handler.
    auto unnamed = std::make_shared<RecordingService>(std::nullopt);
    state.registry.add(unnamed);
    auto other = dispatch_request(state, req, {});
    EXPECT_EQ(other.body, "ByTarget:payload");
    EXPECT_EQ(unnamed->resolves, 1);
    EXPECT_NE(listing().find(R"("operation":"ByTarget","outcome":"success")"), std::string::npos) << listing();
}

// A service whose "Get" calls answer at once, as a row declared
// `kit::quick` makes its entry's record say.
class PointReadService : public kit::Service {
public:
    std::string_view name() const override { return "points"; }
    kit::Call resolve(const core::Request& req) const override {
        kit::Call call;
        call.operation = std::string(req.header("x-amz-target").value_or(""));
        call.quick = call.operation == "Get" || call.operation == "Send";
        return call;
    }
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request&,
                                        const kit::Call& call) override {
        if (call.operation == "Send") {
            auto put = writes.run<std::int64_t>(*db, [](core::sqlite::Connection& c) -> core::Result<std::int64_t> {
                if (auto made = c.exec("CREATE TABLE IF NOT EXISTS puts (n INTEGER)"); !made)
                    return core::fail(std::move(made.error()));
                return c.insert("INSERT INTO puts (n) VALUES (1)");
            });
            if (!put) return core::fail(std::move(put.error()));
        } else if (db) {
            auto read = db->with_read([](core::sqlite::Connection& c) { return c.query_one<std::int64_t>("SELECT 1"); });
            if (!read) return core::fail(std::move(read.error()));
        }
        return core::Response{{}, *call.operation, 200};
    }
    core::Result<void> reset() override { return {}; }
    // Where set, every call reads it first.
    std::shared_ptr<core::store::ServiceDb> db;
    core::store::CommitGroup writes;
};

// A PointReadService registered in `state`, its database in `store`, which
// becomes the state's.
std::shared_ptr<PointReadService> add_points(AppState& state, std::shared_ptr<core::store::Store> store) {
    state.store = std::move(store);
    auto points = std::make_shared<PointReadService>();
    points->db = state.store->db("points", {}).value();
    state.registry.add(points);
    return points;
}

// Databases on disk, which read on read connections.
struct OnDisk {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velk-dispatch-" + core::new_uuid_string());
    std::shared_ptr<core::store::Store> store = *core::store::Store::open(dir, false);
    ~OnDisk() {
        store.reset();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(DispatchTest, OnlyQuickCallsOfANamedServiceAreAnsweredWhereTheyWereRead) {
    OnDisk disk;
    state.store = disk.store;
    state.registry.add(std::make_shared<PointReadService>());
    auto call = [&](std::string target) {
        auto req = signed_for("points");
        req.headers.emplace_back("x-amz-target", std::move(target));
        return req;
    };
    auto get = call("Get");
    RequestHead head = read_head(state, get, false);
    ASSERT_TRUE(routes_at_once(state, get, head));
    Route route = resolve_route(state, get, &head);
    EXPECT_TRUE(answers_at_once(state, route));
    EXPECT_EQ(dispatch_routed(state, get, route, {}).body, "Get");
    EXPECT_NE(listing().find(R"("operation":"Get","outcome":"success")"), std::string::npos) << listing();

    // A call whose row may wait goes to the pool.
    auto put = call("Put");
    EXPECT_FALSE(answers_at_once(state, resolve_route(state, put, &head)));

    // Reading the request is more than routing it: a large body, a body kept
    // in a file, a head naming no registered service (the claims would be
    // asked).
    auto large = get;
    large.body.assign(16 * 1024 + 1, 'x');
    EXPECT_FALSE(routes_at_once(state, large, head));
    large.body.resize(16 * 1024);
    EXPECT_TRUE(routes_at_once(state, large, head));
    auto unnamed = with_headers({}, "GET", "/claimed");
    EXPECT_FALSE(routes_at_once(state, unnamed, read_head(state, unnamed, false)));
    auto unknown = signed_for("ec2");
    EXPECT_FALSE(routes_at_once(state, unknown, read_head(state, unknown, false)));
    EXPECT_FALSE(answers_at_once(state, resolve_route(state, unknown)));

    state.store = core::store::Store::new_ephemeral();
    EXPECT_TRUE(routes_at_once(state, get, head));
    state.store = nullptr;
    EXPECT_FALSE(routes_at_once(state, get, head));
}

// In memory a read takes the database's one lock, which a writer may hold
// for long: a call answered where it was read does not wait for it. It is
// dropped, with no answer and no trace entry, for the pool to run whole.
TEST_F(DispatchTest, ACallAnsweredAtOnceGivesWayToAHeldDatabaseLock) {
    auto points = add_points(state, core::store::Store::new_ephemeral());
    auto get = signed_for("points");
    get.headers.emplace_back("x-amz-target", "Get");
    RequestHead head = read_head(state, get, false);
    ASSERT_TRUE(routes_at_once(state, get, head));
    auto route = resolve_route_at_once(state, get, &head);
    ASSERT_TRUE(route);
    ASSERT_TRUE(answers_at_once(state, *route));

    test_support::HeldLock writer(*points->db);
    EXPECT_FALSE(dispatch_at_once(state, get, *route));
    EXPECT_EQ(listing().find(R"("operation":"Get")"), std::string::npos) << listing();
    writer.release();

    auto answered = dispatch_at_once(state, get, *route);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "Get");
    EXPECT_NE(listing().find(R"("operation":"Get","outcome":"success")"), std::string::npos) << listing();
}

TEST_F(DispatchTest, NoCallIsAnsweredAtOnceWhileTheTraceGoesToAFile) {
    state.registry.add(std::make_shared<PointReadService>());
    auto get = signed_for("points");
    get.headers.emplace_back("x-amz-target", "Get");
    Route route = resolve_route(state, get);
    ASSERT_TRUE(answers_at_once(state, route));
    auto path = std::filesystem::temp_directory_path() / ("velk-dispatch-trace-" + core::new_uuid_string());
    ASSERT_TRUE(state.trace.open_file(path));
    EXPECT_FALSE(answers_at_once(state, route));
    std::filesystem::remove(path);
}

// A write answered where it was read commits through its group there, unless
// that commit would wait for the disk: with durable commits (each synced) it
// is dropped unanswered and unwritten, for the pool to run.
TEST_F(DispatchTest, AWriteIsAnsweredAtOnceOnlyWhereItsCommitNeedNotWaitForTheDisk) {
    for (bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "durable" : "default");
        auto dir = std::filesystem::temp_directory_path() / ("velk-dispatch-" + core::new_uuid_string());
        {
            state.registry = {};
            auto points = add_points(state, *core::store::Store::open(dir, durable));
            auto put = signed_for("points");
            put.headers.emplace_back("x-amz-target", "Send");
            RequestHead head = read_head(state, put, false);
            auto route = resolve_route_at_once(state, put, &head);
            ASSERT_TRUE(route);
            ASSERT_TRUE(answers_at_once(state, *route));
            auto answered = dispatch_at_once(state, put, *route);
            EXPECT_EQ(answered.has_value(), !durable);
            auto rows = points->db->with_read([](core::sqlite::Connection& c) -> core::Result<std::int64_t> {
                auto has = c.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'puts'");
                if (!has) return core::fail(std::move(has.error()));
                if (**has == 0) return 0;
                auto n = c.query_one<std::int64_t>("SELECT COUNT(*) FROM puts");
                if (!n) return core::fail(std::move(n.error()));
                return **n;
            });
            ASSERT_TRUE(rows);
            EXPECT_EQ(*rows, durable ? 0 : 1);
            state.registry = {};
            state.store.reset();
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace velk::server::main
