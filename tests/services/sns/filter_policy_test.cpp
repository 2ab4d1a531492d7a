// Filter policies: validation, attribute matching and body matching, as
// tables of policies and messages.
#include "services/sns/filter_policy.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace velk;
using namespace velk::sns::service;

namespace {

boost::json::value parse(std::string_view text) {
    auto v = protocol::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value();
}

struct ValidationCase {
    const char* policy;
    const char* error;  // null: accepted
};

TEST(FilterPolicyValidation, Table) {
    const ValidationCase cases[] = {
        {"{}", nullptr},
        {R"({"store":"example"})", nullptr},
        {R"({"a":[{"no-such-operator":1}]})", nullptr},
        {"[]", "Invalid parameter: FilterPolicy: Filter policy must be a JSON object"},
        {"5", "Invalid parameter: FilterPolicy: Filter policy must be a JSON object"},
        {"\"x\"", "Invalid parameter: FilterPolicy: Filter policy must be a JSON object"},
        {"{", "Invalid parameter: FilterPolicy: failed to parse JSON."},
        {"", "Invalid parameter: FilterPolicy: failed to parse JSON."},
    };
    for (const auto& c : cases) {
        auto r = parse_filter_policy(c.policy);
        if (!c.error) {
            EXPECT_TRUE(r) << c.policy;
            continue;
        }
        ASSERT_FALSE(r) << c.policy;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().code, "InvalidParameter");
        EXPECT_TRUE(r.error().sender);
        EXPECT_EQ(r.error().message, c.error) << c.policy;
    }
}

TEST(FilterPolicyValidation, DeepNestingIsRefusedNotCrashing) {
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_filter_policy(deep));
}

struct AttributeCase {
    const char* policy;
    AttributeView attributes;
    bool expected;
};

TEST(FilterPolicyAttributes, Table) {
    const AttributeCase cases[] = {
        // Equality, case-sensitive.
        {R"({"color":["red","tan"]})", {{"color", {"String", "tan"}}}, true},
        {R"({"color":["red","tan"]})", {{"color", {"String", "Tan"}}}, false},
        {R"({"color":[{"equals-ignore-case":"RED"}]})", {{"color", {"String", "Red"}}}, true},
        {R"({"color":[{"equals-ignore-case":"RED"}]})", {{"color", {"String", "Reds"}}}, false},
        // Numeric ranges.
        {R"({"age":[{"numeric":[">=",10,"<",20]}]})", {{"age", {"Number", "10"}}}, true},
        {R"({"age":[{"numeric":[">=",10,"<",20]}]})", {{"age", {"Number", "19.5"}}}, true},
        {R"({"age":[{"numeric":[">=",10,"<",20]}]})", {{"age", {"Number", "20"}}}, false},
        {R"({"age":[{"numeric":[">=",10,"<",20]}]})", {{"age", {"String", "15"}}}, true},
        {R"({"age":[{"numeric":[">",10,"<"]}]})", {{"age", {"Number", "15"}}}, false},
        {R"({"age":[{"numeric":[]}]})", {{"age", {"Number", "-3e2"}}}, true},
        {R"({"age":[{"numeric":[]}]})", {{"age", {"String", "abc"}}}, false},
        {R"({"age":[{"numeric":["=","5"]}]})", {{"age", {"Number.float", "5.0"}}}, true},
        {R"({"age":[{"numeric":["!=",5]}]})", {{"age", {"Number", "6"}}}, false},
        // Numbers against strings.
        {R"({"n":[5]})", {{"n", {"Number", "5.0"}}}, true},
        {R"({"n":[5]})", {{"n", {"String", "5"}}}, true},
        {R"({"n":["5"]})", {{"n", {"Number", "5"}}}, true},
        {R"({"n":["5"]})", {{"n", {"String", "5.0"}}}, false},
        // String.Array and unreadable typed values.
        {R"({"tags":["a"]})", {{"tags", {"String.Array", R"(["b","a"])"}}}, true},
        {R"({"tags":["c"]})", {{"tags", {"String.Array", R"(["b","a"])"}}}, false},
        {R"({"tags":[{"exists":true}]})", {{"tags", {"String.Array", "not json"}}}, true},
        {R"({"tags":[{"anything-but":"x"}]})", {{"tags", {"String.Array", "not json"}}}, false},
        {R"({"n":[{"exists":true}]})", {{"n", {"Number", "twelve"}}}, true},
        {R"({"n":[{"anything-but":1}]})", {{"n", {"Number", "twelve"}}}, false},
        // exists.
        {R"({"color":[{"exists":false}]})", {}, true},
        {R"({"color":[{"exists":false}]})", {{"color", {"String", "red"}}}, false},
        {R"({"color":[{"exists":true}]})", {{"color", {"String", "red"}}}, true},
        {R"({"color":[{"exists":true}]})", {}, false},
        {R"({"color":[{"exists":"yes"}]})", {{"color", {"String", "red"}}}, false},
        {R"({"color":[{"exists":"yes"}]})", {}, false},
        {R"({"color":["red"]})", {}, false},
        // anything-but, plain and nested.
        {R"({"color":[{"anything-but":["red","tan"]}]})", {{"color", {"String", "pink"}}}, true},
        {R"({"color":[{"anything-but":["red","tan"]}]})", {{"color", {"String", "red"}}}, false},
        {R"({"color":[{"anything-but":{"prefix":"ta"}}]})", {{"color", {"String", "red"}}}, true},
        {R"({"color":[{"anything-but":{"prefix":"ta"}}]})", {{"color", {"String", "tan"}}}, false},
        {R"({"n":[{"anything-but":[1,2]}]})", {{"n", {"Number", "3"}}}, true},
        {R"({"n":[{"anything-but":[1,2]}]})", {{"n", {"Number", "2.0"}}}, false},
        // Only the first operator (by name) of a condition object counts.
        {R"({"c":[{"suffix":"x","prefix":"a"}]})", {{"c", {"String", "ab"}}}, true},
        {R"({"c":[{"suffix":"x","prefix":"a"}]})", {{"c", {"String", "bx"}}}, false},
        {R"({"c":[{"prefix":""}]})", {{"c", {"String", "anything"}}}, true},
        {R"({"c":[{"suffix":"ue"}]})", {{"c", {"String", "blue"}}}, true},
        {R"({"c":[{}]})", {{"c", {"String", "blue"}}}, false},
        // Malformed policies filter everything out, non-objects nothing.
        {R"({"store":"example"})", {{"store", {"String", "example"}}}, false},
        {R"({"c":[]})", {{"c", {"String", "x"}}}, false},
        {"{}", {}, true},
        {"null", {}, true},
        {"[1]", {}, true},
        // Every member must pass.
        {R"({"a":["1"],"b":["2"]})", {{"a", {"String", "1"}}, {"b", {"String", "2"}}}, true},
        {R"({"a":["1"],"b":["2"]})", {{"a", {"String", "1"}}, {"b", {"String", "3"}}}, false},
        // Binary values are matched by their base64 text.
        {R"({"b":["aGk="]})", {{"b", {"Binary", "aGk="}}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_policy_matches_attributes(parse(c.policy), c.attributes), c.expected)
            << c.policy << " against " << (c.attributes.empty() ? std::string("nothing") : c.attributes.begin()->second.value);
    }
}

struct BodyCase {
    const char* policy;
    const char* body;  // null: a body that is not JSON
    bool expected;
};

TEST(FilterPolicyBody, Table) {
    const BodyCase cases[] = {
        {R"({"order":{"state":["ok"]}})", R"({"order":{"state":"ok"}})", true},
        {R"({"order":{"state":["ok"]}})", R"({"order":"ok"})", false},
        {R"({"order":{"state":["ok"]}})", R"({"other":1})", false},
        {R"({"order":{"state":[{"exists":false}]}})", R"({"other":1})", false},
        {R"({"items":["x"]})", R"({"items":["y","x"]})", true},
        {R"({"items":["z"]})", R"({"items":["y","x"]})", false},
        {R"({"price":[{"numeric":[">",100]}]})", R"({"price":150})", true},
        {R"({"price":[{"numeric":[">",100]}]})", R"({"price":"150"})", true},
        {R"({"price":[{"numeric":[">",100]}]})", R"({"price":50})", false},
        {R"({"v":[{"exists":true}]})", R"({"v":null})", true},
        {R"({"v":[null]})", R"({"v":null})", true},
        {R"({"v":[true]})", R"({"v":true})", true},
        {R"({"v":[true]})", R"({"v":"true"})", false},
        {R"({"v":[{"exists":false}]})", nullptr, true},
        {R"({"v":["x"]})", nullptr, false},
        {"{}", nullptr, true},
        {R"({"v":"x"})", R"({"v":"x"})", false},
        {R"({"a":{"b":{"c":["deep"]}}})", R"({"a":{"b":{"c":"deep"}}})", true},
    };
    for (const auto& c : cases) {
        boost::json::value body = c.body ? parse(c.body) : boost::json::value(nullptr);
        EXPECT_EQ(filter_policy_matches_body(parse(c.policy), body), c.expected)
            << c.policy << " against " << (c.body ? c.body : "(not JSON)");
    }
}

TEST(FilterPolicyDecimal, Grammar) {
    EXPECT_EQ(parse_decimal("5"), 5.0);
    EXPECT_EQ(parse_decimal("+5.5"), 5.5);
    EXPECT_EQ(parse_decimal("-1e3"), -1000.0);
    EXPECT_EQ(parse_decimal(".5"), 0.5);
    EXPECT_FALSE(parse_decimal(""));
    EXPECT_FALSE(parse_decimal("-"));
    EXPECT_FALSE(parse_decimal("1e"));
    EXPECT_FALSE(parse_decimal("inf"));
    EXPECT_FALSE(parse_decimal("nan"));
    EXPECT_FALSE(parse_decimal(" 5"));
    EXPECT_FALSE(parse_decimal("0x10"));
}

}  // namespace
