#include "protocol/errors.h"

#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/xml_writer.h"

#include <boost/json/object.hpp>

namespace velk::protocol {

namespace {

core::Response rest_xml_error(const core::AwsError& error, std::string_view request_id) {
    xml::XmlWriter w;
    w.start("Error");
    w.element("Code", error.code);
    w.element("Message", error.message);
    for (const auto& [name, value] : error.extra) w.element(name, value);
    w.element("RequestId", request_id);
    w.end("Error");
    return core::Response{{{"content-type", "application/xml"}, {"x-amz-request-id", std::string(request_id)}},
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + w.take(),
                          error.status};
}

core::Response rest_json_error(const core::AwsError& error, std::string_view request_id) {
    boost::json::object body;
    body["Type"] = error.sender ? "User" : "Server";
    body["message"] = error.message;
    return core::Response{{{"content-type", "application/json"},
                           {"x-amzn-requestid", std::string(request_id)},
                           {"x-amzn-errortype", error.code}},
                          json::write(body),
                          error.status};
}

}  // namespace

std::string_view wire_protocol_name(WireProtocol protocol) {
    switch (protocol) {
        case WireProtocol::aws_json_1_0:
        case WireProtocol::aws_json_1_1:
            return "json";
        case WireProtocol::aws_query:
            return "query";
        case WireProtocol::rest_xml:
            return "rest-xml";
        case WireProtocol::rest_json:
            return "rest-json";
    }
    return "json";
}

core::Response error_response(WireProtocol protocol, std::string_view xml_namespace, const core::AwsError& error,
                              std::string_view request_id) {
    core::Response r;
    switch (protocol) {
        case WireProtocol::aws_json_1_0:
            r = json::error_response("1.0", error, request_id, false);
            break;
        case WireProtocol::aws_query:
            r = query::error_response(xml_namespace, error, request_id);
            break;
        case WireProtocol::rest_xml:
            r = rest_xml_error(error, request_id);
            break;
        case WireProtocol::rest_json:
            r = rest_json_error(error, request_id);
            break;
        case WireProtocol::aws_json_1_1:
        default:
            r = json::error_response("1.1", error, request_id, false);
            break;
    }
    r.error = error;
    return r;
}

}  // namespace velk::protocol
