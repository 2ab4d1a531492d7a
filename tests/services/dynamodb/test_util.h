// Helpers of the DynamoDB engine tests: JSON literals in, canonical text out.
#pragma once

#include "protocol/json.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velk::dynamodb::testing {

inline boost::json::value J(std::string_view text) {
    auto v = protocol::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
}
inline boost::json::object O(std::string_view text) { return J(text).as_object(); }
inline std::string T(const boost::json::value& v) { return protocol::json::write(v); }

}  // namespace velk::dynamodb::testing
