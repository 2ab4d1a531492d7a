// Event patterns: validation messages and matching, one table each; the
// cases the service's documentation gives come first.
#include "services/events/pattern.h"

#include "support/json_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;

namespace {

struct MatchCase {
    const char* pattern;
    const char* event;
    bool matches;
};

const MatchCase kMatchCases[] = {
    // Numeric ranges: greater than 0 and at most 100.
    {R"({"detail":{"n":[{"numeric":[">",0,"<=",100]}]}})", R"({"detail":{"n":100}})", true},
    {R"({"detail":{"n":[{"numeric":[">",0,"<=",100]}]}})", R"({"detail":{"n":0.5}})", true},
    {R"({"detail":{"n":[{"numeric":[">",0,"<=",100]}]}})", R"({"detail":{"n":0}})", false},
    {R"({"detail":{"n":[{"numeric":[">",0,"<=",100]}]}})", R"({"detail":{"n":"50"}})", false},
    // Integers and numbers with a fraction are different literals.
    {R"({"x":[5]})", R"({"x":5.0})", false},
    {R"({"x":[5]})", R"({"x":5})", true},
    {R"({"x":[{"numeric":["=",5]}]})", R"({"x":5.0})", true},
    // A literal matches an event array holding it.
    {R"({"resources":["arn:1"]})", R"({"resources":["arn:0","arn:1"]})", true},
    {R"({"resources":["arn:2"]})", R"({"resources":["arn:0","arn:1"]})", false},
    // The empty pattern matches anything, even an event that is no object.
    {R"({})", R"({"a":1})", true},
    {R"({})", R"([1,2])", true},
    // Sources compare byte for byte.
    {R"({"source":["app"]})", R"({"source":"app"})", true},
    {R"({"source":["app"]})", R"({"source":"App"})", false},
    {R"({"source":[{"equals-ignore-case":"app"}]})", R"({"source":"APP"})", true},
    {R"({"s":[{"equals-ignore-case":"\u00e9"}]})", R"({"s":"\u00c9"})", false},
    {R"({"s":[{"equals-ignore-case":"ab"}]})", R"({"s":"abc"})", false},
    // exists
    {R"({"a":[{"exists":false}]})", R"({"b":1})", true},
    {R"({"a":[{"exists":false}]})", R"({"a":null})", false},
    {R"({"a":{"b":[{"exists":false}]}})", R"({"a":"text"})", true},
    {R"({"a":[{"exists":true}]})", R"({"a":null})", true},
    {R"({"a":[{"exists":true}]})", R"({"a":[]})", true},
    {R"({"a":[{"exists":true}]})", R"({"b":1})", false},
    // null literals match null members, never missing ones.
    {R"({"a":[null]})", R"({"a":null})", true},
    {R"({"a":[null]})", R"({"b":null})", false},
    // anything-but
    {R"({"a":[{"anything-but":["x","y"]}]})", R"({"a":"z"})", true},
    {R"({"a":[{"anything-but":["x","y"]}]})", R"({"a":3})", true},
    {R"({"a":[{"anything-but":["x","y"]}]})", R"({"a":null})", true},
    {R"({"a":[{"anything-but":["x","y"]}]})", R"({"a":"y"})", false},
    {R"({"a":[{"anything-but":["x","y"]}]})", R"({"b":"z"})", false},
    {R"({"a":[{"anything-but":"x"}]})", R"({"a":"w"})", true},
    {R"({"a":[{"anything-but":[]}]})", R"({"a":"w"})", true},
    // $or, at the top and inside a nested pattern.
    {R"({"$or":[{"a":["1"]},{"b":["2"]}]})", R"({"b":"2"})", true},
    {R"({"$or":[{"a":["1"]},{"b":["2"]}]})", R"({"b":"3"})", false},
    {R"({"d":{"$or":[{"a":["1"]},{"b":["2"]}]}})", R"({"d":{"a":"1"}})", true},
    {R"({"$or":[{},{"b":["2"]}]})", R"({"c":1})", true},
    // prefix and suffix
    {R"({"a":[{"prefix":""}]})", R"({"a":"anything"})", true},
    {R"({"a":[{"prefix":""}]})", R"({"a":1})", false},
    {R"({"a":[{"prefix":"ab"}]})", R"({"a":"abc"})", true},
    {R"({"a":[{"suffix":"bc"}]})", R"({"a":"abc"})", true},
    {R"({"a":[{"suffix":""}]})", R"({"a":true})", false},
    {R"({"a":[{"prefix":"Ab"}]})", R"({"a":"abc"})", false},
    // Nested patterns and missing members.
    {R"({"detail":{"state":["on"]}})", R"({"detail":{"state":"on"}})", true},
    {R"({"detail":{"state":["on"]}})", R"({"other":1})", false},
    {R"({"a":["x"]})", R"([1])", false},
    // Every member must hold.
    {R"({"a":["1"],"b":["2"]})", R"({"a":"1","b":"3"})", false},
    {R"({"a":[true]})", R"({"a":true})", true},
};

TEST(EventPatternTest, MatchesEventsAsTheTableSays) {
    for (const auto& c : kMatchCases) {
        auto p = events::pattern::compile_event_pattern(c.pattern);
        ASSERT_TRUE(p) << c.pattern << ": " << p.error().display();
        EXPECT_EQ(events::pattern::matches_event(*p, test_support::js(c.event)), c.matches)
            << c.pattern << " against " << c.event;
    }
}

struct InvalidCase {
    const char* pattern;
    const char* message;
};

const InvalidCase kInvalidCases[] = {
    {R"({"source":"app"})", "Event pattern must be an object"},
    {R"([1])", "Event pattern must be an object"},
    {R"({"a":[{"prefix":"x","suffix":"y"}]})", "A pattern operator must contain one key"},
    {R"({)", "EventPattern must be valid JSON"},
    {R"({"a":[{"numeric":[">",0,"<"]}]})", "Unsupported or malformed pattern operator"},
    {R"({"a":[{"numeric":[">","0"]}]})", "Unsupported or malformed pattern operator"},
    {R"({"a":[{"wildcard":"x"}]})", "Unsupported or malformed pattern operator"},
    {R"({"a":[{"exists":"yes"}]})", "Unsupported or malformed pattern operator"},
    {R"({"a":[{}]})", "A pattern operator must contain one key"},
    {R"({"$or":[]})", "$or must contain patterns"},
    {R"({"$or":{"a":["1"]}})", "$or must contain patterns"},
    {R"({"$or":[1]})", "Event pattern must be an object"},
    {R"({"a":[]})", "Pattern alternatives cannot be empty"},
    {R"({"a":[["x"]]})", "Nested alternative arrays are unsupported"},
    {R"({"a":{"b":5}})", "Event pattern must be an object"},
    // Members are checked in ascending order of their names.
    {R"({"b":[],"a":"x"})", "Event pattern must be an object"},
};

TEST(EventPatternTest, RefusesMalformedPatternsWithTheFirstFault) {
    for (const auto& c : kInvalidCases) {
        auto p = events::pattern::compile_event_pattern(c.pattern);
        ASSERT_FALSE(p) << c.pattern;
        EXPECT_EQ(p.error().code, "InvalidEventPatternException") << c.pattern;
        EXPECT_EQ(p.error().status, 400);
        EXPECT_EQ(p.error().message, c.message) << c.pattern;
    }
}

}  // namespace
