// JSON values written as text in tests: a text that does not parse fails the
// test that wrote it and stands as null.
#pragma once

#include "protocol/json.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string_view>

namespace velk::test_support {

inline boost::json::value js(std::string_view text) {
    auto v = protocol::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
}

}  // namespace velk::test_support
