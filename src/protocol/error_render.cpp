#include "protocol/error_render.h"

#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/xml_writer.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <string>

namespace velk::protocol::render {

core::Response error(const Style& style, const core::AwsError& error, std::string_view request_id) {
    switch (style.wire) {
    case Wire::aws_json_1_0:
        return json::error_response("1.0", error, request_id, style.query_error);
    case Wire::aws_json_1_1:
        return json::error_response("1.1", error, request_id, style.query_error);
    case Wire::aws_query:
        return query::error_response(style.xml_namespace, error, request_id);
    case Wire::rest_json:
        return rest_json_error(error, request_id);
    case Wire::rest_xml:
        return rest_xml_error(error, request_id);
    }
    return json::error_response("1.0", error, request_id, false);
}

core::Response rest_json_error(const core::AwsError& error, std::string_view request_id) {
    core::Response r;
    r.status = error.status;
    r.headers.emplace_back("content-type", "application/json");
    r.headers.emplace_back("x-amzn-errortype", error.code);
    r.headers.emplace_back("x-amzn-requestid", std::string(request_id));
    boost::json::object body;
    body["Type"] = error.sender ? "User" : "Service";
    body["message"] = error.message;
    r.body = json::value_to_text(body);
    return r;
}

core::Response rest_xml_error(const core::AwsError& error, std::string_view request_id) {
    xml::XmlWriter w;
    w.start("Error");
    w.element("Code", error.code);
    w.element("Message", error.message);
    for (const auto& [name, value] : error.extra) w.element(name, value);
    w.element("RequestId", request_id);
    w.element("HostId", "velk");
    w.end("Error");
    core::Response r;
    r.status = error.status;
    r.headers.emplace_back("content-type", "application/xml");
    r.headers.emplace_back("x-amz-request-id", std::string(request_id));
    r.headers.emplace_back("x-amz-id-2", "velk");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

}  // namespace velk::protocol::render
