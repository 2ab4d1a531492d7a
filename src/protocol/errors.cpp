#include "protocol/errors.h"

#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <string>

namespace velk::protocol {

std::string quotable(std::string_view value) {
    std::string out = utf8::lossy(value);
    auto forbidden = [](unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; };
    if (std::none_of(out.begin(), out.end(), forbidden)) return out;
    std::string cleaned;
    cleaned.reserve(out.size() + 8);
    for (unsigned char c : out) {
        if (forbidden(c)) cleaned += "\xEF\xBF\xBD";
        else cleaned.push_back(static_cast<char>(c));
    }
    return cleaned;
}

std::string invalid_value_message(std::string_view name, std::string_view value) {
    std::string message = "Invalid value '";
    message += quotable(value);
    message += "' for ";
    message += name;
    return message;
}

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
    switch (protocol) {
        case WireProtocol::aws_json_1_0:
            return json::error_response("1.0", error, request_id, false);
        case WireProtocol::aws_query:
            return query::error_response(xml_namespace, error, request_id);
        case WireProtocol::rest_xml:
            return rest_xml_error(error, request_id);
        case WireProtocol::rest_json:
            return rest_json_error(error, request_id);
        case WireProtocol::aws_json_1_1:
            break;
    }
    return json::error_response("1.1", error, request_id, false);
}

namespace {

// An `extra` value is embedded as JSON only when it plainly is JSON: its very
// first byte opens an object or array and the whole text parses.
boost::json::value extra_value(const std::string& text) {
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        if (auto parsed = json::parse(text)) return std::move(*parsed);
    }
    return boost::json::string(text);
}

}  // namespace

core::Response json_error(const core::AwsError& error, std::string_view request_id, std::string_view content_type,
                          bool query_error) {
    core::Response r;
    r.status = error.status;
    r.headers.emplace_back("content-type", std::string(content_type));
    r.headers.emplace_back("x-amzn-requestid", std::string(request_id));
    if (query_error) {
        std::string v = error.code;
        v += error.sender ? ";Sender" : ";Receiver";
        r.headers.emplace_back("x-amzn-query-error", std::move(v));
    }
    boost::json::object body;
    body["__type"] = error.code;
    body["message"] = error.message;
    for (const auto& [name, value] : error.extra) body.insert_or_assign(name, extra_value(value));
    r.body = json::write(body);
    r.error = error;
    return r;
}

core::Response rest_json_error(const core::AwsError& error, std::string_view request_id, RestJsonErrorBody form) {
    if (form == RestJsonErrorBody::fault) return rest_json_error(error, request_id);
    if (form == RestJsonErrorBody::message) {
        core::Response r;
        r.status = error.status;
        r.headers.emplace_back("content-type", "application/json");
        if (!error.code.empty()) r.headers.emplace_back("x-amzn-ErrorType", error.code);
        boost::json::object body;
        body["message"] = error.message;
        r.body = json::write(body);
        if (!error.code.empty()) r.error = error;
        return r;
    }
    // awsJson's document, with the REST-JSON headers around it.
    core::Response r = json_error(error, request_id);
    r.headers.emplace(r.headers.begin() + 1, "x-amzn-errortype", error.code);
    return r;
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
    r.error = error;
    return r;
}

core::Response rest_xml_error(const core::AwsError& error, std::string_view request_id) {
    xml::XmlWriter w;
    w.start("Error");
    w.element("Code", error.code);
    // A message may quote what a request held; whichever service made it,
    // the writer holds it to what XML 1.0 can, so the document parses. The
    // fields that name what the error is about (a key, an upload id) are
    // held so too, where AWS writes a character reference: boto3 and the
    // aws CLI read an error document with expat, which refuses one, and
    // would lose the error's code.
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
    for (const auto& h : error.headers) r.headers.push_back(h);
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    r.error = error;
    return r;
}

}  // namespace velk::protocol
