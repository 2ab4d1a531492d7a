// One error renderer per wire protocol: how an `AwsError` reaches a client
// of a service speaking that protocol. Service entries render their own
// errors with these; the server front renders the errors of a routed
// request it answers itself by the service's protocol.
//
//   auto reply = protocol::render::error({.wire = protocol::render::Wire::aws_query,
//                                          .xml_namespace = "http://sns.amazonaws.com/doc/2010-03-31/"},
//                                         err, ctx.request_id);
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <string_view>

namespace velk::protocol::render {

enum class Wire : std::uint8_t {
    aws_json_1_0,
    aws_json_1_1,
    aws_query,
    rest_json,
    rest_xml,
};

struct Style {
    Wire wire = Wire::aws_json_1_0;
    // awsJson: also x-amzn-query-error "{code};Sender|Receiver" (SQS).
    bool query_error = false;
    // awsQuery: the namespace of the ErrorResponse element.
    std::string_view xml_namespace{};
};

// awsJson: protocol::json::error_response. awsQuery:
// protocol::query::error_response. REST-JSON: rest_json_error. REST-XML:
// rest_xml_error.
core::Response error(const Style& style, const core::AwsError& error, std::string_view request_id);

// The error's status; headers content-type "application/json",
// x-amzn-errortype (the code) and x-amzn-requestid, in that order; body
// {"Type":"User"|"Service","message":...} ("User" for a client fault).
core::Response rest_json_error(const core::AwsError& error, std::string_view request_id);

// The error's status; body '<?xml version="1.0" encoding="UTF-8"?>', a line
// feed, then <Error> holding Code, Message, one element per `extra` pair in
// order, RequestId and HostId ("velk"); headers content-type
// "application/xml", x-amz-request-id and x-amz-id-2 ("velk").
core::Response rest_xml_error(const core::AwsError& error, std::string_view request_id);

}  // namespace velk::protocol::render
