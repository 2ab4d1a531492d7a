// The awsJson protocol (versions 1.0 and 1.1): replies, error replies, the
// member readers with their uniform SerializationException, value builders,
// and the generic shape codec that reads request shapes and writes result
// shapes (see shape.h for the tables).
//
// Reading a request into a generated record (bind.h), as the kit's rows do:
//
//   auto input = protocol::json::parse(request.body);            // json.h
//   auto req = protocol::bind::read_json<model::SendMessageRequest>(*input);
//   if (!req) return core::fail(req.error());   // type error or MissingParameter
//   const std::string& body = req->message_body;
//
// Writing a result record:
//
//   model::SendMessageResult out;
//   out.message_id = id;
//   out.md5_of_message_body = md5;
//   return protocol::json::response("1.0", ctx.request_id, protocol::bind::write_json(out));
//
// Below both, `read_shape` reads a request shape into a normalized document
// (only the shape's members, nulls dropped, integers as int64, blobs as
// their decoded bytes) and `write_shape` writes a result document.
//
// Errors are rendered with `error_response` (SQS sets the query-error flag).
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/shape.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::protocol::json {

// --- replies ------------------------------------------------------------------------

// Status 200, headers content-type "application/x-amz-json-{version}" and
// x-amzn-requestid, body the canonical JSON text of `output`.
core::Response response(std::string_view version, std::string_view request_id,
                        const boost::json::value& output);

// `protocol::json_error` (errors.h) with content-type
// "application/x-amz-json-{version}". The answer keeps `error` in
// `core::Response::error`.
core::Response error_response(std::string_view version, const core::AwsError& error,
                              std::string_view request_id, bool query_error);

// --- member readers ------------------------------------------------------------------

// 400 SerializationException "Start of structure or map found where not
// expected: {name} must be {expected}".
core::AwsError type_error(std::string_view name, std::string_view expected);

// `name` is the member path reported in errors; an empty name is reported as
// "request body" by expect_object.
core::Result<const boost::json::object*> expect_object(const boost::json::value& v, std::string_view name);
core::Result<std::string> read_string(const boost::json::value& v, std::string_view name);
core::Result<bool> read_bool(const boost::json::value& v, std::string_view name);
// Integers only: 5.0 is a float and is refused.
core::Result<std::int32_t> read_i32(const boost::json::value& v, std::string_view name);
core::Result<std::int64_t> read_i64(const boost::json::value& v, std::string_view name);
core::Result<double> read_f64(const boost::json::value& v, std::string_view name);
// Decoded bytes of a base64 string.
core::Result<std::string> read_blob(const boost::json::value& v, std::string_view name);
// Any number, truncated toward zero and saturated to 64 bits ("a number").
core::Result<std::int64_t> read_epoch_seconds(const boost::json::value& v, std::string_view name);
inline core::Result<boost::json::value> clone_value(const boost::json::value& v) { return v; }
inline boost::json::value copy_value(const boost::json::value& v) { return v; }

// --- value builders -------------------------------------------------------------------

boost::json::value string_value(std::string_view text);
// A JSON string holding the standard base64 text of `bytes`.
boost::json::value blob_value(std::string_view bytes);
// NaN and the infinities become null.
boost::json::value number_value(double d);
// Canonical compact text (json.h); it cannot fail.
std::string value_to_text(const boost::json::value& v);

// --- shape codec ----------------------------------------------------------------------

// Reads `input` as the structure `shape`, member by member in the shape's
// order, reporting member paths below `path` ("" at the top level). The first
// fault ends the reading: a value of the wrong JSON kind gives type_error with
// the member's path, a required member that is absent or null gives
// MissingParameter with the bare member name, right after that member's turn.
// Lists name their elements "{path}.{n}" from 1; map entries "{path}.{key}",
// read in ascending byte order of the keys. Unknown members are ignored.
//
// The result is a normalized document: an object holding only the shape's
// members that were present and not null; integers, longs and timestamps as
// int64, doubles as double, blobs as their decoded bytes in a string, lists
// as arrays, maps and structures as objects.
core::Result<boost::json::value> read_shape(const shape::Type& shape, const boost::json::value& input,
                                            std::string_view path);

// Reads one value of any type (a scalar, list, map or structure) at `path`.
core::Result<boost::json::value> read_typed(const shape::Type& type, const boost::json::value& input,
                                            std::string_view path);

// Writes a normalized document as the awsJson value of `shape`: only the
// shape's members that are present and not null, blobs as base64 text, lists
// and maps walked by their element type, members flagged skip_empty left out
// when their list or map is empty. Objects come out in canonical key order
// when written as text.
boost::json::value write_shape(const shape::Type& shape, const boost::json::value& doc);

// "{path}.{name}", or `name` alone when `path` is empty.
std::string member_path(std::string_view path, std::string_view name);

}  // namespace velk::protocol::json
