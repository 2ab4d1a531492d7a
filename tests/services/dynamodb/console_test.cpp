#include "services/dynamodb/console.h"

#include <gtest/gtest.h>

namespace velk::dynamodb::console {
namespace {

TEST(DynamoDbConsole, JsonContentTypes) {
    for (auto ct : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json",
                    " application/json "})
        EXPECT_TRUE(is_json_content_type(ct)) << ct;
    for (auto ct : {"text/json", "application/jsonx", "application/+json", "text/plain", "", "application/x-json"})
        EXPECT_FALSE(is_json_content_type(ct)) << ct;
}

TEST(DynamoDbConsole, PartitionValueChecks) {
    struct Case {
        const char* type;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"N", "42", true},   {"N", "42.0", true},  {"N", "-0.5e3", true}, {"N", ".5", true},
        {"N", "1e400", false}, {"N", "inf", false}, {"N", "nan", false}, {"N", "abc", false},
        {"N", "1e", false},  {"N", "", false},     {"B", "AAE=", true},   {"B", "AAE", true},
        {"B", "====", false}, {"B", "*a", false},  {"S", "anything", true},
    };
    for (const auto& c : cases) {
        auto refused = check_partition_value(c.type, c.value);
        EXPECT_EQ(!refused, c.ok) << c.type << " " << c.value;
        if (refused) {
            EXPECT_EQ(refused->status, 400);
        }
    }
}

}  // namespace
}  // namespace velk::dynamodb::console
