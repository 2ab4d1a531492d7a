#include "services/s3/generated_shapes.h"
#include "services/s3/notifications.h"
#include "services/s3/service.h"
#include "services/s3/row.h"
#include "services/s3/website.h"

#include "core/clock.h"
#include "core/freeing_scope.h"
#include "core/store.h"
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace velk::s3 {
namespace {

// Records what the worker hands over; can be told to refuse.
class FakeTargets final : public notifications::Targets {
public:
    core::Result<void> invoke_async(std::string_view arn, std::string_view payload) override {
        std::lock_guard lock(mu);
        if (refuse) return core::fail(core::AwsError::receiver(503, "ServiceUnavailable", "lambda down"));
        invocations.emplace_back(arn, payload);
        return {};
    }
    core::Result<void> put_event(std::string_view region, std::string_view entry) override {
        std::lock_guard lock(mu);
        if (refuse) return core::fail(core::AwsError::receiver(503, "ServiceUnavailable", "bus down"));
        events.emplace_back(region, entry);
        return {};
    }
    std::mutex mu;
    bool refuse = false;
    std::vector<std::pair<std::string, std::string>> invocations, events;
};

class S3Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto s = S3Service::create(*store);
        ASSERT_TRUE(s) << s.error().display();
        service = *s;
        ctx.account_id = "000000000000";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
        ASSERT_EQ(call("PUT", "/site").status, 200);
    }

    core::Response call(std::string method, std::string path, std::string query = "", std::string body = "",
                        core::HeaderList headers = {}) {
        core::Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.query = std::move(query);
        r.body = std::move(body);
        r.headers = std::move(headers);
        return handle(service->state(), ctx, r);
    }

    std::vector<notifications::OutboxRow> outbox() {
        auto rows = service->state().db->with_transaction(
            [](core::sqlite::Connection& db) { return notifications::pending(db, 100); });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<notifications::OutboxRow>{};
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<S3Service> service;
    core::RequestContext ctx;
};

TEST(EventMatching, NamesWithTrailingStarAndKeyFilters) {
    struct Case {
        std::string_view configured, event;
        bool match;
    } cases[] = {
        {"s3:ObjectCreated:*", "ObjectCreated:Put", true},
        {"s3:ObjectCreated:*", "ObjectRemoved:Delete", false},
        {"s3:ObjectCreated:Put", "ObjectCreated:Put", true},
        {"s3:ObjectCreated:Put", "ObjectCreated:Copy", false},
        {"s3:ObjectRemoved:*", "ObjectRemoved:DeleteMarkerCreated", true},
        {"s3:*", "ObjectRemoved:Delete", true},
        {"s3:objectcreated:*", "ObjectCreated:Put", false},
    };
    for (const auto& c : cases) EXPECT_EQ(notifications::event_matches(c.configured, c.event), c.match) << c.configured;

    auto target = [](std::vector<std::pair<std::string, std::string>> rules) {
        model::NotificationConfigurationFilter filter;
        filter.key.emplace();
        for (auto& [n, v] : rules) filter.key->filter_rules.push_back(model::FilterRule{n, v});
        return filter;
    };
    auto matches = [](const model::NotificationConfigurationFilter& f, std::string_view key) {
        return notifications::key_matches(&f, key);
    };
    EXPECT_TRUE(matches(target({{"prefix", "img/"}, {"Suffix", ".jpg"}}), "img/a.jpg"));
    EXPECT_FALSE(matches(target({{"prefix", "img/"}, {"suffix", ".jpg"}}), "img/a.png"));
    EXPECT_FALSE(matches(target({{"Prefix", "img/"}}), "doc/a.jpg"));
    EXPECT_TRUE(matches(target({}), "anything"));
    EXPECT_TRUE(notifications::key_matches(nullptr, "anything"));
}

TEST_F(S3Fixture, ObjectChangesQueueMatchingEventsAndTheWorkerDeliversThem) {
    const std::string config =
        "<NotificationConfiguration><CloudFunctionConfiguration><Id>images</Id>"
        "<CloudFunction>arn:aws:lambda:us-east-1:000000000000:function:thumb</CloudFunction>"
        "<Event>s3:ObjectCreated:*</Event><Filter><S3Key><FilterRule><Name>prefix</Name><Value>img/</Value>"
        "</FilterRule></S3Key></Filter></CloudFunctionConfiguration>"
        "<EventBridgeConfiguration/></NotificationConfiguration>";
    ASSERT_EQ(call("PUT", "/site", "notification", config).status, 200);
    ASSERT_EQ(call("PUT", "/site/img/a b.jpg", "", "hello").status, 200);
    ASSERT_EQ(call("PUT", "/site/doc.txt", "", "x").status, 200);
    ASSERT_EQ(call("DELETE", "/site/doc.txt").status, 204);

    auto rows = outbox();
    ASSERT_EQ(rows.size(), 4u);  // lambda + bus for the image, bus for doc.txt put and delete
    EXPECT_EQ(rows[0].target_kind, "lambda");
    EXPECT_EQ(rows[0].target, "arn:aws:lambda:us-east-1:000000000000:function:thumb");
    auto payload = protocol::json::parse(rows[0].payload);
    ASSERT_TRUE(payload);
    const auto& record = payload->at("Records").at(0);
    EXPECT_EQ(record.at("eventName"), "ObjectCreated:Put");
    EXPECT_EQ(record.at("eventSource"), "aws:s3");
    EXPECT_EQ(record.at("awsRegion"), "us-east-1");
    EXPECT_EQ(record.at("s3").at("configurationId"), "images");
    EXPECT_EQ(record.at("s3").at("bucket").at("name"), "site");
    EXPECT_EQ(record.at("s3").at("bucket").at("arn"), "arn:aws:s3:::site");
    EXPECT_EQ(record.at("s3").at("object").at("key"), "img/a+b.jpg");
    EXPECT_EQ(record.at("s3").at("object").at("size"), 5);
    EXPECT_EQ(record.at("s3").at("object").at("eTag"), "5d41402abc4b2a76b9719d911017c592");

    auto removed = protocol::json::parse(rows[3].payload);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("DetailType"), "Object Deleted");
    auto detail = protocol::json::parse(std::string(removed->at("Detail").as_string()));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->at("object").at("key"), "doc.txt");
    EXPECT_EQ(detail->at("reason"), "DeleteObject");
    EXPECT_EQ(detail->at("deletion-type"), "Permanently Deleted");

    // Without targets the rows stay, with their attempt and error.
    // Each pass is later than the retry time the one before set.
    const std::int64_t t0 = 4000000000000;
    auto none = notifications::deliver_due(*service->state().db, nullptr, t0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    rows = outbox();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].attempts, 1);
    ASSERT_TRUE(rows[0].last_error);
    EXPECT_NE(rows[0].last_error->find("not available"), std::string::npos);

    // A refusing target keeps them too; a working one consumes them.
    auto fake = std::make_shared<FakeTargets>();
    fake->refuse = true;
    ASSERT_EQ(*notifications::deliver_due(*service->state().db, fake.get(), t0 + 60000), 0u);
    EXPECT_EQ(outbox()[0].attempts, 2);
    fake->refuse = false;
    // A row already sent whose removal failed is removed, not sent again.
    const auto first = outbox()[0];
    std::set<std::int64_t> sent{first.id};
    ASSERT_EQ(*notifications::deliver_due(*service->state().db, fake.get(), t0 + 120000, &sent), 4u);
    EXPECT_TRUE(outbox().empty());
    EXPECT_TRUE(sent.empty());
    const bool first_is_lambda = first.target_kind == notifications::kLambda;
    ASSERT_EQ(fake->invocations.size(), first_is_lambda ? 0u : 1u);
    ASSERT_EQ(fake->events.size(), first_is_lambda ? 3u : 2u);
    EXPECT_EQ(fake->events[0].first, "us-east-1");
}

// Event times and sequencers follow the shared clock: a later event of a
// key carries a larger sequencer, as consumers that order events expect.
TEST_F(S3Fixture, EventTimesComeFromTheSharedClock) {
    core::clock::ManualClock clock(1'700'000'000'123);
    ASSERT_EQ(call("PUT", "/site", "notification",
                   "<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>")
                  .status,
              200);
    ASSERT_EQ(call("PUT", "/site/k", "", "v").status, 200);
    ASSERT_EQ(call("PUT", "/site/k", "", "w").status, 200);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(call("DELETE", "/site/k").status, 204);

    std::vector<std::string> sequencers;
    std::vector<std::string> times;
    for (const auto& row : outbox()) {
        auto entry = protocol::json::parse(row.payload);
        ASSERT_TRUE(entry);
        times.emplace_back(entry->at("Time").as_string());
        auto detail = protocol::json::parse(std::string(entry->at("Detail").as_string()));
        ASSERT_TRUE(detail);
        sequencers.emplace_back(detail->at("object").at("sequencer").as_string());
    }
    EXPECT_EQ(times, (std::vector<std::string>{"2023-11-14T22:13:20.123Z", "2023-11-14T22:13:20.123Z",
                                               "2023-11-14T22:13:20.124Z"}));
    ASSERT_EQ(sequencers.size(), 3u);
    for (const auto& s : sequencers) EXPECT_EQ(s.size(), 16u) << s;
    EXPECT_LT(sequencers[0], sequencers[1]);
    EXPECT_LT(sequencers[1], sequencers[2]);
}

TEST_F(S3Fixture, TheNamedWorkerDeliversQueuedRows) {
    ASSERT_EQ(call("PUT", "/site", "notification",
                   "<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>")
                  .status,
              200);
    ASSERT_EQ(call("PUT", "/site/k", "", "v").status, 200);
    auto fake = std::make_shared<FakeTargets>();
    service->set_event_targets(fake);
    service->start_background();
    // Waits for the delivery itself, not for a fixed time.
    for (int i = 0; i < 2000 && !outbox().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(outbox().empty());
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(fake->events.size(), 1u);
}

TEST_F(S3Fixture, AFailingConfigurationWriteKeepsThePreviousOneAndDeletingTheBucketLeavesNothing) {
    ASSERT_EQ(call("PUT", "/site", "cors",
                   "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>")
                  .status,
              200);
    auto bad = call("PUT", "/site", "cors", "<CORSConfiguration><CORSRule><MaxAgeSeconds>x</MaxAgeSeconds>");
    EXPECT_EQ(bad.status, 400);
    auto got = call("GET", "/site", "cors");
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("<AllowedMethod>GET</AllowedMethod>"), std::string::npos);
    EXPECT_NE(got.body.find("xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\""), std::string::npos);

    ASSERT_EQ(call("PUT", "/site", "notification",
                   "<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>")
                  .status,
              200);
    ASSERT_EQ(call("PUT", "/site/k", "", "v").status, 200);
    ASSERT_EQ(call("DELETE", "/site/k").status, 204);
    ASSERT_EQ(outbox().size(), 2u);
    ASSERT_EQ(call("DELETE", "/site").status, 204);
    EXPECT_TRUE(outbox().empty());
    auto left = service->state().db->with_transaction([](core::sqlite::Connection& db) {
        return db.query_one<std::int64_t>("SELECT COUNT(*) FROM bucket_configs");
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(**left, 0);
}

TEST_F(S3Fixture, GetAnswersWhenNothingIsStored) {
    struct Case {
        std::string query;
        int status;
        std::string expect;  // code, or a piece of the document
    } cases[] = {
        {"cors", 404, "NoSuchCORSConfiguration"},
        {"lifecycle", 404, "NoSuchLifecycleConfiguration"},
        {"website", 404, "NoSuchWebsiteConfiguration"},
        {"encryption", 404, "ServerSideEncryptionConfigurationNotFoundError"},
        {"ownershipControls", 404, "OwnershipControlsNotFoundError"},
        {"publicAccessBlock", 404, "NoSuchPublicAccessBlockConfiguration"},
        {"replication", 404, "ReplicationConfigurationNotFoundError"},
        {"policy", 404, "NoSuchBucketPolicy"},
        {"tagging", 404, "NoSuchTagSet"},
        {"notification", 200, "<NotificationConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                              "</NotificationConfiguration>"},
        {"logging", 200, "<BucketLoggingStatus xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></BucketLoggingStatus>"},
        {"accelerate", 200, "<AccelerateConfiguration"},
        {"requestPayment", 200, "<Payer>BucketOwner</Payer>"},
        {"versioning", 200, "<VersioningConfiguration"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/site", c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.query << ": " << r.body;
    }
}

TEST_F(S3Fixture, NotImplementedOperationsReadTheirInputFirst) {
    struct Case {
        std::string method, path, query, body;
        core::HeaderList headers;
        int status;
        std::string code;
    } cases[] = {
        {"GET", "/nosuch", "abac", "", {}, 501, "NotImplemented"},
        {"PUT", "/site", "abac", "", {}, 400, "MissingParameter"},
        {"PUT", "/site", "abac", "<AbacStatus", {}, 400, "MalformedXML"},
        {"PUT", "/site", "abac", "<AbacStatus><Status>Enabled</Status></AbacStatus>", {}, 501, "NotImplemented"},
        {"PUT", "/site", "analytics&id=a", "", {}, 400, "MissingParameter"},
        {"PUT", "/site", "analytics&id=a", "<AnalyticsConfiguration><Id>a</Id></AnalyticsConfiguration>", {}, 400,
         "MissingParameter"},
        {"PUT", "/site", "metrics&id=m", "<MetricsConfiguration><Id>m</Id></MetricsConfiguration>", {}, 501,
         "NotImplemented"},
        {"GET", "/site", "analytics", "", {}, 501, "NotImplemented"},
        {"PUT", "/site", "object-lock", "<ObjectLockConfiguration><Rule><DefaultRetention><Days>1.5</Days>"
                                        "</DefaultRetention></Rule></ObjectLockConfiguration>",
         {}, 400, "MalformedXML"},
        {"PUT", "/site", "object-lock", "", {}, 501, "NotImplemented"},
        {"PUT", "/site/k", "retention", "<Retention/>", {{"x-amz-bypass-governance-retention", "True"}}, 400,
         "InvalidArgument"},
        {"PUT", "/site/k", "retention", "<Retention/>", {{"x-amz-bypass-governance-retention", " true "}}, 501,
         "NotImplemented"},
        // The header's name sorts before the body's: its error comes first.
        {"PUT", "/site/k", "retention", "<Retention", {{"x-amz-bypass-governance-retention", "1"}}, 400,
         "InvalidArgument"},
        {"POST", "/site/k", "restore", "<RestoreRequest><Days>x</Days></RestoreRequest>", {}, 400, "MalformedXML"},
        {"POST", "/site/k", "restore", "<RestoreRequest><Days>1</Days></RestoreRequest>", {}, 501, "NotImplemented"},
        {"PUT", "/site/k", "renameObject", "", {}, 400, "MissingParameter"},
        {"PUT", "/site/k", "renameObject", "", {{"x-amz-rename-source", "/site/j"}}, 501, "NotImplemented"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.query, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << "?" << c.query << ": " << r.body;
        EXPECT_NE(r.body.find("<Code>" + c.code + "</Code>"), std::string::npos) << c.query << ": " << r.body;
    }
}

class WebsiteTest : public S3Fixture {
protected:
    core::Response get(std::string path, std::string host = "site.s3-website-us-east-1.amazonaws.com",
                       std::string method = "GET") {
        return call(std::move(method), std::move(path), "", "", {{"host", std::move(host)}});
    }
};

TEST_F(WebsiteTest, HostsNamingAWebsiteEndpoint) {
    // Unsigned requests are S3's on a website host and on a bucket's own
    // host; the endpoint names alone carry no bucket to claim them by.
    struct Case {
        std::string host;
        std::optional<std::string> bucket;
        bool claimed;
    } cases[] = {
        {"site.s3-website-us-east-1.amazonaws.com", "site", true},
        {"my.site.s3-website.eu-west-1.amazonaws.com:4566", "my.site", true},
        {"site.s3-website.localhost:4566", "site", true},
        {"site.s3.amazonaws.com", std::nullopt, true},
        {"s3-website.localhost", std::nullopt, true},
        {"site.s3-websitex.localhost", std::nullopt, true},
        {"site.s3-website-.localhost", std::nullopt, true},
        {"site.s3-website.", std::nullopt, true},
        {"site.s3-website.:80", std::nullopt, true},
        {".s3-website.localhost", std::nullopt, false},
        {"site.s3-website", std::nullopt, true},
        {"site.s3-website-us-east-1.localhost:4566", "site", true},
        {"Site.S3-Website.LOCALHOST", "Site", true},
        // Read from the right: a bucket whose name holds ".s3-website" is
        // named in both forms.
        {"my.s3-websites.s3-website.localhost", "my.s3-websites", true},
        {"my.s3-websites.s3-website-us-east-1.localhost", "my.s3-websites", true},
        {"a.s3-website-x.s3-website.localhost", "a.s3-website-x", true},
        {"a.s3-website-x.s3-website-us-east-1.localhost", "a.s3-website-x", true},
        {"a.s3-website.b.s3-website.us-east-1.localhost", "a.s3-website.b", true},
        {"s3-website.s3-website.localhost", "s3-website", true},
        {"s3-website.s3-website-eu-west-1.localhost", "s3-website", true},
        {"[::1]:4566", std::nullopt, false},
        {"s3.localhost:4566", std::nullopt, false},
        {"s3.amazonaws.com", std::nullopt, false},
        {"localhost", std::nullopt, false},
        {"127.0.0.1:4566", std::nullopt, false},
    };
    for (const auto& c : cases) {
        core::Request r;
        r.headers = {{"host", c.host}};
        EXPECT_EQ(website::bucket_of_host(r), c.bucket) << c.host;
        EXPECT_EQ(service->claims_request(r), c.claimed) << c.host;
    }
    // The Host the server's own website requests carry reads back as the
    // bucket, whatever its name.
    for (std::string bucket : {"site", "my.s3-websites", "a.s3-website-x", "s3-website", "a.s3-website.b", "1.2.3.4",
                               "123", "a.b.c", "x.s3-website-us-east-1"})
        EXPECT_EQ(website::bucket_of_host(bucket + std::string(kRow.website_host_marker) + "localhost"), bucket);
}

// Under the browser view ("/s3/site" on velk's own host) a redirect stays
// under the view as a browser reads it: an object's redirect location that
// a browser reads as a path ("\\x", dot segments, relative, and the page's
// own scheme without a host, "http:/x") is resolved as the site's path and
// put under the prefix; a routing rule's key names its dot segments as the
// console's links do. Locations PutObject refuses now are those of objects
// stored before it did, written here into the object's row as such an
// object holds them.
TEST_F(WebsiteTest, BrowserViewRedirectsStayUnderTheView) {
    ASSERT_EQ(call("PUT", "/site", "website",
                   "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument><RoutingRules>"
                   "<RoutingRule><Condition><KeyPrefixEquals>up/</KeyPrefixEquals></Condition>"
                   "<Redirect><ReplaceKeyWith>../../velk-api/</ReplaceKeyWith></Redirect></RoutingRule>"
                   "</RoutingRules></WebsiteConfiguration>")
                  .status,
              200);
    const std::pair<std::string, std::string> jumps[] = {
        {"/index.html", "/s3/site/index.html"},
        {"/../../velk-api/", "/s3/site/velk-api/"},
        {"\\velk-api\\", "/s3/site/velk-api/"},
        {"../../velk-api/?q=1", "/s3/site/velk-api/?q=1"},
        {"/a/%2e%2e/%2E%2E/velk-api", "/s3/site/velk-api"},
        {"http://example.com/x", "http://example.com/x"},
        {"//example.com/x", "//example.com/x"},
        {"http:/velk-api/", "/s3/site/velk-api/"},
        {"http:../../velk-api/", "/s3/site/velk-api/"},
        {"HTTP:/velk-api/#x", "/s3/site/velk-api/#x"},
        {"http:\\velk-api/", "/s3/site/velk-api/"},
        {"Http:%2e%2e/%2e%2e/velk-api/", "/s3/site/velk-api/"},
        {"http:/./../velk-api/", "/s3/site/velk-api/"},
        {" http:/s3/other/secret.txt", "/s3/site/s3/other/secret.txt"},
        // A tab one browser drops and another keeps goes percent-encoded, a
        // path both read alike, under the view.
        {"http:\t/velk-api/", "/s3/site/dir/%09/velk-api/"},
        {"/\t/../velk-api/", "/s3/site/velk-api/"},
        {"/\t/../s3/other/secret.html", "/s3/site/s3/other/secret.html"},
        {"/\t/../velk-api/s3/object?bucket=other&key=secret.html",
         "/s3/site/velk-api/s3/object?bucket=other&key=secret.html"},
        {"/x/\t\t/../../../velk-api/", "/s3/site/velk-api/"},
        {"/a\x01" "b", "/s3/site/a%01b"},
    };
    for (std::size_t i = 0; i < std::size(jumps); ++i) {
        const std::string& location = jumps[i].first;
        std::string key = "dir/jump" + std::to_string(i);
        auto put = call("PUT", "/site/" + key, "", "", {{"x-amz-website-redirect-location", location}});
        if (put.status != 200) {
            EXPECT_EQ(put.status, 400) << location;
            ASSERT_EQ(call("PUT", "/site/" + key, "", "", {{"x-amz-website-redirect-location", "/placeholder"}}).status,
                      200);
            auto stored = service->state().db->with_transaction([&](core::sqlite::Connection& db) {
                return db.execute(
                    "UPDATE objects SET headers = json_set(headers, '$.\"x-amz-website-redirect-location\"', ?1) "
                    "WHERE bucket = 'site' AND key = ?2",
                    location, key);
            });
            ASSERT_TRUE(stored && *stored == 1) << location;
        }
        auto r = call("GET", "/" + key, "", "",
                      {{"host", "site.s3-website.localhost"}, {"x-velk-website-authority", "127.0.0.1:5070"},
                       {"x-velk-website-prefix", "/s3/site"}});
        EXPECT_EQ(r.status, 301) << location;
        EXPECT_EQ(r.header("Location").value_or(""), jumps[i].second) << location;
        // On the website Host the location goes as stored.
        EXPECT_EQ(get("/" + key, "site.s3-website.localhost").header("Location").value_or(""), location);
    }
    auto rule = call("GET", "/up/x", "", "",
                     {{"host", "site.s3-website.localhost"}, {"x-velk-website-authority", "127.0.0.1:5070"},
                      {"x-velk-website-prefix", "/s3/site"}});
    EXPECT_EQ(rule.header("Location").value_or(""), "http://127.0.0.1:5070/s3/site/%252E%252E/%252E%252E/velk-api/");
}

// A redirect location must begin with "/", "http://" or "https://", as AWS
// has it, on each operation that stores one; nothing is stored otherwise.
TEST_F(WebsiteTest, RedirectLocationsAwsRefusesAreRefused) {
    ASSERT_EQ(call("PUT", "/site/source", "", "src").status, 200);
    const std::string refused[] = {"javascript:alert(1)", "data:text/html,<script>x</script>", "index.html",
                                   "../x", "\\x", "http:/velk-api/", "HTTP://example.com/", "ftp://example.com/",
                                   " /x"};
    const std::string taken[] = {"/x", "/", "//example.com/x", "http://example.com/", "https://example.com/a?b#c"};
    auto write = [&](const std::string& op, const std::string& key, const std::string& location) {
        core::HeaderList headers{{"x-amz-website-redirect-location", location}};
        if (op == "copy") {
            headers.emplace_back("x-amz-copy-source", "/site/source");
            headers.emplace_back("x-amz-metadata-directive", "REPLACE");
        }
        if (op == "upload") return call("POST", "/site/" + key, "uploads", "", headers);
        return call("PUT", "/site/" + key, "", op == "put" ? "data" : "", headers);
    };
    int n = 0;
    for (const std::string op : {"put", "copy", "upload"}) {
        for (const auto& location : refused) {
            std::string key = "r" + std::to_string(n++);
            auto r = write(op, key, location);
            EXPECT_EQ(r.status, 400) << op << " " << location;
            EXPECT_NE(r.body.find("<Code>InvalidRedirectLocation</Code><Message>The website redirect location must "
                                  "have a prefix of &apos;http://&apos; or &apos;https://&apos; or &apos;/&apos;."
                                  "</Message>"),
                      std::string::npos)
                << r.body;
            EXPECT_EQ(call("HEAD", "/site/" + key).status, 404) << op << " " << location;
        }
        for (const auto& location : taken) {
            std::string key = "t" + std::to_string(n++);
            EXPECT_EQ(write(op, key, location).status, 200) << op << " " << location;
        }
    }
    EXPECT_EQ(call("GET", "/site", "uploads").body.find("<Key>r"), std::string::npos);
}

// A redirect's protocol is "http" or "https", in a routing rule and in a
// redirect of every request; the configuration before stays.
TEST_F(WebsiteTest, RedirectProtocolsOtherThanHttpAreRefused) {
    auto site = [](std::string redirect_all, std::string rule) {
        if (!redirect_all.empty()) return "<WebsiteConfiguration>" + redirect_all + "</WebsiteConfiguration>";
        return "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument><RoutingRules>"
               "<RoutingRule><Redirect>" +
               rule + "</Redirect></RoutingRule></RoutingRules></WebsiteConfiguration>";
    };
    ASSERT_EQ(call("PUT", "/site", "website", site("", "<Protocol>https</Protocol>")).status, 200);
    for (std::string protocol : {"javascript", "data", "ftp", "HTTP", "Https", "", " http"}) {
        for (const auto& body : {site("", "<HostName>example.com</HostName><Protocol>" + protocol + "</Protocol>"),
                                 site("<RedirectAllRequestsTo><HostName>example.com</HostName><Protocol>" + protocol +
                                          "</Protocol></RedirectAllRequestsTo>",
                                      "")}) {
            auto r = call("PUT", "/site", "website", body);
            EXPECT_EQ(r.status, 400) << body;
            EXPECT_NE(r.body.find("<Code>InvalidRequest</Code><Message>Invalid protocol, protocol can be http or "
                                  "https. If not defined the protocol will be selected automatically.</Message>"),
                      std::string::npos)
                << r.body;
        }
    }
    EXPECT_NE(call("GET", "/site", "website").body.find("<Protocol>https</Protocol>"), std::string::npos);
    for (std::string protocol : {"http", "https"})
        EXPECT_EQ(call("PUT", "/site", "website",
                       site("<RedirectAllRequestsTo><HostName>example.com</HostName><Protocol>" + protocol +
                                "</Protocol></RedirectAllRequestsTo>",
                            ""))
                      .status,
                  200)
            << protocol;
}

TEST_F(WebsiteTest, ServesIndexErrorDocumentsRulesAndRedirects) {
    ASSERT_EQ(call("PUT", "/site", "website",
                   "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument>"
                   "<ErrorDocument><Key>error.html</Key></ErrorDocument><RoutingRules>"
                   "<RoutingRule><Condition><KeyPrefixEquals>old/</KeyPrefixEquals></Condition>"
                   "<Redirect><ReplaceKeyPrefixWith>new/</ReplaceKeyPrefixWith></Redirect></RoutingRule>"
                   "<RoutingRule><Condition><HttpErrorCodeReturnedEquals>404</HttpErrorCodeReturnedEquals>"
                   "<KeyPrefixEquals>gone/</KeyPrefixEquals></Condition><Redirect><HostName>example.com</HostName>"
                   "<HttpRedirectCode>302</HttpRedirectCode><ReplaceKeyWith>moved.html</ReplaceKeyWith></Redirect>"
                   "</RoutingRule></RoutingRules></WebsiteConfiguration>")
                  .status,
              200);
    ASSERT_EQ(call("PUT", "/site/index.html", "", "home", {{"content-type", "text/html"}}).status, 200);
    ASSERT_EQ(call("PUT", "/site/docs/index.html", "", "docs home").status, 200);
    ASSERT_EQ(call("PUT", "/site/error.html", "", "oops").status, 200);
    ASSERT_EQ(call("PUT", "/site/jump", "", "", {{"x-amz-website-redirect-location", "/index.html"}}).status, 200);

    // What the site stores (its error document included) and its redirects
    // are the site's; only the pages the service makes are its own.
    struct Case {
        std::string path;
        int status;
        std::string body_or_location;
        bool own_page;
    } cases[] = {
        {"/", 200, "home", false},
        {"/docs/", 200, "docs home", false},
        {"/docs", 302, "/docs/", false},
        {"/missing", 404, "oops", false},
        {"/old/page.html", 301, "http://site.s3-website-us-east-1.amazonaws.com/new/page.html", false},
        {"/gone/x", 302, "http://example.com/moved.html", false},
        {"/jump", 301, "/index.html", false},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.own_page, c.own_page) << c.path;
        if (c.status >= 300 && c.status < 400)
            EXPECT_EQ(r.header("Location").value_or(""), c.body_or_location) << c.path;
        else
            EXPECT_EQ(r.body, c.body_or_location) << c.path;
    }
    auto head = get("/", "site.s3-website-us-east-1.amazonaws.com", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    for (const char* method : {"PUT", "POST", "DELETE", "PATCH", "OPTIONS"}) {
        auto refused = get("/index.html", "site.s3-website-us-east-1.amazonaws.com", method);
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.header("allow").value_or(""), "GET, HEAD") << method;
        EXPECT_TRUE(refused.body.empty()) << method;
        EXPECT_TRUE(refused.own_page) << method;
    }
    auto missing = get("/", "nosuch.s3-website-us-east-1.amazonaws.com");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.own_page);
}

// Asked for a configured site only (a link of another site's page), a
// bucket without a website configuration and a missing bucket give one and
// the same answer, whatever the path; without the ask, the first is served
// as with an empty configuration.
TEST_F(WebsiteTest, AskedForAConfiguredSiteOnly) {
    ASSERT_EQ(call("PUT", "/site/k.bin", "", "bytes").status, 200);
    auto ask = [&](std::string path, std::string host, std::string method = "GET") {
        return call(std::move(method), std::move(path), "", "",
                    {{"host", std::move(host)}, {"x-velk-website-configured-only", "true"}});
    };
    EXPECT_EQ(get("/k.bin").body, "bytes");
    auto first = ask("/k.bin", "site.s3-website.localhost");
    EXPECT_EQ(first.status, 404);
    EXPECT_NE(first.body.find("NoSuchWebsiteConfiguration"), std::string::npos) << first.body;
    for (auto [path, host] : {std::pair{"/none.bin", "site.s3-website.localhost"},
                              std::pair{"/k.bin", "nosuch.s3-website.localhost"},
                              std::pair{"/", "nosuch.s3-website.localhost"}}) {
        auto r = ask(path, host);
        EXPECT_EQ(r.status, first.status) << host << path;
        EXPECT_EQ(r.headers, first.headers) << host << path;
        EXPECT_EQ(r.body, first.body) << host << path;
    }
    EXPECT_TRUE(ask("/k.bin", "nosuch.s3-website.localhost", "HEAD").body.empty());
    ASSERT_EQ(call("PUT", "/site", "website",
                   "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument>"
                   "</WebsiteConfiguration>")
                  .status,
              200);
    EXPECT_EQ(ask("/k.bin", "site.s3-website.localhost").body, "bytes");
}

TEST_F(WebsiteTest, RedirectAllRequests) {
    ASSERT_EQ(call("PUT", "/site", "website",
                   "<WebsiteConfiguration><RedirectAllRequestsTo><HostName>example.org</HostName>"
                   "<Protocol>https</Protocol></RedirectAllRequestsTo></WebsiteConfiguration>")
                  .status,
              200);
    auto r = get("/a/b.html");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location").value_or(""), "https://example.org/a/b.html");
}

// On a disk under its margin from the start (its reserve given back, and
// one larger than any disk never made again): what a target took leaves
// the outbox there too, so that a restart does not send it again, and a
// refused delivery whose attempt finds no room to be counted stays queued.
TEST(S3EventsOnAFullDisk, WhatATargetTookLeavesTheOutboxAndTheRestStaysQueued) {
    const auto dir = std::filesystem::temp_directory_path() / ("velk-s3-full-" + core::new_uuid_string());
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    core::RequestContext ctx;
    ctx.account_id = "000000000000";
    ctx.region = "us-east-1";
    ctx.request_id = "req";
    auto open = [&](std::optional<std::uint64_t> reserve) {
        auto store = reserve ? core::store::Store::open(dir, false, *reserve) : core::store::Store::open(dir, false);
        EXPECT_TRUE(store) << store.error().display();
        auto service = S3Service::create(**store);
        EXPECT_TRUE(service) << service.error().display();
        return std::make_pair(*store, *service);
    };
    {
        // An object event queued while the disk had room.
        auto [store, service] = open(std::nullopt);
        auto call = [&](std::string method, std::string path, std::string query = "", std::string body = "") {
            core::Request r;
            r.method = std::move(method);
            r.path = std::move(path);
            r.query = std::move(query);
            r.body = std::move(body);
            return handle(service->state(), ctx, r).status;
        };
        ASSERT_EQ(call("PUT", "/site"), 200);
        ASSERT_EQ(call("PUT", "/site", "notification",
                       "<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>"),
                  200);
        ASSERT_EQ(call("PUT", "/site/k", "", "v"), 200);
    }
    std::ofstream(dir / "velk.reserve", std::ios::trunc).close();
    {
        auto [store, service] = open(std::uint64_t{1} << 62);
        auto& db = *service->state().db;
        ASSERT_FALSE(db.room_for_data());
        auto outbox = [&] {
            auto rows = db.with_read([](core::sqlite::Connection& c) { return notifications::pending(c, 100); });
            EXPECT_TRUE(rows) << rows.error().display();
            return rows ? *rows : std::vector<notifications::OutboxRow>{};
        };
        ASSERT_EQ(outbox().size(), 1u);
        FakeTargets targets;
        std::set<std::int64_t> sent;
        targets.refuse = true;
        auto refused = notifications::deliver_due(db, &targets, 4000000000000, &sent);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(core::store::refused_for_room(refused.error())) << refused.error().display();
        ASSERT_EQ(outbox().size(), 1u);
        EXPECT_EQ(outbox()[0].attempts, 0);
        targets.refuse = false;
        auto delivered = notifications::deliver_due(db, &targets, 4000000000000, &sent);
        ASSERT_TRUE(delivered) << delivered.error().display();
        EXPECT_EQ(*delivered, 1u);
        EXPECT_TRUE(outbox().empty());
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(targets.events.size(), 1u);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velk::s3
