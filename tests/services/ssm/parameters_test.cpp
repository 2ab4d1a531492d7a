// The Parameter Store operations called directly over an in-memory store:
// reserved names, selectors, filters and the path rule, NextToken offsets,
// label rules, the 100-version cap, and the faults mended against the
// original behaviour (opaque SecureStrings, storage faults in GetParameters,
// tags of DeleteParameters, a failed request leaving the service usable).
#include "services/ssm/parameters.h"

#include "core/clock.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "services/ssm/generated_shapes.h"
#include "services/ssm/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velk;
using namespace velk::ssm;
namespace ps = velk::ssm::parameters;

class SsmTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = SsmService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        ssm = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    core::Result<model::PutParameterResult> put(const std::string& name, const std::string& value,
                                                std::optional<std::string> type = "String", bool overwrite = false,
                                                std::vector<model::Tag> tags = {}) {
        model::PutParameterRequest req;
        req.name = name;
        req.value = value;
        req.type = std::move(type);
        if (overwrite) req.overwrite = true;
        req.tags = std::move(tags);
        return ps::put_parameter(*ssm, ctx, std::move(req));
    }

    core::Result<model::GetParameterResult> get(const std::string& name, bool decrypt = false) {
        model::GetParameterRequest req;
        req.name = name;
        if (decrypt) req.with_decryption = true;
        return ps::get_parameter(*ssm, ctx, std::move(req));
    }

    void label(const std::string& name, std::vector<std::string> labels, std::optional<std::int64_t> version) {
        model::LabelParameterVersionRequest req;
        req.name = name;
        req.labels = std::move(labels);
        req.parameter_version = version;
        auto r = ps::label_parameter_version(*ssm, ctx, std::move(req));
        ASSERT_TRUE(r) << r.error().display();
    }

    std::vector<std::string> tag_keys(const std::string& name) {
        model::ListTagsForResourceRequest req;
        req.resource_type = "Parameter";
        req.resource_id = name;
        auto r = ps::list_tags_for_resource(*ssm, ctx, std::move(req));
        std::vector<std::string> keys;
        if (!r) return {"<" + r.error().code + ">"};
        for (const auto& t : r->tag_list) keys.push_back(t.key + "=" + t.value);
        return keys;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<SsmService> ssm;
    core::RequestContext ctx;
};

TEST(SsmNames, ReservedNames) {
    struct Case {
        const char* name;
        const char* code;  // "" when the name may be written
        bool long_text = false;
    } cases[] = {
        {"/aws/x", "AccessDeniedException"},   {"/AWS/x", "AccessDeniedException"},
        {"/awsome/x", "AccessDeniedException"}, {"/aws", "ValidationException"},
        {"awsfoo", "ValidationException"},      {"/ssm/a/b", "ValidationException", true},
        {"aws/x/y", "ValidationException", true}, {"//aws/x/y", "ValidationException", true},
        {"/app/aws", ""},                       {"aw", ""},
        {"", ""},                               {"/ss/m", ""},
    };
    for (const auto& c : cases) {
        auto e = ps::reserved_name_error(c.name);
        if (std::string(c.code).empty()) {
            EXPECT_FALSE(e) << c.name;
            continue;
        }
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->code, c.code) << c.name;
        if (e->code == "AccessDeniedException") {
            EXPECT_EQ(e->message, std::string("No access to reserved parameter name: ") + c.name + ".");
        } else if (c.long_text) {
            EXPECT_TRUE(e->message.starts_with("Parameter name: can't be prefixed with \"ssm\" (case-insensitive). If"))
                << c.name;
        } else {
            EXPECT_EQ(e->message, "Parameter name: can't be prefixed with \"aws\" or \"ssm\" (case-insensitive).")
                << c.name;
        }
    }
}

TEST(SsmNames, Arns) {
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "cn-north-1";
    EXPECT_EQ(ps::parameter_arn(ctx, "/app/key"), "arn:aws-cn:ssm:cn-north-1:123456789012:parameter/app/key");
    ctx.region = "cn";
    EXPECT_EQ(ps::parameter_arn(ctx, "app/key"), "arn:aws:ssm:cn:123456789012:parameter/app/key");
    EXPECT_EQ(ps::parameter_arn(ctx, ""), "arn:aws:ssm:cn:123456789012:parameter/");
}

TEST(SsmPaging, NextTokens) {
    struct Case {
        std::optional<std::string> token;
        std::size_t total, size;
        bool ok;
        std::size_t offset = 0, count = 0;
        std::optional<std::string> next{};
    } cases[] = {
        {std::nullopt, 25, 10, true, 0, 10, "10"},
        {"", 25, 10, true, 0, 10, "10"},
        {"20", 25, 10, true, 20, 5, std::nullopt},
        {"10", 20, 10, true, 10, 10, "20"},
        {"20", 20, 10, true, 20, 0, std::nullopt},
        {" 10\t", 25, 10, true, 10, 10, "20"},
        {"\xe3\x80\x80+10\xc2\xa0", 25, 10, true, 10, 10, "20"},
        {"+10", 25, 10, true, 10, 10, "20"},
        {"99", 25, 10, true, 25, 0, std::nullopt},
        {"18446744073709551615", 25, 10, true, 25, 0, std::nullopt},
        {"-1", 25, 10, false}, {"1.5", 25, 10, false}, {"abc", 25, 10, false}, {"+", 25, 10, false},
        {"-", 25, 10, false},  {"18446744073709551616", 25, 10, false},     {" ", 25, 10, false},
        {"1 0", 25, 10, false},
    };
    for (const auto& c : cases) {
        auto p = ps::next_token_decode(c.total, c.token, c.size);
        ASSERT_EQ(p.has_value(), c.ok) << c.token.value_or("<none>");
        if (!c.ok) {
            EXPECT_EQ(p.error().code, "InvalidNextToken");
            EXPECT_EQ(p.error().message, "The specified token is not valid");
            continue;
        }
        EXPECT_EQ(p->offset, c.offset) << *c.token;
        EXPECT_EQ(p->count, c.count) << c.token.value_or("<none>");
        EXPECT_EQ(p->next_token, c.next) << c.token.value_or("<none>");
    }
}

TEST(SsmFilters, KeysOptionsAndThePathRule) {
    StoredParameter foo;
    foo.name = "foo";
    foo.type = "SecureString";
    foo.tier = "Standard";
    foo.data_type = "text";
    foo.key_id = "alias/aws/ssm";
    foo.labels = {"release"};
    StoredParameter ab = foo;
    ab.name = "/a/b";
    ab.type = "String";
    ab.key_id.reset();
    ab.labels.clear();
    const ps::Tags env = {{"env", "prod"}};
    const ps::Tags none;
    using V = std::vector<std::string>;
    struct Case {
        const StoredParameter* p;
        const ps::Tags* tags;
        const char* key;
        const char* option;
        V values;
        bool match;
    } cases[] = {
        {&foo, &none, "Name", "Equals", {"foo"}, true},
        {&foo, &none, "Name", "Equals", {"/foo"}, true},
        {&foo, &none, "Name", "BeginsWith", {"/fo"}, true},
        {&foo, &none, "Name", "Contains", {"/f"}, false},
        {&foo, &none, "Name", "Contains", {""}, true},
        {&foo, &none, "name", "Equals", {"nothing"}, true},
        {&foo, &none, "Id", "Equals", {"nothing"}, true},
        {&foo, &none, "Type", "equals", {"SecureString"}, true},
        {&foo, &none, "Type", "whatever", {"Secure"}, false},
        {&ab, &none, "Type", "Equals", {}, true},
        {&foo, &none, "KeyId", "Equals", {}, true},
        {&ab, &none, "KeyId", "Equals", {}, false},
        {&foo, &none, "Label", "BeginsWith", {"rel"}, true},
        {&ab, &none, "Label", "BeginsWith", {"rel"}, false},
        {&foo, &env, "tag:env", "Equals", {}, true},
        {&foo, &env, "tag:env", "Equals", {"prod"}, true},
        {&foo, &env, "tag:env", "Equals", {"dev"}, false},
        {&foo, &none, "tag:env", "Equals", {}, false},
        {&foo, &env, "tag-key", "Equals", {"env"}, true},
        {&foo, &none, "tag-key", "Equals", {}, false},
        {&foo, &none, "Path", "OneLevel", {}, false},
        {&foo, &none, "Path", "OneLevel", {"/"}, true},
        {&ab, &none, "Path", "OneLevel", {"/"}, false},
        {&ab, &none, "Path", "Recursive", {"/"}, true},
        {&ab, &none, "Path", "OneLevel", {"a"}, true},
        {&ab, &none, "Path", "OneLevel", {"/a//"}, true},
        {&ab, &none, "Path", "OneLevel", {"/a/b"}, false},
        {&ab, &none, "Path", "Recursive", {"/x", "/a"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ps::match_parameter_filter(*c.p, *c.tags, c.key, c.option, c.values), c.match)
            << c.p->name << " " << c.key << " " << c.option << " " << (c.values.empty() ? "" : c.values[0]);
}

TEST(SsmLabels, Verdicts) {
    struct Case {
        std::string label;
        ps::LabelVerdict verdict;
    } cases[] = {
        {"prod", ps::LabelVerdict::valid},        {"AWS-x", ps::LabelVerdict::valid},
        {"SSM-x", ps::LabelVerdict::valid},       {"aws", ps::LabelVerdict::refused},
        {"awsfoo", ps::LabelVerdict::refused},    {"ssm-x", ps::LabelVerdict::refused},
        {"aw", ps::LabelVerdict::valid},          {"1abc", ps::LabelVerdict::refused},
        {"my label", ps::LabelVerdict::refused},  {"caf\xc3\xa9", ps::LabelVerdict::refused},
        {"", ps::LabelVerdict::bad_size},         {std::string(100, 'a'), ps::LabelVerdict::valid},
        {std::string(101, 'a'), ps::LabelVerdict::bad_size},
        {"1" + std::string(100, 'a'), ps::LabelVerdict::refused},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::classify_label(c.label), c.verdict) << c.label;
}

TEST_F(SsmTest, SelectorsResolveVersionsLabelsAndArns) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(put("app", "v" + std::to_string(i + 1), "String", i > 0));
    label("app", {"prod"}, 2);
    ASSERT_TRUE(put("/app/key", "slash"));
    ASSERT_TRUE(put("app/key", "bare"));
    ASSERT_TRUE(put("other/key", "bare-only"));
    ASSERT_TRUE(put("a:b", "colon"));
    struct Case {
        const char* selector;
        const char* value;  // the value found, or the error code
    } cases[] = {
        {"app", "v3"},
        {"app:1", "v1"},
        {"app:prod", "v2"},
        {"app:0", "ParameterVersionNotFound"},
        {"app:4", "ParameterVersionNotFound"},
        {"app:", "ParameterVersionNotFound"},
        {"app:99999999999999999999", "ParameterVersionNotFound"},
        {"app:test", "ParameterNotFound"},
        {"app:1:2", "ParameterNotFound"},
        {"a:b", "ParameterNotFound"},
        {"arn:aws:ssm:us-east-1:123456789012:parameter/app/key", "slash"},
        {"arn:aws-cn:ssm:eu-west-1:000000000000:parameter/app/key", "slash"},
        {"arn:aws:ssm:us-east-1:123456789012:parameter/other/key", "bare-only"},
        {"arn:aws:ssm:us-east-1:123456789012:parameter/app:2", "v2"},
        {"arn:aws:ssm:us-east-1:123456789012:nothing", "ParameterNotFound"},
    };
    for (const auto& c : cases) {
        auto r = get(c.selector);
        if (r) {
            EXPECT_EQ(r->parameter->value, c.value) << c.selector;
        } else {
            EXPECT_EQ(r.error().code, c.value) << c.selector;
        }
    }
    auto r = get("app:0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Systems Manager could not find version 0 of app. Verify the version and try again.");
    r = get("app:");
    EXPECT_EQ(r.error().message, "Systems Manager could not find version  of app. Verify the version and try again.");
    r = get("app:test");
    EXPECT_EQ(r.error().message, "Parameter app:test not found.");

    // The name with a colon stays listed in its history.
    model::GetParameterHistoryRequest h;
    h.name = "a:b";
    auto hist = ps::get_parameter_history(*ssm, ctx, h);
    ASSERT_TRUE(hist) << hist.error().display();
    EXPECT_EQ(hist->parameters.size(), 1u);
}

TEST_F(SsmTest, PutInheritsColumnsAndKeepsDatesIncreasing) {
    core::clock::ManualClock clock(1'700'000'000'000);
    model::PutParameterRequest first;
    first.name = "/s";
    first.value = "abc";
    first.type = "SecureString";
    first.description = "d";
    first.data_type = "aws:ec2:image";
    auto r = ps::put_parameter(*ssm, ctx, first);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->tier, "Standard");
    ASSERT_TRUE(put("/s", "def", std::nullopt, true));
    ASSERT_TRUE(put("/s", "plain", "String", true));
    model::GetParameterHistoryRequest h;
    h.name = "/s";
    h.with_decryption = true;
    auto hist = ps::get_parameter_history(*ssm, ctx, h);
    ASSERT_TRUE(hist);
    ASSERT_EQ(hist->parameters.size(), 3u);
    const auto& v = hist->parameters;
    EXPECT_EQ(v[0].last_modified_date, 1'700'000'000);
    EXPECT_EQ(v[1].last_modified_date, 1'700'000'001);
    EXPECT_EQ(v[2].last_modified_date, 1'700'000'002);
    EXPECT_EQ(v[0].data_type, "aws:ec2:image");
    EXPECT_EQ(v[1].data_type, "text");
    EXPECT_EQ(v[1].type, "SecureString");
    EXPECT_EQ(v[1].value, "def");
    EXPECT_EQ(v[1].description, "d");
    EXPECT_EQ(v[2].type, "String");
    EXPECT_EQ(v[2].key_id, "alias/aws/ssm");
    EXPECT_EQ(v[2].value, "plain");

    auto e = put("/new", "x", std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "A parameter type is required when you create a parameter.");
    e = put("/s", "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, "ParameterAlreadyExists");
    e = put("/t", "x", "string");
    EXPECT_EQ(e.error().message,
              "1 validation error detected: Value 'string' at 'type' failed to satisfy constraint: Member must satisfy "
              "enum value set: [SecureString, StringList, String]");
    e = put("/t", "x", "String", true, {model::Tag{"k", "v"}});
    EXPECT_EQ(e.error().code, "ValidationException");
    EXPECT_TRUE(e.error().message.starts_with("Invalid request: tags and overwrite can't be used together."));
    e = put("/t", "");
    EXPECT_EQ(e.error().message,
              "1 validation error detected: Value '' at 'value' failed to satisfy constraint: Member must have length "
              "greater than or equal to 1.");
}

TEST_F(SsmTest, TheHundredVersionCap) {
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(put("/p", std::to_string(i), "String", i > 1));
    auto r = put("/p", "101", "String", true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->version, 101);
    EXPECT_EQ(get("/p:1").error().code, "ParameterVersionNotFound");
    EXPECT_EQ(get("/p:2")->parameter->value, "2");
    label("/p", {"keep"}, 2);
    r = put("/p", "102", "String", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "ParameterMaxVersionLimitExceeded");
    EXPECT_EQ(r.error().message,
              "You attempted to create a new version of /p by calling the PutParameter API with the overwrite flag. "
              "Version 2, the oldest version, can't be deleted because it has a label associated with it. Move the "
              "label to another version of the parameter, and try again.");
    EXPECT_EQ(get("/p:2")->parameter->value, "2");
    EXPECT_EQ(get("/p")->parameter->version, 101);
}

TEST_F(SsmTest, LabelsMoveAndCount) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(put("/l", "v", "String", i > 0));
    model::LabelParameterVersionRequest req;
    req.name = "/l";
    req.labels = {"prod", "awsx", "1abc", "prod", "awsx"};
    auto r = ps::label_parameter_version(*ssm, ctx, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameter_version, 2);
    EXPECT_EQ(r->invalid_labels, (std::vector<std::string>{"awsx", "1abc", "awsx"}));
    label("/l", {"prod"}, 1);
    EXPECT_EQ(get("/l:prod")->parameter->version, 1);

    req.labels = {"ok", std::string(101, 'x')};
    r = ps::label_parameter_version(*ssm, ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "ValidationException");
    EXPECT_EQ(get("/l:ok").error().code, "ParameterNotFound");

    label("/l", {"a1", "a2", "a3", "a4", "a5", "a6", "a7"}, 1);  // version 1 now carries 8
    req.labels = {"b1", "b2", "b3", "prod"};
    req.parameter_version = 1;
    r = ps::label_parameter_version(*ssm, ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "ParameterVersionLabelLimitExceeded");
    req.labels = {"b1", "b2", "b1", "prod"};
    EXPECT_TRUE(ps::label_parameter_version(*ssm, ctx, req));
    req.parameter_version = 9;
    r = ps::label_parameter_version(*ssm, ctx, req);
    EXPECT_EQ(r.error().message, "Systems Manager could not find version 9 of /l. Verify the version and try again.");

    model::UnlabelParameterVersionRequest un;
    un.name = "/l";
    un.parameter_version = 1;
    un.labels = {"a1", "zz", "a1"};
    auto u = ps::unlabel_parameter_version(*ssm, ctx, un);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->removed_labels, (std::vector<std::string>{"a1", "a1"}));
    EXPECT_EQ(u->invalid_labels, (std::vector<std::string>{"zz"}));
    EXPECT_EQ(get("/l:a1").error().code, "ParameterNotFound");
}

TEST_F(SsmTest, PathsAndPages) {
    for (const char* n : {"/a/b", "/a/b/c", "/ab", "a/d", "/x"}) ASSERT_TRUE(put(n, "v"));
    auto names = [&](const std::string& path, bool recursive) {
        model::GetParametersByPathRequest req;
        req.path = path;
        if (recursive) req.recursive = true;
        auto r = ps::get_parameters_by_path(*ssm, ctx, req);
        std::vector<std::string> out;
        if (!r) return std::vector<std::string>{r.error().code};
        for (const auto& p : r->parameters) out.push_back(*p.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names("/a", false), (V{"/a/b", "a/d"}));
    EXPECT_EQ(names("/a//", false), (V{"/a/b", "a/d"}));
    EXPECT_EQ(names("/a", true), (V{"/a/b", "/a/b/c", "a/d"}));
    EXPECT_EQ(names("/", false), (V{"/ab", "/x"}));
    EXPECT_EQ(names("/", true).size(), 5u);
    EXPECT_EQ(names("a/b", false), (V{"ValidationException"}));

    model::GetParametersByPathRequest bad;
    bad.path = "a";
    bad.max_results = 0;
    auto r = ps::get_parameters_by_path(*ssm, ctx, bad);
    EXPECT_EQ(r.error().message,
              "1 validation error detected: Value '0' at 'maxResults' failed to satisfy constraint: Member must have "
              "value less than or equal to 10");
    bad.max_results = 10;
    r = ps::get_parameters_by_path(*ssm, ctx, bad);
    EXPECT_EQ(r.error().message.size(), 427u);

    model::DescribeParametersRequest d;
    d.max_results = -1;
    auto dr = ps::describe_parameters(*ssm, ctx, d);
    EXPECT_EQ(dr.error().message,
              "1 validation error detected: Value '-1' at 'maxResults' failed to satisfy constraint: Member must have "
              "value less than or equal to 50");
    d.max_results = 2;
    dr = ps::describe_parameters(*ssm, ctx, d);
    ASSERT_TRUE(dr);
    EXPECT_EQ(dr->next_token, "2");
    ASSERT_EQ(dr->parameters.size(), 2u);
    EXPECT_EQ(dr->parameters[0].name, "/a/b");
    EXPECT_EQ(dr->parameters[0].last_modified_user, "N/A");
    EXPECT_FALSE(dr->parameters[0].key_id);
}

// Without WithDecryption a SecureString is shown as a digest that is stable
// per version and carries nothing of the value.
TEST_F(SsmTest, SecureStringsAreOpaqueWithoutDecryption) {
    ASSERT_TRUE(put("/secret", "hunter2", "SecureString"));
    ASSERT_TRUE(put("/twin", "hunter2", "SecureString"));
    ASSERT_TRUE(put("/plain", "kms:alias/aws/ssm:x", "String"));
    auto a = get("/secret");
    auto b = get("/secret");
    ASSERT_TRUE(a && b);
    const std::string shown = *a->parameter->value;
    EXPECT_EQ(shown, *b->parameter->value);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    EXPECT_EQ(shown.find("kms:"), std::string::npos);
    EXPECT_EQ(shown.size(), 44u);  // base64 of 32 bytes
    EXPECT_NE(shown, *get("/twin")->parameter->value);
    EXPECT_EQ(get("/secret", true)->parameter->value, "hunter2");
    EXPECT_EQ(get("/plain")->parameter->value, "kms:alias/aws/ssm:x");

    model::GetParametersRequest many;
    many.names = {"/secret"};
    EXPECT_EQ(ps::get_parameters(*ssm, ctx, many)->parameters[0].value, shown);
    model::GetParametersByPathRequest path;
    path.path = "/";
    EXPECT_EQ(ps::get_parameters_by_path(*ssm, ctx, path)->parameters[1].value, shown);
    model::GetParameterHistoryRequest hist;
    hist.name = "/secret";
    EXPECT_EQ(ps::get_parameter_history(*ssm, ctx, hist)->parameters[0].value, shown);

    // A second service over the same database digests under the same key.
    auto again = SsmService::create(*store);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->digest_key(), ssm->digest_key());
}

TEST_F(SsmTest, GetParametersListsOnlyMissingNamesAsInvalid) {
    ASSERT_TRUE(put("a", "1"));
    model::GetParametersRequest req;
    req.names = {"a", "a", "b", "a:9"};
    auto r = ps::get_parameters(*ssm, ctx, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameters.size(), 1u);
    EXPECT_EQ(r->invalid_parameters, (std::vector<std::string>{"b", "a:9"}));
    req.names.assign(11, "n");
    r = ps::get_parameters(*ssm, ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "1 validation error detected: Value '[n, n, n, n, n, n, n, n, n, n, n]' at 'names' failed to satisfy "
              "constraint: Member must have length less than or equal to 10.");
}

// A storage fault while resolving a name fails the call (500), rather than
// reporting the name as invalid.
TEST_F(SsmTest, GetParametersStorageFaultIsAServerError) {
    ASSERT_TRUE(put("a", "1"));
    auto dropped = ssm->db().with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
        auto r = c.execute("ALTER TABLE parameters RENAME TO parameters_away");
        if (!r) return core::fail(std::move(r.error()));
        return {};
    });
    ASSERT_TRUE(dropped) << dropped.error().display();
    model::GetParametersRequest req;
    req.names = {"a"};
    auto r = ps::get_parameters(*ssm, ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().code, "InternalFailure");
    EXPECT_TRUE(r.error().message.starts_with("storage error: ")) << r.error().message;
}

TEST_F(SsmTest, DeleteParametersTakesTheTagsAlong) {
    ASSERT_TRUE(put("/x", "v", "String", false, {model::Tag{"env", "a"}}));
    ASSERT_TRUE(put("/y", "v", "String", false, {model::Tag{"env", "b"}}));
    model::DeleteParametersRequest del;
    del.names = {"/x", "/missing", "/x"};
    auto r = ps::delete_parameters(*ssm, ctx, del);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deleted_parameters, (std::vector<std::string>{"/x"}));
    EXPECT_EQ(r->invalid_parameters, (std::vector<std::string>{"/missing", "/x"}));
    EXPECT_EQ(tag_keys("/x"), (std::vector<std::string>{"<InvalidResourceId>"}));
    ASSERT_TRUE(put("/x", "again"));
    EXPECT_TRUE(tag_keys("/x").empty());
    EXPECT_EQ(tag_keys("/y"), (std::vector<std::string>{"env=b"}));

    model::DeleteParameterRequest one;
    one.name = "/y";
    ASSERT_TRUE(ps::delete_parameter(*ssm, ctx, one));
    EXPECT_EQ(ps::delete_parameter(*ssm, ctx, one).error().message, "Parameter /y not found.");
}

TEST_F(SsmTest, TagOrderAndResourceChecks) {
    ASSERT_TRUE(put("/t", "v"));
    model::AddTagsToResourceRequest add;
    add.resource_type = "Parameter";
    add.resource_id = "/t";
    add.tags = {{"env", "a"}};
    ASSERT_TRUE(ps::add_tags_to_resource(*ssm, ctx, add));
    add.tags = {{"x", "1"}, {"env", "b"}};
    ASSERT_TRUE(ps::add_tags_to_resource(*ssm, ctx, add));
    EXPECT_EQ(tag_keys("/t"), (std::vector<std::string>{"env=b", "x=1"}));
    model::RemoveTagsFromResourceRequest rm;
    rm.resource_type = "Parameter";
    rm.resource_id = "/t";
    rm.tag_keys = {"env", "nothing"};
    ASSERT_TRUE(ps::remove_tags_from_resource(*ssm, ctx, rm));
    add.tags = {{"env", "c"}};
    ASSERT_TRUE(ps::add_tags_to_resource(*ssm, ctx, add));
    EXPECT_EQ(tag_keys("/t"), (std::vector<std::string>{"x=1", "env=c"}));

    struct Case {
        const char* type;
        const char* id;
        const char* code;
    } cases[] = {{"parameter", "/t", "InvalidResourceType"},
                 {"MaintenanceWindow", "/t", "InvalidResourceId"},
                 {"Parameter", "arn:aws:ssm:us-east-1:123456789012:parameter/t", "InvalidResourceId"}};
    for (const auto& c : cases) {
        add.resource_type = c.type;
        add.resource_id = c.id;
        auto r = ps::add_tags_to_resource(*ssm, ctx, add);
        ASSERT_FALSE(r) << c.type;
        EXPECT_EQ(r.error().code, c.code) << c.type;
    }
}

// A request that fails half way (a storage fault after its first write) or
// faults outright leaves nothing behind and the next request is served.
TEST_F(SsmTest, AFailedRequestLeavesTheServiceUsable) {
    auto trigger = [&](const char* sql) {
        return ssm->db().with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
            auto r = c.execute(sql);
            if (!r) return core::fail(std::move(r.error()));
            return {};
        });
    };
    ASSERT_TRUE(trigger("CREATE TRIGGER no_tags BEFORE INSERT ON resource_tags BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto r = put("/half", "v", "String", false, {model::Tag{"k", "v"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(get("/half").error().code, "ParameterNotFound");  // the version insert was rolled back

    EXPECT_THROW(ssm->db().with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
        (void)c.execute("DELETE FROM parameters");
        throw std::runtime_error("fault");
    }),
                 std::runtime_error);
    ASSERT_TRUE(trigger("DROP TRIGGER no_tags"));
    ASSERT_TRUE(put("/half", "v", "String", false, {model::Tag{"k", "v"}}));
    EXPECT_EQ(get("/half")->parameter->value, "v");
}

TEST_F(SsmTest, ResetEmptiesBothTables) {
    ASSERT_TRUE(put("/r", "v", "String", false, {model::Tag{"k", "v"}}));
    ASSERT_TRUE(ssm->reset());
    EXPECT_EQ(get("/r").error().code, "ParameterNotFound");
    ASSERT_TRUE(put("/r", "v"));
    EXPECT_TRUE(tag_keys("/r").empty());
}

// Pages read along the name index give what cutting the whole sorted,
// filtered list would: the same names in byte order, the same offsets as
// tokens, across page boundaries, levels, leading slashes and filters.
TEST_F(SsmTest, PathPagesMatchTheWholeList) {
    struct Stored {
        std::string name;
        std::string type;
        bool tagged;
        bool labelled = false;
    };
    std::vector<Stored> stored;
    for (int i = 0; i < 37; ++i) {
        const std::string type = i % 3 == 0 ? "StringList" : "String";
        const bool tagged = i % 4 == 0;
        std::vector<std::string> names = {"/app/p" + std::to_string(i), "/app/deep/" + std::to_string(i) + "/x",
                                          "/app" + std::to_string(i % 5)};
        if (i % 6 == 0) names.push_back("app/bare" + std::to_string(i));
        if (i % 9 == 0) names.push_back("//app/doubled" + std::to_string(i));
        if (i % 7 == 0) names.push_back("/app/deep/" + std::to_string(i));
        for (const auto& n : names) {
            std::vector<model::Tag> tags;
            if (tagged) tags.push_back({.key = "env", .value = "prod"});
            auto r = put(n, "v", type, true, tags);
            if (!r) continue;  // a name the service refuses takes no part
            if (std::none_of(stored.begin(), stored.end(), [&](const Stored& s) { return s.name == n; }))
                stored.push_back({n, type, tagged});
        }
    }
    // A second version of some: the listing shows the newest one's type.
    for (auto& s : stored)
        if (s.name.ends_with("5")) {
            ASSERT_TRUE(put(s.name, "v2", "SecureString", true));
            s.type = "SecureString";
        }
    // A label on the newest version of some.
    for (auto& s : stored)
        if (s.name.ends_with("1")) {
            label(s.name, {"release"}, std::nullopt);
            s.labelled = true;
        }
    std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) { return a.name < b.name; });

    struct Case {
        std::string path;
        bool recursive;
        std::string filter;  // "": none; "Type=String"; "tag:env"
    };
    const Case cases[] = {
        {"/app", false, ""},      {"/app", true, ""},          {"/app/", true, "Type=String"},
        {"/app/deep", false, ""}, {"/app/deep", true, ""},     {"/", false, ""},
        {"/", true, ""},          {"/", true, "tag:env"},      {"/app", true, "tag:env"},
        {"/nothing", true, ""},   {"//app", true, ""},         {"/app/deep", true, "Type=SecureString"},
        {"/app", true, "Label"},  {"/app", false, "Label"},
    };
    for (const auto& c : cases) {
        for (int size : {1, 3, 10}) {
            SCOPED_TRACE(c.path + (c.recursive ? " recursive " : " ") + c.filter + " size " + std::to_string(size));
            std::string trimmed = c.path;
            while (trimmed.ends_with('/')) trimmed.pop_back();
            const std::string prefix = trimmed + "/";
            std::vector<std::string> expected;
            for (const auto& s : stored) {
                const std::string n = ps::normalised_name(s.name);
                if (!n.starts_with(prefix)) continue;
                if (!c.recursive && n.find('/', prefix.size()) != std::string::npos) continue;
                if (c.filter.starts_with("Type=") && s.type != c.filter.substr(5)) continue;
                if (c.filter == "tag:env" && !s.tagged) continue;
                if (c.filter == "Label" && !s.labelled) continue;
                expected.push_back(s.name);
            }
            std::vector<std::string> got;
            std::optional<std::string> token;
            std::size_t offset = 0;
            for (int guard = 0; guard < 1000; ++guard) {
                model::GetParametersByPathRequest req;
                req.path = c.path;
                if (c.recursive) req.recursive = true;
                req.max_results = size;
                req.next_token = token;
                if (c.filter.starts_with("Type="))
                    req.parameter_filters.push_back({.key = "Type", .option = std::nullopt, .values = {c.filter.substr(5)}});
                else if (c.filter == "Label")
                    req.parameter_filters.push_back({.key = "Label", .option = "BeginsWith", .values = {"rel"}});
                else if (!c.filter.empty())
                    req.parameter_filters.push_back({.key = c.filter, .option = std::nullopt, .values = {}});
                auto r = ps::get_parameters_by_path(*ssm, ctx, req);
                ASSERT_TRUE(r) << r.error().display();
                for (const auto& p : r->parameters) got.push_back(*p.name);
                const std::size_t want = std::min<std::size_t>(size, expected.size() - std::min(offset, expected.size()));
                ASSERT_EQ(r->parameters.size(), want);
                offset += r->parameters.size();
                if (r->parameters.size() == static_cast<std::size_t>(size)) {
                    EXPECT_EQ(r->next_token, std::to_string(offset));
                } else {
                    EXPECT_FALSE(r->next_token);
                }
                if (!r->next_token) break;
                token = r->next_token;
            }
            EXPECT_EQ(got, expected);
        }
    }
    // DescribeParameters pages the same way over every name.
    std::vector<std::string> described;
    std::optional<std::string> token;
    do {
        model::DescribeParametersRequest d;
        d.max_results = 7;
        d.next_token = token;
        auto r = ps::describe_parameters(*ssm, ctx, d);
        ASSERT_TRUE(r) << r.error().display();
        for (const auto& p : r->parameters) described.push_back(*p.name);
        token = r->next_token;
    } while (token);
    std::vector<std::string> all;
    for (const auto& s : stored) all.push_back(s.name);
    EXPECT_EQ(described, all);
    // A token past the end and a token in the middle, as offsets.
    model::GetParametersByPathRequest req;
    req.path = "/app";
    req.recursive = true;
    req.next_token = " +5 ";
    req.max_results = 2;
    auto mid = ps::get_parameters_by_path(*ssm, ctx, req);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->next_token, "7");
    req.next_token = "100000";
    auto past = ps::get_parameters_by_path(*ssm, ctx, req);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->parameters.empty());
    EXPECT_FALSE(past->next_token);
    req.next_token = "-1";
    EXPECT_EQ(ps::get_parameters_by_path(*ssm, ctx, req).error().code, "InvalidNextToken");
}
