#include "services/s3/storage.h"

#include <gtest/gtest.h>

namespace velk::s3::store {
namespace {

// Headers, metadata and tags are written as JSON objects now; the form text
// earlier versions wrote reads back the same, so no data directory loses any.
TEST(StoredFields, JsonAndTheOlderFormTextReadAlike) {
    NamedValues pairs = {{"Content-Type", "text/plain; a=b"}, {"x y", "&=+%\"\\ é"}, {"", ""}};
    std::string json = encode_fields(pairs);
    EXPECT_EQ(json, R"({"Content-Type":"text/plain; a=b","x y":"&=+%\"\\ é","":""})");
    EXPECT_EQ(decode_fields(json), pairs);
    EXPECT_EQ(decode_fields(encode_pairs(pairs)), pairs);
    EXPECT_EQ(decode_fields(""), NamedValues{});
    EXPECT_EQ(decode_fields("{}"), NamedValues{});
    EXPECT_EQ(encode_fields({}), "{}");
}

}  // namespace
}  // namespace velk::s3::store
