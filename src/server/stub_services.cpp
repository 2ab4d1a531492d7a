#include "server/stub_services.h"

#include "services/s3/service.h"

#include "protocol/awsjson.h"
#include "protocol/query.h"
#include "protocol/xml_writer.h"
#include "server/params.h"

#include "protocol/json.h"

#include <boost/json/object.hpp>

#include <algorithm>

namespace velk::server {

namespace {

// The protocol a service's SDKs speak, so that a stand-in's 501 reaches the
// caller as an error its SDK can read rather than as unparseable text.
enum class Wire { Json10, Json11, Query, RestXml, RestJson };

struct WireOf {
    std::string_view service;
    Wire wire;
    std::string_view xml_namespace;  // awsQuery services only
};

constexpr WireOf kWires[] = {
    {"sts", Wire::Query, "https://sts.amazonaws.com/doc/2011-06-15/"},
    {"iam", Wire::Query, "https://iam.amazonaws.com/doc/2010-05-08/"},
    {"sns", Wire::Query, "http://sns.amazonaws.com/doc/2010-03-31/"},
    {"cloudformation", Wire::Query, "http://cloudformation.amazonaws.com/doc/2010-05-15/"},
    {"s3", Wire::RestXml, ""},
    {"lambda", Wire::RestJson, ""},
    {"dynamodb", Wire::Json10, ""},
};

core::Response render_error(std::string_view service, const core::AwsError& err, const std::string& request_id) {
    WireOf wire{service, Wire::Json11, ""};
    for (const auto& w : kWires)
        if (w.service == service) wire = w;
    switch (wire.wire) {
        case Wire::Query:
            return protocol::query::error_response(wire.xml_namespace, err, request_id);
        case Wire::RestXml: {
            protocol::xml::XmlWriter w;
            w.start("Error");
            w.element("Code", err.code);
            w.element("Message", err.message);
            w.element("RequestId", request_id);
            w.end("Error");
            return core::Response{{{"content-type", "application/xml"}, {"x-amz-request-id", request_id}},
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + w.take(),
                                  err.status};
        }
        case Wire::RestJson: {
            boost::json::object body;
            body["Type"] = err.sender ? "User" : "Server";
            body["message"] = err.message;
            return core::Response{{{"content-type", "application/json"},
                                   {"x-amzn-requestid", request_id},
                                   {"x-amzn-errortype", err.code}},
                                  protocol::json::write(body),
                                  err.status};
        }
        case Wire::Json10:
            return protocol::json::error_response("1.0", err, request_id, false);
        case Wire::Json11:
            break;
    }
    return protocol::json::error_response("1.1", err, request_id, false);
}

class StubService final : public Service {
public:
    explicit StubService(std::string name) : name_(std::move(name)) {}

    std::string_view name() const override { return name_; }

    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req) override {
        std::string op;
        if (auto t = target_operation(req); t.found && t.operation)
            op = *t.operation;
        else if (auto a = action_parameter(req))
            op = *a;
        else
            op = req.method + " " + req.path;
        return render_error(name_, core::error::not_implemented(name_, op), ctx.request_id);
    }

    bool claims_request(const core::Request& req) const override {
        if (name_ == "sts") {
            static constexpr std::string_view actions[] = {
                "AssumeRole",       "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity", "DecodeAuthorizationMessage",
                "GetAccessKeyInfo", "GetCallerIdentity",  "GetFederationToken",        "GetSessionToken"};
            for (const auto& [k, v] : request_params(req))
                if (k == "Action") return std::find(std::begin(actions), std::end(actions), v) != std::end(actions);
            return false;
        }
        if (name_ == "s3") return req.path == "/velk-api/s3/notifications";
        if (name_ == "lambda")
            return req.path.starts_with("/2015-03-31/") || req.path.starts_with("/2017-03-31/tags/") ||
                   req.path.starts_with("/velk-api/lambda/");
        if (name_ == "events") {
            auto t = req.header("x-amz-target");
            return (t && t->starts_with("AWSEvents.")) || req.path == "/velk-api/events/deliveries";
        }
        return false;
    }

    core::Result<void> reset() override { return {}; }

private:
    std::string name_;
};

}  // namespace

bool is_not_yet_built(std::string_view name) {
    return std::find(std::begin(not_yet_built), std::end(not_yet_built), name) != std::end(not_yet_built);
}

std::shared_ptr<Service> make_stub_service(std::string_view name) {
    return std::make_shared<StubService>(std::string(name));
}

std::optional<std::string> lambda_operation_name(const core::Request&) { return std::nullopt; }
std::optional<std::string> s3_operation_name(const core::Request& request) { return s3::operation_name_for_request(request); }

}  // namespace velk::server
