#include "server/stub_services.h"

#include "server/params.h"

#include <algorithm>

namespace velk::server {

namespace {

class StubService final : public Service {
public:
    explicit StubService(std::string name) : name_(std::move(name)) {}

    std::string_view name() const override { return name_; }

    core::Result<core::Response> handle(const core::RequestContext&, const core::Request& req) override {
        std::string op;
        if (auto t = target_operation(req); t.found && t.operation)
            op = *t.operation;
        else if (auto a = action_parameter(req))
            op = *a;
        else
            op = req.method + " " + req.path;
        return core::fail(core::error::not_implemented(name_, op));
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
std::optional<std::string> s3_operation_name(const core::Request&) { return std::nullopt; }

}  // namespace velk::server
