#include "kit/runner.h"

#include "core/store.h"
#include "protocol/awsjson.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/query_shape.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"

#include <fmt/format.h>

namespace velk::kit {

std::string_view target_operation(std::string_view target) {
    auto dot = target.rfind('.');
    return dot == std::string_view::npos ? target : target.substr(dot + 1);
}

CallRecord read_json(const core::Request& request, const JsonOptions& options) {
    CallRecord call;
    auto target = request.header("x-amz-target");
    if (!target) {
        call.error = options.missing_target
                         ? options.missing_target()
                         : core::AwsError::sender_error(400, "MissingAuthenticationToken", "Missing X-Amz-Target header");
        return call;
    }
    JsonCall in{std::string(target_operation(*target)), boost::json::object()};
    if (!in.operation.empty()) call.operation = in.operation;
    if (!request.body.empty()) {
        auto parsed = protocol::json::parse(request.body);
        if (!parsed) {
            call.error = options.invalid_json ? options.invalid_json(parsed.error())
                                              : core::AwsError::sender_owned(
                                                    400, "SerializationException",
                                                    fmt::format("invalid JSON: {}", parsed.error()));
            return call;
        }
        in.input = std::move(*parsed);
    }
    call.input = std::move(in);
    return call;
}

void rename_storage_error(core::AwsError& error, std::string_view code) {
    if (core::error::is_storage_error(error)) error.code = std::string(code);
}

core::Response json_success(const JsonOptions& options, std::string_view request_id, const boost::json::value& out) {
    return protocol::json::response(options.version, request_id, out);
}

core::Response json_failure(const JsonOptions& options, std::string_view request_id, const core::AwsError& given) {
    // A call that met a busy lock where it must not wait runs again; under
    // load every write answered on an I/O thread may come here.
    if (core::store::NoWaitScope::missed()) return {};
    std::optional<core::AwsError> own;
    if (!options.storage_error_code.empty() && core::error::is_storage_error(given)) {
        own = given;
        own->code = std::string(options.storage_error_code);
    }
    const core::AwsError& error = own ? *own : given;
    std::string_view modeled = options.modeled_name ? options.modeled_name(error.code) : std::string_view(error.code);
    if (modeled == error.code) return protocol::json::error_response(options.version, error, request_id, options.query_error);
    core::AwsError renamed = error;
    renamed.code = std::string(modeled);
    core::Response r = protocol::json::error_response(options.version, renamed, request_id, options.query_error);
    for (auto& [name, value] : r.headers)
        if (name == "x-amzn-query-error") value = fmt::format("{};{}", error.code, error.sender ? "Sender" : "Receiver");
    return r;
}

protocol::Pairs query_parameters(const core::Request& request) {
    protocol::Pairs params = protocol::query::parse_pairs(request.query);
    protocol::query::append_pairs(params, protocol::query::parse_pairs(protocol::utf8::lossy(request.body)));
    return params;
}

CallRecord read_query(const core::Request& request) {
    CallRecord call;
    QueryCall in;
    in.params = query_parameters(request);
    auto action = protocol::find_pair(in.params, "Action");
    if (!action) {
        call.error = core::error::missing_parameter("Action");
        return call;
    }
    in.operation = std::string(*action);
    if (!in.operation.empty()) call.operation = in.operation;
    if (auto version = protocol::find_pair(in.params, "Version")) in.version = std::string(*version);
    call.input = std::move(in);
    return call;
}

core::Response query_success(const QueryOptions& options, std::string_view operation, bool has_result,
                             std::string_view request_id, std::string_view result_xml) {
    std::string result_name = fmt::format("{}Result", operation);
    return protocol::query::response(options.xml_namespace, operation,
                           has_result ? std::optional<std::string_view>(result_name) : std::nullopt, request_id,
                           result_xml);
}

core::Response query_success(const QueryOptions& options, std::string_view operation,
                             std::optional<std::string_view> result_element, std::string_view request_id,
                             std::string_view result_xml) {
    return protocol::query::response(options.xml_namespace, operation, result_element, request_id, result_xml);
}

core::Response query_failure(const QueryOptions& options, std::string_view request_id, const core::AwsError& error) {
    if (core::store::NoWaitScope::missed()) return {};  // dropped: the call runs again (json_failure)
    return protocol::query::error_response(options.xml_namespace, error, request_id);
}

core::Result<boost::json::value> read_query_input(const protocol::shape::Type& type, const protocol::Pairs& params) {
    return protocol::query::read_shape(type, params, std::nullopt);
}

namespace detail {

core::Result<void> read_for_faults(const protocol::shape::Type& type, const Input& input) {
    if (input.rest) {
        const RestInput& in = *input.rest;
        if (auto doc = read_rest_input(type, in.request, in.bytes, in.match, in.body, in.trailers, in.json_rules);
            !doc)
            return core::fail(std::move(doc.error()));
    } else if (!input.document) {
        if (input.json) {
            if (auto doc = protocol::json::read_shape(type, *input.json, ""); !doc)
                return core::fail(std::move(doc.error()));
        } else if (input.params) {
            if (auto doc = read_query_input(type, *input.params); !doc) return core::fail(std::move(doc.error()));
        }
    }
    return {};
}

core::Result<void> read_query_record(const protocol::bind::RecordShape& r, const protocol::Pairs& params, void* out) {
    return protocol::query::read_record(r, params, std::nullopt, out);
}

}  // namespace detail

std::string write_query_output(const protocol::shape::Type& type, const boost::json::value& doc) {
    protocol::xml::XmlWriter w = protocol::xml::answer_writer(type);
    protocol::xml::write_shape(type, doc, w);
    return w.take();
}

}  // namespace velk::kit
