#include "server/http_server_impl.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::server {
namespace {

// An answer's header field longer than a header field can be held is
// dropped, as an invalid one is; it does not end the connection.
TEST(HttpMessages, FieldsTooLongToHoldAreDropped) {
    core::Response r;
    r.status = 200;
    r.headers.emplace_back("x-longest", std::string(65533, 'v'));
    r.headers.emplace_back("x-too-long", std::string(70000, 'v'));
    r.headers.emplace_back(std::string(70000, 'n'), "v");
    r.headers.emplace_back("x-after", "kept");
    HttpResponse res;
    ASSERT_NO_THROW(res = into_http_response(std::move(r), 11, false));
    EXPECT_EQ(res["x-longest"].size(), 65533u);
    EXPECT_EQ(res.count("x-too-long"), 0u);
    EXPECT_EQ(res["x-after"], "kept");
    EXPECT_EQ(std::distance(res.begin(), res.end()), 3);  // with Content-Length
}

}  // namespace
}  // namespace velk::server
