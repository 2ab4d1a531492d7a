#include "services/dynamodb/attribute_value.h"

#include "test_util.h"

namespace velk::dynamodb::expr {
namespace {

using dynamodb::testing::J;
using dynamodb::testing::O;

const std::string kSeveral =
    "Supplied AttributeValue has more than one datatypes set, must contain exactly one of the supported datatypes";
const std::string kEmpty = "Supplied AttributeValue is empty, must contain exactly one of the supported datatypes";
const std::string kDup = "One or more parameter values were invalid: Input collection contains duplicates";

TEST(DynamoAttributeValue, Validation) {
    const std::pair<const char*, std::string> cases[] = {
        {R"({"S":"a"})", ""},
        {R"({"S":"a","N":"1"})", kSeveral},
        {R"({})", kSeveral},
        {R"({"X":1})", kSeveral},
        {R"("text")", kSeveral},
        {R"({"S":5})", kEmpty},
        {R"({"B":"a b"})", kEmpty},
        {R"({"B":"a!"})", kEmpty},
        {R"({"B":"AQID"})", ""},
        {R"({"NULL":false})", ""},
        {R"({"BOOL":"yes"})", ""},
        {R"({"N":"1e200"})", "Number overflow. Attempting to store a number with magnitude larger than supported range"},
        {R"({"N":"x"})", "The parameter cannot be converted to a numeric value: x"},
        {R"({"N":1})", kEmpty},
        {R"({"SS":"a"})", "An string set may not be empty"},
        {R"({"SS":[]})", "One or more parameter values were invalid: An string set  may not be empty"},
        {R"({"SS":["a","a"]})", kDup},
        {R"({"NS":["1","x"]})", "The parameter cannot be converted to a numeric value: x"},
        {R"({"NS":["1",5]})", "The parameter cannot be converted to a numeric value: "},
        // Numerically equal elements are one number.
        {R"({"NS":["1","1.0"]})", kDup},
        {R"({"NS":["1","2"]})", ""},
        {R"({"BS":["not base64!"]})", ""},
        {R"({"L":"x"})", "invalid list"},
        {R"({"M":[]})", "invalid map"},
        {R"({"L":[{"S":"a"},{}]})", kSeveral},
        {R"({"M":{"b":{"S":1},"a":{"N":"y"}}})", "The parameter cannot be converted to a numeric value: y"},
    };
    for (const auto& [text, message] : cases) {
        auto r = validate_attribute_value(J(text));
        EXPECT_EQ(r.value_or(""), message) << text;
    }
}

TEST(DynamoAttributeValue, Equality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({"N":"1"})", R"({"N":"1.00"})", true},
        {R"({"NS":["1","2"]})", R"({"NS":["2.0","1"]})", true},
        {R"({"NS":["1","x"]})", R"({"NS":["1","x"]})", false},
        // Mutual containment: neither set holds the other.
        {R"({"NS":["1","1.0"]})", R"({"NS":["1","2"]})", false},
        {R"({"NS":["1","2"]})", R"({"NS":["1","1.0"]})", false},
        {R"({"SS":["a","b"]})", R"({"SS":["b","a"]})", true},
        {R"({"SS":["a","a"]})", R"({"SS":["a","b"]})", false},
        {R"({"L":[{"S":"a"},{"S":"b"}]})", R"({"L":[{"S":"b"},{"S":"a"}]})", false},
        {R"({"S":"1"})", R"({"N":"1"})", false},
        {R"({"B":"AA=="})", R"({"B":"AA"})", false},
        {R"({"M":{"a":{"N":"1"}}})", R"({"M":{"a":{"N":"1.0"}}})", true},
        {R"({"BOOL":true})", R"({"BOOL":true})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attribute_values_equal(J(c.a), J(c.b)), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(attribute_values_equal(J(c.b), J(c.a)), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(DynamoAttributeValue, Ordering) {
    struct Case {
        const char* a;
        const char* b;
        Ordering o;
    } cases[] = {
        {R"({"S":"ab"})", R"({"S":"b"})", Ordering::Less},
        {R"({"S":"ab"})", R"({"S":"a"})", Ordering::Greater},
        {R"({"N":"-1"})", R"({"N":"0.5"})", Ordering::Less},
        {R"({"N":"1"})", R"({"N":"1.0"})", Ordering::Equal},
        {R"({"S":"1"})", R"({"N":"1"})", Ordering::NotComparable},
        {R"({"B":"AQ=="})", R"({"B":"Ag=="})", Ordering::Less},
        {R"({"B":"AA=="})", R"({"B":"AA"})", Ordering::Equal},
        {R"({"SS":["a"]})", R"({"SS":["a"]})", Ordering::NotComparable},
        {R"({"BOOL":true})", R"({"BOOL":true})", Ordering::NotComparable},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_attribute_values(J(c.a), J(c.b)), c.o) << c.a << " vs " << c.b;
}

TEST(DynamoAttributeValue, Sizes) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {R"({"N":"-12.5"})", 3}, {R"({"N":"0.001"})", 3}, {R"({"N":"12345"})", 3}, {R"({"L":[{"S":"ab"}]})", 6},
        {R"({"M":{"k":{"BOOL":true}}})", 8}, {R"({"L":[]})", 3}, {R"({"B":"AQID"})", 3}, {R"({"S":"héllo"})", 6},
        {R"({"NS":["1","-1"]})", 3}, {R"({"S":5})", 0}, {R"({"NULL":true})", 1},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(attribute_value_size(J(text)), size) << text;
    EXPECT_EQ(item_size(O(R"({"id":{"S":"x"}})")), 3u);
    EXPECT_EQ(item_size(O("{}")), 0u);
}

TEST(DynamoAttributeValue, NumbersNormalized) {
    AttributeValue v = J(R"({"M":{"a":{"N":"1e3"},"b":{"N":"007"},"c":{"N":"-0.0"},"d":{"NS":["1E2","00.50","3"]},
        "e":{"L":[{"N":"+12.3400"},{"S":"007"},{"N":"not a number"}]},"f":{"N":"0.001"},"g":{"N":"-15"}}})");
    normalize_numbers(v);
    EXPECT_EQ(v, J(R"({"M":{"a":{"N":"1000"},"b":{"N":"7"},"c":{"N":"0"},"d":{"NS":["100","0.5","3"]},
        "e":{"L":[{"N":"12.34"},{"S":"007"},{"N":"not a number"}]},"f":{"N":"0.001"},"g":{"N":"-15"}}})"));
    Item item = O(R"({"k":{"N":"1.0"},"s":{"S":"1.0"}})");
    normalize_item_numbers(item);
    EXPECT_EQ(item, O(R"({"k":{"N":"1"},"s":{"S":"1.0"}})"));
}

}  // namespace
}  // namespace velk::dynamodb::expr
