// Subscription filter policies: validation when a policy is stored and
// matching during fan-out, against the publish's message attributes or
// against the message body read as JSON.
//
// Matching is a pure function of the policy and the message and never fails:
// a malformed element of a stored policy (a member that is neither a list nor an
// object, an unknown operator, an operand of the wrong kind) simply does not
// match. Thread-safe.
//
//   auto policy = protocol::json::parse(R"({"color":["red",{"prefix":"bl"}]})");
//   AttributeView attrs{{"color", {"String", "blue"}}};
//   bool ok = filter_policy_matches_attributes(*policy, attrs);   // true
#pragma once

#include "core/error.h"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sns::service {

// What matching sees of one message attribute: its DataType and its value
// text (the StringValue, else the base64 of the BinaryValue, else empty).
struct AttributeViewValue {
    std::string data_type;
    std::string value;
};
using AttributeView = std::map<std::string, AttributeViewValue, std::less<>>;

// A policy about to be stored must be JSON and an object; its members are not
// examined further.
core::Result<void> parse_filter_policy(std::string_view text);

bool filter_policy_matches_attributes(const boost::json::value& policy, const AttributeView& attributes);
bool filter_policy_matches_body(const boost::json::value& policy, const boost::json::value& body);

// One condition item (a plain value or an operator object) against the
// values taken from the message.
bool filter_conditions_match(const boost::json::value& item, const std::vector<boost::json::value>& candidates);

// The decimal reading used for numbers held in strings: optional sign, digits
// with an optional fraction, an optional exponent. Nothing for other text.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace velk::sns::service
