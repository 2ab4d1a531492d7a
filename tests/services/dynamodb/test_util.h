// Helpers of the DynamoDB engine tests: JSON literals in, canonical text out.
#pragma once

#include "protocol/json.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <map>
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
// An attribute map as the operations' records hold it.
inline std::map<std::string, boost::json::value> M(std::string_view text) {
    std::map<std::string, boost::json::value> out;
    for (const auto& kv : O(text)) out.emplace(std::string(kv.key()), kv.value());
    return out;
}
inline std::string T(const std::map<std::string, boost::json::value>& m) {
    boost::json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return protocol::json::write(o);
}

}  // namespace velk::dynamodb::testing
