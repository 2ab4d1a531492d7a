// The Logs operations called directly, over an in-memory store.
#include "services/logs/service.h"

#include "core/clock.h"
#include "core/store.h"
#include "services/logs/generated_shapes.h"
#include "services/logs/rules.h"
#include "services/logs/storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk::logs;

namespace {

constexpr const char* kFn = "arn:aws:lambda:us-east-1:123456789012:function:fn";

class LogsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = LogsService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        logs = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    void create(const std::string& name, rules::Tags tags = {}) {
        model::CreateLogGroupRequest req;
        req.log_group_name = name;
        req.tags = std::move(tags);
        auto r = service::create_log_group(*logs, ctx, req);
        ASSERT_TRUE(r) << r.error().display();
    }

    model::DescribeLogGroupsResponse describe(model::DescribeLogGroupsRequest req = {}) {
        auto r = service::describe_log_groups(*logs, ctx, std::move(req));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : model::DescribeLogGroupsResponse{};
    }

    core::Result<model::FilterLogEventsResponse> filter(model::FilterLogEventsRequest req) {
        return service::filter_log_events(*logs, ctx, std::move(req));
    }

    static model::FilterLogEventsRequest group(const std::string& name) {
        model::FilterLogEventsRequest req;
        req.log_group_name = name;
        return req;
    }

    static std::vector<std::string> messages(const model::FilterLogEventsResponse& r) {
        std::vector<std::string> out;
        for (const auto& e : r.events) out.push_back(*e.message);
        return out;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<LogsService> logs;
    core::RequestContext ctx;
};

void expect_error(const core::AwsError& e, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);
}


TEST_F(LogsServiceTest, CreatedGroupIsDescribedWithItsArnClassAndNoRetention) {
    create("/app/a");
    auto out = describe();
    ASSERT_EQ(out.log_groups.size(), 1u);
    const auto& g = out.log_groups[0];
    EXPECT_EQ(*g.arn, "arn:aws:logs:us-east-1:123456789012:log-group:/app/a:*");
    EXPECT_EQ(*g.log_group_arn, *g.arn);
    EXPECT_EQ(*g.log_group_name, "/app/a");
    EXPECT_EQ(*g.log_group_class, "STANDARD");
    EXPECT_EQ(*g.stored_bytes, 0);
    EXPECT_FALSE(g.retention_in_days);
    EXPECT_GT(*g.creation_time, 1'600'000'000'000);
    EXPECT_FALSE(out.next_token);
}

TEST_F(LogsServiceTest, CreateRefusesBadNamesUnsupportedOptionsAndDuplicates) {
    create("/app/a", {{"b", "2"}, {"a", "1"}});
    struct Case {
        model::CreateLogGroupRequest req;
        int status;
        std::string code, message;
    };
    const std::string kNotImpl = "velk does not implement logs:KMS, deletion protection, or non-standard log group classes yet";
    std::vector<Case> cases;
    auto req = [](std::string name) {
        model::CreateLogGroupRequest r;
        r.log_group_name = std::move(name);
        return r;
    };
    cases.push_back({req(""), 400, "InvalidParameterException", "logGroupName must be between 1 and 512 characters"});
    auto long_with_kms = req(std::string(600, 'x'));
    long_with_kms.kms_key_id = "k";
    cases.push_back({long_with_kms, 400, "InvalidParameterException", "logGroupName must be between 1 and 512 characters"});
    auto kms = req("k");
    kms.kms_key_id = "";
    cases.push_back({kms, 501, "NotImplemented", kNotImpl});
    auto protect = req("p");
    protect.deletion_protection_enabled = true;
    cases.push_back({protect, 501, "NotImplemented", kNotImpl});
    auto lower = req("c");
    lower.log_group_class = "standard";
    cases.push_back({lower, 501, "NotImplemented", kNotImpl});
    cases.push_back({req("/app/a"), 400, "ResourceAlreadyExistsException", "Log group /app/a already exists"});
    for (auto& c : cases) {
        auto r = service::create_log_group(*logs, ctx, c.req);
        ASSERT_FALSE(r) << c.req.log_group_name;
        expect_error(r.error(), c.status, c.code, c.message);
    }
    // The failed duplicate left the first group's tags alone; the refused
    // ones created nothing.
    model::ListTagsForResourceRequest lt{"/app/a"};
    EXPECT_EQ(service::list_tags_for_resource(*logs, ctx, lt)->tags, (rules::Tags{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(describe().log_groups.size(), 1u);

    auto ok = req("s");
    ok.log_group_class = "STANDARD";
    ok.deletion_protection_enabled = false;
    EXPECT_TRUE(service::create_log_group(*logs, ctx, ok));
}

TEST_F(LogsServiceTest, GroupsAreKeyedByAccountAndRegion) {
    create("g");
    auto other = ctx;
    other.region = "eu-west-1";
    model::CreateLogGroupRequest req;
    req.log_group_name = "g";
    EXPECT_TRUE(service::create_log_group(*logs, other, req));
    other.account_id = "999999999999";
    EXPECT_TRUE(service::create_log_group(*logs, other, req));
    EXPECT_EQ(describe().log_groups.size(), 1u);
    create("G");  // names differ in case: another group
    EXPECT_EQ(describe().log_groups.size(), 2u);
}

TEST_F(LogsServiceTest, RetentionIsCheckedBeforeTheGroupAndReported) {
    auto put = [&](const std::string& name, int days) {
        return service::put_retention_policy(*logs, ctx, model::PutRetentionPolicyRequest{name, days});
    };
    auto r = put("missing", 3650);
    ASSERT_FALSE(r);
    expect_error(r.error(), 400, "InvalidParameterException", "Unsupported retentionInDays value");
    r = put("missing", 30);
    ASSERT_FALSE(r);
    expect_error(r.error(), 400, "ResourceNotFoundException", "Log group missing does not exist");

    create("g");
    ASSERT_TRUE(put("g", 3653));
    ASSERT_TRUE(put("g", 3653));
    EXPECT_EQ(describe().log_groups[0].retention_in_days, 3653);
    ASSERT_TRUE(service::delete_retention_policy(*logs, ctx, {"g"}));
    ASSERT_TRUE(service::delete_retention_policy(*logs, ctx, {"g"}));
    EXPECT_FALSE(describe().log_groups[0].retention_in_days);
    auto d = service::delete_retention_policy(*logs, ctx, {"nope"});
    ASSERT_FALSE(d);
    expect_error(d.error(), 400, "ResourceNotFoundException", "Log group nope does not exist");
}

TEST_F(LogsServiceTest, DescribePagesByPositionInByteOrder) {
    for (int i = 0; i < 120; ++i) create(fmt::format("g{:03}", i));
    struct Case {
        std::optional<std::string> token;
        std::size_t count;
        std::optional<std::string> next;
        std::string first;
    };
    const Case cases[] = {
        {std::nullopt, 50, "50", "g000"}, {"50", 50, "100", "g050"}, {"+50", 50, "100", "g050"},
        {"100", 20, std::nullopt, "g100"}, {"120", 0, std::nullopt, ""}, {"500", 0, std::nullopt, ""},
        {"18446744073709551615", 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        model::DescribeLogGroupsRequest req;
        req.next_token = c.token;
        auto out = describe(req);
        ASSERT_EQ(out.log_groups.size(), c.count) << c.token.value_or("-");
        EXPECT_EQ(out.next_token, c.next);
        if (c.count) {
            EXPECT_EQ(*out.log_groups[0].log_group_name, c.first);
        }
    }
    for (std::string bad : {"-1", "5a", " 50", "", "18446744073709551616"}) {
        model::DescribeLogGroupsRequest req;
        req.next_token = bad;
        auto r = service::describe_log_groups(*logs, ctx, req);
        ASSERT_FALSE(r) << bad;
        expect_error(r.error(), 400, "InvalidParameterException", "Invalid nextToken");
    }
}

TEST_F(LogsServiceTest, DescribeChecksItsOptionsInOrder) {
    struct Case {
        model::DescribeLogGroupsRequest req;
        int status;
        std::string message;
    };
    std::vector<Case> cases;
    model::DescribeLogGroupsRequest r;
    r.limit = 0;
    cases.push_back({r, 400, "limit must be between 1 and 50"});
    r.limit = 51;
    cases.push_back({r, 400, "limit must be between 1 and 50"});
    r.log_group_name_pattern = "x";  // the 501 comes before the limit
    cases.push_back({r, 501, "velk does not implement logs:linked-account and pattern log group searches yet"});
    r = {};
    r.include_linked_accounts = true;
    cases.push_back({r, 501, "velk does not implement logs:linked-account and pattern log group searches yet"});
    r = {};
    r.log_group_identifiers = {"a"};
    cases.push_back({r, 501, "velk does not implement logs:linked-account and pattern log group searches yet"});
    r = {};
    r.log_group_class = "INFREQUENT_ACCESS";
    cases.push_back({r, 400, "Only STANDARD log groups are supported"});
    for (auto& c : cases) {
        auto out = service::describe_log_groups(*logs, ctx, c.req);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().status, c.status);
        EXPECT_EQ(out.error().message, c.message);
    }
    r = {};
    r.include_linked_accounts = false;
    r.log_group_class = "STANDARD";
    EXPECT_TRUE(service::describe_log_groups(*logs, ctx, r));
}

TEST_F(LogsServiceTest, DescribePrefixIsCaseSensitiveAndNamesSortByBytes) {
    for (auto n : {"a", "B", "/x", "A", "/aws/lambda/f", "/AWS/lambda/g", "\xC3\xA9t\xC3\xA9"}) create(n);
    auto names = [&](std::optional<std::string> prefix) {
        model::DescribeLogGroupsRequest req;
        req.log_group_name_prefix = std::move(prefix);
        std::vector<std::string> out;
        for (auto& g : describe(req).log_groups) out.push_back(*g.log_group_name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(std::nullopt), (V{"/AWS/lambda/g", "/aws/lambda/f", "/x", "A", "B", "a", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(names(""), names(std::nullopt));
    EXPECT_EQ(names("/aws/lambda/"), (V{"/aws/lambda/f"}));
    EXPECT_EQ(names("\xC3\xA9"), (V{"\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(names("b"), V{});
}

TEST_F(LogsServiceTest, DeleteTakesTheEventsAlongAndASecondDeleteFails) {
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r1", "old\n"));
    ASSERT_TRUE(service::delete_log_group(*logs, ctx, {"/aws/lambda/fn"}));
    auto again = service::delete_log_group(*logs, ctx, {"/aws/lambda/fn"});
    ASSERT_FALSE(again);
    expect_error(again.error(), 400, "ResourceNotFoundException", "Log group /aws/lambda/fn does not exist");
    create("/aws/lambda/fn");
    auto out = filter(group("/aws/lambda/fn"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->events.empty());
    EXPECT_TRUE(out->searched_log_streams.empty());
}

TEST_F(LogsServiceTest, IdentifiersResolveToGroupsOfThisAccountAndRegion) {
    struct Case {
        std::string id;
        std::optional<std::string> name;  // none: refused
    };
    const std::string arn = "arn:aws:logs:us-east-1:123456789012:log-group:";
    const Case cases[] = {
        {arn + "app", "app"},
        {arn + "app:*", "app"},
        {arn + "app:*:*", "app:*"},
        {arn + ":*", ""},
        {arn + "*", "*"},
        {"app", "app"},
        {"app:x", "app:x"},
        {"arn:aws-cn:logs:us-east-1:123456789012:log-group:app", "app"},
        {"arn:aws:logs:us-east-1:999999999999:log-group:app", std::nullopt},
        {"arn:aws:logs:eu-west-1:123456789012:log-group:app", std::nullopt},
        {"arn:aws:logs:us-east-1:123456789012:log-stream:x", std::nullopt},
        {"app:log-group:x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = service::parse_log_group_arn(ctx, std::nullopt, c.id);
        if (c.name) {
            ASSERT_TRUE(r) << c.id << ": " << r.error().display();
            EXPECT_EQ(*r, *c.name) << c.id;
        } else {
            ASSERT_FALSE(r) << c.id;
            expect_error(r.error(), 400, "ResourceNotFoundException", "Log group does not exist");
        }
    }
    // A name wins over any identifier; neither is a missing parameter.
    EXPECT_EQ(*service::parse_log_group_arn(ctx, "n", "arn:bad"), "n");
    auto none = service::parse_log_group_arn(ctx, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    expect_error(none.error(), 400, "MissingParameter", "The request must contain the parameter logGroupName.");
}

TEST_F(LogsServiceTest, TagsMergeRemoveAndListByArnOrName) {
    create("app", {{"a", "0"}, {"b", "2"}});
    const std::string arn = "arn:aws:logs:us-east-1:123456789012:log-group:app:*";
    ASSERT_TRUE(service::tag_resource(*logs, ctx, {arn, {{"a", "1"}}}));
    EXPECT_EQ(service::list_tags_for_resource(*logs, ctx, {arn})->tags, (rules::Tags{{"a", "1"}, {"b", "2"}}));
    ASSERT_TRUE(service::untag_resource(*logs, ctx, {"app", {"b", "c", "b"}}));
    EXPECT_EQ(service::list_tags_for_resource(*logs, ctx, {"app"})->tags, (rules::Tags{{"a", "1"}}));
    ASSERT_TRUE(service::untag_resource(*logs, ctx, {arn, {"a"}}));
    EXPECT_TRUE(service::list_tags_for_resource(*logs, ctx, {arn})->tags.empty());
    rules::Tags many;
    for (int i = 0; i < 300; ++i) many["aws:" + std::to_string(i)] = "v";
    ASSERT_TRUE(service::tag_resource(*logs, ctx, {arn, many}));
    EXPECT_EQ(service::list_tags_for_resource(*logs, ctx, {arn})->tags.size(), 300u);

    const std::string missing = "arn:aws:logs:us-east-1:123456789012:log-group:gone";
    auto t = service::tag_resource(*logs, ctx, {missing, {{"a", "1"}}});
    ASSERT_FALSE(t);
    expect_error(t.error(), 400, "ResourceNotFoundException", "Log group gone does not exist");
    auto l = service::list_tags_for_resource(*logs, ctx, {missing});
    ASSERT_FALSE(l);
    expect_error(l.error(), 400, "ResourceNotFoundException", "Log group gone does not exist");
}

TEST_F(LogsServiceTest, DeliveryCreatesTheFunctionGroupAndStoresOneEventPerLine) {
    const std::int64_t t = 1741478400000;  // 2025-03-09T00:00:00Z
    ASSERT_TRUE(service::deliver_lambda_logs_at(*logs, kFn, "r", "a\nb\n", t));
    auto out = filter(group("/aws/lambda/fn"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->events.size(), 2u);
    EXPECT_EQ(*out->events[0].message, "a");
    EXPECT_EQ(*out->events[1].message, "b");
    EXPECT_EQ(*out->events[0].timestamp, t);
    EXPECT_EQ(*out->events[1].timestamp, t + 1);
    EXPECT_EQ(*out->events[1].ingestion_time, t);
    EXPECT_EQ(*out->events[0].log_stream_name, "2025/03/09/[$LATEST]r");
    EXPECT_LT(std::stoll(*out->events[0].event_id), std::stoll(*out->events[1].event_id));
    ASSERT_EQ(out->searched_log_streams.size(), 1u);
    EXPECT_EQ(*out->searched_log_streams[0].log_stream_name, "2025/03/09/[$LATEST]r");
    EXPECT_TRUE(*out->searched_log_streams[0].searched_completely);
    auto g = describe().log_groups.at(0);
    EXPECT_EQ(*g.stored_bytes, 2);
    EXPECT_EQ(*g.creation_time, t);
}

TEST_F(LogsServiceTest, DeliveryIntoAnExistingGroupKeepsItsSettingsAndCountsBytes) {
    create("/aws/lambda/fn", {{"team", "x"}});
    ASSERT_TRUE(service::put_retention_policy(*logs, ctx, {"/aws/lambda/fn", 7}));
    auto before = describe().log_groups.at(0);
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", "\xC3\xA9"));         // 2 bytes
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", "h\xC3\xA9llo\r\n"));  // 6 bytes
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", ""));
    auto after = describe().log_groups.at(0);
    EXPECT_EQ(*after.stored_bytes, 8);
    EXPECT_EQ(after.creation_time, before.creation_time);
    EXPECT_EQ(after.retention_in_days, 7);
    EXPECT_EQ(service::list_tags_for_resource(*logs, ctx, {"/aws/lambda/fn"})->tags, (rules::Tags{{"team", "x"}}));
    EXPECT_EQ(messages(*filter(group("/aws/lambda/fn"))), (std::vector<std::string>{"\xC3\xA9", "h\xC3\xA9llo"}));
}

TEST_F(LogsServiceTest, DeliveryRefusesOtherArnsAndWritesNothing) {
    for (std::string arn : {"arn:aws:lambda:us-east-1:123456789012:function", "arn:aws:sqs:us-east-1:1:function:f",
                            "arn:aws:lambda:us-east-1"}) {
        auto r = service::deliver_lambda_logs(*logs, arn, "r", "x\n");
        ASSERT_FALSE(r) << arn;
        EXPECT_EQ(r.error().status, 500);
        EXPECT_EQ(r.error().code, "InternalFailure");
        EXPECT_EQ(r.error().message, "invalid Lambda function ARN for log delivery");
        EXPECT_FALSE(r.error().sender);
    }
    EXPECT_TRUE(describe().log_groups.empty());
    // Empty output still makes the group; a qualified ARN names its own group.
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", ""));
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, std::string(kFn) + ":prod", "r", "x"));
    model::DescribeLogGroupsRequest req;
    auto groups = describe(req).log_groups;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(*groups[0].log_group_name, "/aws/lambda/fn");
    EXPECT_EQ(*groups[1].log_group_name, "/aws/lambda/fn:prod");
}

TEST_F(LogsServiceTest, FilterByTimeStreamAndPattern) {
    const std::int64_t t = 1'000'000;
    ASSERT_TRUE(service::deliver_lambda_logs_at(*logs, kFn, "s1", "ERROR one\nerror two\nERROR WARN\n", t));
    ASSERT_TRUE(service::deliver_lambda_logs_at(*logs, kFn, "s2", "x ERROR\nERROR  WARN\n", t));
    const std::string s1 = "1970/01/01/[$LATEST]s1", s2 = "1970/01/01/[$LATEST]s2";
    using V = std::vector<std::string>;
    struct Case {
        std::string what;
        model::FilterLogEventsRequest req;
        V expect;
    };
    std::vector<Case> cases;
    auto base = group("/aws/lambda/fn");
    // Equal timestamps keep storage order: s1 line 0, s2 line 0, then line 1s.
    cases.push_back({"all", base, V{"ERROR one", "x ERROR", "error two", "ERROR  WARN", "ERROR WARN"}});
    auto r = base;
    r.start_time = t + 1;
    cases.push_back({"start inclusive", r, V{"error two", "ERROR  WARN", "ERROR WARN"}});
    r = base;
    r.end_time = t + 1;
    cases.push_back({"end exclusive", r, V{"ERROR one", "x ERROR"}});
    r.start_time = t + 1;
    cases.push_back({"empty range", r, V{}});
    r = base;
    r.filter_pattern = "ERROR";
    cases.push_back({"pattern", r, V{"ERROR one", "x ERROR", "ERROR  WARN", "ERROR WARN"}});
    r.filter_pattern = "\"ERROR WARN\"";
    cases.push_back({"quoted pattern with blank", r, V{"ERROR WARN"}});
    r.filter_pattern = "\"\"";
    cases.push_back({"only quotes", r, V{"ERROR one", "x ERROR", "error two", "ERROR  WARN", "ERROR WARN"}});
    r = base;
    r.log_stream_names = {s2};
    r.log_stream_name_prefix = "nothing";
    cases.push_back({"list wins over prefix", r, V{"x ERROR", "ERROR  WARN"}});
    r.log_stream_names = {};
    r.log_stream_name_prefix = s1;
    cases.push_back({"prefix", r, V{"ERROR one", "error two", "ERROR WARN"}});
    r.log_stream_name_prefix = "1970/01/01/[$latest]";
    cases.push_back({"prefix is case-sensitive", r, V{}});
    r = base;
    r.log_group_name.reset();
    r.log_group_identifier = "arn:aws:logs:us-east-1:123456789012:log-group:/aws/lambda/fn:*";
    r.interleaved = true;
    r.unmask = true;
    r.end_time = t + 1;
    cases.push_back({"by arn", r, V{"ERROR one", "x ERROR"}});
    r.log_group_name = "/aws/lambda/fn";
    r.log_group_identifier = "arn:garbage:log-group:";
    cases.push_back({"name wins over identifier", r, V{"ERROR one", "x ERROR"}});
    for (auto& c : cases) {
        auto out = filter(c.req);
        ASSERT_TRUE(out) << c.what << ": " << out.error().display();
        EXPECT_EQ(messages(*out), c.expect) << c.what;
    }
}

TEST_F(LogsServiceTest, FilterPagesAtTenThousand) {
    std::string text;
    for (int i = 0; i < 25000; ++i) text += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", text));
    struct Case {
        std::optional<std::string> token;
        std::optional<std::int32_t> limit;
        std::size_t count;
        std::optional<std::string> next;
        std::string first;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 10000, "10000", "line 0"},
        {"10000", std::nullopt, 10000, "20000", "line 10000"},
        {"20000", std::nullopt, 5000, std::nullopt, "line 20000"},
        {"25000", std::nullopt, 0, std::nullopt, ""},
        {"99999", std::nullopt, 0, std::nullopt, ""},
        {"18446744073709551615", std::nullopt, 0, std::nullopt, ""},
        {"+3", 2, 2, "5", "line 3"},
        {"24990", 10, 10, std::nullopt, "line 24990"},
    };
    for (const auto& c : cases) {
        auto req = group("/aws/lambda/fn");
        req.next_token = c.token;
        req.limit = c.limit;
        auto out = filter(req);
        ASSERT_TRUE(out) << out.error().display();
        ASSERT_EQ(out->events.size(), c.count) << c.token.value_or("-");
        EXPECT_EQ(out->next_token, c.next) << c.token.value_or("-");
        if (c.count) {
            EXPECT_EQ(*out->events[0].message, c.first);
        }
        EXPECT_EQ(out->searched_log_streams.size(), c.count ? 1u : 0u);
    }
    // A pattern that keeps more than a page.
    auto req = group("/aws/lambda/fn");
    req.filter_pattern = "line 1";  // 1, 10-19, 100-199, 1000-1999, 10000-19999: 11111 lines
    auto out = filter(req);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->events.size(), 10000u);
    EXPECT_EQ(out->next_token, "10000");
    // Exactly a full page: no token.
    req.filter_pattern = "line 2";  // 2, 20-29, 200-299, 2000-2999, 20000-24999: 6111 lines
    out = filter(req);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->events.size(), 6111u);
    EXPECT_FALSE(out->next_token);
    req.filter_pattern.reset();
    req.start_time = 0;
    req.end_time = *filter(group("/aws/lambda/fn"))->events[0].timestamp + 10000;
    out = filter(req);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->events.size(), 10000u);
    EXPECT_FALSE(out->next_token);
}

TEST_F(LogsServiceTest, FilterErrorsComeInOrder) {
    create("g");
    struct Case {
        model::FilterLogEventsRequest req;
        std::string code, message;
    };
    std::vector<Case> cases;
    auto r = group("missing");
    r.limit = 0;
    r.next_token = "bad";
    cases.push_back({r, "ResourceNotFoundException", "Log group missing does not exist"});
    r.log_group_name = "g";
    cases.push_back({r, "InvalidParameterException", "limit must be between 1 and 10000"});
    r.limit = 10001;
    cases.push_back({r, "InvalidParameterException", "limit must be between 1 and 10000"});
    for (std::string bad : {"-5", "1.5", "", "18446744073709551616"}) {
        r.limit = 10000;
        r.next_token = bad;
        cases.push_back({r, "InvalidParameterException", "Invalid nextToken"});
    }
    cases.push_back({model::FilterLogEventsRequest{}, "MissingParameter",
                     "The request must contain the parameter logGroupName."});
    for (auto& c : cases) {
        auto out = filter(c.req);
        ASSERT_FALSE(out) << c.message;
        EXPECT_EQ(out.error().code, c.code);
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_EQ(out.error().status, 400);
    }
}

TEST_F(LogsServiceTest, ResetEmptiesBothTablesButIdsKeepGrowing) {
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", "a\nb\n"));
    auto before = filter(group("/aws/lambda/fn"));
    ASSERT_TRUE(before);
    auto last_id = std::stoll(*before->events.back().event_id);
    ASSERT_TRUE(logs->reset());
    ASSERT_TRUE(logs->reset());
    EXPECT_TRUE(describe().log_groups.empty());
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", "c\n"));
    auto after = filter(group("/aws/lambda/fn"));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->events.size(), 1u);
    EXPECT_GT(std::stoll(*after->events[0].event_id), last_id);
}

TEST_F(LogsServiceTest, AFailedWriteLeavesNoTraceAndTheNextOneIsServed) {
    // A body that fails half-way (after its first statement) is rolled back.
    storage::GroupKey key{"123456789012", "us-east-1", "half"};
    auto r = logs->db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        if (auto w = storage::insert_log_group(db, key, 1, "{}"); !w) return w;
        return core::fail(core::error::storage_error("boom"));
    });
    ASSERT_FALSE(r);
    // A body that throws is rolled back too, and the database stays usable.
    EXPECT_THROW(logs->db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        if (auto w = storage::insert_log_group(db, key, 1, "{}"); !w) return w;
        throw std::runtime_error("fault");
    }),
                 std::runtime_error);
    EXPECT_TRUE(describe().log_groups.empty());
    create("half");
    EXPECT_EQ(describe().log_groups.size(), 1u);
}

TEST_F(LogsServiceTest, PatternMatchesBytesWhateverTheMessageEncoding) {
    // Lambda output is not always UTF-8; the text is found wherever its bytes are.
    const std::string lines = std::string("\xff\xfe" "ERROR a\n") + "\xc3" "ERROR b\n" + "\xe2\x82\xac" "ERROR c\n" +
                              std::string("x\0ERROR d\n", 10) + "error e\n";
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "r", lines));
    auto req = group("/aws/lambda/fn");
    req.filter_pattern = "ERROR";
    auto out = filter(req);
    ASSERT_TRUE(out);
    EXPECT_EQ(messages(*out), (std::vector<std::string>{std::string("\xff\xfe" "ERROR a"), "\xc3" "ERROR b",
                                                        "\xe2\x82\xac" "ERROR c", std::string("x\0ERROR d", 9)}));
    req.filter_pattern = "\xe2\x82\xac" "E";
    EXPECT_EQ(filter(req)->events.size(), 1u);
}

TEST_F(LogsServiceTest, DeliveryAndCreationReadTheProcessClock) {
    core::clock::ManualClock clock(1741564799999);  // 2025-03-09T23:59:59.999Z
    ASSERT_TRUE(service::deliver_lambda_logs(*logs, kFn, "late", "a\nb\n"));
    create("made");
    auto out = filter(group("/aws/lambda/fn"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->events.size(), 2u);
    // One reading for the whole delivery: the second line is a millisecond
    // later but keeps the stream of the day the delivery began.
    EXPECT_EQ(*out->events[1].timestamp, 1741564800000);
    EXPECT_EQ(*out->events[1].log_stream_name, "2025/03/09/[$LATEST]late");
    for (const auto& g : describe().log_groups) EXPECT_EQ(*g.creation_time, 1741564799999) << *g.log_group_name;
}

}  // namespace
