#include "protocol/kit.h"

#include "protocol/awsjson.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/query_shape.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"

#include <fmt/format.h>

namespace velk::protocol::kit {

std::string_view target_operation(std::string_view target) {
    auto dot = target.rfind('.');
    return dot == std::string_view::npos ? target : target.substr(dot + 1);
}

core::Result<JsonCall> read_json_call(const core::Request& request, const JsonOptions& options) {
    auto target = request.header("x-amz-target");
    if (!target) {
        if (options.missing_target) return core::fail(options.missing_target());
        return core::fail(core::AwsError::sender_error(400, "MissingAuthenticationToken", "Missing X-Amz-Target header"));
    }
    JsonCall call{std::string(target_operation(*target)), boost::json::object()};
    if (!request.body.empty()) {
        auto parsed = json::parse(request.body);
        if (!parsed) {
            if (options.invalid_json) return core::fail(options.invalid_json(parsed.error()));
            return core::fail(
                core::AwsError::sender_owned(400, "SerializationException", fmt::format("invalid JSON: {}", parsed.error())));
        }
        call.input = std::move(*parsed);
    }
    return call;
}

core::Response json_success(const JsonOptions& options, std::string_view request_id, const boost::json::value& out) {
    return json::response(options.version, request_id, out);
}

core::Response json_failure(const JsonOptions& options, std::string_view request_id, const core::AwsError& error) {
    std::string_view modeled = options.modeled_name ? options.modeled_name(error.code) : std::string_view(error.code);
    if (modeled == error.code) return json::error_response(options.version, error, request_id, options.query_error);
    core::AwsError renamed = error;
    renamed.code = std::string(modeled);
    core::Response r = json::error_response(options.version, renamed, request_id, options.query_error);
    for (auto& [name, value] : r.headers)
        if (name == "x-amzn-query-error") value = fmt::format("{};{}", error.code, error.sender ? "Sender" : "Receiver");
    return r;
}

core::Result<QueryCall> read_query_call(const core::Request& request) {
    QueryCall call;
    call.params = query::parse_pairs(request.query);
    query::append_pairs(call.params, query::parse_pairs(utf8::lossy(request.body)));
    auto action = find_pair(call.params, "Action");
    if (!action) return core::fail(core::error::missing_parameter("Action"));
    call.operation = std::string(*action);
    if (auto version = find_pair(call.params, "Version")) call.version = std::string(*version);
    return call;
}

core::Response query_success(const QueryOptions& options, std::string_view operation, bool has_result,
                             std::string_view request_id, std::string_view result_xml) {
    std::string result_name = fmt::format("{}Result", operation);
    return query::response(options.xml_namespace, operation,
                           has_result ? std::optional<std::string_view>(result_name) : std::nullopt, request_id,
                           result_xml);
}

core::Response query_failure(const QueryOptions& options, std::string_view request_id, const core::AwsError& error) {
    return query::error_response(options.xml_namespace, error, request_id);
}

core::Result<boost::json::value> read_query_input(const shape::Type& type, const Pairs& params) {
    return query::read_shape(type, params, std::nullopt);
}

std::string write_query_output(const shape::Type& type, const boost::json::value& doc) {
    xml::XmlWriter w;
    xml::write_shape(type, doc, w);
    return w.take();
}

}  // namespace velk::protocol::kit
