// The SQS wire model: the request and result records are generated from the
// service model (generated_shapes.h, their descriptions in generated_tables.h,
// namespace sqs::model), so the operation table reads requests into them and writes
// results from them directly. Here is the stored form of message attributes.
#pragma once

#include "core/error.h"
#include "protocol/bind.h"
#include "services/sqs/generated_tables.h"
#include "services/sqs/records.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace velk::sqs::model {

namespace bind = protocol::bind;

// A whole JSON object of MessageAttributeValue objects (also the stored form).
core::Result<AttributeMap> read_attribute_value_map(const boost::json::value& v, std::string_view path);

boost::json::value write_attribute_value_map(const AttributeMap& m);

}  // namespace velk::sqs::model
