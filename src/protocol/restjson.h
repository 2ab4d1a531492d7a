// REST-JSON binding: between HTTP and model code that works on one JSON
// object of input members and answers with an awsJson-style reply.
//
// A route table is constant data (the Lambda API model's, or a test
// fixture's), tried in order:
//
//   constexpr protocol::restjson::Binding kInvokeIn[] = {
//       {"FunctionName", "FunctionName", "uri", "string"},
//       {"InvocationType", "X-Amz-Invocation-Type", "header", "string"},
//       {"Payload", "Payload", "payload", "blob"},
//   };
//   constexpr protocol::restjson::Binding kInvokeOut[] = {
//       {"StatusCode", "StatusCode", "statusCode", "integer"},
//       {"Payload", "Payload", "payload", "blob"},
//   };
//   constexpr protocol::restjson::Route kRoutes[] = {
//       {"Invoke", "POST", "/2015-03-31/functions/{FunctionName}/invocations", kInvokeIn, kInvokeOut, 200},
//   };
//
//   auto bound = protocol::restjson::bind_request(kRoutes, request);
//   if (!bound) return render(bound.error());
//   core::Response reply = run(bound->route->operation, bound->input);   // awsJson-style reply
//   auto http = protocol::restjson::write_response(*bound->route, std::move(reply));
//
// A template may carry a query part ("/2018-10-31/layers?find=LayerVersion"):
// its path is matched like any other and the request must also carry each
// named query parameter with that value. A matching route with such a
// requirement is taken before a plain route with the same path, wherever the
// two stand in the table.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace velk::protocol::restjson {

struct Binding {
    std::string_view member;         // the member in the model's JSON object
    std::string_view location_name;  // label, query parameter or header name
    // Input: "uri", "querystring", "header" or "payload".
    // Output: "header", "statusCode" or "payload".
    std::string_view location;
    // "string", "integer", "long", "float", "double", "boolean", "timestamp",
    // "list", "blob" or "structure".
    std::string_view shape_type;
};

struct Route {
    std::string_view operation;
    std::string_view method;  // upper case, compared exactly
    std::string_view uri;     // "/2015-03-31/functions/{FunctionName}/invocations"
    std::span<const Binding> input;
    std::span<const Binding> output;
    std::uint16_t status = 200;
};

struct Bound {
    const Route* route = nullptr;
    boost::json::object input;
};

// Finds the route of `request` and gathers its input members: the JSON body
// (unless a payload binding takes the body), then each input binding in
// order, later ones replacing earlier members of the same name.
// Errors: 404 ResourceNotFoundException "Unknown operation"; 400
// InvalidRequestContentException (body not JSON); 400 InvalidParameterValue
// "Request body must be an object", "Invalid {member}" or the JSON reader's
// description for a structure payload.
core::Result<Bound> bind_request(std::span<const Route> routes, const core::Request& request);

// Turns the model's reply into the route's REST-JSON reply: the route's
// status, content-type "application/json", output members moved to headers,
// the status or the raw payload, the rest as the JSON body (none for 204).
// Errors: 500 InternalFailure (reply body not JSON, or "Invalid payload
// encoding" for a blob payload that is not base64).
core::Result<core::Response> write_response(const Route& route, core::Response reply);

}  // namespace velk::protocol::restjson
