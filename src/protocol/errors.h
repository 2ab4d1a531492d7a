// Error answers in each wire protocol that velk's services speak.
//
// A service's own entry renders the errors of its operations; the server
// renders the errors it answers for a routed request itself (a handler
// fault, a failed job, a body too large) through `error_response`, so that
// every error of a request reaches its SDK in the protocol it reads.
//
//   auto r = protocol::error_response(WireProtocol::aws_query, kStsNamespace, err, ctx.request_id);
//
// Every renderer here (and the awsJson and awsQuery ones it calls) keeps the
// error it was made from in `core::Response::error`, so nothing downstream
// has to parse a body to learn which error an answer carries.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::protocol {

// A value a request held (a header, a parameter, a path) as an error
// message quotes it. Every message that quotes such a value takes it from
// here, so that the answer stays valid in the encoding it declares whatever
// bytes the request held: what is not UTF-8 is written as the JSON writer
// writes it (each maximal invalid sequence one U+FFFD), and so is every
// control character but tab, line feed and carriage return, which an XML
// document may not hold even as a reference. Valid text comes back unchanged.
//
//   fmt::format("Value '{}' at 'status' failed ...", protocol::quotable(value));
std::string quotable(std::string_view value);

// "Invalid value '{value}' for {name}": the message of a header or parameter
// that does not read as its type, the value as `quotable` gives it.
std::string invalid_value_message(std::string_view name, std::string_view value);

enum class WireProtocol { aws_json_1_0, aws_json_1_1, aws_query, rest_xml, rest_json };

// The protocol's name as botocore's service models spell it ("json",
// "query", "rest-xml", "rest-json"; both awsJson versions are "json").
std::string_view wire_protocol_name(WireProtocol protocol);

// awsJson: the awsJson error of that version (no query-error header).
// awsQuery: the ErrorResponse document in `xml_namespace`.
// REST-XML: `rest_xml_error`. REST-JSON: `rest_json_error`.
// `xml_namespace` is read by awsQuery only.
core::Response error_response(WireProtocol protocol, std::string_view xml_namespace, const core::AwsError& error,
                              std::string_view request_id);

// The JSON error document that awsJson answers and the server's own JSON
// errors share. The error's status; headers content-type `content_type`,
// x-amzn-requestid and, when `query_error` is set, x-amzn-query-error
// "{code};Sender|Receiver". Body: an object with "__type" (the code),
// "message", and each `extra` pair (embedded as JSON when its text starts
// with "{" or "[" and parses, else a string), as the canonical writer orders
// them.
core::Response json_error(const core::AwsError& error, std::string_view request_id,
                          std::string_view content_type = "application/json", bool query_error = false);

// The error's status; headers content-type "application/json",
// x-amzn-errortype (the code) and x-amzn-requestid, in that order; body
// {"Type":"User"|"Service","message":...} ("User" for a client fault).
core::Response rest_json_error(const core::AwsError& error, std::string_view request_id);

// What a REST-JSON error's body holds besides "message": the fault as the
// AWS services write it ("Type", above), the code as awsJson writes it
// ("__type"), which the Lua-defined services answer with, or nothing
// (`message`: API Gateway's form, the code only in the header).
enum class RestJsonErrorBody : std::uint8_t { fault, code, message };
// As above, the body in `form`: {"__type":code,"message":...} with the
// error's `extra` pairs for `code`. `message`: headers content-type
// "application/json" and, when the error has a code, "x-amzn-ErrorType"
// (the code), and no request id; body {"message":...}. An error without a
// code is not kept in `core::Response::error`, as its answer names none.
core::Response rest_json_error(const core::AwsError& error, std::string_view request_id, RestJsonErrorBody form);

// The error's status; body '<?xml version="1.0" encoding="UTF-8"?>', a line
// feed, then <Error> holding Code, Message, one element per `extra` pair in
// order, RequestId and HostId ("velk"); headers content-type
// "application/xml", x-amz-request-id and x-amz-id-2 ("velk").
core::Response rest_xml_error(const core::AwsError& error, std::string_view request_id);

}  // namespace velk::protocol
