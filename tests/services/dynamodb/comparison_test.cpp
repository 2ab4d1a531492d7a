#include "services/dynamodb/operations.h"
#include "test_util.h"

namespace velk::dynamodb {
namespace {

using testing::J;

TEST(DynamoComparisonOperators, Table) {
    const std::string count = "One or more parameter values were invalid: Invalid number of argument(s) for the comparison operator";
    struct Case {
        const char* op;
        const char* value;  // null: the attribute is absent
        std::vector<const char*> args;
        std::string outcome;  // "true", "false" or the message
    } cases[] = {
        {"EQ", nullptr, {}, "false"},
        {"EQ", R"({"N":"1"})", {}, count},
        {"EQ", R"({"N":"1"})", {R"({"N":"1.0"})"}, "true"},
        // One value too many is refused whatever the item holds.
        {"EQ", R"({"N":"1"})", {R"({"N":"1.0"})", R"({"S":"x"})"},
         "One or more parameter values were invalid: Invalid number of argument(s) for the EQ ComparisonOperator"},
        {"EQ", nullptr, {R"({"N":"1"})", R"({"N":"2"})"},
         "One or more parameter values were invalid: Invalid number of argument(s) for the EQ ComparisonOperator"},
        {"NULL", nullptr, {R"({"N":"1"})"},
         "One or more parameter values were invalid: Invalid number of argument(s) for the NULL ComparisonOperator"},
        {"CONTAINS", R"({"B":"AQIDBAU="})", {R"({"B":"AgM="})"}, "true"},
        {"NOT_CONTAINS", R"({"B":"AQIDBAU="})", {R"({"B":"AgM="})"}, "false"},
        {"NOT_CONTAINS", R"({"S":"hi there"})", {R"({"S":"here"})"}, "false"},
        {"NE", nullptr, {}, "true"},
        {"LT", R"({"S":"a"})", {R"({"N":"1"})"}, "false"},
        {"LE", R"({"N":"1"})", {R"({"N":"1"})"}, "true"},
        {"GT", R"({"S":"b"})", {R"({"S":"a"})"}, "true"},
        {"GE", R"({"S":"a"})", {R"({"S":"b"})"}, "false"},
        {"BETWEEN", R"({"N":"1"})", {R"({"N":"5"})"}, "false"},
        {"BETWEEN", R"({"N":"5"})", {R"({"N":"1"})"}, count},
        {"BETWEEN", R"({"N":"5"})", {R"({"N":"1"})", R"({"N":"5"})"}, "true"},
        {"IN", R"({"S":"b"})", {R"({"S":"a"})", R"({"S":"b"})"}, "true"},
        {"IN", R"({"S":"b"})", {}, "false"},
        {"NULL", nullptr, {}, "true"},
        {"NOT_NULL", nullptr, {}, "false"},
        {"BEGINS_WITH", R"({"S":"abc"})", {R"({"S":"ab"})"}, "true"},
        {"BEGINS_WITH", R"({"B":"AQID"})", {R"({"B":"AQ=="})"}, "true"},
        {"CONTAINS", R"({"NS":["1","2"]})", {R"({"N":"1.0"})"}, "true"},
        {"CONTAINS", R"({"N":"12"})", {R"({"N":"1"})"}, "false"},
        {"CONTAINS", R"({"L":[{"S":"x"}]})", {R"({"S":"x"})"}, "true"},
        {"NOT_CONTAINS", nullptr, {}, "true"},
        {"NOT_CONTAINS", R"({"SS":["a"]})", {R"({"S":"a"})"}, "false"},
        {"eq", R"({"N":"1"})", {R"({"N":"1"})"}, "One or more parameter values were invalid: Unsupported comparison operator eq"},
    };
    for (const auto& c : cases) {
        std::optional<AttributeValue> v;
        if (c.value) v = J(c.value);
        std::vector<AttributeValue> args;
        for (const char* a : c.args) args.push_back(J(a));
        auto r = evaluate_comparison_operator(c.op, v ? &*v : nullptr, args);
        std::string got = r ? (*r ? "true" : "false") : r.error().message;
        EXPECT_EQ(got, c.outcome) << c.op << " " << (c.value ? c.value : "absent");
    }
}

}  // namespace
}  // namespace velk::dynamodb
