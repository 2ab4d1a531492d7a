#include "core/arn.h"

#include <gtest/gtest.h>

namespace velk::core::arn {
namespace {

TEST(Arn, ParsesSixPiecesAndKeepsTheResourceWhole) {
    struct Case {
        const char* text;
        std::optional<Arn> want;
    } cases[] = {
        {"arn:aws:sqs:eu-west-1:111122223333:q", Arn{"aws", "sqs", "eu-west-1", "111122223333", "q"}},
        {"arn:aws:lambda:us-east-1:123456789012:function:f:3",
         Arn{"aws", "lambda", "us-east-1", "123456789012", "function:f:3"}},
        {"arn:aws:s3:::bucket/key", Arn{"aws", "s3", "", "", "bucket/key"}},
        {"arn:aws-cn:sns:cn-north-1:1:t", Arn{"aws-cn", "sns", "cn-north-1", "1", "t"}},
        {"arn:aws:sqs:us-east-1:123456789012:", Arn{"aws", "sqs", "us-east-1", "123456789012", ""}},
        {"arn:aws:sqs:us-east-1:123456789012", std::nullopt},
        {"urn:aws:sqs:us-east-1:123456789012:q", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.want);
    }
}

TEST(Arn, FormatIsTheInverseOfParse) {
    auto text = format("logs", "us-west-2", "123456789012", "log-group:g:*");
    EXPECT_EQ(text, "arn:aws:logs:us-west-2:123456789012:log-group:g:*");
    EXPECT_EQ(parse(text), (Arn{"aws", "logs", "us-west-2", "123456789012", "log-group:g:*"}));
}

}  // namespace
}  // namespace velk::core::arn
