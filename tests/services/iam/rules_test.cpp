// IAM's shared rules: paging, identifiers and secrets, version order, the
// partition of ARNs, paths, the two tag rules and the policy-document rule.
#include "services/iam/generated_shapes.h"
#include "services/iam/ids.h"
#include "services/iam/rules.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

using namespace velk;
namespace iam = velk::iam;

namespace {

std::vector<int> upto(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

std::string message(const core::Result<void>& r) { return r ? "ok" : r.error().code + ": " + r.error().message; }

TEST(IamPaginate, MarkerTexts) {
    struct Case {
        std::optional<std::string> marker;
        std::optional<int> first;  // none: "Invalid Marker."
    };
    const Case cases[] = {
        {std::nullopt, 0}, {"", 0},           {"0", 0},           {"+5", 5},         {"005", 5},
        {"-1", {}},        {"+", {}},         {"-", {}},          {" 5", {}},        {"5 ", {}},
        {"1e3", {}},       {"abc", {}},       {"18446744073709551616", {}},
    };
    for (const Case& c : cases) {
        auto page = iam::paginate(upto(10), c.marker, 3);
        if (!c.first) {
            ASSERT_FALSE(page) << c.marker.value_or("(none)");
            EXPECT_EQ(page.error().code, "ValidationError");
            EXPECT_EQ(page.error().message, "Invalid Marker.");
            EXPECT_EQ(page.error().status, 400);
            continue;
        }
        ASSERT_TRUE(page) << c.marker.value_or("(none)");
        ASSERT_FALSE(page->items.empty());
        EXPECT_EQ(page->items.front(), *c.first) << c.marker.value_or("(none)");
    }
    // The largest marker reads, and pages past the end.
    auto end = iam::paginate(upto(10), std::string("18446744073709551615"), std::nullopt);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->items.empty());
    EXPECT_FALSE(end->is_truncated);
    EXPECT_FALSE(end->marker);
}

TEST(IamPaginate, PageSizesAndMarkers) {
    auto first = iam::paginate(upto(250), std::nullopt, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->items.size(), 100u);
    EXPECT_TRUE(first->is_truncated);
    EXPECT_EQ(first->marker, "100");
    auto third = iam::paginate(upto(250), std::string("200"), std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->items.size(), 50u);
    EXPECT_FALSE(third->is_truncated);
    EXPECT_FALSE(third->marker);
    // A page ending exactly at the end is not truncated.
    auto exact = iam::paginate(upto(100), std::nullopt, std::nullopt);
    EXPECT_FALSE(exact->is_truncated);
    EXPECT_EQ(iam::paginate(upto(5), std::nullopt, 0)->items.size(), 1u);
    EXPECT_EQ(iam::paginate(upto(5), std::nullopt, -5)->items.size(), 1u);
    EXPECT_EQ(iam::paginate(upto(5000), std::nullopt, 5000)->items.size(), 1000u);
    auto empty = iam::paginate(std::vector<int>{}, std::string("7"), 2);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->is_truncated);
}

TEST(IamIds, ShapesAndAlphabets) {
    for (int i = 0; i < 50; ++i) {
        const std::string id = iam::new_id("AIDA", 17);
        ASSERT_EQ(id.size(), 21u);
        EXPECT_TRUE(id.starts_with("AIDA"));
        for (char c : id.substr(4)) EXPECT_NE(iam::kBase32Alphabet.find(c), std::string_view::npos) << id;
        // The version nibble of the UUID behind the bytes.
        EXPECT_TRUE(id[10] >= 'A' && id[10] <= 'P') << id;
        const std::string key = iam::new_id(iam::kAccessKeyPrefix, 16);
        EXPECT_EQ(key.size(), 20u);
        const std::string secret = iam::new_secret_access_key();
        ASSERT_EQ(secret.size(), 40u);
        for (char c : secret) EXPECT_NE(iam::kSecretAlphabet.find(c), std::string_view::npos) << secret;
        for (std::size_t pos : {6u, 22u, 38u}) EXPECT_TRUE(secret[pos] >= 'A' && secret[pos] <= 'P') << secret;
    }
    // Fresh bytes each time, never a replayed sequence.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) seen.insert(iam::new_secret_access_key());
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(iam::base32_chars(std::string("\x00\x1f\x20\xff", 4), 4), "A7A7");
    EXPECT_EQ(iam::secret_chars(std::string("\x00\x3f\x40\xff", 4), 3), "A/A");
}

TEST(IamVersions, NumbersAndOrder) {
    EXPECT_EQ(iam::version_number("v12"), 12);
    EXPECT_EQ(iam::version_number("v"), 0);
    EXPECT_EQ(iam::version_number("vx"), 0);
    EXPECT_EQ(iam::version_number("v+3"), 3);
    EXPECT_EQ(iam::version_number("v-3"), -3);
    EXPECT_EQ(iam::version_number("v9223372036854775808"), 0);
    std::vector<std::string> ids{"v10", "v2", "v1", "vx", "v9"};
    iam::sort_versions(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"vx", "v1", "v2", "v9", "v10"}));
}

TEST(IamArn, PartitionOfTheRegion) {
    EXPECT_EQ(iam::partition("cn-north-1"), "aws-cn");
    EXPECT_EQ(iam::partition("us-gov-west-1"), "aws-us-gov");
    EXPECT_EQ(iam::partition("us-isob-east-1"), "aws-iso-b");
    EXPECT_EQ(iam::partition("us-iso-east-1"), "aws-iso");
    EXPECT_EQ(iam::partition("eu-west-1"), "aws");
    EXPECT_EQ(iam::partition(""), "aws");
    EXPECT_EQ(iam::partition("cn"), "aws");
}

TEST(IamRules, Paths) {
    EXPECT_EQ(*iam::validate_path(std::nullopt), "/");
    EXPECT_EQ(*iam::validate_path(std::string()), "/");
    EXPECT_EQ(*iam::validate_path(std::string("/")), "/");
    EXPECT_EQ(*iam::validate_path(std::string("/a b/")), "/a b/");
    for (const char* bad : {"a/", "/a", "a"}) {
        auto r = iam::validate_path(std::string(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, "ValidationError");
        EXPECT_TRUE(r.error().message.starts_with("The specified value for path is invalid.")) << r.error().message;
    }
}

TEST(IamRules, EntityTags) {
    using T = iam::model::Tag;
    EXPECT_EQ(message(iam::validate_tags(0, std::vector<T>{{"Env", "a"}, {"env", "b"}})),
              "ValidationError: Duplicate tag keys found. Please note that Tag keys are case insensitive.");
    // Unicode case: É and é are one key.
    EXPECT_EQ(message(iam::validate_tags(0, std::vector<T>{{"\xc3\x89t\xc3\xa9", "a"}, {"\xc3\xa9t\xc3\xa9", "b"}})),
              "ValidationError: Duplicate tag keys found. Please note that Tag keys are case insensitive.");
    EXPECT_EQ(message(iam::validate_tags(0, std::vector<T>{{"", "a"}})),
              "ValidationError: 1 validation error detected: Value '' at 'tags.1.member.key' failed to satisfy "
              "constraint: Member must have length less than or equal to 128");
    std::string two_byte_key;
    for (int i = 0; i < 128; ++i) two_byte_key += "\xc3\xa9";
    EXPECT_EQ(message(iam::validate_tags(0, std::vector<T>{{two_byte_key, std::string(256, 'v')}})), "ok");
    EXPECT_TRUE(message(iam::validate_tags(0, std::vector<T>{{"k", std::string(257, 'v')}}))
                    .find("'tags.1.member.value'") != std::string::npos);
    std::vector<T> many;
    for (int i = 0; i < 50; ++i) many.push_back({"k" + std::to_string(i), ""});
    EXPECT_EQ(message(iam::validate_tags(0, many)), "ok");
    EXPECT_EQ(message(iam::validate_tags(1, many)), "LimitExceeded: Maximum number of tags exceeded");
}

TEST(IamRules, PolicyTagKeys) {
    auto keys = [](std::vector<std::string> k) { return message(iam::validate_policy_tag_keys(k, "")); };
    EXPECT_EQ(keys({"Team Name", "a_b.c:d/e=f+g-h@i", "\xce\xb1\xce\xb2", "\xd9\xa3", "x9"}), "ok");
    const std::string pattern =
        "ValidationError: Member must satisfy regular expression pattern: [\\p{L}\\p{Z}\\p{N}_.:/=+\\-@]+";
    EXPECT_EQ(keys({"a#b"}), pattern);
    EXPECT_EQ(keys({"a,b"}), pattern);
    EXPECT_EQ(keys({""}), "ValidationError: Member must have length less than or equal to 128.");
    EXPECT_EQ(message(iam::validate_policy_tag_keys(std::vector<std::string>{std::string(129, 'k')}, "tagKeys: ")),
              "ValidationError: tagKeys: Member must have length less than or equal to 128.");
    std::vector<std::string> many(51, "k");
    EXPECT_EQ(keys(many),
              "ValidationError: failed to satisfy constraint: Member must have length less than or equal to 50.");
}

TEST(IamRules, PolicyDocuments) {
    for (const char* ok : {"{}", " {} ", "\n{\"Version\":\"2012-10-17\"}\n", "{\"a\":[1,{\"b\":null}]}"})
        EXPECT_EQ(message(iam::check_policy_document(ok)), "ok") << ok;
    for (const char* bad : {"[]", "\"s\"", "1", "", "null", "{} x", "{", "{}{}"})
        EXPECT_EQ(message(iam::check_policy_document(bad)), "MalformedPolicyDocument: Syntax errors in policy.") << bad;
}

TEST(IamRules, SessionDuration) {
    EXPECT_EQ(message(iam::validate_max_session_duration(3600)), "ok");
    EXPECT_EQ(message(iam::validate_max_session_duration(43200)), "ok");
    EXPECT_EQ(message(iam::validate_max_session_duration(43201)),
              "ValidationError: 1 validation error detected: Value '43201' at 'maxSessionDuration' failed to satisfy "
              "constraint: Member must have value greater than or equal to 3600");
    EXPECT_NE(message(iam::validate_max_session_duration(3599)), "ok");
}

}  // namespace
