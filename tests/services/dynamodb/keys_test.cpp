#include "services/dynamodb/keys.h"

#include "test_util.h"

namespace velk::dynamodb::keys {
namespace {

using dynamodb::testing::O;

const TableKeys kHashOnly{{"pk", "S"}, std::nullopt};
const TableKeys kComposite{{"pk", "S"}, KeyAttribute{"sk", "N"}};
const std::string kMismatch = "The provided key element does not match the schema";
const std::string kInvalid = "One or more parameter values were invalid: ";

TEST(DynamoKeys, CheckKeyAndEncode) {
    struct Case {
        const TableKeys* keys;
        const char* key;
        std::string error;  // empty: success
    } cases[] = {
        {&kHashOnly, R"({"pk":{"S":"abc"}})", ""},
        {&kHashOnly, R"({"pk":{"S":"a"},"x":{"S":"b"}})", kMismatch},
        {&kComposite, R"({"pk":{"S":"a"}})", kMismatch},
        {&kComposite, R"({"pk":{"S":"a"},"other":{"N":"1"}})", kMismatch},
        {&kHashOnly, R"({"pk":{"N":"1"}})", kInvalid + "Type mismatch for key pk expected: S actual: N"},
        {&kHashOnly, R"({"pk":{"S":"a","N":"1"}})", kInvalid + "Type mismatch for key pk expected: S actual: ?"},
        {&kHashOnly, R"({"pk":{"S":""}})", kInvalid + "An AttributeValue may not contain an empty string. Key: pk"},
        {&kComposite, R"({"pk":{"S":"a"},"sk":{"N":"1e200"}})", "The parameter cannot be converted to a numeric value: 1e200"},
    };
    for (const auto& c : cases) {
        auto r = check_key_and_encode(*c.keys, O(c.key));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.key;
        } else {
            ASSERT_FALSE(r.has_value()) << c.key;
            EXPECT_EQ(r.error(), c.error) << c.key;
        }
    }
}

TEST(DynamoKeys, EncodingOfEachType) {
    TableKeys b{{"k", "B"}, std::nullopt};
    EXPECT_EQ(encode_item_key(b, O(R"({"k":{"B":"AQID"}})"))->hk, std::string("\x01\x02\x03", 3));
    for (const char* empty : {R"({"k":{"B":""}})", R"({"k":{"B":"=="}})", R"({"k":{"B":"a!"}})"}) {
        EXPECT_EQ(encode_item_key(b, O(empty)).error(),
                  kInvalid + "An AttributeValue may not contain an empty binary type. Key: k")
            << empty;
    }
    EXPECT_EQ(encode_item_key(kHashOnly, O(R"({"pk":{"S":"é"}})"))->hk, "\xC3\xA9");
    EXPECT_EQ(encode_item_key(kHashOnly, O(R"({"pk":{"S":"a"}})"))->rk, "");
    EXPECT_EQ(encode_item_key(kComposite, O(R"({"pk":{"S":"a"},"sk":{"N":"1.50"}})"))->rk,
              encode_item_key(kComposite, O(R"({"pk":{"S":"a"},"sk":{"N":"1.5"}})"))->rk);
    EXPECT_EQ(encode_item_key(kComposite, O(R"({"pk":{"S":"a"}})")).error(), kInvalid + "Missing the key sk in the item");
    EXPECT_EQ(encode_item_key(kComposite, O(R"({"sk":{"N":"1"}})")).error(), kInvalid + "Missing the key pk in the item");
}

TEST(DynamoKeys, NumberKeysSortByValue) {
    TableKeys n{{"k", "N"}, std::nullopt};
    const char* ascending[] = {"-10", "-1", "0", "0.5", "1", "10"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = encode_key_attribute(n.hash, O(std::string(R"({"N":")") + ascending[i] + "\"}"));
        auto b = encode_key_attribute(n.hash, O(std::string(R"({"N":")") + ascending[i + 1] + "\"}"));
        EXPECT_LT(*a, *b) << ascending[i];
    }
}

TEST(DynamoKeys, KeyAttributesOfItem) {
    auto k = key_attributes_of_item(kComposite, O(R"({"pk":{"S":"a"},"x":{"N":"1"}})"));
    EXPECT_EQ(dynamodb::testing::T(k), R"({"pk":{"S":"a"}})");
}

}  // namespace
}  // namespace velk::dynamodb::keys
