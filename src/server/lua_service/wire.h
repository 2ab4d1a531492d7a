// The wire side of a Lua service: routing questions, request decoding from
// the service's model, and replies in its protocol. A request is read once,
// by `resolve`, into the call record that `answer` runs; the body and the
// query parameters are read by the kit's protocol readers and every reply is
// written by the kit's writers and error renderers. What stays here is what
// the service's model, a document of the bundle, says of the input and of a
// query result.
//
// json: the operation is what follows the target prefix in x-amz-target,
// the input the JSON body. query: Action and members as form parameters,
// read and checked against the model. rest-json: the operation whose method
// and path template fit (operations tried in name order), members from the
// path labels, the query string, headers and the JSON body; parameter
// errors are answered as ValidationException.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::server::lua_service {
class LuaServiceHost;
}

namespace velk::server::lua_wire {

using lua_service::LuaServiceHost;

struct Decoded {
    std::string operation;
    boost::json::object input;
};

bool claims_request(const LuaServiceHost& service, const core::Request& req);
// The operation a query or rest-json request names; none for json.
std::optional<std::string> query_action(const LuaServiceHost& service, const core::Request& req);
core::Result<Decoded> decode_request(const LuaServiceHost& service, const core::Request& req);
// The one reading of a request, the host's `resolve`: the call record holds
// the operation the trace names (the Action, the matched route; none for
// json) and either the decoded operation and input (a `JsonCall`) or the
// error the request is answered with.
kit::Call resolve(const LuaServiceHost& service, const core::Request& req);
// Runs the handler of a record `resolve` made and writes the reply, or the
// error reply, through the kit's writers and renderers of the service's
// protocol (REST-JSON errors with the code in "__type").
core::Response answer(LuaServiceHost& service, const core::RequestContext& ctx, const core::Request& req,
                      const kit::Call& call);
// Both steps.
core::Response handle(LuaServiceHost& service, const core::RequestContext& ctx, const core::Request& req);

// Model steps, exposed for tests.
struct RestMatch {
    std::string operation;
    std::vector<std::pair<std::string, std::string>> labels;
};
std::optional<RestMatch> match_rest_operation(const boost::json::value& model, const core::Request& req);
// Text to the JSON value of the scalar type the reference's shape declares.
core::Result<boost::json::value> check_scalar(const boost::json::value& model, const boost::json::value& reference,
                                             std::string_view text);
core::Result<void> check_required(const boost::json::value& model, const boost::json::value& reference,
                                  const boost::json::value& value);

}  // namespace velk::server::lua_wire
