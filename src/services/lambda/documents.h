// The stored JSON documents of a function row (its configuration, tags and
// policy) between their text and the records the operations answer.
#pragma once

#include "core/error.h"
#include "services/lambda/generated_shapes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace velk::lambda::documents {

// A stored text as JSON; text that does not parse is 500 InternalFailure
// with the parser's description.
core::Result<boost::json::value> parse(std::string_view text);
// The same for a text that must hold an object (a configuration, tags) or
// an array (a policy).
core::Result<boost::json::object> parse_object(std::string_view text);
core::Result<boost::json::array> parse_array(std::string_view text);

// The configuration document as the FunctionConfiguration answer (the
// model's reader, `path` naming where it sits in error messages).
core::Result<model::FunctionConfiguration> configuration(const boost::json::value& config, std::string_view path = "");

// The tags object as a map of strings.
core::Result<std::map<std::string, std::string>> tags(std::string_view text);

// Compact text, members in ascending byte order.
std::string text(const boost::json::value& value);

}  // namespace velk::lambda::documents
